#pragma once

// Upkeep of the image table after each batch of pictures. Every batch commits one small
// fragment, and a search scans what the vector index does not cover, so without upkeep
// both grow with the library.
//
// - Once `img_idx` holds 256 rows, an IVF-PQ index on `embedding` (L2, training sample
//   rate 256, at most 50 k-means iterations) is built, once.
// - At the same size, a B-tree index on `path` (kPathIndexName) is built, once: the upsert
//   of each batch, keyed on `path`, then looks its keys up instead of reading the table.
// - Once kCompactAtFragments fragments of fewer than kCompactTargetRows rows have gathered,
//   they are compacted into fragments of up to kCompactTargetRows rows; full fragments are
//   left alone, so each compaction rewrites about the rows of the last batches only.
// - Once kOptimizeAtUnindexedRows rows are outside the vector index, they are added to it
//   and to every other index (one delta, merged into the newest: no retraining), so a
//   search scans few rows flat and an upsert few rows of its key.
//
// - Every kPruneEveryVersions versions, the versions that no reader can still be using
//   are pruned with the files only they referenced (old manifests, transaction files, the
//   data of compacted fragments, replaced index files). A search reads the version that
//   was the newest when it began, and may read its files for a while after a newer one is
//   committed; so a version is kept while it was the newest at any moment of the last
//   `prune_grace`, and for another `prune_grace` beside, for the time the prune may wait
//   for the table. A reader or handle that keeps an older version for longer than the
//   grace can lose its files.
//
// One run at a time: a run that finds another running returns at once (the next batch's
// run does its work). Runs change the table through its write lock, one after another with
// the batches' upserts.

#include <chrono>
#include <memory>

#include "src/image_table.h"

namespace zelvo_client {

inline constexpr std::string_view kImageIdxLogTarget = "zelvo_client::image_idx";
inline constexpr uint64_t kVectorIndexMinRows = 256;
inline constexpr std::string_view kVectorIndexName = "embedding_idx";
inline constexpr std::string_view kPathIndexName = "path_idx";
inline constexpr uint64_t kCompactAtFragments = 32;
inline constexpr uint64_t kCompactTargetRows = 4096;
inline constexpr uint64_t kOptimizeAtUnindexedRows = 512;
inline constexpr uint64_t kPruneEveryVersions = 32;
inline constexpr std::chrono::seconds kPruneGrace{10};

struct UpkeepOptions {
  std::chrono::nanoseconds prune_grace = kPruneGrace;
};

// Counts the rows; below 256 stops; builds the index when it is missing and waits for the
// build; otherwise compacts and adds rows to the index as above. Yields nothing: a failure
// is one Error line under `zelvo_client::image_idx`, "check_or_build_idx error: " and the
// error's display text.
void check_or_build_idx(std::shared_ptr<ImageDb> db, const UpkeepOptions& options = {});

// Runs `check_or_build_idx` as a detached task on the caller's pool, or on a process-wide
// pool when the caller runs on none; returns at once.
void spawn_index_upkeep(std::shared_ptr<ImageDb> db);

}  // namespace zelvo_client
