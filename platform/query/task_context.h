#pragma once

// What a running plan needs from its session: the configuration, the memory pool and the
// disk manager for spill files. Shared by every operator of a run; thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/query/disk_manager.h"
#include "platform/query/error.h"
#include "platform/query/memory_pool.h"
#include "platform/runtime/cancellation.h"
#include "platform/runtime/thread_pool.h"

namespace query {

struct SessionConfig {
  // Rows per batch that operators aim for when they build or coalesce batches.
  int64_t batch_size = 8192;
  // Whether sorts and other buffering operators may spill when the pool refuses memory.
  bool spill_enabled = true;
  // Memory a sort keeps in reserve for merging its spilled runs.
  size_t sort_spill_reservation_bytes = 0;

  SessionConfig with_batch_size(int64_t n) const {
    SessionConfig c = *this;
    c.batch_size = n < 1 ? 1 : n;
    return c;
  }
};

struct RuntimeEnv {
  std::shared_ptr<MemoryPool> memory_pool;
  std::shared_ptr<DiskManager> disk_manager;
  // Threads ("quarn-cpu") that pull inputs which operators drive concurrently.
  std::shared_ptr<runtime::ThreadPool> pool;

  runtime::Executor executor() const { return pool->handle().blocking(); }

  // An unbounded pool and spill files in the system temporary folder.
  static std::shared_ptr<RuntimeEnv> make_default();
  static std::shared_ptr<RuntimeEnv> make(std::shared_ptr<MemoryPool> pool,
                                          std::shared_ptr<DiskManager> disk);
};

// One run of a plan: a plan executed from several threads at once needs one context per
// run, since operators keep what the partitions of a run share (a hash join's build side)
// in the context, never in the plan.
//
// Cancelling the run's token stops it: every operator checks the token before it pulls
// its next batch, so a cancelled run ends with `cancelled_error()` at its next batch
// boundary (buffering operators too, since they pull their inputs batch by batch).
// Dropping the streams also stops a run; the token reaches streams that other threads
// are pulling.
class TaskContext {
 public:
  TaskContext(SessionConfig config, std::shared_ptr<RuntimeEnv> runtime,
              runtime::CancellationToken cancellation = {})
      : config_(std::move(config)),
        runtime_(std::move(runtime)),
        cancellation_(std::move(cancellation)) {}

  static std::shared_ptr<TaskContext> make_default() {
    return std::make_shared<TaskContext>(SessionConfig{}, RuntimeEnv::make_default());
  }

  const SessionConfig& config() const { return config_; }
  const std::shared_ptr<RuntimeEnv>& runtime() const { return runtime_; }
  const std::shared_ptr<MemoryPool>& memory_pool() const { return runtime_->memory_pool; }
  const std::shared_ptr<DiskManager>& disk_manager() const { return runtime_->disk_manager; }
  const runtime::CancellationToken& cancellation() const { return cancellation_; }

  // Execution "Query was cancelled" once the run's token is cancelled.
  Result<void> check_cancelled() const {
    if (cancellation_.is_cancelled()) return std::unexpected(cancelled_error());
    return {};
  }
  static QueryError cancelled_error() { return QueryError::execution("Query was cancelled"); }

  // The state that `owner` (a plan node) shares among the partitions of this run, made
  // with T's default constructor on first use and kept while the context and the owner
  // live. Thread-safe.
  template <class T>
  std::shared_ptr<T> run_state(const std::shared_ptr<const void>& owner) const {
    std::lock_guard lock(mu_);
    std::erase_if(run_state_, [](const auto& e) { return e.second.owner.expired(); });
    RunState& slot = run_state_[owner.get()];
    if (!slot.state) slot = RunState{owner, std::make_shared<T>()};
    return std::static_pointer_cast<T>(slot.state);
  }

 private:
  struct RunState {
    std::weak_ptr<const void> owner;
    std::shared_ptr<void> state;
  };

  SessionConfig config_;
  std::shared_ptr<RuntimeEnv> runtime_;
  runtime::CancellationToken cancellation_;
  mutable std::mutex mu_;
  mutable std::unordered_map<const void*, RunState> run_state_;
};

}  // namespace query
