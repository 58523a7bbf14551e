#pragma once

// The settings store: small JSON files of settings that the page and the native side
// share ("Auth.json" holds the API key). A store is a map from key to JSON value, loaded
// from its file when first opened and written back whole by `save` (or by the automatic
// save a while after a change). There is one store object per file in the process: a
// second open of the same file gets the first object, so a value that one side sets is
// visible to the other at once, before the file is written.
//
// The file is one JSON object, written to a temporary file beside it and renamed over it,
// so a failed save leaves the last saved version readable. A file that is not a JSON
// object is an error, never silently replaced.
//
// Thread-safe. Stores live until the process ends.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/shell/app_id.h"
#include "platform/shell/store_plugin.h"

namespace zelvo_client {

// The per-user folder of the settings files is named after the application identifier.
using shell::kApplicationId;

struct SettingsStoreOptions {
  // Save this long after the last change; unset: only `save` writes the file.
  std::optional<std::chrono::milliseconds> auto_save;
};

// The store plugin's files are these objects (see `settings_store_opener`).
class SettingsStore final : public shell::KeyValueFile {
 public:
  // The store of `path`, loaded from the file when this is the first open in the process
  // (a missing file is an empty store). Later opens return the same object; their
  // options are ignored.
  static base::Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& path,
                                                           SettingsStoreOptions options = {});

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value, taken under the store's lock.
  std::optional<nlohmann::json> get(std::string_view key) const override;
  void set(std::string key, nlohmann::json value) override;
  // True when the key was present.
  bool remove(std::string_view key) override;
  std::vector<std::string> keys() const;
  // Every entry as one JSON object.
  nlohmann::json entries() const override;

  // Writes every entry now (temporary file, then rename).
  base::Result<void> save() const override;
  // Replaces the entries with the file's (a missing file: none). A file that is not a
  // JSON object is an error and leaves the entries as they were.
  base::Result<void> reload() override;

  struct Private;
  SettingsStore(Private, std::filesystem::path path, SettingsStoreOptions options,
                std::map<std::string, nlohmann::json, std::less<>> entries);

 private:
  void changed();
  void auto_save_loop();

  const std::filesystem::path path_;
  const SettingsStoreOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json, std::less<>> entries_;  // guarded by mu_
  mutable std::mutex save_mu_;  // one save at a time, so renames land in order
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> save_due_;  // guarded by mu_
  bool saver_started_ = false;                                     // guarded by mu_
};

using SettingsStoreRef = std::shared_ptr<SettingsStore>;

// `$XDG_DATA_HOME/<application id>`, else `$HOME/.local/share/<application id>`.
base::Result<std::filesystem::path> settings_dir();

// The store of `name` (a relative path, e.g. "Auth.json") in `settings_dir()`.
base::Result<SettingsStoreRef> open_settings_store(std::string_view name,
                                                   SettingsStoreOptions options = {});

// The entries of the store `name` as the process sees them now: the open store's, else
// those of its file, which is read without being opened, so that the first open (the
// page's, with its own options) is not taken from it. A missing file has none.
base::Result<nlohmann::json> settings_entries(std::string_view name);

// The store plugin's files: `open_settings_store`, so the page and the native side share
// one object per file.
shell::StoreOpener settings_store_opener();

}  // namespace zelvo_client
