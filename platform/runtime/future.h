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
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/internal/task_memory.h"
#include "platform/runtime/internal/wait.h"
#include "platform/runtime/join_error.h"
#include "platform/runtime/time.h"

namespace runtime {

template <class T>
class Future;

namespace internal {

// Something a pool queue holds and a task's handles share, with one reference count for
// all of them: a task's state is one object, reached by its future, its queue entry and
// the task sets it is in, and counting each handle on one word costs the threads that pass
// it around one atomic step a handle instead of a control block of its own.
class Job {
 public:
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Runs the task unless it was cancelled first; its closure is let go of afterwards.
  virtual void run() {}
  // The job will never run: completes its task with `error` and lets go of its closure.
  virtual void drop(JoinError /*error*/) {}

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Lets go of `n` references; the last one frees the object.
  void release(std::uint32_t n = 1) noexcept {
    if (refs_.fetch_sub(n, std::memory_order_acq_rel) == n) destroy();
  }

 protected:
  explicit Job(std::uint32_t refs = 1) : refs_(refs) {}
  virtual ~Job() = default;
  // Frees the object, once no reference is left.
  virtual void destroy() noexcept { delete this; }

 private:
  std::atomic<std::uint32_t> refs_;
};

// A counted reference to a Job (or a class derived from it).
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}  // NOLINT: a null reference converts implicitly
  // Takes over one reference the caller holds on `object`.
  static Ref adopt(T* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) object_->add_ref();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // From a reference to a derived class, like a pointer.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& other) noexcept : object_(other.leak()) {}  // NOLINT: implicit on purpose
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& other) : object_(other.get()) {  // NOLINT: implicit on purpose
    if (object_ != nullptr) object_->add_ref();
  }
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) object_->release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  friend bool operator==(const Ref& ref, std::nullptr_t) { return ref.object_ == nullptr; }
  // Gives up the reference without letting go of it.
  T* leak() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// Task objects (states, then-states) come from the task blocks of task_memory.h.
template <class T, class... Args>
T* new_task_object(Args&&... args) {
  return new (TaskAllocator<T>().allocate(1)) T(std::forward<Args>(args)...);
}
template <class T>
void delete_task_object(T* object) noexcept {
  object->~T();
  TaskAllocator<T>().deallocate(object, 1);
}

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// The cancellable side of a task: shared by its future, its queued job and task sets.
class TaskControl : public Job {
 public:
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
  explicit TaskControl(std::uint32_t refs) : Job(refs) {}
  virtual void on_abandoned(JoinError error) = 0;

 private:
  static constexpr int kPending = 0;
  static constexpr int kRunning = 1;
  static constexpr int kDone = 2;
  std::atomic<int> phase_{kPending};
  std::atomic<const std::atomic<std::uint64_t>*> set_epoch_{nullptr};
  std::uint64_t joined_epoch_ = 0;  // published by set_epoch_
  std::atomic<bool> cancel_requested_{false};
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

// What a future's result goes to instead of being stored (Future::then, task sets).
template <class T>
class Continuation {
 public:
  // Takes the result; the continuation lets go of itself afterwards.
  virtual void resume(std::expected<T, JoinError> result) = 0;
  // The result will never come: the continuation lets go of itself.
  virtual void discard() noexcept = 0;

 protected:
  ~Continuation() = default;
};

// A continuation that calls `f(result)`, in an allocation of its own.
template <class T, class F>
class FunctionContinuation final : public Continuation<T> {
 public:
  explicit FunctionContinuation(F f) : f_(std::move(f)) {}
  void resume(std::expected<T, JoinError> result) override {
    f_(std::move(result));
    delete_task_object(this);
  }
  void discard() noexcept override { delete_task_object(this); }

 private:
  F f_;
};

// A task's or promise's state: the result, the threads waiting for it, or the
// continuation it goes to. Its members are ordered so that the cancellable side, the lock,
// the completion and the waiters share the first cache line, and the result the second
// with the task's closure.
template <class T>
class FutureState : public TaskControl {
 public:
  using Result = std::expected<T, JoinError>;

