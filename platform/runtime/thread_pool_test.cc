#include "platform/runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
