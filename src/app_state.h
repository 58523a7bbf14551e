#pragma once

// `AppState`: the application's shared state, built once by the set-up step and handed
// to every command. `store` is the settings store of "Auth.json", `db` the open image
// table, `server` the service client behind the application's one read-write lock.
//
// Thread-safe: the store and the table guard themselves; `server` is read under its
// shared lock and replaced under its exclusive lock.

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "src/image_table.h"
#include "src/server_client.h"
#include "src/settings_store.h"

namespace zelvo_client {

// The read-write lock over the optional service client, and the options new clients are
// built with. A reader keeps the read side for as long as it holds its `Reader`, so a
// replacement waits for every request that is using the old client.
class ServerSlot {
 public:
  explicit ServerSlot(ServerClientRef client = nullptr,
                      ServerOptions options = default_server_options())
      : client_(std::move(client)), options_(std::move(options)) {}

  struct Reader {
    std::shared_lock<std::shared_mutex> lock;
    ServerClientRef client;  // null: no usable key yet
  };
  Reader read() const {
    std::shared_lock lock(mu_);
    ServerClientRef client = client_;
    return {std::move(lock), std::move(client)};
  }
  // Waits until no reader holds the lock.
  void replace(ServerClientRef client) {
    std::unique_lock lock(mu_);
    client_ = std::move(client);
  }
  const ServerOptions& options() const { return options_; }

 private:
  mutable std::shared_mutex mu_;
  ServerClientRef client_;  // guarded by mu_
  const ServerOptions options_;
};

struct AppState {
  SettingsStoreRef store;
  std::shared_ptr<ImageDb> db;
  ServerSlot server;
};

}  // namespace zelvo_client
