/*
 * Holds each settings file as a map in memory and writes it back whole. `SettingsStore::open`
 * turns a path into one canonical key and finds or loads the store in a process-wide registry.
 * Changes go through `changed`, which sets a due time and, on the first change, starts one
 * detached thread that calls `save`. The map is copied under `mu_` and written without it, so
 * reads and changes do not wait for the disk. Locks nest in one direction: the registry's `mu` or
 * a store's `save_mu_` first, `mu_` last.
 */
#include "src/settings_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/base/log.h"

namespace zelvo_client {

namespace {

using Entries = std::map<std::string, nlohmann::json, std::less<>>;

constexpr std::string_view kTarget = "zelvo_client::store";

// A missing file gives no entries; one that cannot be read or is not an object gives an error, so
// callers can keep what they have.
base::Result<Entries> load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // An error here means that it is unknown whether the file exists. Taking that for a missing
    // file would start an empty store, and its next save would replace the real one.
    if (ec) return base::io_error(fmt::format("cannot read {}: {}", path.string(), ec.message()));
    return Entries{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::io_error(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::io_error(fmt::format("cannot read {}", path.string()));
  nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // Text that does not parse, empty text included, comes back as a discarded value; "[1, 2]"
  // parses but is refused as well.
  if (value.is_discarded() || !value.is_object()) {
    return base::invalid_input(fmt::format("settings file {} is not a JSON object", path.string()));
  }
  Entries entries;
  for (auto& [key, item] : value.items()) entries.emplace(key, item);
  return entries;
}

// Keyed by the result of `store_key`. The references held here keep each store alive, which the
// saver threads rely on.
struct Registry {
  std::mutex mu;
  std::map<std::filesystem::path, SettingsStoreRef> stores;  // guarded by mu
};

Registry& registry() {
  // Never destroyed: stores and their savers outlive `main`.
  static Registry& r = *new Registry;
  return r;
}

// One store per file, however the path names it.
base::Result<std::filesystem::path> store_key(const std::filesystem::path& path) {
  // `weakly_canonical` resolves the part of the path that exists and tidies the rest, so a file
  // not yet written has a key too: "dir/./Auth.json" and "dir/Auth.json" give the same one.
  std::error_code ec;
  std::filesystem::path key =
      std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return base::io_error(fmt::format("cannot resolve {}: {}", path.string(), ec.message()));
  return key;
}

}  // namespace

// Defined only here, so other files cannot name a complete value of it and have to go through
// `open`, while `make_shared` can still use the public constructor.
struct SettingsStore::Private {};

SettingsStore::SettingsStore(Private, std::filesystem::path path, SettingsStoreOptions options,
                             Entries entries)
    : path_(std::move(path)), options_(options), entries_(std::move(entries)) {}

base::Result<SettingsStoreRef> SettingsStore::open(const std::filesystem::path& path,
                                                   SettingsStoreOptions options) {
  QUARN_ASSIGN_OR_RETURN(const std::filesystem::path key, store_key(path));
  Registry& r = registry();
  // Held while the file is loaded, so two first opens of one file cannot make two stores. A failed
  // load registers nothing, and a later open tries the file again.
  std::lock_guard lock(r.mu);
  if (auto found = r.stores.find(key); found != r.stores.end()) return found->second;
  auto entries = load(key);
  if (!entries) return std::unexpected(entries.error());
  auto store = std::make_shared<SettingsStore>(Private{}, key, options, std::move(*entries));
  r.stores.emplace(key, store);
  return store;
}

// An empty result means that the key is absent; a stored null comes back as a JSON null.
std::optional<nlohmann::json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void SettingsStore::set(std::string key, nlohmann::json value) {
  {
    // The block ends the lock before `changed`, which takes `mu_` again; the mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
  changed();
}

bool SettingsStore::remove(std::string_view key) {
  bool found;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    found = it != entries_.end();
    if (found) entries_.erase(it);
  }
  // Removing an absent key changes nothing and so schedules no save.
  if (found) changed();
  return found;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) out.push_back(key);
  return out;
}

nlohmann::json SettingsStore::entries() const {
  std::lock_guard lock(mu_);
  // Starts as an object, so an empty store is written as "{}"; a default value would be written as
  // "null", which `load` refuses.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : entries_) out[key] = value;
  return out;
}

base::Result<void> SettingsStore::reload() {
  // The file is read before the lock is taken, and a failure returns with the entries untouched.
  // On success, changes not yet saved are dropped.
  QUARN_ASSIGN_OR_RETURN(auto entries, load(path_));
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
  return {};
}

base::Result<void> SettingsStore::save() const {
  // Taken before the entries are copied: otherwise a save with an older copy could rename its file
  // over a newer one.
  std::lock_guard save_lock(save_mu_);
  const std::string text = entries().dump();
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path temp = path_;
  // The process id and the counter keep the names of parallel saves apart, as in
  // "Auth.json.4711-0.tmp". The suffix is added to the full path, so the file lies in the same
  // folder and the rename stays within it.
  temp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) {
    return base::io_error(
        fmt::format("cannot create {}: {}", path_.parent_path().string(), ec.message()));
  }
  {
    // Readable by the user alone: "Auth.json" holds the service key. The file exists with
    // that mode before a byte is written.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Brings buffered write errors out before the stream is checked.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temp, ec);
      return base::io_error(fmt::format("cannot write {}", temp.string()));
    }
  }
  std::filesystem::rename(temp, path_, ec);
  if (ec) {
    // A separate code, because `ec` still holds the rename's error for the message.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return base::io_error(fmt::format("cannot replace {}: {}", path_.string(), ec.message()));
  }
  return {};
}

