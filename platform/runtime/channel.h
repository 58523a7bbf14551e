#pragma once

// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = runtime::bounded_channel<Batch>(4);
//   tx.send(batch);              // blocks while 4 items wait; fails once rx is gone
//   std::optional<Batch> b = rx.recv();   // nullopt: closed and empty
//
// Senders are copyable (each copy is one more sender); the receiver is move-only. The
// channel closes for the receiver when every sender is gone: it then drains what is
// buffered and sees "closed and empty". It closes for the senders when the receiver is
// destroyed or close()d: every later send fails and hands its value back, and a sender
// blocked on a full channel wakes and fails. Items are received in the order their sends
// completed; items of one sender keep that sender's order.
//
// Memory ordering: a send happens-before the receive that returns its item; closing
// either end happens-before the other end observes it.
// Thread safety: Sender is thread-safe (copies may be used from many threads); Receiver is
// thread-compatible.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/internal/ring_queue.h"
#include "platform/runtime/internal/wait.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/time.h"

namespace runtime {

// A send that failed because the receiver is gone; the item comes back.
template <class T>
struct SendError {
  T value;
};

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;  // the item that was not sent
};

namespace internal {
template <class T>
struct ChannelState {
  explicit ChannelState(std::optional<std::size_t> capacity) : capacity(capacity) {}

  // Items the receiver has taken but not yet handed out count against the capacity too.
  bool full() const {
    return capacity && items.size() + in_hand.load(std::memory_order_seq_cst) >= *capacity;
  }
  // The room test of a sender about to block: it first says it wants room, so that a
  // receiver handing out an item it holds (without the lock) either is seen here or sees
  // the mark and wakes it.
  bool room_or_want_it() {
    if (!full()) return true;
    room_wanted.store(true, std::memory_order_seq_cst);
    return !full();
  }
  // Called with mu held whenever room may have appeared. A sender already woken and on its
  // way takes that room too (it looks again once it holds the lock, and passes the wake-up
  // on after its item if room is left), so a second one is woken only when none is: the
  // receiver then rarely pays for a wake-up per item.
  void wake_sender_locked(internal::DeferredWake& wake) {
    if (senders_waiting.handed() == 0) senders_waiting.wake_one(wake);
    // A woken sender that finds no room says so again before it sleeps.
    if (senders_waiting.empty()) room_wanted.store(false, std::memory_order_seq_cst);
  }

