#include "platform/runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/base/result.h"

namespace runtime {

namespace internal {

namespace {

constexpr std::string_view kLogTarget = "runtime::thread_pool";

thread_local const TaskControl* tls_task = nullptr;
thread_local PoolCore* tls_pool = nullptr;

}  // namespace

CurrentTaskScope::CurrentTaskScope(const TaskControl* task) : saved_(tls_task) {
  tls_task = task;
}
CurrentTaskScope::~CurrentTaskScope() {
  tls_task = saved_;
}

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  // A thread parked in the pool itself, idle or resuming. `granted`, guarded by mu_, is
  // set by whoever hands it a permit.
  struct Waiter {
    Parker parker;
    bool granted = false;
  };

  // One side of the pool: its queue and the threads serving it. Guarded by PoolCore::mu_.
  //
  // The side has `limit` permits, and a thread runs jobs only while it holds one, so at
  // most `limit` jobs of the side run at once. A thread that blocks in a wait of this
  // library hands its permit to an idle thread (or a new one) when jobs are queued; when
  // its wait ends it takes a permit back before it runs on, waiting if need be for a
  // running thread to finish its current job. Threads without work park as idle and are
  // reused; a thread beyond the side's core count retires after `keep_alive` idle.
  class Side final : public Helper {
   public:
    Side(PoolCore* core, std::size_t limit, std::size_t core_threads)
        : core_(core), limit(limit), core_threads(core_threads) {}
    void begin_blocking() override { core_->begin_blocking(*this); }
    void end_blocking() override { core_->end_blocking(*this); }

    PoolCore* const core_;
    const std::size_t limit;
    const std::size_t core_threads;  // threads that never retire
    std::deque<JobRef> jobs;
    std::vector<Waiter*> idle;     // threads parked in their main loop, without a permit
    std::deque<Waiter*> resuming;  // threads whose wait ended, waiting for a permit
    std::size_t threads = 0;       // live threads
    std::size_t running = 0;       // threads holding a permit
    std::size_t starting = 0;      // of those, called for queued jobs and not yet looking
    std::size_t watching = 0;      // of those, watching the empty queue for new jobs
    // jobs.size() + resuming.size(), readable without the lock: a thread that has just
    // drained the queue watches it for a moment before it gives its permit up.
    std::atomic<std::size_t> pending{0};

    void changed() { pending.store(jobs.size() + resuming.size(), std::memory_order_relaxed); }
  };

  explicit PoolCore(PoolOptions options)
      : options_(std::move(options)),
        worker_(this, options_.worker_threads, options_.worker_threads),
        blocking_(this, options_.max_blocking_threads, 0) {}

  const PoolOptions& options() const { return options_; }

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
    std::unique_lock lock(mu_);
    if (shut_down_) {
      lock.unlock();
      job.drop(JoinError::cancelled());
      return;
    }
    Side& side = kind == TaskKind::Worker ? worker_ : blocking_;
    side.jobs.push_back(std::move(job));
    side.changed();
    auto started = hand_out_permits(side);
    if (started.has_value()) return;
    base::log_error(kLogTarget, "{}", started.error().message);
    if (side.threads == 0) {
      // Nobody will ever run it.
      JobRef lost = std::move(side.jobs.back());
      side.jobs.pop_back();
      side.changed();
      lock.unlock();
      lost.drop(JoinError::failed(started.error().message));
    }
  }

  void begin_blocking(Side& side) {
    std::lock_guard lock(mu_);
    --side.running;
    auto started = hand_out_permits(side);
    if (!started.has_value()) base::log_error(kLogTarget, "{}", started.error().message);
  }

  void end_blocking(Side& side) {
    std::unique_lock lock(mu_);
    if (shut_down_ || (side.resuming.empty() && side.running < side.limit)) {
      // Past shutdown the running jobs only finish: a permit is not waited for then.
      ++side.running;
      return;
    }
    Waiter self;
    side.resuming.push_back(&self);
    side.changed();
    while (!self.granted) {
      lock.unlock();
      self.parker.park(std::nullopt);
      lock.lock();
    }
  }

