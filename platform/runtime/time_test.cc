/*
 * Drives sleeps, deadlines and timed waits mostly with a clock that the test moves by hand, so
 * that timeouts of many seconds are checked within milliseconds. The threaded tests share one
 * handshake: a second thread blocks on the clock, the test spins until sleepers() is nonzero, and
 * only then advances the time. Advancing earlier would let the waiter compute its wake-up point
 * from the already moved clock and block for good. The pool test uses the system clock instead,
 * since it is about which task gets the worker.
 */
#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/runtime/channel.h"
#include "platform/runtime/future.h"
#include "platform/runtime/join_set.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/semaphore.h"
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
  // Gives a wrongly woken thread time to set the flag; a slow machine can hide such a failure here
  // but cannot cause one.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(woke.load());
  // 4s + 1s lands exactly on the 5s wake-up point, so a sleeper must wake on equality and not only
  // once the time has passed it.
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.now() - start, 5s);
  clock.set(start);  // never backwards
  EXPECT_EQ(clock.now() - start, 5s);
}

TEST(ManualClock, AutoAdvanceJumpsToTheWakeUpPoint) {
  // No second thread is needed: each sleep moves the clock itself, 0s to 7s to 8s.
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
  // The clock stands at 10s here, so this deadline falls at 11s while d fell at 10s, which makes d
  // the earlier one although it has already expired.
  Deadline later = Deadline::after(1s, clock);
  EXPECT_EQ(d.earliest(later).when(), d.when());
  EXPECT_EQ(Deadline::never().earliest(later).when(), later.when());
}

TEST(SystemClock, SleepOnAOneThreadPoolLetsQueuedWorkRun) {
  // With a single worker the inner task can run only while the outer one is inside sleep_for, so a
  // sleep that kept the worker would leave other_ran false until the bound.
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

TEST(ManualClock, ExpiresTheTimedWaitsOfEveryPrimitive) {
  auto pool = *ThreadPool::create({.name = "timed-wait", .worker_threads = 1});
  // Nothing may complete any of the waits below: the promise stays unset, the channel stays empty,
  // the semaphore has no permits and notify is never signalled.
  Promise<int> never_set;
  Future<int> future = never_set.get_future();
  auto [tx, rx] = bounded_channel<int>(1);
  Semaphore none(0);
  Notify notify;
  Notify release;
  JoinSet<int> set;
  // Holds the set's one task unfinished through all the cases, so that the join can end only by
  // its deadline.
  set.spawn(pool.handle(), [&] {
    release.wait();
    return 0;
  });
  struct Case {
    const char* name;
    // Waits until the deadline; true when the wait ended by timing out.
    std::function<bool(const Deadline&)> times_out;
  };
  const Case cases[] = {
      {"future", [&](const Deadline& d) { return !future.wait_until(d); }},
      {"channel",
       [&](const Deadline& d) {
         auto r = rx.recv_until(d);
         return !r && r.error() == RecvError::Timeout;
       }},
      {"semaphore",
       [&](const Deadline& d) {
         auto r = none.acquire_until(1, d);
         return !r && r.error() == AcquireError::Timeout;
       }},
      {"notify", [&](const Deadline& d) { return !notify.wait_until(d); }},
      {"join set", [&](const Deadline& d) { return !set.join_next_until(d).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case starts without sleepers, so the spin below sees this case's waiter
    // and no earlier one.
    ManualClock clock;
    std::atomic<bool> done{false};
    // Needs no atomic, because it is read only after join(), which orders the waiter's write
    // before the read.
    bool timed_out = false;
    std::thread waiter([&] {
      timed_out = c.times_out(Deadline::after(10s, clock));
      done = true;
    });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(9s);
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(done.load());
    clock.advance(1s);
    waiter.join();
    EXPECT_TRUE(timed_out);
    // A wait that timed out must also have taken itself off the clock's count.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
  // Lets the blocked task return before the set is shut down.
  release.notify_one();
  set.shutdown();
}

}  // namespace
}  // namespace runtime
