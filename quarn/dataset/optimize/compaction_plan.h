#pragma once

// Which fragments a compaction rewrites, and which of them together. A fragment is a
// candidate when it carries too many deleted rows (rewritten even alone) or holds fewer
// physical rows than the target (rewritten only with neighbours). Neighbouring candidates
// that the same set of indices covers are collected into bins; a bin never mixes fragments
// that different indices cover, so every index can follow its rows through the rewrite.
// Bins are then cut by live rows into tasks of at least the target where the rows allow.
//
// Planning only reads: the index list, older versions for indices that record no fragment
// set, and each fragment's physical and deleted row counts (usually from the manifest; a
// deletion file without a recorded count is read). Statistics of up to `io_thread_count`
// fragments are gathered at once on the storage pool and consumed in fragment order, so
// the plan never depends on which arrives first. Stateless functions; thread-safe.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarn/dataset.h"
#include "quarn/dataset/fragment.h"

namespace quarn {

struct CompactionSettings {
  // Wanted live rows per rewritten fragment; also the row limit per written data file.
  uint64_t target_fragment_rows = 1024 * 1024;
  // Rows per row group of the written data files.
  uint64_t rows_per_group = 1024;
  // Byte limit per written data file; absent keeps the write path's default.
  std::optional<uint64_t> max_file_bytes;
  // Whether a fragment with many deleted rows is rewritten even without partners.
  bool materialize_deletions = true;
  // Share of deleted rows above which a fragment counts as deletion-heavy.
  float deletion_threshold = 0.1f;
  // Rewrite tasks run at once; absent: the compute thread count.
  std::optional<uint64_t> task_concurrency;
  // Batch size of the scan that reads a task's rows; absent keeps the scanner's default.
  std::optional<uint64_t> scan_batch_size;
  friend bool operator==(const CompactionSettings&, const CompactionSettings&) = default;
};

// A threshold of 1.0 or more can never be exceeded, so materialising deletions is switched
// off (a NaN threshold leaves the flag). A `target_fragment_rows` of 0 (the split of a bin
// would never end) or a `task_concurrency` of 0 (no task would run) is `InvalidInput`,
// and nothing is changed then.
Result<void> validate_compaction_settings(CompactionSettings& settings);

// Why a fragment is rewritten.
enum class Candidacy : uint8_t {
  DeletionHeavy,  // its deleted share is over the threshold: rewritten even alone
  Undersized,     // fewer physical rows than the target: rewritten only with neighbours
};

// Deleted over physical rows, both in single precision; 0 without physical rows.
inline float deleted_share(const DatasetFragment::RowStatistics& counts) {
  return counts.physical_rows == 0 ? 0.0f
                                   : float(counts.deleted_rows) / float(counts.physical_rows);
}

// DeletionHeavy when materialising and the share is strictly above the threshold
// (single-precision compare); else Undersized when the physical rows, deleted ones
// included, are below the target; else none.
std::optional<Candidacy> fragment_candidacy(const DatasetFragment::RowStatistics& counts,
                                            const CompactionSettings& settings);

// A run of neighbouring candidates that the same indices cover.
struct CandidateBin {
  struct Entry {
    DatasetFragment fragment;
    Candidacy candidacy = Candidacy::Undersized;
    uint64_t live_rows = 0;
  };
  std::vector<Entry> entries;  // table order
  // Ascending positions, in the version's index list, of the indices covering the fragments.
  std::vector<size_t> coverage_key;
};

// Cuts a bin by live rows: from the front, fragments are taken until they reach `target`;
// when the rest still holds at least `target`, the taken ones are a bin of their own and the
// rest is cut again; otherwise the whole rest is the last bin. `target` must be at least 1.
std::vector<CandidateBin> split_candidate_bin(CandidateBin bin, uint64_t target);

// A non-empty list of fragments, in table order, rewritten together.
struct CompactionTask {
  std::vector<DatasetFragment> fragments;
};

struct CompactionPlan {
  uint64_t read_version = 0;          // the version planned against
  CompactionSettings settings;        // after `validate_compaction_settings`
  std::vector<CompactionTask> tasks;  // none: nothing to compact
};

// The tasks of a compaction of the dataset's version; a fragment belongs to at most one.
// The settings are validated first (their errors come before any read). The first error of
// the index list, of opening an older version, or of a fragment's counts (a fragment
// without data files, an unreadable deletion file) is returned.
Result<CompactionPlan> plan_compaction(const Dataset& dataset, CompactionSettings settings);

}  // namespace quarn
