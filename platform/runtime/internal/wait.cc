#include "platform/runtime/internal/wait.h"

#include <algorithm>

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

void Parker::unpark() {
  // The waker holds the lock of the list the parker is in, and the waiter leaves that list
  // under the same lock before the parker dies, so notifying after unlocking is safe; it
  // spares the woken thread from blocking on mu_ at once.
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_one();
}

void Parker::park(std::optional<TimePoint> deadline) {
  std::unique_lock lock(mu_);
  if (deadline) {
    cv_.wait_until(lock, *deadline, [&] { return notified_; });
  } else {
    cv_.wait(lock, [&] { return notified_; });
  }
  notified_ = false;
}

void WaitList::remove(Parker* parker) {
  parker->handed_ = false;
  if (!parker->listed_) return;
  parker->listed_ = false;
  auto it = std::find(parkers_.begin(), parkers_.end(), parker);
  if (it != parkers_.end()) parkers_.erase(it);
}

bool WaitList::wake_one() {
  if (parkers_.empty()) return false;
  Parker* parker = parkers_.front();
  parkers_.pop_front();
  parker->listed_ = false;
  parker->handed_ = true;
  parker->unpark();
  return true;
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

void WaitList::wake_all() {
  for (Parker* parker : parkers_) parker->unpark();
}

}  // namespace runtime::internal
