#include "platform/runtime/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/runtime/wait_testing.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Notify, NotifyOneBeforeWaitIsStoredOnce) {
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  EXPECT_TRUE(notify.wait_for(0ms));
  EXPECT_FALSE(notify.wait_for(1ms));
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  Notify notify;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      notify.wait();
      ++woken;
    });
  }
  // notify_waiters stores nothing, so a waiter that was not yet waiting needs a later call;
  // every call wakes all who wait at that moment.
  while (woken.load() < 3) {
    notify.notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(notify.wait_for(1ms));
}

TEST(Notify, NotifyOneWakesExactlyOneWaiter) {
  Notify notify;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (notify.wait_for(60s)) ++woken;
    });
  }
  notify.notify_one();
  ASSERT_TRUE(testing::eventually([&] { return woken.load() >= 1; }));
  std::this_thread::sleep_for(20ms);  // grace for a wrong second wake-up to show
  EXPECT_EQ(woken.load(), 1);
  notify.notify_one();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  // Both permits went to waiters; none is left over.
  EXPECT_FALSE(notify.wait_for(0ms));
}

// The dispatch-loop pattern: a signal given between "check, unlock" and "wait" is not lost.
TEST(Notify, SignalBetweenCheckAndWaitIsNotLost) {
  Notify notify;
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      ++queued;
      notify.notify_one();
    }
  });
  int taken = 0;
  while (taken < 1000) {
    int available = queued.load();
    if (available > taken) {
      taken = available;
      continue;
    }
    notify.wait();
  }
  producer.join();
  EXPECT_EQ(taken, 1000);
}

}  // namespace
}  // namespace runtime
