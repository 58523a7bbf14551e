#include "platform/runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/base/result.h"
#include "platform/runtime/internal/job_queue.h"

namespace runtime {

namespace internal {

namespace {

constexpr std::string_view kLogTarget = "runtime::thread_pool";

thread_local const TaskControl* tls_task = nullptr;
thread_local PoolCore* tls_pool = nullptr;
// Tasks running on this thread, one inside the other: a task a waiter runs itself runs on
// the waiter's stack.
thread_local unsigned tls_task_depth = 0;

// How deep a waiter's own runs of the tasks it waits for may nest. Past it a waiter waits as
// any other and leaves the task to the side's threads, so that a chain of tasks each
// waiting for the next cannot run the thread out of stack.
constexpr unsigned kMaxTaskDepth = 16;

}  // namespace

CurrentTaskScope::CurrentTaskScope(const TaskControl* task) : saved_(tls_task) {
  tls_task = task;
  ++tls_task_depth;
}
CurrentTaskScope::~CurrentTaskScope() {
  tls_task = saved_;
  --tls_task_depth;
}

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  // A thread parked in the pool itself, idle or resuming. `granted`, guarded by mu_, is
  // set by whoever hands it a permit.
  struct Waiter {
    Parker parker;
    bool granted = false;
  };

  // One side of the pool: its queue and the threads serving it.
  //
  // The side has `limit` permits, and a thread runs jobs only while it holds one, so at
  // most `limit` jobs of the side run at once. A thread that blocks in a wait of this
  // library hands its permit to an idle thread (or a new one) when jobs are queued; when
  // its wait ends it takes a permit back before it runs on, waiting if need be for a
  // running thread to finish its current job. Threads without work park as idle and are
  // reused; a thread beyond the side's core count retires after `keep_alive` idle.
  //
  // Jobs go in and out of the queue without PoolCore::mu_, which guards the permits and
  // the parked threads. A thread with a permit takes one job after the other. A submit
  // takes the lock only when a permit is free and fewer permit holders look for jobs than
  // jobs are queued, to call a thread; a looking thread that takes a job does the same,
  // for what it sees queued behind. Whoever frees a permit or stops looking reads the queue's size
  // afterwards, and a submitter reads the permits after queueing, all sequentially
  // consistent: one of the two sees the other, so a job is never left queued while a
  // permit lies free.
  class Side final : public Helper {
   public:
    Side(PoolCore* core, std::size_t limit, std::size_t core_threads, std::size_t ring)
        : core_(core), limit(limit), core_threads(core_threads), jobs(ring) {}
    void begin_blocking() override { core_->begin_blocking(*this); }
    void end_blocking() override { core_->end_blocking(*this); }

    // The permit holders looking for jobs.
    std::size_t looking() const { return starting.load() + watching.load(); }

    PoolCore* const core_;
    const std::size_t limit;
    const std::size_t core_threads;  // threads that never retire
    JobQueue jobs;
    // Guarded by PoolCore::mu_.
    std::vector<Waiter*> idle;     // threads parked in their main loop, without a permit
    std::deque<Waiter*> resuming;  // threads whose wait ended, waiting for a permit
    std::size_t threads = 0;       // live threads
    // Changed under PoolCore::mu_, read without it by every submit and before every job
    // (so on a line of their own).
    alignas(64) std::atomic<std::size_t> running{0};  // threads holding a permit
    std::atomic<std::size_t> resuming_count{0};       // resuming.size()
    // Permit holders called for queued jobs and not looking yet (changed under the lock),
    // and permit holders watching the empty queue (changed without it).
    alignas(64) std::atomic<std::size_t> starting{0};
    std::atomic<std::size_t> watching{0};
  };

  explicit PoolCore(PoolOptions options)
      : options_(std::move(options)),
        worker_(this, options_.worker_threads, options_.worker_threads, kWorkerRing),
        blocking_(this, options_.max_blocking_threads, 0, kBlockingRing) {}

  const PoolOptions& options() const { return options_; }
  const Side& side(TaskKind kind) const { return kind == TaskKind::Worker ? worker_ : blocking_; }
  bool shutting_down() const { return shut_down_.load(std::memory_order_relaxed); }

