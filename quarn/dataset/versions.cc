/*
 * Turns manifests into version entries and finds a table's newest manifest. Paths come from the
 * commit handler and contents from the object store; the entries are sorted once every read has
 * succeeded. The lookup of the newest manifest asks the handler for a location first and loads the
 * file only when the handle is at another version.
 */
#include "quarn/dataset/versions.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace quarn {

DatasetVersion dataset_version_from_manifest(const quarn_table::Manifest& manifest) {
  DatasetVersion out;
  out.version = manifest.version;
  const unsigned __int128 nanos = manifest.timestamp_nanos;
  // Compared in 128 bits before the narrowing cast: 2^63 - 1 still passes, while 2^100 fails and
  // leaves the timestamp at its zero default.
  if (nanos <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    out.timestamp = UtcTime(std::chrono::nanoseconds(int64_t(nanos)));
  }
  return out;
}

std::string DatasetVersion::timestamp_text() const {
  const auto since = timestamp.time_since_epoch();
  // `floor` rounds down before 1970 too, so the fraction is never negative: -1 ns gives second -1
  // and fraction 999999999, where a truncating cast would give 0 and -1.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const int64_t fraction = (since - seconds).count();
  const std::time_t whole = std::time_t(seconds.count());
  std::tm parts{};
  gmtime_r(&whole, &parts);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (fraction != 0) text += fmt::format(".{:09}", fraction);
  return text + "Z";
}

Result<std::vector<DatasetVersion>> list_dataset_versions(const Dataset& dataset) {
  QUARN_ASSIGN_OR_RETURN(
      std::vector<quarn_io::Path> paths,
      dataset.commit_handler->list_manifest_paths(dataset.base, *dataset.object_store->inner));
  std::vector<DatasetVersion> versions;
  versions.reserve(paths.size());
  for (const quarn_io::Path& path : paths) {
    QUARN_ASSIGN_OR_RETURN(quarn_table::Manifest manifest,
                           quarn_table::read_manifest(*dataset.object_store, path));
    versions.push_back(dataset_version_from_manifest(manifest));
  }
  // The listing's own order cannot be relied on: a store may return V2 names newest first.
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const DatasetVersion& a, const DatasetVersion& b) { return a.version < b.version; });
  return versions;
}

Result<std::pair<quarn_table::Manifest, quarn_table::ManifestLocation>> latest_manifest(
    const Dataset& dataset) {
  QUARN_ASSIGN_OR_RETURN(
      quarn_table::ManifestLocation location,
      dataset.commit_handler->latest_manifest_location(dataset.base, *dataset.object_store));
  if (location.version == dataset.version()) {
    return std::pair{*dataset.manifest, std::move(location)};
  }
  QUARN_ASSIGN_OR_RETURN(quarn_table::Manifest manifest,
                         load_manifest(*dataset.object_store, location));
  return std::pair{std::move(manifest), std::move(location)};
}

}  // namespace quarn
