#pragma once

// Future<T>: the result of a task (ThreadPool::spawn) or of a Promise, delivered once.
//
// A future yields `std::expected<T, JoinError>`: the task's value, or why there is none
// (cancelled before it ran, or failed by throwing). When T is itself a `std::expected`,
// the task's own error stays inside the value; the JoinError only says that the task did
// not finish.
//
// Ownership: a Future is move-only and has one consumer: `get()` or `then()` takes the
// result out and leaves the future empty (`valid()` false). Destroying a future abandons
// its result; the task runs on. `cancel()` stops a task that has not started yet (its
// future then yields JoinError::Cancelled); a running task is only told
// (`this_task::is_cancelled()`) and its result is delivered as usual.
//
// Blocking: `wait`, `wait_until` and `get` block the caller. A task may wait for a task it
// spawned on its own pool even when the pool has one thread (see "Waiting on a pool
// thread" in thread_pool.h). `wait` and `get` on a thread of the pool side where the task
// is still queued run the task right there instead of waiting for it.
//
// Memory ordering: everything the task did happens-before `get()`, `wait()` or a
// `ready()` that returns true, and before a continuation of `then()` starts.
//
// Thread safety: a Future object is thread-compatible (one user at a time); the task it
// refers to runs on another thread. `cancel()` may race with the task's start and with
// other calls on the same task through other handles.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/internal/wait.h"
#include "platform/runtime/join_error.h"
#include "platform/runtime/time.h"

namespace runtime {

template <class T>
class Future;

namespace internal {

// The cancellable side of a task: shared by its future, its queued job and task sets.
class TaskControl {
 public:
  virtual ~TaskControl() = default;

  // Asks the task to stop: a task that has not started never runs and completes with
  // JoinError::Cancelled; a running one sees the request through this_task::is_cancelled().
  void cancel() {
    cancel_requested_.store(true, std::memory_order_release);
    abandon(JoinError::cancelled());
  }
  // Completes a task that has not started with `error`; false when it had started.
  bool abandon(JoinError error) {
    int expected = kPending;
    if (!phase_.compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) return false;
    on_abandoned(std::move(error));
    return true;
  }
  // Claims the task for running; false when it was cancelled first.
  bool try_start() {
    int expected = kPending;
    if (!phase_.compare_exchange_strong(expected, kRunning, std::memory_order_seq_cst)) {
      return false;
    }
    // A task of a set whose cancellation began before this start is cancelled, not started:
    // the claim above and the set's raising of its epoch are ordered, so either the set's
    // cancellation sees the task running or the task sees the cancellation.
    const std::atomic<std::uint64_t>* epoch = set_epoch_.load(std::memory_order_acquire);
    if (epoch != nullptr && epoch->load(std::memory_order_seq_cst) != joined_epoch_) {
      phase_.store(kDone, std::memory_order_release);
      on_abandoned(JoinError::cancelled());
      return false;
    }
    return true;
  }
  // Ties the task to a task set: once `epoch` moves on from `current` (the set's
  // cancel-all began), the task no longer starts. `epoch` must outlive the task's start.
  void join_set(const std::atomic<std::uint64_t>* epoch, std::uint64_t current) {
    joined_epoch_ = current;
    set_epoch_.store(epoch, std::memory_order_release);
  }
  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }
  // True once the task was claimed for running (it may have finished since).
  bool started() const { return phase_.load(std::memory_order_acquire) == kRunning; }

  // Runs the task on the calling thread when it has not started yet and the calling thread
  // serves the pool side it is queued on: a thread that would otherwise wait for it does
  // its work instead, so that the wait cannot depend on a thread of that side being free.
  // False when the task was not run here.
  virtual bool run_here() { return false; }

 protected:
  virtual void on_abandoned(JoinError error) = 0;

 private:
  static constexpr int kPending = 0;
  static constexpr int kRunning = 1;
  static constexpr int kDone = 2;
  std::atomic<int> phase_{kPending};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<const std::atomic<std::uint64_t>*> set_epoch_{nullptr};
  std::uint64_t joined_epoch_ = 0;  // published by set_epoch_
};

// True when the calling thread runs tasks of a pool side, so that a task it waits for may
// be run right there (TaskControl::run_here). Elsewhere the wait does not look at the task's
// cancellable side at all, whose memory the thread running the task has just written.
bool runs_pool_tasks();

// Runs `fn`, turning an exception thrown by third-party code into JoinError::Failed.
template <class R, class Fn>
std::expected<R, JoinError> invoke_catching(Fn&& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<Fn>(fn)();
      return {};
    } else {
      return std::forward<Fn>(fn)();
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError::failed(e.what()));
  } catch (...) {
    return std::unexpected(JoinError::failed("unknown exception"));
  }
}

template <class T>
class FutureState : public TaskControl {
 public:
  using Result = std::expected<T, JoinError>;
  using Continuation = std::move_only_function<void(Result)>;

  // The first completion wins; later ones are ignored.
  //
  // The waiters are marked woken under the lock, but a sleeping one's system call is made
  // after the unlock: a waiter woken while its waker still held the lock would only spin
  // on it. Past the unlock nothing here touches the state's members, which the woken
  // waiter may be letting go of (every caller holds its own reference to the state, so
  // the object itself stays); the late wake-up touches only the sleeper's futex word.
  void complete(Result result) {
    DeferredWake wake;  // delivered after the unlock below
    std::unique_lock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    if (continuation_) {
      done_.store(true, std::memory_order_release);
      Continuation continuation = std::move(continuation_);
      lock.unlock();
      continuation(std::move(result));
      return;
    }
    result_.emplace(std::move(result));
    done_.store(true, std::memory_order_release);
    waiters_.wake_all(wake);
  }