  std::expected<void, Error> start_workers() {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < options_.worker_threads; ++i) {
      // A starting worker holds its permit until it first finds the queue empty, so that
      // jobs submitted meanwhile wait for it instead of starting another thread.
      QUARN_TRY(start_thread(worker_, /*called=*/false));
    }
    return {};
  }

  void submit(TaskKind kind, JobRef job) {
    if (shut_down_.load()) {
      job.drop(JoinError::cancelled());
      return;
    }
    Side& side = kind == TaskKind::Worker ? worker_ : blocking_;
    side.jobs.push(std::move(job));
    if (shut_down_.load()) {
      // The shutdown may have emptied the queue before this job was in it.
      drop_queued(side, JoinError::cancelled());
      return;
    }
    // Every permit is held: a holder takes the job when it is done with its own, and one
    // that gives its permit up (or blocks) looks at the queue afterwards. Or threads look
    // for jobs, as many as are queued: they take them.
    if (side.running.load() >= side.limit || side.jobs.size() <= side.looking()) return;
    DeferredWake wake;  // after the unlock, so that the called thread finds the lock free
    std::unique_lock lock(mu_);
    if (shut_down_.load()) return;  // it empties the queue
    auto started = hand_out_permits(side, wake);
    if (started.has_value()) return;
    base::log_error(kLogTarget, "{}", started.error().message);
    if (side.threads == 0) {
      // Nobody will ever run what is queued.
      lock.unlock();
      drop_queued(side, JoinError::failed(started.error().message));
    }
  }

  void begin_blocking(Side& side) {
    DeferredWake wake;
    std::lock_guard lock(mu_);
    side.running.fetch_sub(1);
    auto started = hand_out_permits(side, wake);
    if (!started.has_value()) base::log_error(kLogTarget, "{}", started.error().message);
  }

  void end_blocking(Side& side) {
    std::unique_lock lock(mu_);
    if (shut_down_.load() || (side.resuming.empty() && side.running.load() < side.limit)) {
      // Past shutdown the running jobs only finish: a permit is not waited for then.
      side.running.fetch_add(1);
      return;
    }
    Waiter self;
    side.resuming.push_back(&self);
    side.resuming_count.store(side.resuming.size());
    while (!self.granted) {
      lock.unlock();
      self.parker.park(std::nullopt);
      lock.lock();
    }
  }

