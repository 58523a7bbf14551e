#include "platform/runtime/rwlock.h"

namespace runtime {

bool RawRwLock::try_lock_shared() {
  uint64_t s = state_.load(std::memory_order_relaxed);
  while ((s & kBlocksReaders) == 0) {
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool RawRwLock::try_lock() {
  uint64_t expected = 0;
  return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void RawRwLock::lock_shared_slow() {
  std::unique_lock lock(mu_);
  // The predicate may be asked again after it held (block_until looks once more when the
  // pool is told the wait is over), so the lock is taken once and remembered.
  bool held = false;
  internal::block_until(lock, readers_, [&] { return held || (held = try_lock_shared()); });
}

void RawRwLock::lock_slow() {
  std::unique_lock lock(mu_);
  WriterWaiter me;
  writers_.push_back(&me);
  // Counted before the first look, so that a reader leaving from now on wakes this writer,
  // and new readers wait behind it.
  state_.fetch_add(kWaitingWriter, std::memory_order_relaxed);
  bool held = false;
  internal::block_until(lock, me.list, [&] {
    if (held || writers_.front() != &me) return held;
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kReaderMask | kWriter)) == 0) {
      if (state_.compare_exchange_weak(s, s - kWaitingWriter + kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        held = true;
        break;
      }
    }
    return held;
  });
  writers_.pop_front();
}

void RawRwLock::wake_writer() {
  std::lock_guard lock(mu_);
  if (!writers_.empty()) writers_.front()->list.wake_all();
}

void RawRwLock::unlock() {
  state_.fetch_sub(kWriter, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (!writers_.empty()) {
    writers_.front()->list.wake_all();
  } else {
    readers_.wake_all();
  }
}

}  // namespace runtime
