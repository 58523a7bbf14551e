#pragma once

// The one blocking wait that every primitive of the runtime uses. A primitive guards its
// state with its own std::mutex and keeps a WaitList of the threads blocked on it; after
// every change that could satisfy a waiter it calls wake_all(), or wake_one() when only one
// waiter can proceed, with that mutex held.
//
// A thread that belongs to a thread pool tells its pool when it is about to block (see
// Helper): the pool then lets a spare thread run its queue in the blocked thread's place,
// so a task waiting for a task queued behind it on the same pool cannot deadlock the pool.
// (Running the queued jobs on the waiting thread's own stack would not do: a job run that
// way that blocks on something only the buried waiter will produce never returns.)

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace runtime {
class Clock;
}  // namespace runtime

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
  // Both guarded by the mutex of the primitive whose list the parker is in.
  bool listed() const { return listed_; }
  bool handed() const { return handed_; }

 private:
  friend class WaitList;

  // Guarded by the mutex of the primitive whose list the parker is in.
  bool listed_ = false;  // in the list
  bool handed_ = false;  // taken off the list by wake_one() and not yet back in it

  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The parkers blocked on one primitive. Not thread-safe: guarded by the primitive's mutex.
// wake_one() hands the wake-up to the longest-waiting parker and takes it off the list, so
// that a second wake_one() before it runs reaches somebody else; a woken waiter that finds
// it cannot proceed goes back to the end of the list, and one that gives up (a deadline)
// passes the wake-up on, so no waiter is stranded while another could proceed.
class WaitList {
 public:
  void add(Parker* parker) {
    parker->listed_ = true;
    parker->handed_ = false;
    parkers_.push_back(parker);
  }
  void remove(Parker* parker);
  void wake_all();
  // False when nobody waits.
  bool wake_one();
  bool empty() const { return parkers_.empty(); }

 private:
  std::deque<Parker*> parkers_;
};

// What a timed wait needs from the clock its deadline is on (null: the steady clock). A
// clock that is not the steady clock wakes the parkers it watches whenever its time moves,
// and the waiter then compares the time with its deadline again.
TimePoint clock_now(const Clock* clock);
bool clock_is_steady(const Clock* clock);
void clock_watch(const Clock* clock, Parker* parker);
void clock_unwatch(const Clock* clock, Parker* parker);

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

// Blocks until `ready()` holds (true) or the deadline on `clock` passes (false). `lock`
// holds the primitive's mutex on entry and on return; `ready` is only called with it held.
template <class Pred>
bool block_until(std::unique_lock<std::mutex>& lock, WaitList& list, Pred&& ready,
                 std::optional<TimePoint> deadline = std::nullopt, const Clock* clock = nullptr) {
  if (ready()) return true;
  Parker parker;
  list.add(&parker);
  const bool steady = clock_is_steady(clock);
  // Watched before the first look at the time, so that a move of the time between that
  // look and parking still wakes the parker.
  if (deadline && !steady) clock_watch(clock, &parker);
  Helper* helper = current_helper();
  bool blocking = false;
  bool satisfied = false;
  for (;;) {
    const bool done = ready();
    if (done || (deadline && clock_now(clock) >= *deadline)) {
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
    if (!parker.listed()) list.add(&parker);
    lock.unlock();
    if (helper != nullptr && !blocking) {
      helper->begin_blocking();
      blocking = true;
    }
    parker.park(steady ? deadline : std::nullopt);
    lock.lock();
  }
  const bool handed = parker.handed();
  list.remove(&parker);
  if (deadline && !steady) clock_unwatch(clock, &parker);
  // A wake-up meant for one waiter that this one does not use goes to the next.
  if (handed && !satisfied) list.wake_one();
  return satisfied;
}

}  // namespace runtime::internal
