#include "quarn-index/vector/data_parallel.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <mutex>

#include "quarn-core/compute_pool.h"

namespace quarn_index {

quarn_core::Result<void> run_data_parallel(const std::function<void()>& work) {
  static std::mutex mu;
  // Never destroyed: pool threads outlive exit handlers, and a data-parallel loop may still run
  // on one of them while the process ends.
  static tbb::task_arena* arena = nullptr;
  tbb::task_arena* chosen = nullptr;
  {
    const std::lock_guard lock(mu);
    if (!arena) {
      QUARN_ASSIGN_OR_RETURN(const std::size_t threads, quarn_core::compute_thread_count());
      arena = new tbb::task_arena(static_cast<int>(std::clamp<std::size_t>(threads, 1, 1024)));
    }
    chosen = arena;
  }
  chosen->execute(work);
  return {};
}

}  // namespace quarn_index
