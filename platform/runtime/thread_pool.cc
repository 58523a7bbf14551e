#include "platform/runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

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

CurrentTaskScope::CurrentTaskScope(const TaskControl* task) : saved_(tls_task) { tls_task = task; }
CurrentTaskScope::~CurrentTaskScope() { tls_task = saved_; }

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  // One side of the pool: its queue and the threads serving it. Guarded by PoolCore::mu_.
  class Side final : public Helper {
   public:
    Side(PoolCore* core, TaskKind kind) : core_(core), kind_(kind) {}
    bool run_one_or_park(Parker& parker, std::optional<TimePoint> deadline) override {
      return core_->run_one_or_park(*this, parker, deadline);
    }

    PoolCore* core_;
    TaskKind kind_;
    std::deque<std::unique_ptr<Job>> jobs;
    std::vector<Parker*> idle;     // threads parked in their main loop
    std::vector<Parker*> helpers;  // threads parked inside a wait
    std::size_t threads = 0;
  };

  explicit PoolCore(PoolOptions options) : options_(std::move(options)) {}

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
    if (!side.idle.empty()) {
      Parker* parker = side.idle.back();
      side.idle.pop_back();
      parker->unpark();
      return;
    }
    if (kind == TaskKind::Blocking && side.threads < options_.max_blocking_threads) {
      auto started = start_thread(side);
      if (started.has_value()) return;
      base::log_error(kLogTarget, "{}", started.error().message);
      if (side.threads == 0) {
        std::unique_ptr<Job> lost = std::move(side.jobs.back());
        side.jobs.pop_back();
        lock.unlock();
        lost->abandon(JoinError::failed(started.error().message));
        return;
      }
    }
    if (!side.helpers.empty()) {
      Parker* parker = side.helpers.front();
      side.helpers.erase(side.helpers.begin());
      parker->unpark();
    }
  }

  bool run_one_or_park(Side& side, Parker& parker, std::optional<TimePoint> deadline) {
    std::unique_lock lock(mu_);
    if (!side.jobs.empty()) {
      std::unique_ptr<Job> job = std::move(side.jobs.front());
      side.jobs.pop_front();
      lock.unlock();
      job->run();
      return true;
    }
    side.helpers.push_back(&parker);
    lock.unlock();
    parker.park(deadline);
    lock.lock();
    erase_parker(side.helpers, &parker);
    return false;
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
        for (Parker* parker : side->helpers) parker->unpark();
      }
      threads = std::move(threads_);
      threads_.clear();
    }
    dropped.clear();
    return threads;
  }

 private:
  std::expected<void, Error> start_thread(Side& side) {
    try {
      threads_.emplace_back([self = shared_from_this(), side = &side] { self->thread_main(*side); });
    } catch (const std::system_error& e) {
      return std::unexpected(Error{ErrorKind::ThreadStart,
                                   std::string("OS can't spawn worker thread: ") + e.what()});
    }
    ++side.threads;
    return {};
  }

  void thread_main(Side& side) {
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
      side.idle.push_back(&parker);
      lock.unlock();
      parker.park(std::nullopt);
      lock.lock();
      erase_parker(side.idle, &parker);
    }
    set_current_helper(nullptr);
    tls_pool = nullptr;
  }

  const PoolOptions options_;
  std::mutex mu_;
  Side worker_{this, TaskKind::Worker};
  Side blocking_{this, TaskKind::Blocking};
  bool shut_down_ = false;
  std::vector<std::thread> threads_;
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
  static const std::string kNone;
  return core_ ? core_->options().name : kNone;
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

ThreadPool::~ThreadPool() { shutdown(); }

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
