/*
 * Blocks and wakes threads through a queue of waiters and one permit, all under mu_. A wait takes
 * a stored permit before it queues itself, and a permit is stored only while the queue is empty,
 * so the two never exist together.
 */
#include "platform/runtime/notify.h"

#include <algorithm>

namespace runtime {

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    permit_ = true;
    return;
  }
  Waiter* chosen = queue_.front();
  // Leaving the queue here keeps a second notify_one() from choosing the same waiter.
  queue_.erase(queue_.begin());
  chosen->woken = true;
  chosen->list.wake_all();
}

void Notify::notify_waiters() {
  std::lock_guard lock(mu_);
  for (Waiter* waiter : queue_) {
    waiter->woken = true;
    waiter->list.wake_all();
  }
  queue_.clear();
}

void Notify::wait() {
  wait_impl(std::nullopt, nullptr);
}

bool Notify::wait_until(internal::TimePoint deadline) {
  return wait_impl(deadline, nullptr);
}

bool Notify::wait_until(const Deadline& deadline) {
  return wait_impl(deadline.when(), deadline.clock());
}

bool Notify::wait_impl(std::optional<internal::TimePoint> deadline, const Clock* clock) {
  std::unique_lock lock(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  Waiter me;
  queue_.push_back(&me);
  internal::block_until(
      lock, me.list, [&] { return me.woken; }, deadline, clock);
  // A notification that chose this waiter just as the deadline passed still counts.
  if (me.woken) return true;
  // Timed out and still queued: the pointer to this stack object must go before the return.
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  return false;
}

}  // namespace runtime
