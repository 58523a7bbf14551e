/*
 * Checks sharing, exclusion, writer precedence and writer order, from a few threads up to eight at
 * once. Cases that depend on arrival order poll waiting_writers() until a writer has been counted
 * and only then take the next step, so they need no sleeps of their own. One case runs on a
 * one-worker pool, where a blocked task can finish only after a task queued behind it has run.
 */
#include "platform/runtime/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/thread_pool.h"
#include "platform/runtime/wait_testing.h"

namespace runtime {
namespace {

using testing::eventually;

TEST(RwLock, ReadersShareAndAWriterIsAlone) {
  RwLock<int> lock(1);
  auto a = lock.read();
  auto b = lock.read();
  EXPECT_EQ(*a + *b, 2);
  EXPECT_EQ(lock.raw().readers(), 2u);
  EXPECT_FALSE(lock.try_write().has_value());
  // Both read guards must go before write() below, which would otherwise wait for readers held by
  // its own thread.
  a.release();
  b.release();
  {
    auto w = lock.write();
    *w = 5;
    EXPECT_FALSE(lock.try_read().has_value());
    EXPECT_EQ(lock.debug([](int v) { return std::to_string(v); }), "RwLock { data: <locked> }");
  }
  EXPECT_EQ(lock.debug([](int v) { return std::to_string(v); }), "RwLock { data: 5 }");
}

TEST(RwLock, AWaitingWriterHoldsBackNewReaders) {
  RwLock<int> lock(0);
  RwLockReadGuard<int> first = lock.read();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto w = lock.write();
    *w = 1;
    wrote = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.raw().waiting_writers() == 1; }));
  EXPECT_FALSE(lock.try_read().has_value());
  std::atomic<int> seen{-1};
  std::thread reader([&] { seen = *lock.read(); });
  // The reader may reach the lock before or after this release and still sees 1: the writer's
  // waiting count turns into the writer bit in a single exchange, which leaves no gap for a
  // reader.
  first.release();
  writer.join();
  reader.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(seen, 1);  // the later reader came after the writer
}

TEST(RwLock, WaitingWritersGoInTheOrderTheyCame) {
  RwLock<std::vector<int>> lock;
  RwLockReadGuard<std::vector<int>> held = lock.read();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&lock, i] { lock.write()->push_back(i); });
    // A writer joins the queue before it is counted, under the same mutex, so seeing i + 1 here
    // fixes its place before the next thread starts.
    ASSERT_TRUE(eventually([&] { return lock.raw().waiting_writers() == size_t(i) + 1; }));
  }
  held.release();
  for (auto& t : writers) t.join();
  EXPECT_EQ(*lock.read(), (std::vector<int>{0, 1, 2, 3}));
}

// A task that waits for the write lock while a task queued behind it on the same
// one-worker pool holds the read lock must not deadlock the pool.
TEST(RwLock, WaitsOnAPoolThreadLetTheQueueRun) {
  auto pool = *ThreadPool::create({.name = "rwlock", .worker_threads = 1});
  RwLock<int> lock(0);
  auto reading = std::make_shared<RwLockReadGuard<int>>(lock.read());
  auto writer = pool.spawn([&] { *lock.write() = 7; });
  // The writer has to be blocked on the only worker before the releaser is queued; otherwise the
  // case would not test the handover.
  ASSERT_TRUE(eventually([&] { return lock.raw().waiting_writers() == 1; }));
  auto releaser = pool.spawn([reading] { reading->release(); });
  ASSERT_TRUE(releaser.get().has_value());
  ASSERT_TRUE(writer.get().has_value());
  EXPECT_EQ(*lock.read(), 7);
}

TEST(RwLock, ManyThreadsNeverSeeAWriteHalfDone) {
  struct Pair {
    int64_t a = 0;
    int64_t b = 0;
  };
  RwLock<Pair> lock;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread writes on every eighth round, 2000 / 8 = 250 times, so eight threads add up
        // to the 2000 expected below.
        if ((i + t) % 8 == 0) {
          auto w = lock.write();
          ++w->a;
          ++w->b;
        } else {
          auto r = lock.read();
          if (r->a != r->b) torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(lock.read()->a, 2000);
  EXPECT_EQ(lock.raw().readers(), 0u);
  EXPECT_EQ(lock.raw().waiting_writers(), 0u);
}

}  // namespace
}  // namespace runtime
