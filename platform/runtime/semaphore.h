#pragma once

// Semaphore: a count of permits shared by copies of the handle. A permit is an owned
// value: it keeps the semaphore alive and gives its permits back when destroyed (unless
// forgotten), so it may be moved into a task or across threads.
//
// Waiters are served first come, first served: a large acquire at the head of the queue
// holds back smaller ones behind it, and try_acquire() fails while anybody waits.
// close() makes every waiting and later acquire fail with Closed; permits already handed
// out stay valid and still come back.
//
// Memory ordering: releasing a permit happens-before the acquire that receives it.
// Thread safety: thread-safe.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "platform/runtime/internal/wait.h"
#include "platform/runtime/time.h"

namespace runtime {

enum class AcquireError {
  Closed,     // the semaphore was closed
  NoPermits,  // try_acquire only: not enough permits now, or others are waiting
  Timeout,    // acquire_until only: the deadline passed
};

class Semaphore;

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds nothing
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return count_; }
  // Drops the permits without giving them back.
  void forget() { count_ = 0; }
  // Gives the permits back now.
  void release();

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<void> state, std::size_t count);

  std::shared_ptr<void> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Blocks until `n` permits are free (see "Waiting on a pool thread" in thread_pool.h).
  std::expected<SemaphorePermit, AcquireError> acquire(std::size_t n = 1) const;
  std::expected<SemaphorePermit, AcquireError> try_acquire(std::size_t n = 1) const;
  std::expected<SemaphorePermit, AcquireError> acquire_until(std::size_t n,
                                                             internal::TimePoint deadline) const;
  // Follows the deadline's clock: a ManualClock moved past it ends the wait.
  std::expected<SemaphorePermit, AcquireError> acquire_until(std::size_t n,
                                                             const Deadline& deadline) const;

  void add_permits(std::size_t n) const;
  std::size_t available_permits() const;
  void close() const;
  bool is_closed() const;

  friend bool operator==(const Semaphore&, const Semaphore&) = default;

 private:
  std::expected<SemaphorePermit, AcquireError> acquire_impl(
      std::size_t n, std::optional<internal::TimePoint> deadline, const Clock* clock) const;

  std::shared_ptr<void> state_;
};

}  // namespace runtime
