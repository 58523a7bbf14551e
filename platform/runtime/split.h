#pragma once

// split(input, bound): one stream read by two consumers. Each half sees every item of the
// input in input order, and both see its end.
//
// Whichever half finds nothing held for it pulls the next item from the input itself (one
// half pulls at a time; the other waits for it), keeps that item and holds a copy for the
// other half: values are copied (make T a cheap shared handle), errors are copied with
// `copy_error(const E&) -> E`. With a bound n, a half that is n items ahead of the other
// waits until the other takes one; with no bound (nullopt) nothing waits but memory.
//
// A destroyed half is never waited for: its held items are dropped, nothing more is held
// for it, and the remaining half reads on as if it were alone. So neither half hangs
// because the other one was dropped.
//
// Thread safety: the two halves may be used from different threads at the same time; each
// half is thread-compatible. The input is pulled without the lock held.

#include <array>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/internal/wait.h"
#include "platform/runtime/stream.h"

namespace runtime {

template <class E>
struct CopyError {
  E operator()(const E& error) const { return error; }
};

namespace internal {

template <class T, class E, class C>
class SplitShared {
 public:
  SplitShared(Stream<T, E> input, std::optional<std::size_t> bound, C copy_error)
      : input_(std::move(input)), bound_(bound), copy_error_(std::move(copy_error)) {}

  StreamItem<T, E> next(int side) {
    const int other = 1 - side;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!held_[side].empty()) {
        std::expected<T, E> item = std::move(held_[side].front());
        held_[side].pop_front();
        waiters_.wake_all();  // the other half may have been waiting for room
        return item;
      }
      if (ended_) return std::nullopt;
      bool other_full = alive_[other] && bound_ && held_[other].size() >= *bound_;
      if (!pulling_ && !other_full) break;
      block_until(lock, waiters_, [&] {
        return !held_[side].empty() || ended_ ||
               (!pulling_ && !(alive_[other] && bound_ && held_[other].size() >= *bound_));
      });
    }
    pulling_ = true;
    lock.unlock();
    StreamItem<T, E> item = input_.next();
    lock.lock();
    pulling_ = false;
    waiters_.wake_all();
    if (!item) {
      ended_ = true;
      return std::nullopt;
    }
    if (alive_[other]) {
      if (item->has_value()) {
        held_[other].push_back(**item);
      } else {
        held_[other].push_back(std::unexpected(copy_error_(item->error())));
      }
    }
    return item;
  }

  void drop(int side) {
    std::deque<std::expected<T, E>> dropped;
    std::lock_guard lock(mu_);
    alive_[side] = false;
    dropped.swap(held_[side]);
    waiters_.wake_all();
  }

 private:
  std::mutex mu_;
  WaitList waiters_;    // guarded by mu_
  Stream<T, E> input_;  // pulled by the half that set pulling_
  const std::optional<std::size_t> bound_;
  C copy_error_;                                         // used under mu_
  std::array<std::deque<std::expected<T, E>>, 2> held_;  // guarded by mu_
  std::array<bool, 2> alive_{true, true};                // guarded by mu_
  bool pulling_ = false;                                 // guarded by mu_
  bool ended_ = false;                                   // guarded by mu_
};

template <class T, class E, class C>
class SplitHalf final : public StreamSource<T, E> {
 public:
  SplitHalf(std::shared_ptr<SplitShared<T, E, C>> shared, int side)
      : shared_(std::move(shared)), side_(side) {}
  ~SplitHalf() override { shared_->drop(side_); }
  StreamItem<T, E> next() override { return shared_->next(side_); }

 private:
  std::shared_ptr<SplitShared<T, E, C>> shared_;
  const int side_;
};

}  // namespace internal

template <class T, class E, class C = CopyError<E>>
std::pair<Stream<T, E>, Stream<T, E>> split(Stream<T, E> input, std::optional<std::size_t> bound,
                                            C copy_error = C{}) {
  using Shared = internal::SplitShared<T, E, C>;
  using Half = internal::SplitHalf<T, E, C>;
  auto shared = std::make_shared<Shared>(std::move(input), bound, std::move(copy_error));
  return {Stream<T, E>(std::make_unique<Half>(shared, 0)),
          Stream<T, E>(std::make_unique<Half>(shared, 1))};
}

}  // namespace runtime
