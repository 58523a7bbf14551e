#include "platform/runtime/semaphore.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace runtime {

namespace {

struct SemaphoreState {
  std::mutex mu;
  internal::WaitList waiters;       // guarded by mu
  std::deque<std::uint64_t> queue;  // tickets of waiting acquires, oldest first; guarded by mu
  std::uint64_t next_ticket = 0;    // guarded by mu
  std::size_t permits;              // guarded by mu
  bool closed = false;              // guarded by mu

  explicit SemaphoreState(std::size_t n) : permits(n) {}

  void give_back(std::size_t n) {
    std::lock_guard lock(mu);
    permits += n;
    waiters.wake_all();
  }
};

SemaphoreState& state_of(const std::shared_ptr<void>& state) {
  return *static_cast<SemaphoreState*>(state.get());
}

}  // namespace

SemaphorePermit::SemaphorePermit(std::shared_ptr<void> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (state_ && count_ > 0) state_of(state_).give_back(count_);
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>(permits)) {}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire(std::size_t n) const {
  return acquire_impl(n, std::nullopt);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire_until(
    std::size_t n, internal::TimePoint deadline) const {
  return acquire_impl(n, deadline);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::try_acquire(std::size_t n) const {
  SemaphoreState& s = state_of(state_);
  std::lock_guard lock(s.mu);
  if (s.closed) return std::unexpected(AcquireError::Closed);
  if (!s.queue.empty() || s.permits < n) return std::unexpected(AcquireError::NoPermits);
  s.permits -= n;
  return SemaphorePermit(state_, n);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire_impl(
    std::size_t n, std::optional<internal::TimePoint> deadline) const {
  SemaphoreState& s = state_of(state_);
  std::unique_lock lock(s.mu);
  if (s.closed) return std::unexpected(AcquireError::Closed);
  if (s.queue.empty() && s.permits >= n) {
    s.permits -= n;
    return SemaphorePermit(state_, n);
  }
  const std::uint64_t ticket = s.next_ticket++;
  s.queue.push_back(ticket);
  bool served = internal::block_until(
      lock, s.waiters, [&] { return s.closed || (s.queue.front() == ticket && s.permits >= n); },
      deadline);
  s.queue.erase(std::find(s.queue.begin(), s.queue.end(), ticket));
  // The next in line may be able to go now (or must see the close).
  s.waiters.wake_all();
  if (s.closed) return std::unexpected(AcquireError::Closed);
  if (!served) return std::unexpected(AcquireError::Timeout);
  s.permits -= n;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) const {
  state_of(state_).give_back(n);
}

std::size_t Semaphore::available_permits() const {
  SemaphoreState& s = state_of(state_);
  std::lock_guard lock(s.mu);
  return s.permits;
}

void Semaphore::close() const {
  SemaphoreState& s = state_of(state_);
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.waiters.wake_all();
}

bool Semaphore::is_closed() const {
  SemaphoreState& s = state_of(state_);
  std::lock_guard lock(s.mu);
  return s.closed;
}

}  // namespace runtime
