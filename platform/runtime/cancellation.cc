/*
 * Keeps each token's flag, waiters and child links in one shared state. Cancelling works through
 * the tree from a list of pending states instead of recursing. Registering a child and setting the
 * flag use the same mutex, so a new child is either in the list that cancel() takes or is
 * cancelled by child() itself.
 */
#include "platform/runtime/cancellation.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace runtime {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  internal::WaitList waiters;                  // guarded by mu
  // Weak, so a parent does not keep abandoned children alive.
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  // Children are cancelled after the parent's lock is released, so locks are only ever
  // held one at a time.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    std::shared_ptr<State> state = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->mu);
      // Whoever set the flag also took the children; other pending states still need their turn.
      if (state->cancelled.load(std::memory_order_relaxed)) continue;
      state->cancelled.store(true, std::memory_order_release);
      state->waiters.wake_all();
      children.swap(state->children);
    }
    for (auto& weak : children) {
      if (auto child = weak.lock()) pending.push_back(std::move(child));
    }
  }
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mu);
  // Relaxed suffices because the flag is set under this mutex, which also rules out a missed
  // wake-up.
  internal::block_until(lock, state_->waiters,
                        [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

bool CancellationToken::wait_until(internal::TimePoint deadline) const {
  std::unique_lock lock(state_->mu);
  return internal::block_until(
      lock, state_->waiters, [&] { return state_->cancelled.load(std::memory_order_relaxed); },
      deadline);
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto& list = state_->children;
      // Dropping expired entries keeps short-lived children from piling up.
      list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }),
                 list.end());
      list.push_back(child.state_);
      return child;
    }
  }
  child.cancel();
  return child;
}

}  // namespace runtime
