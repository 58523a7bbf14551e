#include "quarn-table/naming.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/base/log.h"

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

Result<std::optional<ManifestLocation>> detect_manifest_naming_scheme(const quarn_io::Path& base) {
  quarn_io::Path dir_path = base.child(kVersionsDir);
  auto local = dir_path.to_filesystem_path();
  if (!local) return std::unexpected(QuarnError(local.error()));
  const auto read_error = [&](int error) {
    return quarn_core::io_error_to_quarn_error(std::error_code(error, std::generic_category()),
                                               "read " + local->string());
  };
  // Every commit looks the newest version up, and the folder keeps every version: the scan
  // reads the entries' names straight from the directory stream, with no per-entry stat,
  // path object or copy, and only the newest one's size is asked for.
  std::unique_ptr<DIR, CloseDir> dir(opendir(local->c_str()));
  if (!dir) return std::unexpected(read_error(errno));
  std::optional<ManifestNamingScheme> folder_scheme;
  std::optional<uint64_t> best_version;
  std::string best_name;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(read_error(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    std::optional<ManifestNamingScheme> scheme = manifest_naming_scheme_of_name(name);
    if (!scheme) continue;
    if (!folder_scheme) {
      folder_scheme = scheme;
    } else if (*folder_scheme != *scheme) {
      return std::unexpected(invalid_data(
          fmt::format("Found multiple manifest naming schemes in the same directory: {} and {}",
                      naming_scheme_text(*folder_scheme), naming_scheme_text(*scheme))));
    }
    std::optional<uint64_t> version = parse_manifest_version(*folder_scheme, name);
    if (version && (!best_version || *version > *best_version)) {
      best_version = version;
      best_name.assign(name);
    }
  }
  if (!best_version) return std::optional<ManifestLocation>{};
  struct stat info {};
  if (fstatat(dirfd(dir.get()), best_name.c_str(), &info, 0) != 0) {
    return std::unexpected(quarn_core::io_error_to_quarn_error(
        std::error_code(errno, std::generic_category()), (*local / best_name).string()));
  }
  return std::optional<ManifestLocation>{ManifestLocation{*best_version, dir_path.child(best_name),
                                                          uint64_t(info.st_size), *folder_scheme}};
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
