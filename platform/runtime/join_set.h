#pragma once

// JoinSet<T>: a set of tasks whose results are taken in the order they finish.
//
//   runtime::JoinSet<int> set;
//   set.spawn(pool, [] { return 1; });
//   while (auto r = set.join_next()) { ... *r is std::expected<int, JoinError> ... }
//
// join_next() returns nullopt once the set holds nothing. abort_all() cancels every task
// still in the set: those that have not started never run and are reported as
// JoinError::Cancelled; running ones are asked to stop (this_task::is_cancelled()) and
// report what they return. The cancellation is one step: once abort_all() has begun, no
// task of the set that had not started yet starts. Tasks added afterwards run as usual.
// That holds for tasks spawned through the set; a future added with add() is cancelled
// the same way when it carries its task's handle. Destroying the set aborts all and does not wait;
// results that arrive later are dropped.
//
// Memory ordering: a task's work happens-before the join_next() that returns its result.
// Thread safety: thread-compatible (one owner); tasks finish on their own threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/future.h"
#include "platform/runtime/thread_pool.h"

namespace runtime {

template <class T>
class JoinSet {
 public:
  using Result = std::expected<T, JoinError>;

  JoinSet() : shared_(std::make_shared<Shared>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~JoinSet() { abort_all(); }

  template <class F>
  void spawn(const Executor& executor, F&& f) {
    add(executor.spawn(std::forward<F>(f)));
  }
  template <class F>
  void spawn_blocking(const PoolHandle& pool, F&& f) {
    add(pool.spawn_blocking(std::forward<F>(f)));
  }

  // Takes over a future; its result joins the set's results.
  void add(Future<T> future) {
    if (!future.valid()) return;
    std::uint64_t id;
    {
      std::lock_guard lock(shared_->mu);
      id = shared_->next_id++;
      ++shared_->outstanding;
      if (future.control()) {
        shared_->running.emplace(id, future.control());
        future.control()->join_set(&shared_->epoch, shared_->epoch.load());
      }
    }
    auto state = future.state();
    state->on_complete([shared = shared_, id](Result result) {
      std::lock_guard lock(shared->mu);
      shared->running.erase(id);
      shared->done.push_back(std::move(result));
      shared->waiters.wake_all();
    });
  }

  // The next result to finish; nullopt when the set is empty. Blocks meanwhile.
  std::optional<Result> join_next() { return join_impl(std::nullopt, true); }
  // A finished result, without blocking.
  std::optional<Result> try_join_next() { return join_impl(std::nullopt, false); }
  // The next result if one finishes by `deadline`.
  std::optional<Result> join_next_until(internal::TimePoint deadline) {
    return join_impl(deadline, true);
  }
  // Follows the deadline's clock: a ManualClock moved past it ends the wait.
  std::optional<Result> join_next_until(const Deadline& deadline) {
    return join_impl(deadline.when(), true, deadline.clock());
  }

  // Tasks in the set: running, queued, or finished and not yet joined.
  std::size_t size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->outstanding;
  }
  bool empty() const { return size() == 0; }

  void abort_all() {
    if (!shared_) return;
    std::vector<internal::Ref<internal::TaskControl>> controls;
    {
      std::lock_guard lock(shared_->mu);
      // From here on no task of the set starts (see TaskControl::try_start); the loop
      // below only completes the queued ones at once instead of when the pool reaches them.
      shared_->epoch.fetch_add(1, std::memory_order_seq_cst);
      for (auto& [id, control] : shared_->running) controls.push_back(control);
    }
    // Outside the lock: cancelling completes the task, which takes the lock.
    for (auto& control : controls) control->cancel();
  }

  // Aborts all and waits until every task has finished.
  void shutdown() {
    abort_all();
    while (join_next()) {
    }
  }

 private:
  struct Shared {
    std::mutex mu;
    internal::WaitList waiters;  // guarded by mu
    std::deque<Result> done;     // guarded by mu
    std::unordered_map<std::uint64_t, internal::Ref<internal::TaskControl>>
        running;                  // guarded by mu
    std::size_t outstanding = 0;  // guarded by mu
    std::uint64_t next_id = 0;    // guarded by mu
    // Raised by every abort_all(); written under mu, read by starting tasks.
    std::atomic<std::uint64_t> epoch{0};
  };

  std::optional<Result> join_impl(std::optional<internal::TimePoint> deadline, bool block,
                                  const Clock* clock = nullptr) {
    std::unique_lock lock(shared_->mu);
    if (shared_->outstanding == 0) return std::nullopt;
    if (block) {
      internal::block_until(
          lock, shared_->waiters, [&] { return !shared_->done.empty(); }, deadline, clock);
    }
    if (shared_->done.empty()) return std::nullopt;
    Result result = std::move(shared_->done.front());
    shared_->done.pop_front();
    --shared_->outstanding;
    return result;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace runtime
