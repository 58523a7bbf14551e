#pragma once

// `AppState`: the application's shared state, built once by the set-up step and handed
// to every command. `store` is the settings store of "Auth.json", `db` the open image
// table, `server` the service client behind the application's one read-write lock.
//
// Thread-safe: the store and the table guard themselves; `server` is read under its
// shared lock and replaced under its exclusive lock; `progress` guards itself.

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/runtime/rwlock.h"
#include "src/image_table.h"
#include "src/index_progress.h"
#include "src/server_client.h"
#include "src/settings_store.h"

namespace zelvo_client {

// The read-write lock over the optional service client, and the options new clients are
// built with. A reader keeps the read side for as long as it holds its `Reader`, so a
// replacement waits for every request that is using the old client. The replacement goes
// first: once it waits, later readers wait behind it, so searches that keep overlapping
// cannot hold a key change off.
class ServerSlot {
 public:
  explicit ServerSlot(ServerClientRef client = nullptr,
                      ServerOptions options = default_server_options())
      : client_(std::move(client)), options_(std::move(options)) {}

  struct Reader {
    std::shared_lock<runtime::RawRwLock> lock;
    ServerClientRef client;  // null: no usable key yet
  };
  Reader read() const {
    std::shared_lock lock(mu_);
    ServerClientRef client = client_;
    return {std::move(lock), std::move(client)};
  }
  // Waits until the readers that hold the lock have given it up.
  void replace(ServerClientRef client) {
    std::unique_lock lock(mu_);
    client_ = std::move(client);
  }
  const ServerOptions& options() const { return options_; }
  // For tests: replacements waiting now.
  std::size_t waiting_replacements() const { return mu_.waiting_writers(); }

 private:
  mutable runtime::RawRwLock mu_;
  ServerClientRef client_;  // guarded by mu_
  const ServerOptions options_;
};

struct AppState {
  SettingsStoreRef store;
  std::shared_ptr<ImageDb> db;
  ServerSlot server;
  // How far the indexing of each folder is, for the page; shared by its commands.
  std::shared_ptr<IndexProgress> progress = std::make_shared<IndexProgress>();
};

}  // namespace zelvo_client
