#include "platform/runtime/notify.h"

#include <algorithm>

namespace runtime {

namespace {
bool erase_ticket(std::deque<std::uint64_t>& tickets, std::uint64_t ticket) {
  auto it = std::find(tickets.begin(), tickets.end(), ticket);
  if (it == tickets.end()) return false;
  tickets.erase(it);
  return true;
}
}  // namespace

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    permit_ = true;
    return;
  }
  woken_.push_back(queue_.front());
  queue_.pop_front();
  waiters_.wake_all();
}

void Notify::notify_waiters() {
  std::lock_guard lock(mu_);
  woken_.insert(woken_.end(), queue_.begin(), queue_.end());
  queue_.clear();
  waiters_.wake_all();
}

void Notify::wait() {
  wait_impl(std::nullopt);
}

bool Notify::wait_until(internal::TimePoint deadline) {
  return wait_impl(deadline);
}

bool Notify::wait_impl(std::optional<internal::TimePoint> deadline) {
  std::unique_lock lock(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto woken = [&] { return std::find(woken_.begin(), woken_.end(), ticket) != woken_.end(); };
  internal::block_until(lock, waiters_, woken, deadline);
  // A notification that chose this ticket just as the deadline passed still counts.
  if (erase_ticket(woken_, ticket)) return true;
  erase_ticket(queue_, ticket);
  return false;
}

}  // namespace runtime
