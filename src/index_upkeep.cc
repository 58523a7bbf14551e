#include "src/index_upkeep.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/base/memory.h"
#include "platform/runtime/thread_pool.h"
#include "quarn/dataset/index_deltas.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/dataset/versions.h"
#include "quarndb/index.h"
#include "quarndb/table_optimize.h"

namespace zelvo_client {

namespace {

// Fragments with fewer than kCompactTargetRows physical rows; none for a table of another
// kind than the native one.
Result<uint64_t> small_fragments(const ImageDb& db) {
  const std::any held = db.table->as_any();
  const auto* native = std::any_cast<const quarndb::NativeTable*>(&held);
  if (native == nullptr || *native == nullptr) return 0;
  QUARN_ASSIGN_OR_RETURN(auto guard, (*native)->dataset().get());
  uint64_t small = 0;
  for (const quarn_table::Fragment& f : *guard.dataset()->manifest->fragments) {
    small += f.physical_rows.value_or(0) < kCompactTargetRows;
  }
  return small;
}

template <class T>
Result<T> engine_result(quarn_core::Result<T> made) {
  if (!made) return std::unexpected(AppError(quarndb::DatabaseError(std::move(made.error()))));
  return std::move(*made);
}

// The rows outside the index `name`, or none when there is no such index. Read from the
// manifest the table holds: the statistics request would compute far more (per delta and
// partition, through JSON) and took a fifth of every batch's time at a few thousand rows.
// A table of another kind than the native one is asked for its statistics.
Result<std::optional<uint64_t>> rows_outside(const ImageDb& db, std::string_view name) {
  const std::any held = db.table->as_any();
  const auto* native = std::any_cast<const quarndb::NativeTable*>(&held);
  if (native == nullptr || *native == nullptr) {
    QUARN_ASSIGN_OR_RETURN(std::optional<quarndb::IndexStatistics> stats,
                           db.table->table_index_stats(name));
    if (!stats) return std::optional<uint64_t>();
    return std::optional<uint64_t>(stats->num_unindexed_rows);
  }
  QUARN_ASSIGN_OR_RETURN(auto guard, (*native)->dataset().get());
  const quarn::Dataset& dataset = *guard.dataset();
  QUARN_ASSIGN_OR_RETURN(quarn::IndexListPtr indices, engine_result(quarn::load_indices(dataset)));
  const bool exists =
      std::any_of(indices->begin(), indices->end(),
                  [&](const quarn::IndexMetadata& index) { return index.name == name; });
  if (!exists) return std::optional<uint64_t>();
  QUARN_ASSIGN_OR_RETURN(std::vector<quarn_table::Fragment> outside,
                         engine_result(quarn::unindexed_fragments(dataset, name)));
  uint64_t rows = 0;
  for (const quarn_table::Fragment& f : outside) {
    rows += quarn::recorded_row_count(f).value_or(f.physical_rows.value_or(0));
  }
  return std::optional<uint64_t>(rows);
}

Result<void> compact_if_scattered(const ImageDb& db) {
  QUARN_ASSIGN_OR_RETURN(uint64_t small, small_fragments(db));
  if (small < kCompactAtFragments) return {};
  quarndb::TableOptimizeAction::CompactFiles compact;
  compact.settings.target_fragment_rows = kCompactTargetRows;
  QUARN_TRY(db.table->compact_and_optimize({compact}));
  return {};
}

// Every index of the table, the path index among them, covers the same rows as the vector
// index once this has run.
Result<void> index_new_rows(const ImageDb& db, uint64_t unindexed_rows) {
  if (unindexed_rows < kOptimizeAtUnindexedRows) return {};
  quarndb::TableOptimizeAction::OptimizeIndices optimize;
  optimize.options.num_indices_to_merge = 1;
  QUARN_TRY(db.table->compact_and_optimize({optimize}));
  return {};
}

// The index is named after its column. The upsert keyed on `path` looks its keys up in it
// instead of joining the whole table, embeddings and all, for every batch.
Result<void> build_path_index_if_missing(const ImageDb& db) {
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> outside, rows_outside(db, kPathIndexName));
  if (outside) return {};
  quarndb::IndexBuilder builder =
      quarndb::new_index_builder(db.table, "path", quarndb::IndexKind{quarndb::IndexKind::BTree{}});
  builder.replace = true;
  QUARN_TRY(quarndb::index_builder_execute(std::move(builder)));
  return {};
}

// The version up to which the table was last pruned, per table; guarded by the one-run
// lock of `check_or_build_idx`.
std::map<std::string, uint64_t>& pruned_at() {
  static base::Immortal<std::map<std::string, uint64_t>> versions;
  return *versions;
}

// The commit time of the newest version committed at or before `edge`: it was the newest
// version at `edge`, so readers may still use it and everything after it.
std::optional<quarn::UtcTime> newest_at(const std::vector<quarn::DatasetVersion>& versions,
                                        quarn::UtcTime edge) {
  std::optional<quarn::UtcTime> found;
  for (const quarn::DatasetVersion& v : versions) {
    if (v.timestamp <= edge && (!found || v.timestamp > *found)) found = v.timestamp;
  }
  return found;
}

Result<void> prune_old_versions(const ImageDb& db, std::chrono::nanoseconds grace) {
  QUARN_ASSIGN_OR_RETURN(const uint64_t version, db.table->table_version());
  uint64_t& last = pruned_at()[db.table->table_uri()];
  if (version < last + kPruneEveryVersions) return {};
  QUARN_ASSIGN_OR_RETURN(const std::vector<quarn::DatasetVersion> versions,
                         db.table->table_list_versions());
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::optional<quarn::UtcTime> kept_from = newest_at(versions, now - grace);
  if (!kept_from) {
    // Every version is younger than the grace: look again after the next step.
    last = version;
    return {};
  }
  // The cut-off lies one grace before that version, so that it stays however long the
  // prune waits for the table's lock, up to the grace.
  const std::chrono::nanoseconds age = (now - *kept_from) + grace;
  quarndb::TableOptimizeAction::PruneVersions prune;
  prune.min_age = quarndb::TimeSpan{std::chrono::duration_cast<std::chrono::seconds>(age).count(),
                                    uint32_t((age % std::chrono::seconds(1)).count())};
  prune.remove_unverified = false;
  prune.error_if_tagged_old_versions = false;
  QUARN_TRY(db.table->compact_and_optimize({prune}));
  last = version;
  return {};
}

Result<void> upkeep(const ImageDb& db) {
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, db.table->table_count_rows(std::nullopt));
  if (rows < kVectorIndexMinRows) return {};
  QUARN_TRY(compact_if_scattered(db));
  QUARN_TRY(build_path_index_if_missing(db));
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> outside, rows_outside(db, kVectorIndexName));
  if (outside) return index_new_rows(db, *outside);
  quarndb::IndexKind::IvfPq ivf_pq;
  ivf_pq.distance_type = quarndb::DistanceType::L2;
  ivf_pq.sample_rate = 256;
  ivf_pq.max_iterations = 50;
  quarndb::IndexBuilder builder =
      quarndb::new_index_builder(db.table, "embedding", quarndb::IndexKind{ivf_pq});
  builder.replace = true;
  QUARN_TRY(quarndb::index_builder_execute(std::move(builder)));
  return {};
}

