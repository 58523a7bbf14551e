#pragma once

// The one blocking wait that every primitive of the runtime uses. A primitive guards its
// state with its own std::mutex and keeps a WaitList of the threads blocked on it; after
// every change that could satisfy a waiter it calls wake_all() with that mutex held.
//
// A thread that belongs to a thread pool does not simply sleep while it waits: it runs
// jobs queued on its pool in between (see Helper), so that a task waiting for a task that
// is queued behind it on the same pool cannot deadlock the pool.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace runtime::internal {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// One blocked thread's wake-up flag. It lives on the waiting thread's stack; whoever wakes
// it does so while holding the mutex that guards the list it is registered in, and the
// waiter leaves every list under that same mutex before the parker is destroyed.
class Parker {
 public:
  void unpark();
  // Returns once unparked (consuming the wake-up), at the deadline, or spuriously.
  void park(std::optional<TimePoint> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The parkers blocked on one primitive. Not thread-safe: guarded by the primitive's mutex.
class WaitList {
 public:
  void add(Parker* parker) { parkers_.push_back(parker); }
  void remove(Parker* parker);
  void wake_all();
  bool empty() const { return parkers_.empty(); }

 private:
  std::vector<Parker*> parkers_;
};

// Implemented by the thread pool for its own threads.
class Helper {
 public:
  // Runs one job queued for the calling thread's side of its pool and returns true; when
  // there is none, parks `parker` until it is unparked, a job arrives or the deadline
  // passes, and returns false.
  virtual bool run_one_or_park(Parker& parker, std::optional<TimePoint> deadline) = 0;

 protected:
  ~Helper() = default;
};

// The helper of the calling thread's pool, or null on a thread that belongs to no pool.
Helper* current_helper();
void set_current_helper(Helper* helper);

// Blocks until `ready()` holds (true) or the deadline passes (false). `lock` holds the
// primitive's mutex on entry and on return; `ready` is only called with it held.
template <class Pred>
bool block_until(std::unique_lock<std::mutex>& lock, WaitList& list, Pred&& ready,
                 std::optional<TimePoint> deadline = std::nullopt) {
  if (ready()) return true;
  Parker parker;
  list.add(&parker);
  Helper* helper = current_helper();
  bool satisfied = false;
  for (;;) {
    if (ready()) {
      satisfied = true;
      break;
    }
    if (deadline && SteadyClock::now() >= *deadline) break;
    lock.unlock();
    if (helper != nullptr) {
      helper->run_one_or_park(parker, deadline);
    } else {
      parker.park(deadline);
    }
    lock.lock();
  }
  list.remove(&parker);
  return satisfied;
}

}  // namespace runtime::internal
