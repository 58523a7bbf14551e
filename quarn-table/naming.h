#pragma once

// Manifest file names under the table's "_versions" folder and finding the newest version.
//
//   V1        "<version>.manifest"
//   V2        "<2^64 - 1 - version, 20 digits>.manifest": newest first in a sorted listing
//   detached  "d<version>.manifest" (top bit set), whatever the scheme
//
// Stateless; every function is thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn-core/error.h"
#include "quarn-io/object_store.h"

namespace quarn_table {

using quarn_core::Result;

inline constexpr uint64_t kDetachedVersionMask = uint64_t{1} << 63;  // stored
inline constexpr std::string_view kVersionsDir = "_versions";        // stored
inline constexpr std::string_view kLogTarget = "quarn_table::io::commit";

enum class ManifestNamingScheme : uint8_t { V1 = 0, V2 = 1 };
// "V1" / "V2"
std::string_view naming_scheme_text(ManifestNamingScheme scheme);

struct ManifestLocation {
  uint64_t version = 0;
  quarn_io::Path path;
  std::optional<uint64_t> size;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::V2;
  friend bool operator==(const ManifestLocation&, const ManifestLocation&) = default;
};

bool is_detached_version(uint64_t version);
quarn_io::Path manifest_path_for_version(const quarn_io::Path& base, ManifestNamingScheme scheme,
                                         uint64_t version);
// Absent when the name is no manifest name.
std::optional<ManifestNamingScheme> manifest_naming_scheme_of_name(std::string_view name);
// Absent for detached and malformed names.
std::optional<uint64_t> parse_manifest_version(ManifestNamingScheme scheme, std::string_view name);
bool is_v2_manifest_name(std::string_view name);
// The scheme of a final or staged manifest path.
Result<ManifestNamingScheme> parse_manifest_file_name(const quarn_io::Path& path);

// Local tables: reads the "_versions" folder directly. Absent when it holds no manifest.
Result<std::optional<ManifestLocation>> detect_manifest_naming_scheme(const quarn_io::Path& base);
// The newest manifest: the local fast path for "file" stores, else the store's listing.
Result<ManifestLocation> list_manifest_locations(const quarn_io::ObjectStore& store,
                                                 const quarn_io::Path& base);

}  // namespace quarn_table
