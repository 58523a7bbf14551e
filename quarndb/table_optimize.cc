#include "quarndb/table_optimize.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "platform/base/log.h"
#include "platform/base/overloaded.h"
#include "quarn/dataset/optimize/commit.h"

namespace quarndb {

namespace {

using WallClock = std::chrono::system_clock;
using Action = TableOptimizeAction;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The cut-off is worked out in the clock's own ticks.
static_assert(std::is_same_v<WallClock::duration, std::chrono::nanoseconds>);

std::string span_text(const TimeSpan& span) {
  return fmt::format("{}.{:09}s", span.seconds, span.nanoseconds);
}

Result<OptimizeOutcome> compact(const DatasetConsistencyWrapper& holder,
                                const Action::CompactFiles& request) {
  QUARN_ASSIGN_OR_RETURN(
      quarn::CompactionMetrics metrics,
      change_latest<quarn::CompactionMetrics>(holder, [&](quarn::Dataset& dataset) {
        return quarn::compact_files(dataset, request.settings, request.remapper_factory);
      }));
  return OptimizeOutcome{metrics, std::nullopt};
}

Result<OptimizeOutcome> prune(const DatasetConsistencyWrapper& holder,
                              const Action::PruneVersions& request) {
  QUARN_ASSIGN_OR_RETURN(auto guard, holder.ensure_latest_version());
  // The clock is read once the guard is held, so that the age counts from the moment the
  // cleanup can start rather than from a wait for the lock.
  QUARN_ASSIGN_OR_RETURN(WallClock::time_point cutoff,
                         prune_cutoff(WallClock::now(), request.min_age));
  // The cleanup's own defaults for what the caller left open.
  QUARN_ASSIGN_OR_RETURN(quarn::CleanupOutcome removed,
                         quarn::cleanup_old_versions(
                             *guard.dataset(), cutoff, request.remove_unverified.value_or(false),
                             request.error_if_tagged_old_versions.value_or(true)));
  return OptimizeOutcome{std::nullopt, removed};
}

Result<OptimizeOutcome> optimize_indices(const DatasetConsistencyWrapper& holder,
                                         const Action::OptimizeIndices& request) {
  base::log_info(kTableLogTarget, "QuarnDB: optimizing indices: {}",
                 quarn::optimize_options_debug(request.options));
  QUARN_TRY(change_latest<void>(holder, [&](quarn::Dataset& dataset) {
    return quarn::optimize_indices(dataset, request.options);
  }));
  return OptimizeOutcome{};
}

Result<OptimizeOutcome> everything(const DatasetConsistencyWrapper& holder) {
  // Each step is a call of its own: it takes the guard afresh and leaves the table at the
  // version it committed before the next one looks.
  QUARN_ASSIGN_OR_RETURN(OptimizeOutcome compacted,
                         optimize_table(holder, {Action::CompactFiles{}}));
  QUARN_ASSIGN_OR_RETURN(OptimizeOutcome pruned, optimize_table(holder, {Action::PruneVersions{}}));
  QUARN_TRY(optimize_table(holder, {Action::OptimizeIndices{quarn::OptimizeOptions{1, {}}}}));
  return OptimizeOutcome{compacted.compaction, pruned.pruning};
}

}  // namespace

Result<WallClock::time_point> prune_cutoff(WallClock::time_point now,
                                           std::optional<TimeSpan> min_age) {
  const TimeSpan age = min_age.value_or(kDefaultPruneAge);
  if (now.time_since_epoch().count() < 0) {
    return std::unexpected(DatabaseError::invalid_input(
        "cannot prune versions: the system clock reads a time before 1970"));
  }
  if (age.nanoseconds >= kNanosPerSecond) {
    return std::unexpected(DatabaseError::invalid_input(fmt::format(
        "cannot prune versions: the nanosecond part of min_age must be below {}, not {}",
        kNanosPerSecond, age.nanoseconds)));
  }
  // In 128 bits nothing below can overflow: both terms are far inside its range.
  using Wide = __int128;
  const Wide now_ns = Wide(now.time_since_epoch().count());
  const Wide age_ns = Wide(age.seconds) * kNanosPerSecond + Wide(age.nanoseconds);
  const Wide cutoff_ns = now_ns - age_ns;
  // The range of the clock's time points (its ticks are nanoseconds, asserted above).
  const Wide min_ns = Wide(std::numeric_limits<WallClock::rep>::min());
  const Wide max_ns = Wide(std::numeric_limits<WallClock::rep>::max());
  if (cutoff_ns < min_ns || cutoff_ns > max_ns) {
    return std::unexpected(DatabaseError::invalid_input(fmt::format(
        "cannot prune versions older than {}: the cut-off lies outside the representable "
        "range of time",
        span_text(age))));
  }
  return WallClock::time_point(WallClock::duration(static_cast<WallClock::rep>(cutoff_ns)));
}

Result<OptimizeOutcome> optimize_table(const DatasetConsistencyWrapper& holder,
                                       const TableOptimizeAction& action) {
  return std::visit(
      base::Overloaded{
          [&](const Action::Everything&) { return everything(holder); },
          [&](const Action::CompactFiles& request) { return compact(holder, request); },
          [&](const Action::PruneVersions& request) { return prune(holder, request); },
          [&](const Action::OptimizeIndices& request) { return optimize_indices(holder, request); },
      },
      action.action);
}

}  // namespace quarndb
