#pragma once

// CancellationToken: a shared flag that asks work to stop. Copies refer to the same token.
// A child token is cancelled with its parent (and its parent's ancestors) but cancelling
// it leaves the parent alone. Cancellation is permanent.
//
// Memory ordering: everything done before cancel() happens-before is_cancelled() returns
// true and before a wait() returns.
// Thread safety: thread-safe.

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "platform/runtime/internal/wait.h"

namespace runtime {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Blocks until cancelled (see "Waiting on a pool thread" in thread_pool.h).
  void wait() const;
  // True when cancelled by `deadline`.
  bool wait_until(internal::TimePoint deadline) const;
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(internal::SteadyClock::now() + timeout);
  }

  // A new token that is cancelled when this one is.
  CancellationToken child() const;

  // Cancels the token when it goes out of scope, unless disarmed.
  class DropGuard;
  DropGuard drop_guard() const;

  friend bool operator==(const CancellationToken&, const CancellationToken&) = default;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class CancellationToken::DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& other) noexcept
      : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
  DropGuard& operator=(DropGuard&&) = delete;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }
  // Keeps the token uncancelled and returns it.
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

inline CancellationToken::DropGuard CancellationToken::drop_guard() const {
  return DropGuard(*this);
}

}  // namespace runtime
