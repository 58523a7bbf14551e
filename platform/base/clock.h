#pragma once

// Monotonic time that tests can control. `Clock` implementations are thread-safe.

#include <atomic>
#include <chrono>
#include <memory>

namespace base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // The process's steady clock; shared, never destroyed.
  static std::shared_ptr<const Clock> steady();
};

// A clock that moves only when told to. Starts at the steady clock's epoch.
class ManualClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(Duration(ticks_.load())); }
  void advance(Duration by) { ticks_.fetch_add(by.count()); }

 private:
  std::atomic<Duration::rep> ticks_{0};
};

}  // namespace base
