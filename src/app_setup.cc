/*
 * Opens the table, then the store, and builds the shared state around them and an optional client.
 */
#include "src/app_setup.h"

#include <chrono>

namespace zelvo_client {

std::expected<std::shared_ptr<AppState>, std::string> app_setup(const SetupOptions& options) {
  auto db = open_db();
  if (!db) return std::unexpected("Failed to init db: " + app_error_debug(db.error()));
  SettingsStoreOptions store_options;
  store_options.auto_save = std::chrono::milliseconds(100);
  auto store = open_settings_store(kAuthStoreName, store_options);
  if (!store) return std::unexpected(store.error().message());
  // Null without a usable key, which is no failure: the slot starts empty and `reset_server` can
  // fill it later.
  ServerClientRef client = init_server(**store, options.server);
  return std::shared_ptr<AppState>(new AppState{*store, std::make_shared<ImageDb>(std::move(*db)),
                                                ServerSlot(client, options.server)});
}

}  // namespace zelvo_client
