#pragma once

// The commit loop: a `Transaction` becomes the next version of a table. No lock is taken:
// the commit handler makes claiming a version atomic and reports a version that exists
// already as a conflict; the loop then reloads the newest version, checks the
// transactions committed in between against its own, rebuilds the manifest on top and
// tries the next number after a growing, jittered wait. A conflict found by the check is
// final. The transaction file is written once per commit; a failed commit leaves it (and a
// blob sibling's detached version) behind.
//
// One commit runs on the calling thread (reads of newer transactions fan out to the
// storage pool, and the transaction file is put there while the loop reads the newest
// version and writes its manifest, which is published only once that put has landed); any
// number of processes and threads may commit to one table at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "quarn-table/commit.h"
#include "quarn/dataset.h"
#include "quarn/dataset/indices.h"
#include "quarn/manifest_builder.h"
#include "quarn/migrate.h"
#include "quarn/transaction.h"

namespace quarn {

// Waits out the back-off after a lost race.
using BackoffSleep = std::function<void(std::chrono::milliseconds)>;

struct CommitConfig {
  // Manifest write attempts.
  uint32_t num_retries = 20;
  // Opens indices whose fragment bitmaps must be recomputed (see `migrate_indices`); null
  // opens them through the index layer (`index_fragments_opener`).
  IndexFragmentsFn index_fragments;
  // How the back-off is waited out; null sleeps the calling thread. Tests give a clock of
  // their own.
  BackoffSleep sleep;
};

struct CommittedManifest {
  quarn_table::Manifest manifest;
  quarn_io::Path path;
};

// Commits `transaction` as the version after the newest; `dataset` (at any version) is not
// changed: the caller installs the returned manifest and path.
Result<CommittedManifest> commit_transaction(const Dataset& dataset,
                                             const quarn_io::ObjectStore& store,
                                             const quarn_table::CommitHandlerPtr& handler,
                                             const Transaction& transaction,
                                             const ManifestWriteConfig& write_config,
                                             const CommitConfig& commit_config,
                                             quarn_table::ManifestNamingScheme naming_scheme);

// Commits `transaction` on the dataset's own store and handler with the default manifest
// settings and `num_retries` attempts, then moves `dataset` to the committed version. On
// failure `dataset` is unchanged. `index_fragments` opens indices whose fragment bitmaps the
// commit must recompute (the index layer's opener when null).
Result<void> commit_and_checkout(Dataset& dataset, const Transaction& transaction,
                                 uint32_t num_retries,
                                 const IndexFragmentsFn& index_fragments = {});

// Commits as a random detached version (bit 63 set; V2 names), never the latest. The
// manifest records `blob_version` as its sibling's version when one is given.
Result<CommittedManifest> commit_detached_transaction(
    const Dataset& dataset, const quarn_io::ObjectStore& store,
    const quarn_table::CommitHandlerPtr& handler, const Transaction& transaction,
    const ManifestWriteConfig& write_config, const CommitConfig& commit_config,
    std::optional<uint64_t> blob_version = std::nullopt);

// The transaction's blob operation committed as a detached version of the `_blobs` sibling
// (read at its current version); returns that version, none without a blob operation. A
// table without a sibling refuses a blob operation (`InvalidInput`).
Result<std::optional<uint64_t>> commit_blob_operation(const Dataset& dataset,
                                                      const quarn_io::ObjectStore& store,
                                                      const quarn_table::CommitHandlerPtr& handler,
                                                      const Transaction& transaction,
                                                      const ManifestWriteConfig& write_config,
                                                      const CommitConfig& commit_config);

// Sets the feature flags (when asked), the time and `max_fragment_id`, then hands the
// manifest to the handler.
quarn_table::CommitResult<quarn_io::Path> write_manifest_file(
    const quarn_io::ObjectStore& store, quarn_table::CommitHandler& handler,
    const quarn_io::Path& base, quarn_table::Manifest& manifest, const IndexList* indices,
    const ManifestWriteConfig& config, quarn_table::ManifestNamingScheme naming_scheme);

// The manifest of an older version as the next one: its time and transaction file set,
// with its index list.
Result<std::pair<quarn_table::Manifest, IndexList>> restore_old_manifest(
    const quarn_io::ObjectStore& store, quarn_table::CommitHandler& handler,
    const quarn_io::Path& base, uint64_t version, const ManifestWriteConfig& config,
    const std::string& transaction_file);

// Moves `dataset` to the newest version (`latest_manifest`: no read when it is there
// already). On failure `dataset` keeps its manifest and location.
Result<void> checkout_latest(Dataset& dataset);

// The table in "_blobs" at the manifest's `blob_dataset_version`; none without one.
Result<std::optional<Dataset>> open_blob_sibling(const Dataset& dataset);

// 100 ms x 2^attempt - 100 ms + a jitter of [0, 200) ms, kept within [10 ms, 5 s].
std::chrono::milliseconds commit_backoff(uint32_t attempt);

// A random 64-bit version with bit 63 set.
uint64_t random_detached_version();

}  // namespace quarn
