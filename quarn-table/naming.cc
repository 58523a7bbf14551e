#include "quarn-table/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "quarn-table/naming_scan.h"

namespace quarn_table {

using quarn_core::QuarnError;

namespace {

constexpr size_t kV2NameLength = 29;  // 20 digits, ".", "manifest"
// Names read after the first of a lexically ordered V2 listing to check its order.
constexpr size_t kListingSanityChecks = 999;

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

QuarnError invalid_data(std::string text) {
  return quarn_core::io_error_to_quarn_error(std::make_error_code(std::errc::invalid_argument),
                                             std::move(text));
}

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct Listed {
  quarn_io::Path path;
  uint64_t size = 0;
  ManifestNamingScheme scheme;
};

}  // namespace

std::string_view naming_scheme_text(ManifestNamingScheme scheme) {
  return scheme == ManifestNamingScheme::V1 ? "V1" : "V2";
}

bool is_detached_version(uint64_t version) {
  return (version & kDetachedVersionMask) != 0;
}

quarn_io::Path manifest_path_for_version(const quarn_io::Path& base, ManifestNamingScheme scheme,
                                         uint64_t version) {
  std::string name;
  if (is_detached_version(version)) {
    name = fmt::format("d{}.manifest", version);
  } else if (scheme == ManifestNamingScheme::V1) {
    name = fmt::format("{}.manifest", version);
  } else {
    name = fmt::format("{:020}.manifest", ~version);
  }
  return base.child(kVersionsDir).child(name);
}

std::optional<ManifestNamingScheme> manifest_naming_scheme_of_name(std::string_view name) {
  // Detached names are "d" and digits; other names that merely start with "d" ("data.txt")
  // are not manifests.
  if (name.size() > 1 && name[0] == 'd' && name[1] >= '0' && name[1] <= '9') {
    return ManifestNamingScheme::V2;
  }
  if (!name.ends_with("manifest")) return std::nullopt;
  return name.size() == kV2NameLength ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
}

std::optional<uint64_t> parse_manifest_version(ManifestNamingScheme scheme, std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> number = parse_u64(name.substr(0, dot));
  if (!number) return std::nullopt;
  return scheme == ManifestNamingScheme::V2 ? ~*number : *number;
}

bool is_v2_manifest_name(std::string_view name) {
  return name.size() > 20 && name[20] == '.';
}

Result<ManifestNamingScheme> parse_manifest_file_name(const quarn_io::Path& path) {
  std::string_view name = path.filename();
  if (name.empty()) {
    return std::unexpected(QuarnError::corrupt_file(
        path.as_str(), quarn_core::make_boxed_error(quarn_core::MessageError(
                           "Path does not follow known manifest naming convention."))));
  }
  if (auto scheme = manifest_naming_scheme_of_name(name)) return *scheme;
  return is_v2_manifest_name(name) ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
}

namespace {

// The newest manifest name of a folder, folded in one name at a time, in any order: names
// without a scheme are passed over, a name of the other scheme than the first one is an
// error, and only a strictly higher version replaces the best.
struct NewestName {
  std::optional<ManifestNamingScheme> scheme;
  std::optional<uint64_t> version;
  std::string name;

  Result<void> add(std::string_view entry) {
    std::optional<ManifestNamingScheme> of_entry = manifest_naming_scheme_of_name(entry);
    if (!of_entry) return {};
    if (!scheme) {
      scheme = of_entry;
    } else if (*scheme != *of_entry) {
      return std::unexpected(invalid_data(
          fmt::format("Found multiple manifest naming schemes in the same directory: {} and {}",
                      naming_scheme_text(*scheme), naming_scheme_text(*of_entry))));
    }
    std::optional<uint64_t> parsed = parse_manifest_version(*scheme, entry);
    if (parsed && (!version || *parsed > *version)) {
      version = parsed;
      name.assign(entry);
    }
    return {};
  }
};

QuarnError read_error(const std::filesystem::path& local, int error) {
  return quarn_core::io_error_to_quarn_error(std::error_code(error, std::generic_category()),
                                             "read " + local.string());
}

// Every name of the open folder, read straight from the directory stream with no per-entry
// stat, path object or copy. Takes the descriptor over.
Result<NewestName> scan_names(int dir_fd, const std::filesystem::path& local) {
  std::unique_ptr<DIR, CloseDir> dir(fdopendir(dir_fd));
  if (!dir) {
    int error = errno;
    close(dir_fd);
    return std::unexpected(read_error(local, error));
  }
  NewestName newest;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(read_error(local, errno));
      break;
    }
    QUARN_TRY(newest.add(entry->d_name));
  }
  return newest;
}

