#pragma once

// OnceCell<T>: a value set at most once, by the first caller that succeeds.
//
// get_or_init runs its initialiser in exactly one caller at a time; concurrent callers
// wait for it (see "Waiting on a pool thread" in thread_pool.h) and then see the same
// value. With get_or_try_init a failed initialiser stores nothing: its error goes to its
// own caller only, and the next caller (or a waiting one) runs its initialiser in turn.
// An initialiser that throws (third-party code) is treated like a failure and the
// exception continues to its caller.
//
// The value never changes once set; references to it stay valid for the cell's life.
// Memory ordering: the initialiser's writes happen-before every get() that sees the value.
// Thread safety: thread-safe. An initialiser must not use its own cell.

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/internal/wait.h"

namespace runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while unset.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool initialized() const { return ready_.load(std::memory_order_acquire); }

  // Sets the value unless it is set or being initialised; the value comes back otherwise.
  std::expected<void, T> set(T value) {
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_relaxed) || initializing_) {
      return std::unexpected(std::move(value));
    }
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    waiters_.wake_all();
    return {};
  }

  // `init()` returns T.
  template <class F>
  const T& get_or_init(F&& init) {
    auto result = get_or_try_init([&]() -> std::expected<T, std::monostate> { return init(); });
    return **result;
  }

  // `init()` returns std::expected<T, E>; the result is the value or that error.
  template <class F>
  auto get_or_try_init(F&& init)
      -> std::expected<const T*, typename std::invoke_result_t<F&>::error_type> {
    if (const T* value = get()) return value;
    std::unique_lock lock(mu_);
    internal::block_until(lock, waiters_, [&] { return !initializing_; });
    if (ready_.load(std::memory_order_relaxed)) return &*value_;
    initializing_ = true;
    lock.unlock();
    Reset reset{this};
    auto made = init();
    lock.lock();
    reset.cell = nullptr;
    initializing_ = false;
    waiters_.wake_all();
    if (!made.has_value()) return std::unexpected(std::move(made).error());
    value_.emplace(std::move(*made));
    ready_.store(true, std::memory_order_release);
    return &*value_;
  }

 private:
  // Lets the next caller try when an initialiser unwinds.
  struct Reset {
    OnceCell* cell;
    ~Reset() {
      if (cell == nullptr) return;
      std::lock_guard lock(cell->mu_);
      cell->initializing_ = false;
      cell->waiters_.wake_all();
    }
  };

  std::atomic<bool> ready_{false};
  std::mutex mu_;
  internal::WaitList waiters_;  // guarded by mu_
  bool initializing_ = false;   // guarded by mu_
  std::optional<T> value_;      // written once under mu_ before ready_ is set
};

}  // namespace runtime
