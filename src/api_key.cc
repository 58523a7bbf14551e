/*
 * Builds a service client from the stored key and swaps it into the shared state.
 */
#include "src/api_key.h"

#include "platform/base/log.h"

namespace zelvo_client {

Result<void> after_apikey_set(const std::shared_ptr<AppState>& state) {
  base::log_debug("zelvo_client::auth", "after_apikey_set");
  return reset_server(*state);
}

Result<void> reset_server(AppState& state) {
  ServerClientRef client = init_server(*state.store, state.server.options());
  if (!client) {
    // A null client does not say why, so the key is read again to pick the message.
    if (!read_apikey(*state.store)) {
      return std::unexpected(AppError::auth("Failed to init server, apikey lack"));
    }
    return std::unexpected(
        AppError::auth("Failed to init server, the stored apikey is not a text"));
  }
  state.server.replace(std::move(client));
  return {};
}

}  // namespace zelvo_client
