/*
 * Implements the steady system clock, the hand-driven manual clock and deadline arithmetic. Sleeps
 * on either clock go through the library's own wait, except for system-clock sleeps off pool
 * threads. Manual time, its sleepers and the watched parkers share one mutex, and moving the time
 * wakes both groups so they can check it again.
 */
#include "platform/runtime/time.h"

#include <algorithm>
#include <thread>

#include "platform/base/immortal.h"

namespace runtime {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return internal::SteadyClock::now(); }
  void sleep_until(TimePoint when) override {
    if (internal::current_helper() == nullptr) {
      std::this_thread::sleep_until(when);
      return;
    }
    // On a pool thread the sleep is a wait for nothing with a deadline, which runs the
    // pool's queued jobs in between.
    std::mutex mu;
    internal::WaitList never_woken;
    std::unique_lock lock(mu);
    // The predicate is always false, so only reaching `when` ends this wait.
    internal::block_until(
        lock, never_woken, [] { return false; }, when);
  }
};

}  // namespace

Clock& system_clock() {
  static base::Immortal<SystemClock> clock;
  return *clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::sleep_until(TimePoint when) {
  std::unique_lock lock(mu_);
  if (auto_advance_) {
    // A wake-up point already past leaves the time alone: at 10, a sleep until 7 returns with the
    // time still 10.
    if (when > now_) {
      now_ = when;
      wake_locked();
    }
    return;
  }
  ++sleepers_;
  internal::block_until(lock, waiters_, [&] { return now_ >= when; });
  --sleepers_;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mu_);
  now_ += duration;
  wake_locked();
}

void ManualClock::set(TimePoint when) {
  std::lock_guard lock(mu_);
  if (when <= now_) return;
  now_ = when;
  wake_locked();
}

// The caller must hold mu_, which guards both lists, and must have updated now_ first.
void ManualClock::wake_locked() const {
  waiters_.wake_all();
  for (internal::Parker* parker : watched_) parker->unpark();
}

void ManualClock::watch(internal::Parker* parker) const {
  std::lock_guard lock(mu_);
  watched_.push_back(parker);
}

void ManualClock::unwatch(internal::Parker* parker) const {
  std::lock_guard lock(mu_);
  std::erase(watched_, parker);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_ + watched_.size();
}

void sleep_for(Duration duration, Clock& clock) {
  clock.sleep_for(duration);
}
void sleep_until(TimePoint when, Clock& clock) {
  clock.sleep_until(when);
}

std::optional<Duration> Deadline::remaining() const {
  if (!when_) return std::nullopt;
  // Clamped because the clock may have passed the deadline: when 5, now 8 gives 0, not -3.
  return std::max(Duration::zero(), *when_ - clock_->now());
}

Deadline Deadline::earliest(const Deadline& other) const {
  // Only the times are compared, so the result is meaningful when both deadlines are on one clock;
  // a tie keeps this one.
  if (!when_) return other;
  if (!other.when_) return *this;
  return *when_ <= *other.when_ ? *this : other;
}

}  // namespace runtime
