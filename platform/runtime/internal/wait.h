#pragma once

// The one blocking wait that every primitive of the runtime uses. A primitive guards its
// state with its own std::mutex and keeps a WaitList of the threads blocked on it; after
// every change that could satisfy a waiter it calls wake_all() with that mutex held.
//
// A thread that belongs to a thread pool tells its pool when it is about to block (see
// Helper): the pool then lets a spare thread run its queue in the blocked thread's place,
// so a task waiting for a task queued behind it on the same pool cannot deadlock the pool.
// (Running the queued jobs on the waiting thread's own stack would not do: a job run that
// way that blocks on something only the buried waiter will produce never returns.)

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
  // The calling thread stops running tasks until end_blocking(); the pool may start or
  // wake another thread so that its queue keeps moving.
  virtual void begin_blocking() = 0;
  virtual void end_blocking() = 0;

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
  bool blocking = false;
  bool satisfied = false;
  for (;;) {
    const bool done = ready();
    if (done || (deadline && SteadyClock::now() >= *deadline)) {
      if (!blocking) {
        satisfied = done;
        break;
      }
      // The pool is told without the primitive's lock held; the state may move meanwhile,
      // so it is looked at again afterwards.
      lock.unlock();
      helper->end_blocking();
      blocking = false;
      lock.lock();
      continue;
    }
    lock.unlock();
    if (helper != nullptr && !blocking) {
      helper->begin_blocking();
      blocking = true;
    }
    parker.park(deadline);
    lock.lock();
  }
  list.remove(&parker);
  return satisfied;
}

}  // namespace runtime::internal
