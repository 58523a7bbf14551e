#pragma once

// The one blocking wait that every primitive of the runtime uses. A primitive guards its
// state with its own mutex (a std::mutex, or a SpinMutex where the state is small and hot) and
// keeps a WaitList of the threads blocked on it; after every change that could satisfy a waiter it
// calls wake_all(), or wake_one() when only one waiter can proceed, with that mutex held.
//
// A thread that belongs to a thread pool tells its pool when it is about to block (see
// Helper): the pool then lets a spare thread run its queue in the blocked thread's place,
// so a task waiting for a task queued behind it on the same pool cannot deadlock the pool.
// (Running the queued jobs on the waiting thread's own stack would not do: a job run that
// way that blocks on something only the buried waiter will produce never returns.)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace runtime {
class Clock;
}  // namespace runtime

namespace runtime::internal {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// One pause of a spinning wait: lets the other hyper-thread of the core run.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a waiter spins before it sleeps. Long enough to catch the next job of a busy
// queue or the next item of a busy channel handed over from another processor, short
// enough that a thread left without work gives its processor up almost at once: a longer
// spin made every idle pool thread burn that long after each burst of work.
inline constexpr auto kSpinFor = std::chrono::microseconds(4);

// The pacing of a pool thread watching its empty queue: it looks every few pauses, and
// past the first stretch it lets other runnable threads of its processor go first
// between looks. On a busy machine the submitter it waits for is often queued behind it
// on the same processor (a woken thread is placed beside its waker), and a watcher that
// kept the processor would only hold it off.
class Spin {
 public:
  Spin() : start_(SteadyClock::now()) {}
  // Pauses for the next look; false once the spin is over (kSpinFor after the start).
  // `now` is set to the time when it was read (every few looks), else left alone.
  bool next(TimePoint* now = nullptr);

 private:
  TimePoint start_;
  unsigned looks_ = 0;
};

// One blocked thread's wake-up flag. It lives on the waiting thread's stack; whoever wakes
// it either does so while holding the mutex that guards the list it is registered in (the
// waiter leaves every list under that same mutex before the parker is destroyed), or
// claims it under that mutex and wakes it after the unlock (DeferredWake): a parker is not
// destroyed before every claim on it has been delivered.
//
// The flag is one word that the waiter sleeps on with a futex. A waiter first spins on it
// for a moment: most wake-ups of a busy pool or channel come within microseconds, and a
// waiter that catches one while spinning spares both sides a system call and a
// sleep-and-wake round trip.
class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;
  // Waits for the wake-ups claimed on it and not yet delivered: their wakers are past the
  // unlock of the primitive and only a few instructions from done.
  ~Parker();

  void unpark();
  // Returns once unparked (consuming the wake-up), at the deadline, or spuriously. With
  // `spin` false it sleeps at once.
  void park(std::optional<TimePoint> deadline, bool spin = true);
  // Both guarded by the mutex of the primitive whose list the parker is in.
  bool listed() const { return listed_; }
  bool handed() const { return handed_; }

 private:
  friend class WaitList;
  friend class DeferredWake;

  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kNotified = 1;
  static constexpr std::uint32_t kSleeping = 2;

  // Guarded by the mutex of the primitive whose list the parker is in.
  bool listed_ = false;  // in the list
  bool handed_ = false;  // taken off the list by wake_one() and not yet back in it
  Parker* prev_ = nullptr;
  Parker* next_ = nullptr;

  std::atomic<std::uint32_t> state_{kEmpty};
  // Wake-ups claimed by a DeferredWake and not yet delivered.
  std::atomic<std::uint32_t> claims_{0};
};

// A wake-up chosen under a primitive's mutex and delivered once that mutex is released
// (at destruction, so declare it before the lock): the woken thread, spinning or asleep,
// sees nothing before the unlock, so it does not run straight into a mutex its waker still
// holds, and the system call that wakes a sleeper does not lengthen the critical section.
// The parker is claimed under the mutex, which keeps it alive until the wake-up is
// delivered (see ~Parker). Holds one wake-up: claiming a second delivers the first at once.
class DeferredWake {
 public:
  DeferredWake() = default;
  DeferredWake(const DeferredWake&) = delete;
  DeferredWake& operator=(const DeferredWake&) = delete;
  ~DeferredWake() { deliver(); }
  // Claims `parker` for a wake-up delivered later; with the parker's list's mutex held.
  void claim(Parker* parker);
  void deliver();

 private:
  Parker* parker_ = nullptr;
};

// The parkers blocked on one primitive, linked through the parkers themselves, so that a
// primitive costs no allocation. Not thread-safe: guarded by the primitive's mutex.
// wake_one() hands the wake-up to the longest-waiting parker and takes it off the list, so
// that a second wake_one() before it runs reaches somebody else; a woken waiter that finds
// it cannot proceed goes back to the end of the list, and one that gives up (a deadline)
// passes the wake-up on, so no waiter is stranded while another could proceed.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void add(Parker* parker);
  void remove(Parker* parker);
  void wake_all();
  // The same, with the first waiter's wake-up left to `wake` (any further one, rare, is
  // woken at once).
  void wake_all(DeferredWake& wake);
  // False when nobody waits.
  bool wake_one();
  // The same, with the wake-up left to `wake`.
  bool wake_one(DeferredWake& wake);
  bool empty() const { return head_ == nullptr; }
  // The parker the next wake_one() reaches.
  const Parker* first() const { return head_; }
  // How many parkers wake_one() took off the list that have not yet looked again (they
  // leave the count when they go back into the list or leave it for good).
  std::size_t handed() const { return handed_; }

 private:
  Parker* head_ = nullptr;
  Parker* tail_ = nullptr;
  std::size_t handed_ = 0;
};

// A mutex for short, hot critical sections that many threads enter at once (a pool's job
// queue): a contended lock spins for a moment before it sleeps, since its holder is
// about to let go, and an unlock only makes a system call when somebody sleeps. Meets
// the standard Lockable requirements, so std::unique_lock and std::lock_guard take it.
class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
    std::uint32_t expected = kUnlocked;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) {
      lock_contended();
    }
  }
  bool try_lock() {
    std::uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) wake_one();
  }

 private:
  static constexpr std::uint32_t kUnlocked = 0;
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kContended = 2;  // locked, and somebody may sleep on it

  void lock_contended();
  void wake_one();

  std::atomic<std::uint32_t> state_{kUnlocked};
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
template <class Mutex, class Pred>
bool block_until(std::unique_lock<Mutex>& lock, WaitList& list, Pred&& ready,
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
    const bool spin_first = list.first() == &parker;
    lock.unlock();
    if (helper != nullptr && !blocking) {
      helper->begin_blocking();
      blocking = true;
    }
    // Only the waiter first in line spins: the next wake-up is its, and the ones behind it
    // would only take processors from the thread that is to wake them.
    parker.park(steady ? deadline : std::nullopt, spin_first);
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
