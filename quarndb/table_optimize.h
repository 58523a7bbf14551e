#pragma once

// The maintenance operation of a table: compacting its files, removing old versions and
// bringing its indices up to date with the rows added since they were built, one of these
// or all three in that order.
//
// Every step passes the holder's `ensure_latest_version` on its own: a checked-out table
// is refused with `InvalidInput` "table cannot be modified when a specific version is
// checked out" before any work is done, and the step holds the write lock until its engine
// call has returned, so other users of the table wait for it and then see the version it
// committed. `Everything` is three such calls one after the other: the first failure ends
// it, and the steps before it stay committed. Engine errors arrive as `Quarn`.
//
// Blocks the caller; thread-safe (the holder carries the locking).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarn/cleanup.h"
#include "quarn/dataset/optimize/compaction_plan.h"
#include "quarn/dataset/optimize/remapper.h"
#include "quarn/dataset/optimize/rewrite.h"
#include "quarn/index/optimize.h"
#include "quarndb/dataset_wrapper.h"
#include "quarndb/error.h"

namespace quarndb {

// A span of time as whole seconds (signed) and a nanosecond part in [0, 10^9).
struct TimeSpan {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

// What an absent age means: versions younger than a week are kept.
inline constexpr TimeSpan kDefaultPruneAge{7 * 24 * 60 * 60, 0};

struct TableOptimizeAction {
  // Compaction with the default settings, then pruning with every parameter absent, then
  // index optimisation merging one delta.
  struct Everything {};
  struct CompactFiles {
    quarn::CompactionSettings settings;
    // Null: the default remapper.
    quarn::IndexRemapperFactoryPtr remapper_factory;
  };
  struct PruneVersions {
    // Versions committed this long before now or earlier go; absent: kDefaultPruneAge.
    std::optional<TimeSpan> min_age;
    // Absent: the cleanup's own defaults (false and true).
    std::optional<bool> remove_unverified;
    std::optional<bool> error_if_tagged_old_versions;
  };
  struct OptimizeIndices {
    quarn::OptimizeOptions options;
  };
  std::variant<Everything, CompactFiles, PruneVersions, OptimizeIndices> action;
};

struct OptimizeOutcome {
  std::optional<quarn::CompactionMetrics> compaction;
  std::optional<quarn::CleanupOutcome> pruning;
};

inline constexpr std::string_view kTableLogTarget = "quarndb::table";

// Runs `step` (quarn::Dataset& -> quarn_core::Result<T>) on a copy of the table's dataset
// under `ensure_latest_version`'s guard. Its error is returned as `Quarn` and the handle
// keeps the dataset it had; on success the handle holds the changed dataset, so the next
// read sees what the step committed. The guard is given up on every path.
template <class T, class Step>
Result<T> change_latest(const DatasetConsistencyWrapper& holder, Step&& step) {
  QUARN_ASSIGN_OR_RETURN(auto guard, holder.ensure_latest_version());
  quarn::Dataset changed = *guard.dataset();
  quarn_core::Result<T> done = std::forward<Step>(step)(changed);
  if (!done) return std::unexpected(DatabaseError(std::move(done.error())));
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(changed)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// `now` less `min_age` (kDefaultPruneAge when absent). `InvalidInput` when no cut-off can
// be formed: a clock that reads a time before 1970, a nanosecond part of 10^9 or more, or
// an age that carries the cut-off out of the range of the system clock's time points.
Result<std::chrono::system_clock::time_point> prune_cutoff(
    std::chrono::system_clock::time_point now, std::optional<TimeSpan> min_age);

// Runs `action` on the table behind `holder`; the cut-off of a pruning is taken from the
// system's wall clock. `OptimizeIndices` logs "QuarnDB: optimizing indices: " and the
// options' debug form at info level under kTableLogTarget before it takes the guard, so
// the line is written even when the table then refuses.
Result<OptimizeOutcome> optimize_table(const DatasetConsistencyWrapper& holder,
                                       const TableOptimizeAction& action);

}  // namespace quarndb
