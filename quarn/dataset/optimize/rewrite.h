#pragma once

// One compaction task rewritten: the live rows of its fragments, read in task order, become
// new data files through the write path, and the rows' identities are carried over (an
// address map in address mode, the new fragments' row-id sequences in stable mode). Nothing
// becomes visible in the table until the compaction commits; only the reservation of
// fragment ids commits small `ReserveFragments` versions of its own, which stay even when
// the compaction fails later. Data files of a failed task stay unreferenced until cleanup.
//
// Every log record is info under "quarn::dataset::optimize" and begins with
// "Compaction task <task id>: ". Stateless functions; thread-safe.

#include <cstdint>
#include <span>
#include <vector>

#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/optimize/compaction_plan.h"
#include "quarn/dataset/optimize/row_identities.h"

namespace quarn {

struct CompactionMetrics {
  uint64_t fragments_removed = 0;
  uint64_t fragments_added = 0;
  // Data files of the replaced fragments, plus one for each with a deletion file.
  uint64_t files_removed = 0;
  // The same for the new fragments.
  uint64_t files_added = 0;

  CompactionMetrics& operator+=(const CompactionMetrics& other) {
    fragments_removed += other.fragments_removed;
    fragments_added += other.fragments_added;
    files_removed += other.files_removed;
    files_added += other.files_added;
    return *this;
  }
  friend bool operator==(const CompactionMetrics&, const CompactionMetrics&) = default;
};

struct RewriteResult {
  CompactionMetrics metrics;
  // Write order; with their reserved ids (address mode) or their row-id metadata (stable).
  std::vector<quarn_table::Fragment> new_fragments;
  uint64_t read_version = 0;  // the version the task read
  // The task's fragments exactly as planned.
  std::vector<quarn_table::Fragment> planned_fragments;
  RowAddressMap row_address_map;  // empty in stable mode
};

// Whether row ids of the table are stable (the manifest's stable-row-id feature bit); else
// they are row addresses.
bool uses_stable_row_ids(const quarn_table::Manifest& manifest);

// A table with a column of the blob storage class: its rows would be written with a separate
// set of blob fragments that a rewrite has no place for. `NotSupported`, before anything is
// read or written.
Result<void> check_compactable(const Dataset& dataset);

// Rewrites `task` of a plan of `dataset` (the version planned against). Errors: the blob
// refusal of `check_compactable`, then those of refreshing the fragment counts, scanning,
// writing, reserving ids or rechunking, as they come; nothing of the rewrite is committed.
Result<RewriteResult> rewrite_task(const Dataset& dataset, const CompactionTask& task,
                                   const CompactionSettings& settings);

// Gives `fragments`, in order, the fresh ids M + 1 − n … M by committing one
// `ReserveFragments` of n = `fragments.size()` on the newest version (M: the committed
// manifest's `max_fragment_id`). `dataset` is not moved. The commit loop's errors as they
// come.
Result<void> reserve_fragment_ids(const Dataset& dataset,
                                  std::span<quarn_table::Fragment> fragments);

}  // namespace quarn
