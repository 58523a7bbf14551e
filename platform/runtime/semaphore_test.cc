#include "platform/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/runtime/thread_pool.h"
#include "platform/runtime/time.h"
#include "platform/runtime/wait_testing.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, PermitsComeBackWhenDropped) {
  Semaphore sem(2);
  {
    auto a = sem.acquire();
    ASSERT_TRUE(a.has_value());
    auto b = sem.try_acquire();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_EQ(sem.try_acquire().error(), AcquireError::NoPermits);
    EXPECT_EQ(sem.acquire_until(1, std::chrono::steady_clock::now() + 1ms).error(),
              AcquireError::Timeout);
    SemaphorePermit moved = std::move(*a);
    EXPECT_EQ(moved.count(), 1u);
  }
  EXPECT_EQ(sem.available_permits(), 2u);
  auto forgotten = sem.acquire(2);
  forgotten->forget();
  forgotten->release();
  EXPECT_EQ(sem.available_permits(), 0u);
  sem.add_permits(3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST(Semaphore, OwnedPermitOutlivesTheHandleAndCrossesThreads) {
  auto pool = *ThreadPool::create({.name = "sem", .worker_threads = 1});
  std::optional<Semaphore> sem(std::in_place, 1);
  Semaphore copy = *sem;
  auto permit = sem->acquire();
  sem.reset();
  auto released = pool.spawn([p = std::move(*permit)]() mutable { p.release(); });
  ASSERT_TRUE(released.get().has_value());
  EXPECT_EQ(copy.available_permits(), 1u);
}

TEST(Semaphore, BoundsConcurrencyAndServesWaitersInOrder) {
  Semaphore sem(0);
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  // A waiter for 2 permits queues first; a later waiter for 1 must not overtake it.
  waiters.emplace_back([&] {
    auto p = sem.acquire(2);
    std::lock_guard lock(mu);
    order.push_back(2);
  });
  ASSERT_TRUE(testing::eventually([&] {
    auto probe = sem.try_acquire(0);
    return !probe.has_value() && probe.error() == AcquireError::NoPermits;  // somebody waits
  }));
  std::atomic<bool> second_acquiring{false};
  waiters.emplace_back([&] {
    second_acquiring = true;
    auto p = sem.acquire(1);
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  // Arriving before or after the permit, the second waiter finds the first one queued.
  while (!second_acquiring.load()) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);
  sem.add_permits(1);  // enough for the second waiter only: it stays queued behind the first
  std::this_thread::sleep_for(5ms);  // grace for a wrong overtaking to show
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  sem.add_permits(1);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, CloseFailsWaitersButKeepsHandedOutPermits) {
  Semaphore sem(1);
  auto held = sem.acquire();
  std::atomic<bool> acquiring{false};
  std::thread waiter([&] {
    acquiring = true;
    EXPECT_EQ(sem.acquire().error(), AcquireError::Closed);  // blocked or late, it is refused
  });
  while (!acquiring.load()) std::this_thread::yield();
  std::this_thread::sleep_for(2ms);
  sem.close();
  waiter.join();
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(sem.try_acquire().error(), AcquireError::Closed);
  held->release();
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, LimitsTasksInFlight) {
  auto pool = *ThreadPool::create({.name = "sem", .worker_threads = 4});
  Semaphore sem(2);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::vector<Future<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(pool.spawn([&] {
      auto permit = sem.acquire();
      int now = ++inside;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(200us);
      --inside;
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.get().has_value());
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, AHeadWaiterThatGivesUpLetsTheNextOneGo) {
  // The head wants more than there is and holds back the one behind it, which could go;
  // only the head is woken by releases, so when it gives up it must pass the turn on.
  Semaphore sem(0);
  ManualClock clock;
  std::atomic<bool> head_done{false};
  std::thread head([&] {
    auto r = sem.acquire_until(2, Deadline::after(1s, clock));
    EXPECT_FALSE(r.has_value());
    head_done = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    auto r = sem.acquire(1);
    EXPECT_TRUE(r.has_value());
    second_done = true;
  });
  sem.add_permits(1);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(second_done.load());  // served in order: behind the head
  clock.advance(1s);
  head.join();
  second.join();
  EXPECT_TRUE(head_done.load());
  EXPECT_TRUE(second_done.load());
}

}  // namespace
}  // namespace runtime
