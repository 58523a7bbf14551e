#pragma once

// `SharedPrerequisite<T>`: a value that one detached background task computes once and that
// any number of consumers wait for and then read. Nodes start slow preparation (deletion
// masks, a filter's row set) the moment they are set up and block a consumer only where it
// needs the value.
//
// The producer's outcome is stored once and is final: the value, or the display text of
// its error. Every `wait_ready`, by every consumer and on every repetition, reports that
// same outcome. The producing task is never cancelled: dropping every consumer before it
// ends only discards its result.
//
// Waiting cooperates with the runtime's pools (a pool thread that waits lets a spare thread
// run its queue), so a producer queued behind its waiters on one pool still runs.
//
// Memory ordering: the producer's writes happen-before the return of every `wait_ready`
// that reports success, and so before `ready_value`.
// Thread safety: thread-safe; `T` must be copyable (each reader receives its own copy).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/runtime/notify.h"
#include "platform/runtime/thread_pool.h"
#include "quarn-core/error.h"
#include "quarn-io/io_pool.h"

namespace quarn {

// Work that yields a value or an error; it does nothing until it is called.
template <class T>
using PrerequisiteWork = std::move_only_function<quarn_core::Result<T>()>;

namespace internal {
[[noreturn]] void prerequisite_misuse(const std::string& text);
inline constexpr const char* kReadBeforeWait =
    "SharedPrerequisite cached value accessed without call to wait_ready";
}  // namespace internal

template <class T>
class SharedPrerequisite {
 public:
  // Starts `work` as a detached task on the runtime's pool (the caller's pool when it runs
  // on one) and returns at once.
  static std::shared_ptr<SharedPrerequisite> spawn(PrerequisiteWork<T> work) {
    return spawn_on(quarn_io::io_pool(), std::move(work));
  }
  static std::shared_ptr<SharedPrerequisite> spawn_on(const runtime::PoolHandle& pool,
                                                      PrerequisiteWork<T> work) {
    auto cell = std::make_shared<Cell>();
    auto prerequisite = std::shared_ptr<SharedPrerequisite>(new SharedPrerequisite(cell));
    // The task handle is dropped: nothing cancels the producer.
    (void)pool.spawn([cell, work = std::move(work)]() mutable {
      quarn_core::Result<T> result = work();
      cell->finish(result.has_value() ? Outcome(std::move(*result))
                                      : Outcome(result.error().to_string()));
    });
    return prerequisite;
  }

  // Blocks until the producer has finished; `PrerequisiteFailed` with its error's display
  // text when it failed.
  quarn_core::Result<void> wait_ready(
      quarn_core::SourceLocation location = quarn_core::SourceLocation::current()) const {
    const Outcome& outcome = cell_->wait();
    if (const auto* text = std::get_if<std::string>(&outcome)) {
      return std::unexpected(quarn_core::QuarnError::prerequisite_failed(*text, location));
    }
    return {};
  }

  // A copy of the value. Only after a successful `wait_ready`; otherwise the process stops
  // (a broken rule of the caller, not reachable by input).
  T ready_value() const {
    std::lock_guard lock(cell_->mu);
    if (!cell_->outcome) internal::prerequisite_misuse(internal::kReadBeforeWait);
    if (const auto* text = std::get_if<std::string>(&*cell_->outcome)) {
      internal::prerequisite_misuse(std::string(internal::kReadBeforeWait) + *text);
    }
    return std::get<T>(*cell_->outcome);
  }

 private:
  using Outcome = std::variant<T, std::string>;

  struct Cell {
    std::mutex mu;
    std::optional<Outcome> outcome;  // guarded by mu; set once, then final
    runtime::Notify ready;

    void finish(Outcome result) {
      {
        std::lock_guard lock(mu);
        outcome.emplace(std::move(result));
      }
      ready.notify_one();
    }
    // The wake-up is passed from waiter to waiter: each woken waiter wakes the next, so one
    // completion reaches every waiter with a single stored permit and no lost wake-up.
    const Outcome& wait() {
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (outcome) break;
        }
        ready.wait();
      }
      ready.notify_one();
      return *outcome;
    }
  };

  explicit SharedPrerequisite(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}

  std::shared_ptr<Cell> cell_;
};

template <class T>
using SharedPrerequisitePtr = std::shared_ptr<SharedPrerequisite<T>>;

}  // namespace quarn
