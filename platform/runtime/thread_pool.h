#pragma once

// ThreadPool: a fixed number of named worker threads for tasks, plus a blocking side that
// starts threads on demand, up to a maximum, for work that blocks for long (file reads,
// CPU-heavy jobs). Both sides start their jobs in submission order, but for a job that a
// thread of its own side waits for: that thread runs it at once (see below).
//
//   auto pool = runtime::ThreadPool::create({.name = "quarn-cpu", .worker_threads = 1,
//                                            .max_blocking_threads = 4});
//   runtime::Future<int> f = pool->spawn([] { return 42; });
//   std::expected<int, runtime::JoinError> r = f.get();
//
// Waiting on a pool thread: each side has `worker_threads` (resp. `max_blocking_threads`)
// permits, and a thread runs jobs only while it holds one. A thread of the pool that
// blocks in any wait of this library (a future, a channel, a semaphore, a notify, a
// once-cell, a cancellation token, a sleep) hands its permit to an idle spare thread of
// the same name (started if none is idle) for the queued jobs. So the queue keeps moving
// and waits on one pool never deadlock it for lack of threads, even with one worker: a
// task can wait for a task it spawned, or read a channel that a task queued behind it
// fills. When the wait ends, the thread takes a permit back before it runs on, waiting
// if need be for a running thread to finish its current job; so at most that many jobs
// of a side ever run at once. Spares park when idle and are reused; one idle for
// `keep_alive` retires. Blocking outside this library (a plain mutex, a file read) is
// not seen: long blocking work belongs on the blocking side.
//
// A thread of the pool that waits (Future::get or wait, without a deadline) for a task still
// queued on its own side runs that task itself, under its own permit, before it waits at
// all: a wait for work the waiter could do itself would hang on some other thread of the
// side being free to take it, and a side whose permits are all held by threads blocked
// outside this library (a plain mutex, a parallel loop's join) has none.
//
// Lifetime: ThreadPool owns the threads. Destroying it (or shutdown()) cancels every job
// still queued (their futures yield JoinError::Cancelled), rejects new ones the same way,
// waits for the running jobs, and joins the threads. PoolHandle is a cheap shared handle
// for spawning; it keeps the pool's bookkeeping alive but not its threads.
//
// Thread safety: ThreadPool::shutdown and the destructor are thread-compatible; everything
// else is thread-safe. A job's submission happens-before its start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/error.h"
#include "platform/runtime/future.h"
#include "platform/runtime/internal/task_memory.h"

namespace runtime {

enum class TaskKind { Worker, Blocking };

namespace internal {

class PoolCore;

// A queue's hold on a job. A job dropped unrun (pool shut down) cancels its task.
class JobRef {
 public:
  explicit JobRef(std::nullptr_t) {}
  explicit JobRef(Ref<Job> job) : job_(std::move(job)) {}
  JobRef(JobRef&&) noexcept = default;
  JobRef& operator=(JobRef&& other) noexcept {
    if (this != &other) {
      drop(JoinError::cancelled());
      job_ = std::move(other.job_);
    }
    return *this;
  }
  ~JobRef() { drop(JoinError::cancelled()); }

  void run() {
    Ref<Job> job = std::move(job_);
    job->run();
  }
  void drop(JoinError error) {
    if (job_) std::exchange(job_, nullptr)->drop(std::move(error));
  }

 private:
  Ref<Job> job_;
};

// Marks the task running on this thread for this_task::is_cancelled().
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(const TaskControl* task);
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  const TaskControl* saved_;
};

// True when the calling thread serves side `kind` of the pool `core`.
bool serves(const PoolCore* core, TaskKind kind);

// A task's future state, closure and queue entry in one allocation, with one reference
// count for its future (twice: result and cancellable side) and its queue entry.
template <class R, class F>
class TaskState final : public FutureState<R> {
 public:
  TaskState(F f, const PoolCore* core, TaskKind kind)
      : FutureState<R>(kInitialRefs), f_(std::move(f)), core_(core), kind_(kind) {}

  // The future's two references and the queue entry's.
  static constexpr std::uint32_t kInitialRefs = 3;

  void run() override {
    if (this->try_start()) {
      invoke();
    } else if (!this->started()) {
      f_.reset();  // cancelled: nobody runs it
    }
  }
  void drop(JoinError error) override {
    this->abandon(std::move(error));
    if (!this->started()) f_.reset();
  }
  bool run_here() override {
    if (!serves(core_, kind_) || !this->try_start()) return false;
    // The queue's entry finds the task started and leaves it alone.
    invoke();
    return true;
  }

