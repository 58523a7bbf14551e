#pragma once

// Cleanup of old versions: removes the manifests of versions older than a cutoff and every
// data, deletion, transaction and index file that only those versions referenced. The
// newest version (the handle's own), versions newer than the handle, versions committed at
// or after the cutoff, tagged versions and everything they reference are never touched;
// nor are unreferenced files modified in the last 7 days that no removed version vouches
// for (a writer may still be about to commit them). What killed writes left behind goes by the
// same rule: the store's hidden staging files (`ObjectStore::remove_abandoned_writes`), and
// the rename commit's staged manifests ("<manifest name>-<uuid>") once past the grace period
// (never one that an external manifest store's entry still points at). A folder that the
// removals leave empty below the table's own folders (a replaced index's `_indices/<uuid>`)
// goes too; the table's own folders stay.
//
// No lock is taken on the table; the rules above protect concurrent writers. Removals are
// not undone when a later step fails. Stateless; thread-safe.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "quarn/dataset.h"

namespace quarn {

// Files younger than this (and referenced by no removed version) count as in progress.
inline constexpr std::chrono::seconds kUnverifiedGracePeriod{7 * 24 * 60 * 60};
inline constexpr std::string_view kTransactionsDir = "_transactions";  // stored
inline constexpr std::string_view kIndicesDir = "_indices";            // stored

struct CleanupOutcome {
  uint64_t freed_bytes = 0;       // removed files and removed manifests
  uint64_t removed_versions = 0;  // removed manifests
  friend bool operator==(const CleanupOutcome&, const CleanupOutcome&) = default;
};

// The files a set of manifests references, as paths relative to the table base in the
// store's encoded form, and index ids in their hyphenated lower-case text.
struct FileRefs {
  std::set<std::string, std::less<>> data_paths;
  std::set<std::string, std::less<>> deletion_paths;
  std::set<std::string, std::less<>> transaction_paths;
  std::set<std::string, std::less<>> index_ids;
};

// Adds what `manifest` references to `refs`. A stored path with a "." or ".." segment, or an
// empty one, is `CorruptFile` naming `manifest_path`: such a manifest could make the cleanup
// reason about files outside the folder the path claims.
Result<void> collect_file_refs(const quarn_io::Path& base, const quarn_io::Path& manifest_path,
                               const quarn_table::Manifest& manifest,
                               const std::vector<quarn_table::IndexMetadata>& indices,
                               FileRefs& refs);

// Runs the cleanup with the dataset's version as the newest. `Cleanup` "<n> tagged version(s)
// have been marked for cleanup. …" when a tagged version would be removed and
// `error_if_tagged_old_versions` is set; nothing is removed then. Errors of the tag and
// manifest listings and reads come before any removal.
Result<CleanupOutcome> cleanup_old_versions(const Dataset& dataset,
                                            std::chrono::system_clock::time_point cutoff,
                                            bool remove_unverified = false,
                                            bool error_if_tagged_old_versions = true);

}  // namespace quarn