  // The first completion wins; later ones are ignored.
  //
  // The waiter to wake is chosen under the lock and woken after the unlock: a waiter that
  // saw its wake-up while its waker still held the lock would only spin on it. Past the
  // unlock nothing here touches the state's members, which the woken waiter may be letting
  // go of (every caller holds its own reference to the state, so the object itself stays);
  // the late wake-up touches only the waiter's parker, which waits for it.
  void complete(Result result) {
    DeferredWake wake;  // delivered after the unlock below
    std::unique_lock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    if (continuation_ != nullptr) {
      done_.store(true, std::memory_order_release);
      Continuation<T>* continuation = std::exchange(continuation_, nullptr);
      lock.unlock();
      continuation->resume(std::move(result));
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
    return take_locked();
  }

  // Hands the result to `continuation` (taking it over) instead of storing it: at once when
  // it is there, otherwise on the completing thread.
  void on_complete(Continuation<T>* continuation) {
    std::unique_lock lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      if (continuation_ != nullptr) continuation_->discard();
      continuation_ = continuation;
      return;
    }
    Result result = take_locked();
    lock.unlock();
    continuation->resume(std::move(result));
  }
  // The same with `f(Result)`.
  template <class F>
  void on_complete(F f) {
    on_complete(
        static_cast<Continuation<T>*>(new_task_object<FunctionContinuation<T, F>>(std::move(f))));
  }

 protected:
  explicit FutureState(std::uint32_t refs) : TaskControl(refs) {}
  ~FutureState() override {
    if (continuation_ != nullptr) continuation_->discard();
  }

 private:
  void on_abandoned(JoinError error) override { complete(std::unexpected(std::move(error))); }

  // With mu_ held, once done.
  Result take_locked() {
    if (!result_) return std::unexpected(JoinError::failed("the result was already taken"));
    Result result = std::move(*result_);
    result_.reset();
    return result;
  }

  // Changed under mu_ (after result_), read without it by ready().
  std::atomic<bool> done_{false};
  // A task's state is passed between the submitting, running and joining threads, so
  // the small lock keeps it on fewer cache lines.
  mutable SpinMutex mu_;
  mutable WaitList waiters_;
  std::optional<Result> result_;             // guarded by mu_
  Continuation<T>* continuation_ = nullptr;  // guarded by mu_; owned
};

// The state of a Promise's future.
template <class T>
class PromiseState final : public FutureState<T> {
 public:
  PromiseState() : FutureState<T>(1) {}

 private:
  void destroy() noexcept override { delete_task_object(this); }
};

// The state of a future made by Future::then: the continuation of the earlier future,
// which completes this one with `f` of the earlier result. The earlier state holds one
// reference (as its continuation), the new future the other.
template <class U, class T, class F>
class ThenState final : public FutureState<U>, public Continuation<T> {
 public:
  explicit ThenState(F f) : FutureState<U>(2), f_(std::move(f)) {}

  void resume(std::expected<T, JoinError> result) override {
    this->complete(invoke_catching<U>([&]() -> U { return (*f_)(std::move(result)); }));
    f_.reset();
    this->release();
  }
  void discard() noexcept override {
    f_.reset();
    this->release();
  }

 private:
  void destroy() noexcept override { delete_task_object(this); }

  std::optional<F> f_;
};

}  // namespace internal

template <class T>
class [[nodiscard]] Future {
 public:
  using Result = std::expected<T, JoinError>;

  Future() = default;
  // For the runtime's own use: a future over `state`, cancellable through `control`.
  Future(internal::Ref<internal::FutureState<T>> state,
         internal::Ref<internal::TaskControl> control)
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
    internal::FutureState<T>* state = state_.leak();
    internal::TaskControl* control = control_.leak();
    if (control != nullptr && internal::runs_pool_tasks()) control->run_here();
    Result result = state->take();
    // A task's future holds its state twice, as the result and as the cancellable side:
    // both references go in one step.
    if (control == state) {
      state->release(2);
    } else {
      if (control != nullptr) control->release();
      state->release();
    }
    return result;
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
    using Next = internal::ThenState<U, T, F>;
    auto state = std::move(state_);
    if (!state) {
      auto next = internal::Ref<internal::FutureState<U>>::adopt(
          internal::new_task_object<internal::PromiseState<U>>());
      next->complete(std::unexpected(JoinError::failed("the future is empty")));
      return Future<U>(std::move(next), std::move(control_));
    }
    Next* next = internal::new_task_object<Next>(std::move(f));
    Future<U> out(internal::Ref<internal::FutureState<U>>::adopt(next), std::move(control_));
    state->on_complete(static_cast<internal::Continuation<T>*>(next));
    return out;
  }

  // The task's cancellation handle, for task sets.
  const internal::Ref<internal::TaskControl>& control() const { return control_; }
  const internal::Ref<internal::FutureState<T>>& state() const { return state_; }

 private:
  internal::Ref<internal::FutureState<T>> state_;
  internal::Ref<internal::TaskControl> control_;
};

// The producing end of a Future that is completed by hand. Destroying a promise that was
// never completed completes its future with JoinError::Cancelled. Thread-compatible.
template <class T>
class Promise {
 public:
  Promise()
      : state_(internal::Ref<internal::FutureState<T>>::adopt(
            internal::new_task_object<internal::PromiseState<T>>())) {}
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

  internal::Ref<internal::FutureState<T>> state_;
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
