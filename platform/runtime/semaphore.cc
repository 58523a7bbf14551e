/*
 * Keeps the permit count, the closed flag and the line of waiting acquires under one mutex, in a
 * state block that handles and permits share. Blocking acquires run through acquire_impl, which
 * takes permits at once if nobody is queued and enough are free, and otherwise queues a waiter. A
 * release only adds to the count and wakes the head; the woken thread subtracts its permits
 * itself.
 */
#include "platform/runtime/semaphore.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace runtime {

namespace {

// One blocked acquire, on its thread's stack. Each has its own list so that a release
// wakes exactly the waiter at the head of the line, and only when its count is there.
struct Waiter {
  explicit Waiter(std::size_t n) : n(n) {}
  const std::size_t n;
  internal::WaitList list;  // guarded by SemaphoreState::mu
};

struct SemaphoreState {
  std::mutex mu;
  std::deque<Waiter*> queue;  // waiting acquires, oldest first; guarded by mu
  std::size_t permits;        // guarded by mu
  bool closed = false;        // guarded by mu

  explicit SemaphoreState(std::size_t n) : permits(n) {}

  // Call with mu held. Nothing is reserved for the head here, so its wait condition checks the
  // count again.
  void wake_head_locked() {
    if (!queue.empty() && permits >= queue.front()->n) queue.front()->list.wake_all();
  }

  void give_back(std::size_t n) {
    std::lock_guard lock(mu);
    permits += n;
    wake_head_locked();
  }
};

// The cast holds because the Semaphore constructor creates the block as a SemaphoreState. The
// pointer must not be null, which release() checks first.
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
    // Permits already held go back before the new ones are taken over; overwriting count_ first
    // would lose them.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  // After forget() the count is 0, so nothing goes back. Clearing both fields below makes a second
  // call do nothing.
  if (state_ && count_ > 0) state_of(state_).give_back(count_);
  count_ = 0;
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>(permits)) {}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire(std::size_t n) const {
  return acquire_impl(n, std::nullopt, nullptr);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire_until(
    std::size_t n, internal::TimePoint deadline) const {
  return acquire_impl(n, deadline, nullptr);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire_until(
    std::size_t n, const Deadline& deadline) const {
  return acquire_impl(n, deadline.when(), deadline.clock());
}

std::expected<SemaphorePermit, AcquireError> Semaphore::try_acquire(std::size_t n) const {
  SemaphoreState& s = state_of(state_);
  std::lock_guard lock(s.mu);
  if (s.closed) return std::unexpected(AcquireError::Closed);
  // The queue is checked even for n = 0, so a request for no permits still fails while somebody
  // waits.
  if (!s.queue.empty() || s.permits < n) return std::unexpected(AcquireError::NoPermits);
  s.permits -= n;
  return SemaphorePermit(state_, n);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire_impl(
    std::size_t n, std::optional<internal::TimePoint> deadline, const Clock* clock) const {
  SemaphoreState& s = state_of(state_);
  std::unique_lock lock(s.mu);
  if (s.closed) return std::unexpected(AcquireError::Closed);
  if (s.queue.empty() && s.permits >= n) {
    s.permits -= n;
    return SemaphorePermit(state_, n);
  }
  Waiter me(n);
  s.queue.push_back(&me);
  bool served = internal::block_until(
      lock, me.list, [&] { return s.closed || (s.queue.front() == &me && s.permits >= n); },
      deadline, clock);
  // A waiter that timed out or was closed may stand anywhere in the queue, hence the search. It
  // must be removed before returning, since the queue points into this stack frame.
  s.queue.erase(std::find(s.queue.begin(), s.queue.end(), &me));
  // Closing wins even if permits were free, and none are subtracted. No wake is needed on this
  // path because close() wakes every waiter.
  if (s.closed) return std::unexpected(AcquireError::Closed);
  // With 3 permits, a head wanting 2 leaves 1, and the call below then wakes a next waiter that
  // wants 1.
  if (served) s.permits -= n;
  // The next in line may be able to go now: with what is left, or because this one gave up.
  s.wake_head_locked();
  if (!served) return std::unexpected(AcquireError::Timeout);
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
  // Every waiter sleeps on its own list, so waking the head alone would leave the rest blocked.
  for (Waiter* waiter : s.queue) waiter->list.wake_all();
}

bool Semaphore::is_closed() const {
  SemaphoreState& s = state_of(state_);
  std::lock_guard lock(s.mu);
  return s.closed;
}

}  // namespace runtime