  // Returns the threads to join; the queued jobs are cancelled before it returns.
  std::vector<std::thread> shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      shut_down_.store(true);
      for (Side* side : {&worker_, &blocking_}) {
        for (Waiter* waiter : side->idle) waiter->parker.unpark();
        side->idle.clear();
        while (!side->resuming.empty()) grant_resuming(*side);
      }
      // The records stay: an exiting thread still writes its own.
      for (ThreadRecord& record : threads_) {
        if (record.thread.joinable()) threads.push_back(std::move(record.thread));
      }
    }
    // Outside the lock: a cancelled task's continuation runs here. A submit racing with
    // this drops what it queued itself.
    for (Side* side : {&worker_, &blocking_}) drop_queued(*side, JoinError::cancelled());
    return threads;
  }

 private:
  // Ring sizes: the worker side takes bursts of small tasks; the blocking side's jobs
  // are fewer and longer.
  static constexpr std::size_t kWorkerRing = 1024;
  static constexpr std::size_t kBlockingRing = 128;

  struct ThreadRecord {
    std::thread thread;
    bool exited = false;  // guarded by mu_; set as the thread's last step under the lock
  };

  // Completes every job queued on `side` with `error`, including one whose submitter is
  // still putting it in. Called without mu_.
  static void drop_queued(Side& side, const JoinError& error) {
    while (side.jobs.size() != 0) {
      if (std::optional<JobRef> job = side.jobs.pop()) {
        job->drop(error);
      } else {
        std::this_thread::yield();
      }
    }
  }

  // Wakes the waiter at once, or through `wake` after the caller's unlock.
  void grant(Side& side, Waiter& waiter, DeferredWake* wake = nullptr) {
    side.running.fetch_add(1);
    waiter.granted = true;
    if (wake != nullptr) {
      wake->claim(&waiter.parker);
    } else {
      waiter.parker.unpark();
    }
  }

  void grant_resuming(Side& side, DeferredWake* wake = nullptr) {
    Waiter* waiter = side.resuming.front();
    side.resuming.pop_front();
    side.resuming_count.store(side.resuming.size());
    grant(side, *waiter, wake);
  }

  // Gives the free permits to resuming threads first, then to idle or new threads for
  // the queued jobs that no looking thread will take.
  std::expected<void, Error> hand_out_permits(Side& side, DeferredWake& wake,
                                              std::size_t calls = SIZE_MAX) {
    while (calls != 0 && side.running.load() < side.limit) {
      if (!side.resuming.empty()) {
        grant_resuming(side, &wake);
        continue;
      }
      if (shut_down_.load() || side.jobs.size() <= side.looking()) break;
      if (!side.idle.empty()) {
        Waiter* waiter = side.idle.back();
        side.idle.pop_back();
        grant(side, *waiter, &wake);
      } else {
        QUARN_TRY(start_thread(side, /*called=*/true));
      }
      side.starting.fetch_add(1);
      --calls;
    }
    return {};
  }

  // The new thread starts with a permit; `called` tells that it was started for a
  // queued job (and counts in `starting`).
  std::expected<void, Error> start_thread(Side& side, bool called) {
    // Spares that retired are joined here so that their records do not pile up; they hold
    // no lock any more, so the join is short.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->exited) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    ThreadRecord& record = threads_.emplace_back();
    try {
      record.thread = std::thread([self = shared_from_this(), side = &side, record = &record,
                                   called] { self->thread_main(*side, *record, called); });
    } catch (const std::system_error& e) {
      threads_.pop_back();
      return std::unexpected(
          Error{ErrorKind::ThreadStart, std::string("OS can't spawn worker thread: ") + e.what()});
    }
    ++side.threads;
    side.running.fetch_add(1);
    return {};
  }

  // True when the permit holder should stop taking jobs and come to the lock: a resuming
  // thread waits for a permit, or the pool shuts down.
  bool wanted_elsewhere(const Side& side) const {
    return side.resuming_count.load(std::memory_order_acquire) != 0 ||
           shut_down_.load(std::memory_order_relaxed);
  }

  // Returns when jobs are there, a permit is wanted elsewhere, or after a short while.
  void watch_queue(const Side& side) const {
    for (Spin spin; spin.next();) {
      if (side.jobs.ready() || wanted_elsewhere(side)) return;
    }
  }

  // Runs queued jobs, without the lock, while the thread holds its permit. True when it
  // stopped because the queue stayed empty for a while; false when it was wanted
  // elsewhere.
  bool run_jobs(Side& side) {
    // Jobs often come in quick succession: handing the permit back and being called again
    // for each costs both sides far more than looking for a moment longer.
    bool watched = false;
    for (;;) {
      if (wanted_elsewhere(side)) return false;
      if (std::optional<JobRef> job = side.jobs.pop()) {
        if (side.running.load(std::memory_order_relaxed) < side.limit &&
            side.jobs.size() > side.looking()) {
          // More jobs wait than threads look for them (a submitter may have seen a
          // looking thread that this one was).
          DeferredWake wake;
          std::lock_guard lock(mu_);
          auto started = hand_out_permits(side, wake, 1);
          if (!started.has_value()) base::log_error(kLogTarget, "{}", started.error().message);
        }
        job->run();  // the closure's captures go in it, outside the lock too
        watched = false;
        continue;
      }
      if (watched) return true;
      watched = true;
      side.watching.fetch_add(1);
      watch_queue(side);
      side.watching.fetch_sub(1);
    }
  }

  void thread_main(Side& side, ThreadRecord& record, bool called) {
    bool has_permit = true;
    bool drained = false;  // ran the queue empty since it last took its permit
    std::string name = options_.name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    set_current_helper(&side);
    tls_pool = this;
    Waiter self;
    std::unique_lock lock(mu_);
    for (;;) {
      if (called) {
        side.starting.fetch_sub(1);
        called = false;
      }
      if (has_permit) {
        if (!side.resuming.empty()) {
          // A thread whose wait ended goes on in this thread's place.
          side.running.fetch_sub(1);
          grant_resuming(side);
          has_permit = false;
          continue;
        }
        if (!drained && !shut_down_.load()) {
          lock.unlock();
          drained = run_jobs(side);
          lock.lock();
          continue;
        }
        side.running.fetch_sub(1);
        has_permit = false;
        drained = false;
        if (!shut_down_.load() && side.jobs.size() != 0) {
          // A job came as the permit went back, and its submitter may have seen every
          // permit held: this thread takes it (no thread is resuming, or it would have had
          // the permit).
          side.running.fetch_add(1);
          has_permit = true;
          continue;
        }
      }
      if (shut_down_.load()) break;
      self.granted = false;
      side.idle.push_back(&self);
      const bool spare = side.threads > side.core_threads;
      lock.unlock();
      std::optional<TimePoint> retire_at;
      if (spare) retire_at = SteadyClock::now() + options_.keep_alive;
      // It watched the queue for a moment already (or handed its permit on): a second spin
      // here would only keep a processor from the threads that have work.
      self.parker.park(retire_at, /*spin=*/false);
      lock.lock();
      if (self.granted) {
        has_permit = true;
        called = true;
        continue;
      }
      erase_waiter(side.idle, &self);
      if (spare && side.threads > side.core_threads && SteadyClock::now() >= *retire_at) break;
    }
    set_current_helper(nullptr);
    tls_pool = nullptr;
    --side.threads;
    record.exited = true;
  }

  static void erase_waiter(std::vector<Waiter*>& list, Waiter* waiter) {
    auto it = std::find(list.begin(), list.end(), waiter);
    if (it != list.end()) list.erase(it);
  }

  const PoolOptions options_;
  alignas(64) SpinMutex mu_;
  Side worker_;
  Side blocking_;
  // Set under mu_; read without it by submitters and by threads running jobs.
  alignas(64) std::atomic<bool> shut_down_{false};
  std::list<ThreadRecord> threads_;  // guarded by mu_
};