  // Without the lock: polling a future does not contend with its completion.
  bool ready() const { return done_.load(std::memory_order_acquire); }

  bool wait(std::optional<TimePoint> deadline, const Clock* clock = nullptr) const {
    std::unique_lock lock(mu_);
    return block_until(
        lock, waiters_, [&] { return done_.load(std::memory_order_relaxed); }, deadline, clock);
  }

  Result take() {
    std::unique_lock lock(mu_);
    block_until(lock, waiters_, [&] { return done_.load(std::memory_order_relaxed); });
    if (!result_) return std::unexpected(JoinError::failed("the result was already taken"));
    Result result = std::move(*result_);
    result_.reset();
    return result;
  }

  // Hands the result to `continuation` instead of storing it: at once when it is there,
  // otherwise on the completing thread.
  void on_complete(Continuation continuation) {
    std::unique_lock lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      continuation_ = std::move(continuation);
      return;
    }
    Result result =
        result_ ? std::move(*result_)
                : Result(std::unexpected(JoinError::failed("the result was already taken")));
    result_.reset();
    lock.unlock();
    continuation(std::move(result));
  }

 private:
  void on_abandoned(JoinError error) override { complete(std::unexpected(std::move(error))); }

  // A task's state is passed between the submitting, running and joining threads, so
  // the small lock keeps it on fewer cache lines.
  mutable SpinMutex mu_;
  mutable WaitList waiters_;
  // Changed under mu_ (after result_), read without it by ready().
  std::atomic<bool> done_{false};
  std::optional<Result> result_;
  Continuation continuation_;
};

}  // namespace internal

template <class T>
class [[nodiscard]] Future {
 public:
  using Result = std::expected<T, JoinError>;

  Future() = default;
  // For the runtime's own use: a future over `state`, cancellable through `control`.
  Future(std::shared_ptr<internal::FutureState<T>> state,
         std::shared_ptr<internal::TaskControl> control)
      : state_(std::move(state)), control_(std::move(control)) {}
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  bool valid() const { return state_ != nullptr; }
  // True once the result is there. An empty future is never ready.
  bool ready() const { return state_ != nullptr && state_->ready(); }
  void wait() const {
    if (!state_) return;
    if (control_ && internal::runs_pool_tasks()) control_->run_here();
    state_->wait(std::nullopt);
  }
  // True when the result arrived by `deadline`. An empty future returns false at once.
  bool wait_until(internal::TimePoint deadline) const {
    return state_ != nullptr && state_->wait(deadline);
  }
  // Follows the deadline's clock: a ManualClock moved past it ends the wait.
  bool wait_until(const Deadline& deadline) const {
    return state_ != nullptr && state_->wait(deadline.when(), deadline.clock());
  }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(internal::SteadyClock::now() + timeout);
  }
  // Blocks for the result and takes it; the future is empty afterwards. On an empty future
  // the result is JoinError::Failed.
  Result get() {
    if (!state_) return std::unexpected(JoinError::failed("the future is empty"));
    auto state = std::move(state_);
    if (control_ && internal::runs_pool_tasks()) control_->run_here();
    control_ = nullptr;
    return state->take();
  }
  void cancel() const {
    if (control_) control_->cancel();
  }

  // Chains `f(Result)` after this future, taking its result; `f` runs on the thread that
  // completes this future, or at once on the caller's thread when it is already complete.
  // An exception from `f` becomes JoinError::Failed of the new future. Cancelling the new
  // future cancels this one's task.
  template <class F>
  auto then(F f) -> Future<std::invoke_result_t<F&, Result>> {
    using U = std::invoke_result_t<F&, Result>;
    auto next = std::make_shared<internal::FutureState<U>>();
    Future<U> out(next, std::move(control_));
    auto state = std::move(state_);
    if (!state) {
      next->complete(std::unexpected(JoinError::failed("the future is empty")));
      return out;
    }
    state->on_complete([next, f = std::move(f)](Result result) mutable {
      next->complete(internal::invoke_catching<U>([&]() -> U { return f(std::move(result)); }));
    });
    return out;
  }

  // The task's cancellation handle, for task sets.
  const std::shared_ptr<internal::TaskControl>& control() const { return control_; }
  const std::shared_ptr<internal::FutureState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<internal::FutureState<T>> state_;
  std::shared_ptr<internal::TaskControl> control_;
};

// The producing end of a Future that is completed by hand. Destroying a promise that was
// never completed completes its future with JoinError::Cancelled. Thread-compatible.
template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<internal::FutureState<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Promise() { abandon(); }

  // Each call returns a future over the same result; only one of them gets it.
  Future<T> get_future() const { return Future<T>(state_, nullptr); }

  void set_result(std::expected<T, JoinError> result) {
    if (state_) std::exchange(state_, nullptr)->complete(std::move(result));
  }
  template <class... Args>
  void set_value(Args&&... args) {
    if constexpr (std::is_void_v<T>) {
      set_result({});
    } else {
      set_result(std::expected<T, JoinError>(std::in_place, std::forward<Args>(args)...));
    }
  }

 private:
  void abandon() {
    if (state_) std::exchange(state_, nullptr)->complete(std::unexpected(JoinError::cancelled()));
  }

  std::shared_ptr<internal::FutureState<T>> state_;
};

template <class T>
Future<std::decay_t<T>> make_ready_future(T&& value) {
  Promise<std::decay_t<T>> promise;
  auto future = promise.get_future();
  promise.set_value(std::forward<T>(value));
  return future;
}

inline Future<void> make_ready_future() {
  Promise<void> promise;
  auto future = promise.get_future();
  promise.set_value();
  return future;
}

}  // namespace runtime
