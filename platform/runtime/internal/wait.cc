#include "platform/runtime/internal/wait.h"

#include <algorithm>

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
  auto it = std::find(parkers_.begin(), parkers_.end(), parker);
  if (it != parkers_.end()) parkers_.erase(it);
}

void WaitList::wake_all() {
  for (Parker* parker : parkers_) parker->unpark();
}

}  // namespace runtime::internal
