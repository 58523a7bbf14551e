#pragma once

// Monotonic time that tests can control. `Clock` implementations are thread-safe. The
// clock that tests move by hand is runtime::ManualClock (platform/runtime/time.h), which
// also wakes the runtime's timed waits.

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

}  // namespace base
