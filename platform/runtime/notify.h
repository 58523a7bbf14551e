#pragma once

// Notify: wakes threads waiting for an event, with one stored permit.
//
// notify_one() wakes the longest-waiting thread; when nobody waits it stores a permit
// (at most one: further calls while it is stored change nothing) that the next wait()
// consumes without blocking. notify_waiters() wakes every thread waiting at that moment
// and stores nothing. So a notify_one() given between "check state, unlock" and "wait" is
// never lost.
//
// Memory ordering: a notify_one()/notify_waiters() happens-before the return of the wait
// it satisfies.
// Thread safety: thread-safe.

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/runtime/internal/wait.h"
#include "platform/runtime/time.h"

namespace runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Blocks until notified (see "Waiting on a pool thread" in thread_pool.h).
  void wait();
  // True when notified by `deadline`; false leaves any later notification for others.
  bool wait_until(internal::TimePoint deadline);
  // Follows the deadline's clock: a ManualClock moved past it ends the wait.
  bool wait_until(const Deadline& deadline);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(internal::SteadyClock::now() + timeout);
  }

 private:
  // One blocked wait, on its thread's stack, with its own list so that notify_one() wakes
  // exactly the thread it chose.
  struct Waiter {
    internal::WaitList list;  // guarded by mu_
    bool woken = false;       // guarded by mu_
  };

  bool wait_impl(std::optional<internal::TimePoint> deadline, const Clock* clock);

  std::mutex mu_;
  // Waiting threads not yet chosen, oldest first; guarded by mu_. A vector, so that a
  // Notify nobody waits on (the common case) costs no allocation.
  std::vector<Waiter*> queue_;
  bool permit_ = false;  // guarded by mu_
};

}  // namespace runtime