void SettingsStore::changed() {
  if (!options_.auto_save) return;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Each change moves the save later, so a burst of changes is written once.
    save_due_ = std::chrono::steady_clock::now() + *options_.auto_save;
    // Tested and set under the same lock, so several first changes at once start only one thread.
    start = !saver_started_;
    saver_started_ = true;
  }
  if (start) {
    // The store is never destroyed (the registry holds it), so the saver may run on
    // past `main`.
    std::thread([this] { auto_save_loop(); }).detach();
  } else {
    // Only a running saver needs the wake-up; a new one finds `save_due_` set before it first
    // waits.
    wake_.notify_one();
  }
}

// Waits until the due time has passed without being moved. With a delay of 100 ms, changes at 0
// and 60 ms set the time to 100 and then 160, and one save follows at about 160.
void SettingsStore::auto_save_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return save_due_.has_value(); });
    // A copy, since waiting gives up the lock and a change may then replace `save_due_`.
    const auto due = *save_due_;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;  // a later change may have moved the time
    }
    // Cleared before the save, so a change made while the file is being written sets a new time
    // and gets a save of its own. The lock is dropped because `save` takes `mu_` itself.
    save_due_.reset();
    lock.unlock();
    // A failed automatic save is only logged; the next change schedules another.
    if (auto saved = save(); !saved) {
      base::log_warn(kTarget, "failed to save {}: {}", path_.string(), saved.error().message());
    }
    lock.lock();
  }
}

base::Result<std::filesystem::path> settings_dir() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base_dir;
  // An unset, empty or relative value is passed over in favour of HOME. The folder is only named
  // here; `save` creates it.
  if (data_home != nullptr && *data_home != '\0' &&
      std::filesystem::path(data_home).is_absolute()) {
    base_dir = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return base::invalid_input("cannot find the settings folder: HOME is not set");
    }
    base_dir = std::filesystem::path(home) / ".local" / "share";
  }
  return base_dir / std::string(kApplicationId);
}

base::Result<SettingsStoreRef> open_settings_store(std::string_view name,
                                                   SettingsStoreOptions options) {
  auto dir = settings_dir();
  if (!dir) return std::unexpected(dir.error());
  return SettingsStore::open(*dir / std::string(name), options);
}

base::Result<nlohmann::json> settings_entries(std::string_view name) {
  auto dir = settings_dir();
  if (!dir) return std::unexpected(dir.error());
  QUARN_ASSIGN_OR_RETURN(const std::filesystem::path key, store_key(*dir / std::string(name)));
  {
    // The registry is locked for the lookup and the copy, not for reading the file below, which
    // registers nothing.
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (auto found = r.stores.find(key); found != r.stores.end()) return found->second->entries();
  }
  auto entries = load(key);
  if (!entries) return std::unexpected(entries.error());
  nlohmann::json out = nlohmann::json::object();
  for (auto& [k, v] : *entries) out[k] = std::move(v);
  return out;
}

shell::StoreOpener settings_store_opener() {
  return [](std::string_view name, const shell::StoreFileOptions& options)
             -> base::Result<std::shared_ptr<shell::KeyValueFile>> {
    // The page's save delay takes effect only if this is the first open of the file.
    QUARN_ASSIGN_OR_RETURN(auto store, open_settings_store(name, {options.auto_save}));
    return std::shared_ptr<shell::KeyValueFile>(std::move(store));
  };
}

}  // namespace zelvo_client
