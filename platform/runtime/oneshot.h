#pragma once

// A one-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = runtime::oneshot_channel<int>();
//   std::move(tx).send(5);            // fails, giving 5 back, once rx is gone or closed
//   std::expected<int, RecvError> v = rx.recv();  // Closed when tx went away unsent
//
// Both ends are move-only. Destroying the sender without sending closes the channel for
// the receiver; destroying (or close()-ing) the receiver makes send fail and wakes a
// sender blocked in closed(). A value sent before close() can still be received.
//
// Memory ordering: send() happens-before the receive that returns its value; dropping
// either end happens-before the other end observes it.
// Thread safety: each end is thread-compatible; the two ends may be used from different
// threads at the same time.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/internal/wait.h"

namespace runtime {

enum class RecvError {
  Closed,   // no value will come: every sender is gone, or the receiver closed
  Empty,    // try_recv only: nothing there yet
  Timeout,  // recv_until only: the deadline passed
};

namespace internal {
template <class T>
struct OneshotState {
  std::mutex mu;
  WaitList waiters;              // guarded by mu
  std::optional<T> value;        // guarded by mu
  bool sender_gone = false;      // guarded by mu
  bool receiver_closed = false;  // guarded by mu
};
}  // namespace internal

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands `value` to the receiver; when it is gone the value comes back as the error.
  std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    if (!state) return std::unexpected(std::move(value));
    std::lock_guard lock(state->mu);
    state->sender_gone = true;
    if (state->receiver_closed) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return {};
  }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }
  // Blocks until the receiver is gone or closed.
  void closed() const { closed_until(std::nullopt); }
  bool closed_until(std::optional<internal::TimePoint> deadline) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mu);
    return internal::block_until(
        lock, state_->waiters, [&] { return state_->receiver_closed; }, deadline);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    // Held here so that the state (and its mutex) outlives the lock below.
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    state->sender_gone = true;
    state->waiters.wake_all();
  }

  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Blocks for the value (see "Waiting on a pool thread" in thread_pool.h).
  std::expected<T, RecvError> recv() { return recv_impl(std::nullopt); }
  std::expected<T, RecvError> recv_until(internal::TimePoint deadline) {
    return recv_impl(deadline);
  }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_impl(internal::SteadyClock::now() + timeout);
  }
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(state_->mu);
    return take_locked(RecvError::Empty);
  }

  // Refuses further sends; a value already sent stays receivable.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_closed = true;
    state_->waiters.wake_all();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::expected<T, RecvError> recv_impl(std::optional<internal::TimePoint> deadline) {
    if (!state_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(state_->mu);
    internal::block_until(
        lock, state_->waiters,
        [&] { return state_->value.has_value() || state_->sender_gone || state_->receiver_closed; },
        deadline);
    return take_locked(RecvError::Timeout);
  }

  // `otherwise`: what to report when nothing is there and the channel is still open.
  std::expected<T, RecvError> take_locked(RecvError otherwise) {
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      state_->sender_gone = true;  // the one value has been taken
      return value;
    }
    if (state_->sender_gone || state_->receiver_closed) return std::unexpected(RecvError::Closed);
    return std::unexpected(otherwise);
  }

  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace runtime