 private:
  void destroy() noexcept override { delete_task_object(this); }

  void invoke() {
    {
      CurrentTaskScope scope(this);
      this->complete(invoke_catching<R>(*f_));
    }
    f_.reset();
  }

  // Touched by the thread that claims the task (try_start), or, when it never starts, by
  // the thread that holds its queue entry.
  std::optional<F> f_;
  const PoolCore* const core_;  // compared only, never followed
  const TaskKind kind_;
};

// Queues `job`; a pool that is shut down (or absent) drops it, which cancels it.
void submit_job(PoolCore* core, TaskKind kind, JobRef job);

}  // namespace internal

namespace this_task {
// True when the task running on this thread was asked to stop (Future::cancel,
// JoinSet::abort_all). False outside tasks.
bool is_cancelled();
}  // namespace this_task

struct PoolOptions {
  std::string name = "runtime-worker";  // every thread's name (cut to 15 bytes)
  std::size_t worker_threads = 1;
  std::size_t max_blocking_threads = 512;
  // How long a thread beyond the worker count (a spare, or any blocking thread) stays
  // parked for reuse before it retires.
  std::chrono::milliseconds keep_alive{10'000};
};

class Executor;

class PoolHandle {
 public:
  // A handle to no pool: whatever is spawned through it is cancelled at once.
  PoolHandle() = default;

  // The pool whose thread (worker or blocking) is calling, if any.
  static std::optional<PoolHandle> current();

  template <class F>
  auto spawn(F&& f) const {
    return spawn_as(TaskKind::Worker, std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) const {
    return spawn_as(TaskKind::Blocking, std::forward<F>(f));
  }
  template <class F>
  auto spawn_as(TaskKind kind, F&& f) const -> Future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using State = internal::TaskState<R, std::decay_t<F>>;
    State* task = internal::new_task_object<State>(std::forward<F>(f), core_.get(), kind);
    Future<R> future(internal::Ref<internal::FutureState<R>>::adopt(task),
                     internal::Ref<internal::TaskControl>::adopt(task));
    internal::submit_job(core_.get(), kind,
                         internal::JobRef(internal::Ref<internal::Job>::adopt(task)));
    return future;
  }

  // This pool's blocking side as an executor for the stream combinators.
  Executor blocking() const;

  bool valid() const { return core_ != nullptr; }
  const std::string& name() const;
  friend bool operator==(const PoolHandle&, const PoolHandle&) = default;

 private:
  friend class ThreadPool;
  explicit PoolHandle(std::shared_ptr<internal::PoolCore> core) : core_(std::move(core)) {}

  std::shared_ptr<internal::PoolCore> core_;
};

// Where the stream combinators run their work: a pool and the side of it.
class Executor {
 public:
  Executor(PoolHandle pool, TaskKind kind = TaskKind::Worker)  // NOLINT: implicit on purpose
      : pool_(std::move(pool)), kind_(kind) {}

  template <class F>
  auto spawn(F&& f) const {
    return pool_.spawn_as(kind_, std::forward<F>(f));
  }
  const PoolHandle& pool() const { return pool_; }
  TaskKind kind() const { return kind_; }

 private:
  PoolHandle pool_;
  TaskKind kind_;
};

inline Executor PoolHandle::blocking() const {
  return Executor(*this, TaskKind::Blocking);
}

class ThreadPool {
 public:
  // Starts the worker threads. Fails with InvalidConfig "Worker threads cannot be set to 0"
  // or "Max blocking threads cannot be set to 0", or with ThreadStart "OS can't spawn
  // worker thread: <system text>".
  static std::expected<ThreadPool, Error> create(PoolOptions options);

  ThreadPool(ThreadPool&& other) noexcept = default;
  ThreadPool& operator=(ThreadPool&& other) noexcept;
  ~ThreadPool();

  PoolHandle handle() const { return PoolHandle(core_); }
  template <class F>
  auto spawn(F&& f) const {
    return handle().spawn(std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) const {
    return handle().spawn_blocking(std::forward<F>(f));
  }

  // Cancels the queued jobs, waits for the running ones and joins the threads. Called from
  // a thread of this pool, it does not wait for that thread. Idempotent.
  void shutdown();

 private:
  explicit ThreadPool(std::shared_ptr<internal::PoolCore> core) : core_(std::move(core)) {}

  std::shared_ptr<internal::PoolCore> core_;
};

}  // namespace runtime
