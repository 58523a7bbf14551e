#pragma once

// Clocks, sleep and deadlines. Code that sleeps or measures time takes a `Clock&` so that
// tests can pass a ManualClock and never wait for real time. A Deadline on a ManualClock
// also expires the timed waits of this library (futures, channels, semaphores, join sets,
// notify) when the test moves the time past it.
//
// runtime::Clock is a base::Clock, so the one ManualClock also drives code below the
// runtime that only reads the time (caches, the I/O scheduler).
//
// A sleep on a pool thread lets the pool run its queue on a spare thread meanwhile, like
// every wait of this library (see "Waiting on a pool thread" in thread_pool.h).
//
// Thread safety: the clocks are thread-safe; Deadline is a value.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/base/clock.h"
#include "platform/runtime/internal/wait.h"

namespace runtime {

using TimePoint = internal::TimePoint;
using Duration = internal::SteadyClock::duration;
static_assert(std::is_same_v<TimePoint, base::Clock::TimePoint>);

class Clock : public base::Clock {
 public:
  // Returns once now() >= `when`.
  virtual void sleep_until(TimePoint when) = 0;
  void sleep_for(Duration duration) { sleep_until(now() + duration); }

  // For the runtime's timed waits: a clock whose time does not pass by itself unparks the
  // watched parkers whenever it moves (the steady clock needs nothing: waits on it park
  // with a real deadline).
  virtual void watch(internal::Parker* /*parker*/) const {}
  virtual void unwatch(internal::Parker* /*parker*/) const {}
};

// The process's monotonic clock (std::chrono::steady_clock).
Clock& system_clock();

// A clock that moves only when told to. Sleepers wake when advance() or set() carries the
// time past their wake-up point. With `auto_advance`, a sleep moves the time to its wake-up
// point at once instead of blocking (time then only ever moves forward).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{}, bool auto_advance = false)
      : now_(start), auto_advance_(auto_advance) {}

  TimePoint now() const override;
  void sleep_until(TimePoint when) override;
  void watch(internal::Parker* parker) const override;
  void unwatch(internal::Parker* parker) const override;

  void advance(Duration duration);
  // Moves the time to `when` if that is later than now.
  void set(TimePoint when);
  // Threads blocked in sleep_until, or in a timed wait on a deadline of this clock, now.
  std::size_t sleepers() const;

 private:
  void wake_locked() const;

  mutable std::mutex mu_;
  mutable internal::WaitList waiters_;              // sleepers; guarded by mu_
  mutable std::vector<internal::Parker*> watched_;  // timed waits; guarded by mu_
  TimePoint now_;                                   // guarded by mu_
  std::size_t sleepers_ = 0;                        // guarded by mu_
  const bool auto_advance_;
};

void sleep_for(Duration duration, Clock& clock = system_clock());
void sleep_until(TimePoint when, Clock& clock = system_clock());

// A point in time on one clock, or never. The clock must outlive the deadline.
class Deadline {
 public:
  static Deadline never() { return Deadline(nullptr, std::nullopt); }
  static Deadline at(TimePoint when, const Clock& clock = system_clock()) {
    return Deadline(&clock, when);
  }
  static Deadline after(Duration duration, const Clock& clock = system_clock()) {
    return Deadline(&clock, clock.now() + duration);
  }

  bool is_never() const { return !when_.has_value(); }
  // The clock the deadline is on; null for never.
  const Clock* clock() const { return clock_; }
  std::optional<TimePoint> when() const { return when_; }
  bool expired() const { return when_.has_value() && clock_->now() >= *when_; }
  // Time left, zero once expired; nullopt for never.
  std::optional<Duration> remaining() const;
  // The earlier of the two (never counts as latest).
  Deadline earliest(const Deadline& other) const;

 private:
  Deadline(const Clock* clock, std::optional<TimePoint> when) : clock_(clock), when_(when) {}

  const Clock* clock_;
  std::optional<TimePoint> when_;
};

}  // namespace runtime