// The location of the newest name, its size asked for now.
Result<std::optional<ManifestLocation>> located(const quarn_io::Path& dir_path,
                                                const std::filesystem::path& local,
                                                const NewestName& newest) {
  if (!newest.version) return std::optional<ManifestLocation>{};
  std::filesystem::path file = local / newest.name;
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) {
    return std::unexpected(quarn_core::io_error_to_quarn_error(
        std::error_code(errno, std::generic_category()), file.string()));
  }
  return std::optional<ManifestLocation>{ManifestLocation{
      *newest.version, dir_path.child(newest.name), uint64_t(info.st_size), *newest.scheme}};
}

struct FolderKey {
  dev_t dev = 0;
  ino_t ino = 0;
  friend auto operator<=>(const FolderKey&, const FolderKey&) = default;
};

// Every commit looks the newest version up, and a folder keeps every version, so reading
// all its names each time makes a commit cost grow with the history. No name can be probed
// for instead: cleanup removes versions below kept ones, so a missing next version does not
// mean that none follows. The watch keeps the newest name of each folder it has scanned
// current from the kernel's change events instead, which every process on this machine
// raises, and a lookup drains those events and asks for the newest file's size: a few
// system calls, whatever the history. Only file systems whose every change passes through
// this kernel are watched; others, and everything the watch cannot set up, are scanned.
class VersionsWatch {
 public:
  static VersionsWatch& instance() {
    static base::Immortal<VersionsWatch> watch;
    return *watch;
  }

