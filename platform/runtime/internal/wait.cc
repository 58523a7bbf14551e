#include "platform/runtime/internal/wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include "platform/runtime/time.h"

namespace runtime::internal {

namespace {
thread_local Helper* tls_helper = nullptr;
}  // namespace

Helper* current_helper() {
  return tls_helper;
}
void set_current_helper(Helper* helper) {
  tls_helper = helper;
}

namespace {

void futex_wake_one(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

// Sleeps while `*word` holds `value`, until `deadline` (absolute, on the steady clock).
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t value,
                std::optional<TimePoint> deadline) {
  timespec at{};
  timespec* timeout = nullptr;
  if (deadline) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch());
    if (since.count() < 0) since = std::chrono::nanoseconds(0);
    at.tv_sec = time_t(since.count() / 1'000'000'000);
    at.tv_nsec = long(since.count() % 1'000'000'000);
    timeout = &at;
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, value,
            timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

Parker::~Parker() {
  for (unsigned i = 0; claims_.load(std::memory_order_acquire) != 0; ++i) {
    // A waker preempted between its unlock and its delivery would otherwise be spun
    // against for its whole time slice.
    if (i < 1024) {
      cpu_relax();
    } else {
      sched_yield();
    }
  }
}

void Parker::unpark() {
  // The waker holds the lock of the list the parker is in, and the waiter leaves that list
  // under the same lock before the parker dies, so the word is alive for the wake below.
  if (state_.exchange(kNotified, std::memory_order_release) == kSleeping) futex_wake_one(&state_);
}

bool Spin::next(TimePoint* now) {
  if ((++looks_ & 63) != 0) {
    cpu_relax();
    return true;
  }
  const TimePoint at = SteadyClock::now();
  if (now != nullptr) *now = at;
  if (at - start_ >= kSpinFor) return false;
  // The first stretch is pure pausing: a wake-up from a thread running elsewhere comes
  // within it, and a yield costs a system call.
  if (at - start_ >= kSpinFor / 8) {
    sched_yield();
  } else {
    cpu_relax();
  }
  return true;
}

void Parker::park(std::optional<TimePoint> deadline, bool spin) {
  // A plain spin, not a yielding one: the waker runs elsewhere, and a yield on a busy
  // machine can keep this thread off the processor for a whole time slice after the
  // wake-up came.
  const TimePoint spin_until = SteadyClock::now() + kSpinFor;
  for (int i = 0; spin; ++i) {
    if (state_.load(std::memory_order_acquire) == kNotified) {
      state_.store(kEmpty, std::memory_order_relaxed);
      return;
    }
    if ((i & 63) == 63) {
      TimePoint now = SteadyClock::now();
      if (now >= spin_until) break;
      if (deadline && now >= *deadline) return;
    }
    cpu_relax();
  }
  std::uint32_t expected = kEmpty;
  if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    if (!deadline || SteadyClock::now() < *deadline) futex_wait(&state_, kSleeping, deadline);
  }
  // Consumes a wake-up that came, and clears the sleeping mark after a timeout or a
  // spurious return.
  state_.exchange(kEmpty, std::memory_order_acquire);
}

void SpinMutex::lock_contended() {
  for (int i = 0; i < 1000; ++i) {
    cpu_relax();
    std::uint32_t expected = kUnlocked;
    if (state_.load(std::memory_order_relaxed) == kUnlocked &&
        state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) {
      return;
    }
  }
  while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
    futex_wait(&state_, kContended, std::nullopt);
  }
}

void SpinMutex::wake_one() {
  futex_wake_one(&state_);
}

void WaitList::add(Parker* parker) {
  if (parker->handed_) --handed_;
  parker->listed_ = true;
  parker->handed_ = false;
  parker->next_ = nullptr;
  parker->prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = parker;
  } else {
    head_ = parker;
  }
  tail_ = parker;
}

void WaitList::remove(Parker* parker) {
  if (parker->handed_) --handed_;
  parker->handed_ = false;
  if (!parker->listed_) return;
  parker->listed_ = false;
  if (parker->prev_ != nullptr) {
    parker->prev_->next_ = parker->next_;
  } else {
    head_ = parker->next_;
  }
  if (parker->next_ != nullptr) {
    parker->next_->prev_ = parker->prev_;
  } else {
    tail_ = parker->prev_;
  }
  parker->prev_ = parker->next_ = nullptr;
}

bool WaitList::wake_one() {
  Parker* parker = head_;
  if (parker == nullptr) return false;
  remove(parker);
  parker->handed_ = true;
  ++handed_;
  parker->unpark();
  return true;
}

bool WaitList::wake_one(DeferredWake& wake) {
  Parker* parker = head_;
  if (parker == nullptr) return false;
  remove(parker);
  parker->handed_ = true;
  ++handed_;
  wake.claim(parker);
  return true;
}

void DeferredWake::claim(Parker* parker) {
  deliver();
  parker->claims_.fetch_add(1, std::memory_order_relaxed);
  parker_ = parker;
}

void DeferredWake::deliver() {
  Parker* parker = std::exchange(parker_, nullptr);
  if (parker == nullptr) return;
  parker->unpark();
  // The last touch of the parker: its owner may destroy it from here on.
  parker->claims_.fetch_sub(1, std::memory_order_release);
}

void WaitList::wake_all() {
  for (Parker* parker = head_; parker != nullptr; parker = parker->next_) parker->unpark();
}

void WaitList::wake_all(DeferredWake& wake) {
  if (head_ == nullptr) return;
  for (Parker* parker = head_->next_; parker != nullptr; parker = parker->next_) parker->unpark();
  wake.claim(head_);
}

TimePoint clock_now(const Clock* clock) {
  return clock == nullptr ? SteadyClock::now() : clock->now();
}
bool clock_is_steady(const Clock* clock) {
  return clock == nullptr || clock == &system_clock();
}
void clock_watch(const Clock* clock, Parker* parker) {
  clock->watch(parker);
}
void clock_unwatch(const Clock* clock, Parker* parker) {
  clock->unwatch(parker);
}

}  // namespace runtime::internal
