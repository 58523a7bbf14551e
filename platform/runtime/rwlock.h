#pragma once

// RwLock<T>: a read-write lock over a value whose waits are the runtime's waits, so a
// pool thread that blocks on it hands its place to a spare thread (see "Waiting on a pool
// thread" in thread_pool.h). A bare std::shared_mutex held across a long operation (a
// reload, an index build) would otherwise stall every pool thread queued behind it.
//
// Readers share the lock; a writer holds it alone. Writers go first: once a writer waits,
// new readers wait behind it, and waiting writers are served in the order they came.
// An uncontended read or write lock is one atomic exchange; the lock's mutex is only
// taken when somebody has to wait or be woken.
//
// Guards give the lock up when destroyed; they are movable and may be released on another
// thread than the one that took them. A guard must not outlive its lock. A read lock is
// never upgraded: give it up and take the write lock.
//
// Memory ordering: giving up a write guard happens-before every later lock of either kind;
// giving up a read guard happens-before the next write lock.
// Thread safety: thread-safe.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/internal/wait.h"

namespace runtime {

// The lock without a value, for callers that guard state of their own.
class RawRwLock {
 public:
  RawRwLock() = default;
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;

  void lock_shared() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    if ((s & kBlocksReaders) == 0 &&
        state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    lock_shared_slow();
  }
  bool try_lock_shared();
  void unlock_shared() {
    const uint64_t prev = state_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaderMask) == 1 && (prev & kWaitingWriterMask) != 0) wake_writer();
  }

  void lock() {
    uint64_t expected = 0;
    if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return;
    }
    lock_slow();
  }
  bool try_lock();
  void unlock();

  // For tests and debug output: writers waiting now, and readers holding the lock now.
  std::size_t waiting_writers() const {
    return (state_.load(std::memory_order_relaxed) & kWaitingWriterMask) >> kWaitingWriterShift;
  }
  std::size_t readers() const { return state_.load(std::memory_order_relaxed) & kReaderMask; }

 private:
  // Bits 0-31: readers holding the lock; bit 32: a writer holds it; bits 33-62: writers
  // waiting for it.
  static constexpr uint64_t kReaderMask = 0xFFFF'FFFFull;
  static constexpr uint64_t kWriter = 1ull << 32;
  static constexpr int kWaitingWriterShift = 33;
  static constexpr uint64_t kWaitingWriter = 1ull << kWaitingWriterShift;
  static constexpr uint64_t kWaitingWriterMask = 0x3FFF'FFFFull << kWaitingWriterShift;
  static constexpr uint64_t kBlocksReaders = kWriter | kWaitingWriterMask;

  struct WriterWaiter {
    internal::WaitList list;  // guarded by mu_
  };

  void lock_shared_slow();
  void lock_slow();
  void wake_writer();
  bool try_lock_shared_locked();

  std::atomic<uint64_t> state_{0};
  std::mutex mu_;
  internal::WaitList readers_;         // blocked readers; guarded by mu_
  std::deque<WriterWaiter*> writers_;  // blocked writers, oldest first; guarded by mu_
};

template <class T>
class RwLock;

template <class T>
class [[nodiscard]] RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  RwLockReadGuard& operator=(RwLockReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~RwLockReadGuard() { release(); }

  const T& operator*() const { return lock_->value_; }
  const T* operator->() const { return &lock_->value_; }
  // Gives the lock up now; the guard then holds nothing.
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->raw_.unlock_shared();
  }

 private:
  friend class RwLock<T>;
  explicit RwLockReadGuard(const RwLock<T>* lock) : lock_(lock) {}
  const RwLock<T>* lock_;
};

template <class T>
class [[nodiscard]] RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)) {}
  RwLockWriteGuard& operator=(RwLockWriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~RwLockWriteGuard() { release(); }

  T& operator*() const { return lock_->value_; }
  T* operator->() const { return &lock_->value_; }
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->raw_.unlock();
  }

 private:
  friend class RwLock<T>;
  explicit RwLockWriteGuard(RwLock<T>* lock) : lock_(lock) {}
  RwLock<T>* lock_;
};

template <class T>
class RwLock {
 public:
  explicit RwLock(T value = T()) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Blocks until no writer holds or waits for the lock.
  RwLockReadGuard<T> read() const {
    raw_.lock_shared();
    return RwLockReadGuard<T>(this);
  }
  std::optional<RwLockReadGuard<T>> try_read() const {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return RwLockReadGuard<T>(this);
  }
  // Blocks until nobody else holds the lock and the writers that came first have had it.
  RwLockWriteGuard<T> write() {
    raw_.lock();
    return RwLockWriteGuard<T>(this);
  }
  std::optional<RwLockWriteGuard<T>> try_write() {
    if (!raw_.try_lock()) return std::nullopt;
    return RwLockWriteGuard<T>(this);
  }

  // "RwLock { data: <value> }", or "RwLock { data: <locked> }" while a writer holds or
  // waits for it. `show` turns the value into text.
  template <class F>
  std::string debug(F&& show) const {
    auto guard = try_read();
    if (!guard) return "RwLock { data: <locked> }";
    return "RwLock { data: " + std::forward<F>(show)(**guard) + " }";
  }

  const RawRwLock& raw() const { return raw_; }

 private:
  friend class RwLockReadGuard<T>;
  friend class RwLockWriteGuard<T>;

  mutable RawRwLock raw_;
  T value_;  // read under a read guard, changed under the write guard
};

}  // namespace runtime