// Where upkeep runs when its caller is on no pool (tests, tools): one thread, kept for the
// life of the process so that a build still running at exit finds it alive.
runtime::PoolHandle upkeep_pool() {
  if (auto current = runtime::PoolHandle::current()) return *current;
  static base::Immortal<runtime::ThreadPool> pool([] {
    auto made = runtime::ThreadPool::create({.name = "zelvo-upkeep", .worker_threads = 1});
    if (!made) {
      std::fprintf(stderr, "zelvo: cannot start the index upkeep pool\n");
      std::abort();
    }
    return std::move(*made);
  }());
  return pool->handle();
}

}  // namespace

void check_or_build_idx(std::shared_ptr<ImageDb> db, const UpkeepOptions& options) {
  if (!db || !db->table) return;
  // One run at a time in the process: a second would only redo the first's work.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Pruning goes on when the rest failed: the disk is freed all the same.
  for (const Result<void>& done : {upkeep(*db), prune_old_versions(*db, options.prune_grace)}) {
    if (!done) {
      base::log_error(kImageIdxLogTarget, "check_or_build_idx error: {}",
                      app_error_display(done.error()));
    }
  }
}

void spawn_index_upkeep(std::shared_ptr<ImageDb> db) {
  // Detached: nobody waits for the build, and its outcome reaches only the log.
  (void)upkeep_pool().spawn([db = std::move(db)]() mutable {
    check_or_build_idx(std::move(db));
    base::release_memory_soon();
  });
}

}  // namespace zelvo_client
