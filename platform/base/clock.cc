/*
 * Provides the process-wide monotonic clock, created on first use.
 */
#include "platform/base/clock.h"

namespace base {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
};

}  // namespace

std::shared_ptr<const Clock> Clock::steady() {
  // Never deleted, so code running during static destruction can still copy it.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SteadyClock>());
  return *clock;
}

}  // namespace base
