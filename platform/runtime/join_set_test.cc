#include "platform/runtime/join_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/oneshot.h"

namespace runtime {
namespace {

ThreadPool make_pool(std::size_t workers) {
  return std::move(*ThreadPool::create({.name = "join-set", .worker_threads = workers}));
}

TEST(JoinSet, ResultsComeInCompletionOrder) {
  ThreadPool pool = make_pool(2);
  auto [tx, rx] = oneshot_channel<int>();
  JoinSet<int> set;
  // The first task waits for a value that the second task's result releases.
  set.spawn(pool.handle(), [rx = std::move(rx)]() mutable { return *rx.recv() + 1; });
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.try_join_next().has_value());
  set.spawn(pool.handle(), [] { return 10; });
  auto first = set.join_next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, 10);
  ASSERT_TRUE(std::move(tx).send(1).has_value());
  auto second = set.join_next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, 2);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.join_next().has_value());
}

TEST(JoinSet, ReportsFailedAndCancelledApart) {
  ThreadPool pool = make_pool(1);
  std::atomic<bool> gate{false};
  std::atomic<bool> started{false};
  JoinSet<int> set;
  set.spawn(pool.handle(), [&]() -> int {
    started = true;
    while (!gate.load()) std::this_thread::yield();
    throw std::logic_error("third-party failure");
  });
  set.spawn(pool.handle(), [] { return 1; });  // queued behind the first
  while (!started.load()) std::this_thread::yield();
  set.abort_all();
  gate = true;
  int cancelled = 0;
  int failed = 0;
  while (auto r = set.join_next()) {
    ASSERT_FALSE(r->has_value());
    if (r->error().is_cancelled()) ++cancelled;
    if (r->error().is_failed()) {
      ++failed;
      EXPECT_EQ(r->error().message(), "third-party failure");
    }
  }
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(failed, 1);
}

TEST(JoinSet, DestructionCancelsTasksThatHaveNotStarted) {
  ThreadPool pool = make_pool(1);
  std::atomic<bool> gate{false};
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  Future<void> blocker = pool.spawn([&] {
    started = true;
    while (!gate.load()) std::this_thread::yield();
  });
  while (!started.load()) std::this_thread::yield();
  {
    JoinSet<void> set;
    for (int i = 0; i < 5; ++i) set.spawn(pool.handle(), [&] { ++ran; });
  }
  gate = true;
  EXPECT_TRUE(blocker.get().has_value());
  EXPECT_TRUE(pool.spawn([] {}).get().has_value());  // the queue has been drained
  EXPECT_EQ(ran.load(), 0);
}

TEST(JoinSet, ShutdownWaitsForRunningTasks) {
  ThreadPool pool = make_pool(2);
  std::atomic<int> finished{0};
  JoinSet<void> set;
  for (int i = 0; i < 4; ++i) {
    set.spawn(pool.handle(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++finished;
    });
  }
  set.shutdown();
  EXPECT_TRUE(set.empty());
  // Whatever started ran to its end; nothing is still running.
  int seen = finished.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished.load(), seen);
}

TEST(JoinSet, OneThreadPoolTaskJoinsItsOwnSet) {
  ThreadPool pool = make_pool(1);
  auto total = pool.spawn([] {
    JoinSet<int> set;
    for (int i = 1; i <= 4; ++i) set.spawn(*PoolHandle::current(), [i] { return i; });
    int sum = 0;
    while (auto r = set.join_next()) sum += **r;
    return sum;
  });
  EXPECT_EQ(*total.get(), 10);
}

TEST(JoinSet, AbortAllStartsNoQueuedTaskOnceBegun) {
  // A one-thread pool runs the set's tasks in queue order, so when the cancellation is
  // one step the tasks that ran are a prefix of the queue and all later ones are
  // cancelled. Cancelling task by task lets the pool start a task queued behind one
  // already cancelled.
  constexpr int kTasks = 64;
  ThreadPool pool = make_pool(1);
  std::atomic<bool> release{false};
  std::vector<std::atomic<bool>> ran(kTasks);
  JoinSet<int> set;
  set.spawn(pool.handle(), [&] {
    while (!release.load()) std::this_thread::yield();
    return -1;
  });
  // Queued in index order but added to the set in another, so that the set does not
  // happen to cancel in the order the pool starts them.
  std::vector<Future<int>> futures;
  for (int i = 0; i < kTasks; ++i) {
    futures.push_back(pool.handle().spawn([&ran, i] {
      ran[i] = true;
      return i;
    }));
  }
  for (int i = 0; i < kTasks; ++i) set.add(std::move(futures[(i * 37) % kTasks]));
  release = true;
  set.abort_all();
  std::vector<bool> finished(kTasks, false);
  int cancelled = 0;
  while (auto r = set.join_next()) {
    if (r->has_value()) {
      if (**r >= 0) finished[**r] = true;
    } else {
      ASSERT_TRUE(r->error().is_cancelled());
      ++cancelled;
    }
  }
  int prefix = 0;
  while (prefix < kTasks && ran[prefix]) ++prefix;
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(ran[i].load(), i < prefix) << "task " << i << " of a prefix of " << prefix;
    EXPECT_EQ(finished[i], i < prefix);
  }
  EXPECT_GE(cancelled, kTasks - prefix);
}

TEST(JoinSet, TasksAddedAfterAnAbortRun) {
  ThreadPool pool = make_pool(1);
  JoinSet<int> set;
  set.spawn(pool.handle(), [] { return 1; });
  set.abort_all();
  set.shutdown();
  set.spawn(pool.handle(), [] { return 2; });
  auto r = set.join_next();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 2);
}

}  // namespace
}  // namespace runtime