  VersionsWatch() {
    // A forked child shares the parent's event queue: whatever it read there the parent
    // would miss. It starts a watch of its own instead.
    pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                   [] {
                     VersionsWatch& watch = instance();
                     if (watch.fd_ >= 0) close(watch.fd_);
                     watch.fd_ = -1;
                     watch.failed_ = false;
                     watch.folders_.clear();
                     watch.by_descriptor_.clear();
                     watch.mu_.unlock();
                   });
  }

  Result<std::optional<ManifestLocation>> newest(const quarn_io::Path& dir_path,
                                                 const std::filesystem::path& local) {
    struct stat folder {};
    if (stat(local.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
      const FolderKey key{folder.st_dev, folder.st_ino};
      if (std::optional<NewestName> known = known_newest(key)) {
        auto found = located(dir_path, local, *known);
        if (found) return found;
        // The newest name went between the drain and the size request: scan again.
        forget(key, known->name);
      }
    }
    return scan(dir_path, local);
  }

 private:
  struct Folder {
    int descriptor = -1;
    bool known = false;  // `newest` is the folder's newest name
    // Bumped by every scan and by every event that arrives while one runs: a scan stores
    // its result only when nothing happened meanwhile.
    uint64_t generation = 0;
    bool scanning = false;
    NewestName newest;
    uint64_t last_use = 0;
  };

  static constexpr size_t kMaxFolders = 64;
  static constexpr size_t kEventBuffer = 64 * 1024;

  static bool watchable(int dir_fd) {
    struct statfs info {};
    if (fstatfs(dir_fd, &info) != 0) return false;
    switch (static_cast<uint64_t>(info.f_type)) {
      case 0xEF53:      // ext2, ext3, ext4
      case 0x58465342:  // xfs
      case 0x9123683E:  // btrfs
      case 0x01021994:  // tmpfs
      case 0x794C7630:  // overlay: changes made through the mount are raised on it
        return true;
      default:
        return false;
    }
  }

  std::optional<NewestName> known_newest(const FolderKey& key) {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return std::nullopt;
    drain_locked();
    auto found = folders_.find(key);
    if (found == folders_.end() || !found->second.known) return std::nullopt;
    found->second.last_use = ++clock_;
    return found->second.newest;
  }

  void forget(const FolderKey& key, const std::string& name) {
    std::lock_guard lock(mu_);
    auto found = folders_.find(key);
    if (found != folders_.end() && found->second.newest.name == name) found->second.known = false;
  }

  Result<std::optional<ManifestLocation>> scan(const quarn_io::Path& dir_path,
                                               const std::filesystem::path& local) {
    int dir_fd = open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected(read_error(local, errno));
    std::optional<std::pair<FolderKey, uint64_t>> watched = start_scan(dir_fd);
    auto names = scan_names(dir_fd, local);
    if (!names) {
      if (watched) end_scan(watched->first, watched->second, nullptr);
      return std::unexpected(std::move(names.error()));
    }
    if (watched) end_scan(watched->first, watched->second, &*names);
    return located(dir_path, local, *names);
  }

  // Watches the open folder (once) and marks a scan of it as running; its key and the
  // scan's generation, none when the folder is not watched.
  std::optional<std::pair<FolderKey, uint64_t>> start_scan(int dir_fd) {
    struct stat folder {};
    if (fstat(dir_fd, &folder) != 0) return std::nullopt;
    const FolderKey key{folder.st_dev, folder.st_ino};
    std::lock_guard lock(mu_);
    auto found = folders_.find(key);
    if (found == folders_.end()) {
      if (!watchable(dir_fd) || !open_queue_locked()) return std::nullopt;
      // Watched through the open descriptor, so that the watch is on the folder scanned
      // even when the path is meanwhile made to name another one.
      std::string self = fmt::format("/proc/self/fd/{}", dir_fd);
      int descriptor = inotify_add_watch(
          fd_, self.c_str(),
          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
      if (descriptor < 0) return std::nullopt;
      if (folders_.size() >= kMaxFolders) evict_locked();
      // A folder seen before under another key (the same inode again) keeps its descriptor.
      if (auto old = by_descriptor_.find(descriptor); old != by_descriptor_.end())
        folders_.erase(old->second);
      found = folders_.emplace(key, Folder{}).first;
      found->second.descriptor = descriptor;
      by_descriptor_[descriptor] = key;
    }
    Folder& entry = found->second;
    entry.known = false;
    entry.scanning = true;
    entry.last_use = ++clock_;
    return std::pair{key, ++entry.generation};
  }

  void end_scan(const FolderKey& key, uint64_t generation, const NewestName* names) {
    std::lock_guard lock(mu_);
    drain_locked();
    auto found = folders_.find(key);
    if (found == folders_.end() || found->second.generation != generation) return;
    Folder& entry = found->second;
    entry.scanning = false;
    if (names && names->version) {
      entry.newest = *names;
      entry.known = true;
    }
  }

  bool open_queue_locked() {
    if (fd_ >= 0) return true;
    if (failed_) return false;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    failed_ = fd_ < 0;
    return !failed_;
  }

  void evict_locked() {
    auto oldest = std::min_element(
        folders_.begin(), folders_.end(),
        [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    if (oldest == folders_.end()) return;
    inotify_rm_watch(fd_, oldest->second.descriptor);
    by_descriptor_.erase(oldest->second.descriptor);
    folders_.erase(oldest);
  }

  // Applies every queued event. Anything not understood makes the folder unknown, so that
  // the next lookup scans it.
  void drain_locked() {
    char* buffer = events_;
    while (true) {
      ssize_t n = read(fd_, buffer, sizeof events_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) forget_all_locked();
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        apply_locked(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void forget_all_locked() {
    for (auto& [key, entry] : folders_) {
      entry.known = false;
      ++entry.generation;
    }
  }

  void apply_locked(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) return forget_all_locked();
    auto key = by_descriptor_.find(event.wd);
    if (key == by_descriptor_.end()) return;
    auto found = folders_.find(key->second);
    if (found == folders_.end()) return;
    Folder& entry = found->second;
    if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
      // The folder is gone; its inode may come back as another folder.
      if (event.mask & IN_IGNORED) {
        by_descriptor_.erase(key);
        folders_.erase(found);
      } else {
        entry.known = false;
        ++entry.generation;
      }
      return;
    }
    std::string_view name = event.len ? std::string_view(event.name) : std::string_view();
    if (!manifest_naming_scheme_of_name(name)) return;
    if (entry.scanning) ++entry.generation;
    if (!entry.known) return;
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (!entry.newest.add(name)) entry.known = false;
    } else if (name == entry.newest.name) {
      entry.known = false;  // the newest went: which one is newest now needs a scan
    }
  }

  std::mutex mu_;
  int fd_ = -1;
  bool failed_ = false;
  uint64_t clock_ = 0;
  std::map<FolderKey, Folder> folders_;
  std::map<int, FolderKey> by_descriptor_;
  alignas(inotify_event) char events_[kEventBuffer];
};

}  // namespace

Result<std::optional<ManifestLocation>> scan_manifest_folder(const quarn_io::Path& base) {
  quarn_io::Path dir_path = base.child(kVersionsDir);
  auto local = dir_path.to_filesystem_path();
  if (!local) return std::unexpected(QuarnError(local.error()));
  int dir_fd = open(local->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(read_error(*local, errno));
  QUARN_ASSIGN_OR_RETURN(NewestName names, scan_names(dir_fd, *local));
  return located(dir_path, *local, names);
}

Result<std::optional<ManifestLocation>> detect_manifest_naming_scheme(const quarn_io::Path& base) {
  quarn_io::Path dir_path = base.child(kVersionsDir);
  auto local = dir_path.to_filesystem_path();
  if (!local) return std::unexpected(QuarnError(local.error()));
  return VersionsWatch::instance().newest(dir_path, *local);
}

Result<ManifestLocation> list_manifest_locations(const quarn_io::ObjectStore& store,
                                                 const quarn_io::Path& base) {
  if (store.scheme == "file") {
    auto local = detect_manifest_naming_scheme(base);
    if (local && *local) return **local;
  }
  quarn_io::Path dir = base.child(kVersionsDir);
  auto stream = store.inner->list(dir);
  std::vector<Listed> items;
  std::optional<Listed> first_v2;
  size_t checked = 0;
  std::optional<uint64_t> first_version;
  bool checking = false;
  while (auto next = stream->next()) {
    if (!*next) return std::unexpected(QuarnError(std::move(next->error())));
    const objstore::ObjectMeta& meta = **next;
    std::optional<ManifestNamingScheme> scheme =
        manifest_naming_scheme_of_name(meta.location.filename());
    // Detached manifests carry no version of the main line: never the newest.
    if (!scheme || meta.location.filename().starts_with('d')) continue;
    Listed item{meta.location, meta.size, *scheme};
    if (items.empty() && !first_v2 && *scheme == ManifestNamingScheme::V2 &&
        store.list_is_lexically_ordered) {
      first_version = parse_manifest_version(*scheme, item.path.filename());
      if (first_version) {
        first_v2 = item;
        checking = true;
        continue;
      }
    }
    if (first_v2) {
      // The newest is known; a bounded number of further names checks the order.
      if (!checking || ++checked > kListingSanityChecks) break;
      if (item.scheme != ManifestNamingScheme::V2) {
        base::log_warn(kLogTarget,
                       "Found V1 Manifest in a V2 directory. Use `migrate_manifest_paths_v2` to "
                       "migrate the directory.");
        checking = false;
        break;
      }
      auto v = parse_manifest_version(item.scheme, item.path.filename());
      if (v && *v >= *first_version) {
        base::log_warn(kLogTarget,
                       "List operation was expected to be lexically ordered, but was not. This "
                       "could mean a corrupt read. Please report this to the Quarn developers "
                       "with the store and listing that produced it.");
        checking = false;
        break;
      }
      continue;
    }
    items.push_back(std::move(item));
  }
  if (first_v2) {
    return ManifestLocation{*first_version, first_v2->path, first_v2->size,
                            ManifestNamingScheme::V2};
  }
  if (items.empty()) return std::unexpected(QuarnError::not_found(dir.as_str()));
  // A whole scan: the first V1 name fixes the scheme; on stores without an order V2 names
  // are compared the same way, and detached or malformed names are passed over.
  ManifestNamingScheme scheme = items.front().scheme;
  std::optional<ManifestLocation> best;
  for (const Listed& item : items) {
    if (item.scheme != scheme) {
      if (scheme == ManifestNamingScheme::V1) {
        return std::unexpected(
            QuarnError::internal("Found V2 manifest in a V1 manifest directory"));
      }
      continue;
    }
    auto v = parse_manifest_version(scheme, item.path.filename());
    if (v && (!best || *v > best->version))
      best = ManifestLocation{*v, item.path, item.size, scheme};
  }
  if (!best) return std::unexpected(QuarnError::not_found(dir.as_str()));
  return *best;
}

}  // namespace quarn_table
