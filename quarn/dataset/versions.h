#pragma once

// Version navigation of a table: every version with its commit time, and the newest
// manifest without moving a handle (`checkout_latest` in commit.h moves one, built on
// `latest_manifest`).
//
// Stateless functions; they only read the dataset and its store, and are thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn/dataset.h"

namespace quarn {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct DatasetVersion {
  uint64_t version = 0;
  // The manifest's commit time; a time beyond what `UtcTime` holds is the epoch.
  UtcTime timestamp;
  std::map<std::string, std::string> metadata;  // always empty

  // "2026-12-16T01:02:03.000000004Z"; whole seconds without a fraction.
  std::string timestamp_text() const;
};

DatasetVersion dataset_version_from_manifest(const quarn_table::Manifest& manifest);

// Every manifest under "_versions", read one after another, ascending by version. The first
// failure of the listing or of a read ends it: no partial list.
Result<std::vector<DatasetVersion>> list_dataset_versions(const Dataset& dataset);

// The newest manifest and its location. When the handle is at that version already its
// manifest is copied and no file is read.
Result<std::pair<quarn_table::Manifest, quarn_table::ManifestLocation>> latest_manifest(
    const Dataset& dataset);

}  // namespace quarn