  const std::optional<std::size_t> capacity;
  SpinMutex mu;
  // Separate lists so that a change wakes only whom it concerns: an item wakes the
  // receiver, room for one item wakes one sender, and only a close wakes close-waiters.
  WaitList receiver_waiting;     // guarded by mu
  WaitList senders_waiting;      // for room; guarded by mu
  WaitList close_waiting;        // Sender::closed(); guarded by mu
  RingQueue<T> items;            // guarded by mu
  std::size_t senders = 1;       // guarded by mu
  bool receiver_closed = false;  // guarded by mu
  // How many items the receiver holds taken from `items` (bounded channels only): set under
  // mu, lowered by the receiver without it as it hands them out.
  std::atomic<std::size_t> in_hand{0};
  // A sender may be blocked for room: the receiver then takes the lock to wake one after
  // handing out an item it holds. Set by senders under mu; cleared under mu.
  std::atomic<bool> room_wanted{false};
};
}  // namespace internal

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Blocks while the channel is full. Fails, handing the value back, when the receiver
  // is gone.
  std::expected<void, SendError<T>> send(T value) const {
    if (!state_) return std::unexpected(SendError<T>{std::move(value)});
    internal::DeferredWake wake;  // after the unlock
    std::unique_lock lock(state_->mu);
    internal::block_until(lock, state_->senders_waiting,
                          [&] { return state_->receiver_closed || state_->room_or_want_it(); });
    if (state_->receiver_closed) return std::unexpected(SendError<T>{std::move(value)});
    push_locked(std::move(value), wake);
    return {};
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    if (!state_)
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    internal::DeferredWake wake;
    std::lock_guard lock(state_->mu);
    if (state_->receiver_closed) {
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    }
    if (state_->full()) {
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
    }
    push_locked(std::move(value), wake);
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }
  // Blocks until the receiver is gone or closed.
  void closed() const {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    internal::block_until(lock, state_->close_waiting, [&] { return state_->receiver_closed; });
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  void push_locked(T value, internal::DeferredWake& wake) const {
    state_->items.push_back(std::move(value));
    state_->receiver_waiting.wake_one(wake);
    // Room left behind this item goes to the next blocked sender.
    if (state_->capacity && !state_->senders_waiting.empty() && !state_->full()) {
      state_->wake_sender_locked(wake);
    }
  }

  void drop() {
    if (!state_) return;
    // Held here so that the state (and its mutex) outlives the lock below.
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    if (--state->senders == 0) state->receiver_waiting.wake_all();
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      batch_ = std::move(other.batch_);
    }
    return *this;
  }
  ~Receiver() {
    close();
    // Items nobody will receive are destroyed here, not by the last sender.
    if (state_) {
      internal::RingQueue<T> dropped;
      std::lock_guard lock(state_->mu);
      dropped.swap(state_->items);
    }
  }

  // The next item; nullopt once the channel is closed and empty. Blocks meanwhile.
  std::optional<T> recv() {
    auto item = recv_impl(std::nullopt);
    if (!item) return std::nullopt;
    return std::move(*item);
  }
  // Closed (closed and empty) or Timeout.
  std::expected<T, RecvError> recv_until(internal::TimePoint deadline) {
    return recv_impl(deadline);
  }
  // Follows the deadline's clock: a ManualClock moved past it ends the wait.
  std::expected<T, RecvError> recv_until(const Deadline& deadline) {
    return recv_impl(deadline.when(), deadline.clock());
  }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_impl(internal::SteadyClock::now() + timeout);
  }
  // Closed (closed and empty) or Empty.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Closed);
    if (!batch_.empty()) return hand_out();
    internal::DeferredWake wake;
    std::lock_guard lock(state_->mu);
    return take_locked(RecvError::Empty, wake);
  }

  // Refuses further sends; what is buffered stays receivable.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_closed = true;
    state_->receiver_waiting.wake_all();
    state_->senders_waiting.wake_all();
    state_->close_waiting.wake_all();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> recv_impl(std::optional<internal::TimePoint> deadline,
                                        const Clock* clock = nullptr) {
    if (!state_) return std::unexpected(RecvError::Closed);
    if (!batch_.empty()) return hand_out();
    internal::DeferredWake wake;
    std::unique_lock lock(state_->mu);
    internal::block_until(
        lock, state_->receiver_waiting,
        [&] { return !state_->items.empty() || state_->senders == 0 || state_->receiver_closed; },
        deadline, clock);
    return take_locked(RecvError::Timeout, wake);
  }

  // Takes everything buffered in one go (the held items keep counting against the
  // capacity), so that a busy receiver takes the lock once per batch rather than once per
  // item and leaves it to the senders meanwhile.
  std::expected<T, RecvError> take_locked(RecvError otherwise, internal::DeferredWake& wake) {
    if (!state_->items.empty()) {
      batch_.swap(state_->items);
      T item = std::move(batch_.front());
      batch_.pop_front();
      if (state_->capacity) {
        state_->in_hand.store(batch_.size(), std::memory_order_seq_cst);
        state_->wake_sender_locked(wake);  // room for one sender
      }
      return item;
    }
    if (state_->senders == 0 || state_->receiver_closed) return std::unexpected(RecvError::Closed);
    return std::unexpected(otherwise);
  }

  // The next held item. Its room goes to a blocked sender at once, as if it had been
  // received from the channel's own buffer.
  T hand_out() {
    T item = std::move(batch_.front());
    batch_.pop_front();
    if (state_->capacity) {
      state_->in_hand.fetch_sub(1, std::memory_order_seq_cst);
      if (state_->room_wanted.load(std::memory_order_seq_cst)) {
        internal::DeferredWake wake;
        std::lock_guard lock(state_->mu);
        state_->wake_sender_locked(wake);
      }
    }
    return item;
  }

  std::shared_ptr<internal::ChannelState<T>> state_;
  // Items taken from the channel's buffer and not yet returned, oldest first.
  internal::RingQueue<T> batch_;
};

// A channel that holds at most `capacity` items (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<internal::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<internal::ChannelState<T>>(std::nullopt);
  return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace runtime
