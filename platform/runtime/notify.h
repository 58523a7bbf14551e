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
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/runtime/internal/wait.h"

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
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(internal::SteadyClock::now() + timeout);
  }

 private:
  bool wait_impl(std::optional<internal::TimePoint> deadline);

  std::mutex mu_;
  internal::WaitList waiters_;       // guarded by mu_
  std::deque<std::uint64_t> queue_;  // tickets of waiting threads, oldest first; guarded by mu_
  std::deque<std::uint64_t> woken_;  // tickets chosen but not yet returned; guarded by mu_
  std::uint64_t next_ticket_ = 0;    // guarded by mu_
  bool permit_ = false;              // guarded by mu_
};

}  // namespace runtime
