#include "platform/runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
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

void erase_parker(std::vector<Parker*>& list, Parker* parker) {
  auto it = std::find(list.begin(), list.end(), parker);
  if (it != list.end()) list.erase(it);
}

}  // namespace

CurrentTaskScope::CurrentTaskScope(const TaskControl* task) : saved_(tls_task) {
  tls_task = task;
}
CurrentTaskScope::~CurrentTaskScope() {
  tls_task = saved_;
}

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  // One side of the pool: its queue and the threads serving it. Guarded by PoolCore::mu_.
  //
  // At most `limit` of its threads run jobs at once. A thread that blocks in a wait of
  // this library stops counting (`blocked`), so a spare thread may be started to keep the
  // queue moving; spares retire when they find themselves idle with the side over its
  // limit again.
  class Side final : public Helper {
   public:
    Side(PoolCore* core, std::size_t limit) : core_(core), limit(limit) {}
    void begin_blocking() override { core_->begin_blocking(*this); }
    void end_blocking() override { core_->end_blocking(*this); }

    bool may_grow() const { return threads - blocked < limit; }

    PoolCore* const core_;
    const std::size_t limit;
    std::deque<std::unique_ptr<Job>> jobs;
    std::vector<Parker*> idle;  // threads parked in their main loop
    std::size_t threads = 0;    // live threads
    std::size_t blocked = 0;    // live threads blocked in a wait
  };

  explicit PoolCore(PoolOptions options)
      : options_(std::move(options)),
        worker_(this, options_.worker_threads),
        blocking_(this, options_.max_blocking_threads) {}

  const PoolOptions& options() const { return options_; }

  std::expected<void, Error> start_workers() {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < options_.worker_threads; ++i) {
      QUARN_TRY(start_thread(worker_));
    }
    return {};
  }

  void submit(TaskKind kind, std::unique_ptr<Job> job) {
    std::unique_lock lock(mu_);
    if (shut_down_) {
      lock.unlock();
      job.reset();  // cancels it
      return;
    }
    Side& side = kind == TaskKind::Worker ? worker_ : blocking_;
    side.jobs.push_back(std::move(job));
    if (wake_idle(side) || !side.may_grow()) return;
    auto started = start_thread(side);
    if (started.has_value()) return;
    base::log_error(kLogTarget, "{}", started.error().message);
    if (side.threads == 0) {
      // Nobody will ever run it.
      std::unique_ptr<Job> lost = std::move(side.jobs.back());
      side.jobs.pop_back();
      lock.unlock();
      lost->abandon(JoinError::failed(started.error().message));
    }
  }

  void begin_blocking(Side& side) {
    std::lock_guard lock(mu_);
    ++side.blocked;
    if (side.jobs.empty() || shut_down_ || wake_idle(side) || !side.may_grow()) return;
    auto started = start_thread(side);
    if (!started.has_value()) base::log_error(kLogTarget, "{}", started.error().message);
  }

  void end_blocking(Side& side) {
    std::lock_guard lock(mu_);
    --side.blocked;
  }

  // Returns the threads to join; the queued jobs are cancelled before it returns.
  std::vector<std::thread> shutdown() {
    std::vector<std::unique_ptr<Job>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      for (Side* side : {&worker_, &blocking_}) {
        for (auto& job : side->jobs) dropped.push_back(std::move(job));
        side->jobs.clear();
        for (Parker* parker : side->idle) parker->unpark();
        side->idle.clear();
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

  bool wake_idle(Side& side) {
    if (side.idle.empty()) return false;
    Parker* parker = side.idle.back();
    side.idle.pop_back();
    parker->unpark();
    return true;
  }

  std::expected<void, Error> start_thread(Side& side) {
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
      record.thread = std::thread([self = shared_from_this(), side = &side, record = &record] {
        self->thread_main(*side, *record);
      });
    } catch (const std::system_error& e) {
      threads_.pop_back();
      return std::unexpected(
          Error{ErrorKind::ThreadStart, std::string("OS can't spawn worker thread: ") + e.what()});
    }
    ++side.threads;
    return {};
  }

  void thread_main(Side& side, ThreadRecord& record) {
    std::string name = options_.name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    set_current_helper(&side);
    tls_pool = this;
    Parker parker;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!side.jobs.empty()) {
        std::unique_ptr<Job> job = std::move(side.jobs.front());
        side.jobs.pop_front();
        lock.unlock();
        job->run();
        job.reset();  // the closure's captures go outside the lock too
        lock.lock();
        continue;
      }
      if (shut_down_) break;
      if (side.threads - side.blocked > side.limit) break;  // a spare that is not needed
      side.idle.push_back(&parker);
      lock.unlock();
      parker.park(std::nullopt);
      lock.lock();
      erase_parker(side.idle, &parker);
    }
    set_current_helper(nullptr);
    tls_pool = nullptr;
    --side.threads;
    record.exited = true;
  }

  const PoolOptions options_;
  std::mutex mu_;
  Side worker_;
  Side blocking_;
  bool shut_down_ = false;
  std::list<ThreadRecord> threads_;  // guarded by mu_
};

void submit_job(PoolCore* core, TaskKind kind, std::unique_ptr<Job> job) {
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
