#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/child_testing.h"
#include "platform/runtime/wait_testing.h"

namespace runtime {
namespace {

ThreadPool make_pool(std::size_t workers, std::size_t blocking = 4,
                     std::string name = "test-pool") {
  auto pool = ThreadPool::create(
      {.name = std::move(name), .worker_threads = workers, .max_blocking_threads = blocking});
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Live threads of this process named `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++count;
  }
  return count;
}

// The most threads inside a counted span at once.
class Peak {
 public:
  void enter() {
    int now = ++active_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --active_; }
  int peak() const { return peak_.load(); }

 private:
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
};

void spin_for(std::chrono::microseconds span) {
  auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(ThreadPool, SpawnReturnsTheValue) {
  ThreadPool pool = make_pool(2);
  Future<int> f = pool.spawn([] { return 42; });
  auto r = f.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_FALSE(f.valid());
  Future<void> v = pool.spawn([] {});
  EXPECT_TRUE(v.get().has_value());
}

TEST(ThreadPool, RejectsZeroThreads) {
  auto workers = ThreadPool::create({.name = "x", .worker_threads = 0});
  ASSERT_FALSE(workers.has_value());
  EXPECT_EQ(workers.error().kind, ErrorKind::InvalidConfig);
  EXPECT_EQ(workers.error().message, "Worker threads cannot be set to 0");
  auto blocking = ThreadPool::create({.name = "x", .worker_threads = 1, .max_blocking_threads = 0});
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().message, "Max blocking threads cannot be set to 0");
}

TEST(ThreadPool, ThreadsCarryThePoolNameOnBothSides) {
  ThreadPool pool = make_pool(1, 2, "quarn-cpu-very-long-name");
  EXPECT_EQ(*pool.spawn(thread_name).get(), "quarn-cpu-very-");
  EXPECT_EQ(*pool.spawn_blocking(thread_name).get(), "quarn-cpu-very-");
}

TEST(ThreadPool, CurrentNamesTheCallingPool) {
  ThreadPool pool = make_pool(1);
  EXPECT_FALSE(PoolHandle::current().has_value());
  auto on_worker = pool.spawn([] { return PoolHandle::current(); }).get();
  ASSERT_TRUE(on_worker.has_value() && on_worker->has_value());
  EXPECT_EQ(**on_worker, pool.handle());
  auto on_blocking = pool.spawn_blocking([] { return PoolHandle::current(); }).get();
  ASSERT_TRUE(on_blocking.has_value() && on_blocking->has_value());
  EXPECT_EQ(**on_blocking, pool.handle());
}

// The hard case of nested waits: the only worker waits for a task queued behind it.
TEST(ThreadPool, OneThreadPoolRunsATaskThatWaitsOnATaskItSpawned) {
  ThreadPool pool = make_pool(1);
  Future<int> outer = pool.spawn([] {
    PoolHandle here = *PoolHandle::current();
    Future<int> inner = here.spawn([here] {
      Future<int> innermost = here.spawn([] { return 1; });
      return *innermost.get() + 10;
    });
    return *inner.get() + 100;
  });
  auto r = outer.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 111);
}

// Spare threads stand in only for threads blocked in this library's waits: a busy worker
// keeps its place, so a one-thread pool runs one job at a time.
TEST(ThreadPool, BusyWorkersAreNotReplaced) {
  ThreadPool pool = make_pool(1);
  std::atomic<bool> gate{false};
  std::atomic<bool> busy_started{false};
  std::atomic<bool> second_started{false};
  Future<void> busy = pool.spawn([&] {
    busy_started = true;
    while (!gate.load()) std::this_thread::yield();
  });
  Future<void> second = pool.spawn([&] { second_started = true; });
  while (!busy_started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // grace for a wrong stand-in
  EXPECT_FALSE(second_started.load());
  gate = true;
  EXPECT_TRUE(second.get().has_value());
  EXPECT_TRUE(busy.get().has_value());
}

// A job whose wait ends runs on only once it has a permit back: the spare that took its
// place finishes its current job first. The counted spans are inside the spans in which
// the thread holds a permit, so their peak bounds nothing loosely.
TEST(ThreadPool, NestedWaitsNeverRunMoreJobsThanThePoolHasThreads) {
  for (std::size_t workers : {1u, 2u}) {
    ThreadPool pool = make_pool(workers, 4, "permits");
    Peak peak;
    std::vector<Future<int>> parents;
    for (int i = 0; i < 200; ++i) {
      parents.push_back(pool.spawn([&peak, i] {
        peak.enter();
        Future<int> child = PoolHandle::current()->spawn([&peak, i] {
          peak.enter();
          spin_for(std::chrono::microseconds(20));
          peak.leave();
          return i;
        });
        peak.leave();
        int value = *child.get();
        peak.enter();
        spin_for(std::chrono::microseconds(20));
        peak.leave();
        return value;
      }));
    }
    for (int i = 0; i < 200; ++i) EXPECT_EQ(*parents[i].get(), i);
    EXPECT_LE(peak.peak(), int(workers)) << workers << " worker(s)";
  }
}

// Spawns `f` on the calling task's pool and waits for its value through a promise, which
// the waiter cannot fulfil itself: a stand-in thread has to run `f`.
template <class F>
int wait_for_stand_in(F f) {
  Promise<int> promise;
  Future<int> value = promise.get_future();
  Future<void> job = PoolHandle::current()->spawn(
      [f = std::move(f), promise = std::move(promise)]() mutable { promise.set_value(f()); });
  const int result = *value.get();
  (void)job.get();
  return result;
}

// A waiter's stand-in parks when the wait ends and serves the next wait: a pool that
// waits on nested jobs over and over keeps the same few threads.
TEST(ThreadPool, SaturatedPoolReusesIdleSparesForNestedWaits) {
  ThreadPool pool = make_pool(1, 4, "reuse");
  std::mutex mu;
  std::set<long> threads;  // kernel thread ids are not reused while the pool lives
  auto note = [&] {
    std::lock_guard lock(mu);
    threads.insert(syscall(SYS_gettid));
  };
  for (int round = 0; round < 100; ++round) {
    Future<int> parent = pool.spawn([&] {
      note();
      return wait_for_stand_in([&] {
        note();
        return 1;
      });
    });
    ASSERT_EQ(*parent.get(), 1);
  }
  EXPECT_EQ(threads.size(), 2u);
}

TEST(ThreadPool, IdleSparesRetireAfterTheirKeepAlive) {
  auto made = ThreadPool::create({.name = "retire",
                                  .worker_threads = 1,
                                  .max_blocking_threads = 4,
                                  .keep_alive = std::chrono::milliseconds(20)});
  ASSERT_TRUE(made.has_value());
  std::atomic<std::size_t> during{0};
  Future<int> parent = made->spawn([&] {
    return wait_for_stand_in([&] {
      during = threads_named("retire");
      return 3;
    });
  });
  ASSERT_EQ(*parent.get(), 3);
  EXPECT_EQ(during.load(), 2u);
  EXPECT_TRUE(testing::eventually([] { return threads_named("retire") == 1; }));
}

// A task that waits for a task still queued on its own side runs it itself: the wait does
// not hang on another thread of the side being free. Here the only other thread the pool
// can give the waiter's place to takes the older job first, which spins (a wait the pool
// cannot see) until the awaited job has run.
TEST(ThreadPool, AWaiterRunsTheQueuedTaskItWaitsFor) {
  for (TaskKind kind : {TaskKind::Worker, TaskKind::Blocking}) {
    ThreadPool pool = make_pool(1, 1);
    std::atomic<bool> awaited_ran{false};
    std::atomic<long> ran_on{0};
    Future<bool> parent = pool.handle().spawn_as(kind, [&] {
      PoolHandle here = *PoolHandle::current();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      Future<void> spinner = here.spawn_as(kind, [&] {
        while (!awaited_ran.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      });
      Future<void> awaited = here.spawn_as(kind, [&] {
        ran_on = syscall(SYS_gettid);
        awaited_ran = true;
      });
      const bool done = awaited.get().has_value() && ran_on.load() == syscall(SYS_gettid);
      (void)spinner.get();
      return done;
    });
    auto r = parent.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << (kind == TaskKind::Worker ? "worker" : "blocking");
  }
}

// Waiting on a task of another side, or with a deadline, leaves it to the side's threads.
TEST(ThreadPool, OnlyTheSidesOwnUntimedWaitsRunTheTask) {
  ThreadPool pool = make_pool(1, 1);
  Future<bool> parent = pool.spawn([] {
    PoolHandle here = *PoolHandle::current();
    const long self = syscall(SYS_gettid);
    Future<long> other_side = here.spawn_blocking([] { return long(syscall(SYS_gettid)); });
    Future<long> timed = here.spawn([] { return long(syscall(SYS_gettid)); });
    const bool in_time = timed.wait_for(std::chrono::seconds(10));
    return *other_side.get() != self && in_time && *timed.get() != self;
  });
  auto r = parent.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

// Every thread of a side at once waits for a task queued behind one that waits where the
// pool cannot see it (a plain sleep loop) until every awaited task has run: the threads the
// waiters hand their permits to take the spinners first, so only a waiter that runs its
// own task gets anywhere. Each awaited task waits in turn for a chain of tasks of its
// own, each run by its waiter. Then a chain deeper than a waiter runs tasks itself, on a
// one-thread side: past that depth the waiters hand their permits on as every other wait
// does. "ok", or what went wrong.
std::string all_threads_wait_for_tasks_queued_behind_them(TaskKind kind) {
  // A task that waits for a task that waits ... `depth` deep, the last one counting.
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 1;
    return 1 + PoolHandle::current()
                   ->spawn_as(kind, [&, depth] { return chain(depth - 1); })
                   .get()
                   .value_or(-1000);
  };
  constexpr std::size_t kThreads = 3;
  constexpr int kRounds = 5;
  constexpr int kChain = 8;
  constexpr int kDeepChain = 64;
  constexpr auto kNap = std::chrono::microseconds(50);
  for (int round = 0; round < kRounds; ++round) {
    ThreadPool pool = make_pool(kThreads, kThreads);
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> spinners_queued{0};
    std::atomic<std::size_t> awaited_done{0};
    std::vector<Future<int>> waiters;
    for (std::size_t t = 0; t < kThreads; ++t) {
      waiters.push_back(pool.handle().spawn_as(kind, [&] {
        // Every waiter holds its permit before any spinner is queued: a spinner queued
        // before the last waiter would take that waiter's permit.
        ++started;
        while (started.load() < kThreads) std::this_thread::sleep_for(kNap);
        PoolHandle here = *PoolHandle::current();
        Future<void> spinner = here.spawn_as(kind, [&] {
          while (awaited_done.load() < kThreads) std::this_thread::sleep_for(kNap);
        });
        // Every spinner is queued before any awaited task, and every permit is held here.
        ++spinners_queued;
        while (spinners_queued.load() < kThreads) std::this_thread::sleep_for(kNap);
        Future<int> awaited = here.spawn_as(kind, [&] {
          const int length = chain(kChain);
          ++awaited_done;
          return length;
        });
        const int length = awaited.get().value_or(-1);
        (void)spinner.get();
        return length;
      }));
    }
    for (Future<int>& waiter : waiters) {
      auto length = waiter.get();
      if (!length.has_value()) return "a waiter failed: " + length.error().to_string();
      if (*length != kChain + 1) return "a chain of " + std::to_string(*length);
    }
  }
  ThreadPool one = make_pool(1, 1);
  auto deep = one.handle().spawn_as(kind, [&] { return chain(kDeepChain); }).get();
  if (!deep.has_value()) return "the deep chain failed: " + deep.error().to_string();
  if (*deep != kDeepChain + 1) return "a deep chain of " + std::to_string(*deep);
  return "ok";
}

constexpr const char* kChildCase = "RUNTIME_THREAD_POOL_CASE";

// The child's side of the tests below: runs the case its environment names.
TEST(ThreadPoolChild, Run) {
  const char* name = std::getenv(kChildCase);
  if (name == nullptr) GTEST_SKIP() << "run by the tests below in a child process";
  const std::string which = name;
  std::string outcome = "no case " + which;
  if (which == "worker") outcome = all_threads_wait_for_tasks_queued_behind_them(TaskKind::Worker);
  if (which == "blocking") {
    outcome = all_threads_wait_for_tasks_queued_behind_them(TaskKind::Blocking);
  }
  std::printf("\nRESULT %s\n", outcome.c_str());
  std::fflush(stdout);
}

std::string run_child(const std::string& name, std::chrono::seconds limit) {
  return testing::run_child_case("ThreadPoolChild.Run", kChildCase, name, limit);
}

TEST(ThreadPool, EveryWorkerWaitingForATaskQueuedBehindItEnds) {
  EXPECT_EQ(run_child("worker", std::chrono::seconds(30)), "ok");
}

TEST(ThreadPool, EveryBlockingThreadWaitingForATaskQueuedBehindItEnds) {
  EXPECT_EQ(run_child("blocking", std::chrono::seconds(30)), "ok");
}

TEST(ThreadPool, OneBlockingThreadRunsNestedBlockingWaits) {
  ThreadPool pool = make_pool(1, 1);
  Future<int> outer = pool.spawn_blocking([] {
    PoolHandle here = *PoolHandle::current();
    return *here.spawn_blocking([] { return 5; }).get() * 2;
  });
  EXPECT_EQ(*outer.get(), 10);
}

TEST(ThreadPool, BlockingSideGrowsUpToItsMaximum) {
  ThreadPool pool = make_pool(1, 3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  std::vector<Future<void>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(pool.spawn_blocking([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      while (!release.load()) std::this_thread::yield();
      --running;
    }));
  }
  while (peak.load() < 3) std::this_thread::yield();
  release = true;
  for (auto& job : jobs) EXPECT_TRUE(job.get().has_value());
  EXPECT_EQ(peak.load(), 3);
}

// Far more jobs than the queue's ring holds, queued behind a busy thread, still start in
// the order they were submitted.
TEST(ThreadPool, OneThreadRunsJobsInSubmissionOrderPastTheQueuesRing) {
  ThreadPool pool = make_pool(1);
  std::atomic<bool> gate{false};
  Future<void> busy = pool.spawn([&] {
    while (!gate.load()) std::this_thread::yield();
  });
  std::vector<int> order;  // only the pool's one thread writes it
  std::vector<Future<void>> jobs;
  for (int i = 0; i < 5000; ++i) jobs.push_back(pool.spawn([&order, i] { order.push_back(i); }));
  gate = true;
  for (auto& job : jobs) ASSERT_TRUE(job.get().has_value());
  ASSERT_TRUE(busy.get().has_value());
  ASSERT_EQ(order.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(order[i], i);
}

// Submitters outside the pool and tasks inside it spawn at once: every job runs exactly
// once, and no more of them at a time than the pool has threads.
TEST(ThreadPool, ConcurrentSubmittersEachJobRunsOnceWithinThePermits) {
  ThreadPool pool = make_pool(4, 4, "fan");
  PoolHandle handle = pool.handle();
  Peak peak;
  std::atomic<long> sum{0};
  auto job = [&](long value) {
    peak.enter();
    sum.fetch_add(value);
    peak.leave();
  };
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      std::vector<Future<void>> futures;
      for (int i = 0; i < 1500; ++i) {
        long value = t * 1500 + i;
        if (i % 50 == 0) {
          // A task that spawns its job from inside the pool and waits for it.
          futures.push_back(handle.spawn([job, value] {
            (void)PoolHandle::current()->spawn([job, value] { job(value); }).get();
          }));
        } else {
          futures.push_back(handle.spawn([job, value] { job(value); }));
        }
      }
      for (auto& f : futures) EXPECT_TRUE(f.get().has_value());
    });
  }
  for (auto& t : submitters) t.join();
  const long n = 4 * 1500;
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  EXPECT_LE(peak.peak(), 4);
}

// Tasks spawned while the pool shuts down either run or report cancellation; none is
// left queued with nobody to finish it.
TEST(ThreadPool, SpawnsRacingShutdownAllComplete) {
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_unique<ThreadPool>(make_pool(2, 2, "race"));
    PoolHandle handle = pool->handle();
    std::atomic<bool> go{false};
    std::vector<std::thread> spawners;
    std::vector<std::vector<Future<int>>> futures(3);
    for (int t = 0; t < 3; ++t) {
      spawners.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 500; ++i) futures[t].push_back(handle.spawn([i] { return i; }));
      });
    }
    go = true;
    pool.reset();
    for (auto& t : spawners) t.join();
    for (auto& list : futures) {
      for (auto& f : list) {
        auto r = f.get();
        if (!r.has_value()) {
          EXPECT_TRUE(r.error().is_cancelled());
        }
      }
    }
  }
}

TEST(ThreadPool, ThrowingTaskIsReportedAsFailed) {
  ThreadPool pool = make_pool(1);
  Future<int> f = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_failed());
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(r.error().to_string(), "task failed: boom");
  // The worker survives the exception.
  EXPECT_EQ(*pool.spawn([] { return 7; }).get(), 7);
}

TEST(ThreadPool, CancelledQueuedTaskNeverRunsAndReportsCancelled) {
  ThreadPool pool = make_pool(1);
  // A plain spin: a wait of this library would run the victim while it waits.
  std::atomic<bool> gate{false};
  Future<void> blocker = pool.spawn([&] {
    while (!gate.load()) std::this_thread::yield();
  });
  std::atomic<bool> ran{false};
  Future<void> victim = pool.spawn([&] { ran = true; });
  victim.cancel();
  gate = true;
  EXPECT_TRUE(blocker.get().has_value());
  auto r = victim.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().to_string(), "task was cancelled");
  pool.shutdown();
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPool, RunningTaskSeesCancellationRequest) {
  ThreadPool pool = make_pool(1);
  std::atomic<bool> started{false};
  Future<bool> f = pool.spawn([&] {
    started = true;
    while (!this_task::is_cancelled()) std::this_thread::yield();
    return true;
  });
  while (!started.load()) std::this_thread::yield();
  f.cancel();
  auto r = f.get();
  ASSERT_TRUE(r.has_value());  // a running task delivers its own result
  EXPECT_TRUE(*r);
  EXPECT_FALSE(this_task::is_cancelled());
}

TEST(ThreadPool, ShutdownCancelsQueuedWorkAndRejectsNewWork) {
  auto pool = std::make_unique<ThreadPool>(make_pool(1));
  PoolHandle handle = pool->handle();
  std::atomic<bool> started{false};
  std::atomic<bool> gate{false};
  Future<void> running = handle.spawn([&] {
    started = true;
    while (!gate.load()) std::this_thread::yield();
  });
  Future<int> queued = handle.spawn([] { return 1; });
  while (!started.load()) std::this_thread::yield();
  std::thread closer([&] { pool.reset(); });
  // The queued task is cancelled as soon as shutdown starts, while the running one blocks.
  auto r = queued.get();
  gate = true;
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(running.get().has_value());
  auto late = handle.spawn([] { return 2; }).get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is_cancelled());
  EXPECT_TRUE(PoolHandle().spawn([] { return 3; }).get().error().is_cancelled());
}

TEST(ThreadPool, DestroyedFromItsOwnThreadDoesNotHang) {
  auto pool = std::make_shared<ThreadPool>(make_pool(1));
  Future<void> f = pool->spawn([pool]() mutable { pool.reset(); });
  pool.reset();  // the task now holds the last reference
  EXPECT_TRUE(f.get().has_value());
}

}  // namespace
}  // namespace runtime
