#include "src/index_upkeep.h"

#include <cstdio>
#include <cstdlib>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/runtime/thread_pool.h"
#include "quarndb/index.h"

namespace zelvo_client {

namespace {

Result<void> build_if_missing(const ImageDb& db) {
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, db.table->table_count_rows(std::nullopt));
  if (rows < kVectorIndexMinRows) return {};
  QUARN_ASSIGN_OR_RETURN(std::optional<quarndb::IndexStatistics> stats,
                         db.table->table_index_stats(kVectorIndexName));
  if (stats) return {};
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

void check_or_build_idx(std::shared_ptr<ImageDb> db) {
  if (!db || !db->table) return;
  Result<void> done = build_if_missing(*db);
  if (!done) {
    base::log_error(kImageIdxLogTarget, "check_or_build_idx error: {}",
                    app_error_display(done.error()));
  }
}

void spawn_index_upkeep(std::shared_ptr<ImageDb> db) {
  // Detached: nobody waits for the build, and its outcome reaches only the log.
  (void)upkeep_pool().spawn([db = std::move(db)]() mutable { check_or_build_idx(std::move(db)); });
}

}  // namespace zelvo_client
