#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeWhenTimeIsAdvancedPastThem) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_for(5s, clock);
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(4s);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 5s);
  clock.set(start);  // never backwards
  EXPECT_EQ(clock.now() - start, 5s);
}

TEST(ManualClock, AutoAdvanceJumpsToTheWakeUpPoint) {
  ManualClock clock(TimePoint{}, /*auto_advance=*/true);
  clock.sleep_for(7s);
  clock.sleep_for(1s);
  EXPECT_EQ(clock.now().time_since_epoch(), 8s);
}

TEST(Deadline, ExpiresOnItsClock) {
  ManualClock clock;
  Deadline d = Deadline::after(10s, clock);
  EXPECT_FALSE(d.expired());
  EXPECT_EQ(*d.remaining(), 10s);
  clock.advance(3s);
  EXPECT_EQ(*d.remaining(), 7s);
  clock.advance(7s);
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(*d.remaining(), Duration::zero());
  EXPECT_FALSE(Deadline::never().expired());
  EXPECT_FALSE(Deadline::never().remaining().has_value());
  Deadline later = Deadline::after(1s, clock);
  EXPECT_EQ(d.earliest(later).when(), d.when());
  EXPECT_EQ(Deadline::never().earliest(later).when(), later.when());
}

TEST(SystemClock, SleepOnAOneThreadPoolLetsQueuedWorkRun) {
  auto pool = *ThreadPool::create({.name = "sleep", .worker_threads = 1});
  std::atomic<bool> other_ran{false};
  auto sleeper = pool.spawn([&] {
    (void)PoolHandle::current()->spawn([&] { other_ran = true; });
    // The bound only stops a broken pool from hanging the test.
    const TimePoint until = system_clock().now() + 30s;
    while (!other_ran.load() && system_clock().now() < until) sleep_for(1ms);
    return other_ran.load();
  });
  EXPECT_TRUE(*sleeper.get());
}

}  // namespace
}  // namespace runtime
