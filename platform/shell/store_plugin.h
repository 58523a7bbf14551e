#pragma once

// The settings-store plugin: the page's store commands ("plugin:store|…") over named
// JSON key-value files. The files themselves belong to the application, which hands the
// plugin a `StoreOpener`; the opener keeps one object per file, so the page and the native
// side share it and a value the page sets is visible natively at once, before any save.
//
// A store is named by a relative path inside the application's settings folder; absolute
// paths and ".." are refused, so the page cannot write files elsewhere. Each loaded file
// gets one resource id for the life of the plugin.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace shell {

// One settings file as the plugin uses it. Implementations are thread-safe.
class KeyValueFile {
 public:
  virtual ~KeyValueFile() = default;
  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  virtual void set(std::string key, nlohmann::json value) = 0;
  // True when the key was present.
  virtual bool remove(std::string_view key) = 0;
  // Every entry as one JSON object.
  virtual nlohmann::json entries() const = 0;
  virtual base::Result<void> save() const = 0;
  // Replaces the entries with the file's; a missing file is an empty store.
  virtual base::Result<void> reload() = 0;
};

struct StoreFileOptions {
  // Save this long after the last change; unset: only `save` writes the file.
  std::optional<std::chrono::milliseconds> auto_save;
};

// The store's default automatic save, a short while after a change.
inline constexpr std::chrono::milliseconds kDefaultStoreAutoSave{100};

// Opens (or finds) the file `name` in the settings folder. The options apply only to the
// first open of a file in the process.
using StoreOpener = std::function<base::Result<std::shared_ptr<KeyValueFile>>(
    std::string_view name, const StoreFileOptions& options)>;

class StorePlugin {
 public:
  explicit StorePlugin(StoreOpener opener) : opener_(std::move(opener)) {}

  // One command with the page's arguments:
  //   load {path, options?: {autoSave: bool | milliseconds}} → rid (default: auto-save
  //     after kDefaultStoreAutoSave)
  //   get_store {path} → rid of a loaded store, or null
  //   set {rid, key, value} · get {rid, key} → [value, exists] · has {rid, key} → bool
  //   delete {rid, key} → bool · clear {rid} · reset {rid} (the store has no defaults, so
  //   it empties it) · keys / values / entries ([[key, value]…]) / length {rid}
  //   reload {rid} · save {rid}
  // InvalidInput for an unknown command or id or a malformed argument; the file's own
  // errors as they come.
  base::Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args);

 private:
  base::Result<std::uint32_t> load(const nlohmann::json& args);
  base::Result<std::shared_ptr<KeyValueFile>> file(const nlohmann::json& args) const;

  const StoreOpener opener_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint32_t, std::less<>> rids_by_path_;  // guarded by mu_
  std::map<std::uint32_t, std::shared_ptr<KeyValueFile>> files_;    // guarded by mu_
  std::uint32_t next_rid_ = 1;                                      // guarded by mu_
};

// True for a relative path without "." or ".." components, NUL bytes or empty names.
bool is_store_name(std::string_view path);

}  // namespace shell