  // Returns the threads to join; the queued jobs are cancelled before it returns.
  std::vector<std::thread> shutdown() {
    std::vector<JobRef> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      for (Side* side : {&worker_, &blocking_}) {
        for (auto& job : side->jobs) dropped.push_back(std::move(job));
        side->jobs.clear();
        for (Waiter* waiter : side->idle) waiter->parker.unpark();
        side->idle.clear();
        for (Waiter* waiter : side->resuming) grant(*side, *waiter);
        side->resuming.clear();
        side->changed();
      }
      // The records stay: an exiting thread still writes its own.
      for (ThreadRecord& record : threads_) {
        if (record.thread.joinable()) threads.push_back(std::move(record.thread));
      }
    }
    dropped.clear();
    return threads;
  }

 private:
  struct ThreadRecord {
    std::thread thread;
    bool exited = false;  // guarded by mu_; set as the thread's last step under the lock
  };

  void grant(Side& side, Waiter& waiter) {
    ++side.running;
    waiter.granted = true;
    waiter.parker.unpark();
  }

  // Gives the free permits to resuming threads first, then to idle or new threads for
  // the queued jobs.
  std::expected<void, Error> hand_out_permits(Side& side) {
    while (side.running < side.limit) {
      if (!side.resuming.empty()) {
        Waiter* waiter = side.resuming.front();
        side.resuming.pop_front();
        side.changed();
        grant(side, *waiter);
        continue;
      }
      if (side.jobs.empty() || shut_down_) break;
      // Threads already called for the queued jobs have not taken them yet, and threads
      // watching the queue take them without being called.
      if (side.jobs.size() <= side.starting + side.watching) break;
      if (!side.idle.empty()) {
        Waiter* waiter = side.idle.back();
        side.idle.pop_back();
        grant(side, *waiter);
      } else {
        QUARN_TRY(start_thread(side, /*called=*/true));
      }
      ++side.starting;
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
    ++side.running;
    return {};
  }

  // Returns when jobs or resuming threads are there, or after a short while.
  static void watch_queue(const Side& side) {
    const TimePoint until = SteadyClock::now() + kSpinFor;
    for (int i = 0;; ++i) {
      if (side.pending.load(std::memory_order_relaxed) != 0) return;
      if ((i & 63) == 63 && SteadyClock::now() >= until) return;
      cpu_relax();
    }
  }

  void thread_main(Side& side, ThreadRecord& record, bool called) {
    bool has_permit = true;
    bool watched = false;  // looked at the empty queue for a while since the last job
    std::string name = options_.name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    set_current_helper(&side);
    tls_pool = this;
    Waiter self;
    std::unique_lock lock(mu_);
    for (;;) {
      if (called) {
        --side.starting;
        called = false;
      }
      if (has_permit) {
        if (!side.resuming.empty()) {
          // A thread whose wait ended goes on in this thread's place.
          Waiter* waiter = side.resuming.front();
          side.resuming.pop_front();
          side.changed();
          --side.running;
          grant(side, *waiter);
          has_permit = false;
          continue;
        }
        if (!side.jobs.empty()) {
          JobRef job = std::move(side.jobs.front());
          side.jobs.pop_front();
          side.changed();
          lock.unlock();
          job.run();  // the closure's captures go in it, outside the lock too
          lock.lock();
          watched = false;
          continue;
        }
        if (!watched) {
          // Jobs often come in quick succession: handing the permit back and being called
          // again for each costs both sides far more than looking for a moment longer.
          watched = true;
          ++side.watching;
          lock.unlock();
          watch_queue(side);
          lock.lock();
          --side.watching;
          continue;
        }
        --side.running;
        has_permit = false;
      }
      if (shut_down_) break;
      self.granted = false;
      side.idle.push_back(&self);
      const bool spare = side.threads > side.core_threads;
      lock.unlock();
      std::optional<TimePoint> retire_at;
      if (spare) retire_at = SteadyClock::now() + options_.keep_alive;
      self.parker.park(retire_at);
      lock.lock();
      if (self.granted) {
        has_permit = true;
        called = true;
        watched = false;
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
  SpinMutex mu_;
  Side worker_;
  Side blocking_;
  bool shut_down_ = false;
  std::list<ThreadRecord> threads_;  // guarded by mu_
};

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
