#pragma once

// A compaction as a whole: the settings adjusted, the plan, the rewrite tasks, and one
// `Rewrite` version that replaces the old fragments by the new ones. In address mode every
// index covering a rewritten fragment is rebuilt under a new uuid (through the remapper);
// in stable mode the row ids survive and only fresh fragment ids are reserved, in one
// reservation for all new fragments.
//
// Up to `task_concurrency` tasks (default: the compute thread count) run at once on the
// storage pool's blocking side; the first that fails ends the compaction with its error: the
// tasks not yet started never start, and those running are waited for (their results
// dropped), so nothing of the compaction writes once it has returned. The commit runs on the calling thread after all
// tasks are in. A failure leaves the table at its version (reservations of fragment ids
// stay, as do unreferenced data and index files until cleanup).

#include <vector>

#include "quarn/dataset.h"
#include "quarn/dataset/optimize/compaction_plan.h"
#include "quarn/dataset/optimize/remapper.h"
#include "quarn/dataset/optimize/rewrite.h"

namespace quarn {

// Runs a whole compaction and moves `dataset` to the committed version; a plan without
// tasks returns zero metrics and commits nothing. `remapper` null: the default one.
// Errors: the settings' and the planner's, `check_compactable`'s refusal of blob-stored
// columns before anything is written, the first task error, then the commit's.
Result<CompactionMetrics> compact_files(Dataset& dataset, CompactionSettings settings,
                                        IndexRemapperFactoryPtr remapper = nullptr);

// Commits `results` (in the order the tasks finished) as one `Rewrite` on `dataset`'s
// version and moves `dataset` there; returns the summed metrics. No results: zero metrics,
// nothing committed. Errors of the reservation (stable mode), of the factory and the
// remapping (address mode) and of the commit loop as they come; `dataset` is then unchanged.
Result<CompactionMetrics> commit_compaction(Dataset& dataset, std::vector<RewriteResult> results,
                                            IndexRemapperFactoryPtr remapper,
                                            const CompactionSettings& settings);

}  // namespace quarn