bool runs_pool_tasks() {
  return tls_pool != nullptr && tls_task_depth != 0 && tls_task_depth < kMaxTaskDepth;
}

bool serves(const PoolCore* core, TaskKind kind) {
  // A thread of the side holds one of its permits while it runs one of its tasks (the
  // depth counts them), and only then may it run another under that permit; past
  // shutdown queued tasks are cancelled, not run.
  return core != nullptr && tls_pool == core && current_helper() == &tls_pool->side(kind) &&
         tls_task_depth != 0 && tls_task_depth < kMaxTaskDepth && !tls_pool->shutting_down();
}

void submit_job(PoolCore* core, TaskKind kind, JobRef job) {
  if (core == nullptr) return;  // `job` goes out of scope and cancels its task
  core->submit(kind, std::move(job));
}

}  // namespace internal

bool this_task::is_cancelled() {
  return internal::tls_task != nullptr && internal::tls_task->cancel_requested();
}

std::optional<PoolHandle> PoolHandle::current() {
  if (internal::tls_pool == nullptr) return std::nullopt;
  return PoolHandle(internal::tls_pool->shared_from_this());
}

const std::string& PoolHandle::name() const {
  static const base::Immortal<std::string> kNone;
  return core_ ? core_->options().name : *kNone;
}

std::expected<ThreadPool, Error> ThreadPool::create(PoolOptions options) {
  if (options.worker_threads == 0) {
    return std::unexpected(Error{ErrorKind::InvalidConfig, "Worker threads cannot be set to 0"});
  }
  if (options.max_blocking_threads == 0) {
    return std::unexpected(
        Error{ErrorKind::InvalidConfig, "Max blocking threads cannot be set to 0"});
  }
  ThreadPool pool(std::make_shared<internal::PoolCore>(std::move(options)));
  QUARN_TRY(pool.core_->start_workers());
  return pool;
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::shutdown() {
  if (!core_) return;
  std::vector<std::thread> threads = core_->shutdown();
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace runtime
