#pragma once

// The dataset holder of a table: the open engine dataset behind an asynchronous
// read-write lock, in one of two states. `Latest` follows the newest version: with a
// read-consistency interval it looks for versions written by other handles or processes
// once the interval has passed since it last made sure (an interval of zero looks on
// every access; no interval never looks by itself). `TimeTravel` holds the table at a
// checked-out version, and every change through it is refused.
//
// Reads share the lock for the length of their engine call; reloads, checkouts and
// changes hold it alone. A read lock is never upgraded: the freshness check and the
// reload give it up before they take the write lock, and the reload repeats its test
// under the write lock, so that of several tasks finding the holder stale at once only
// the first reloads. `last_consistency_check` and the dataset change only under the write
// lock; the check instant is renewed only by a reload that succeeded.
//
// Copies of a wrapper share one state. Thread-safe. Time is read from the clock given at
// construction, which must outlive the wrapper.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/rwlock.h"
#include "platform/runtime/time.h"
#include "quarn/dataset.h"
#include "quarndb/error.h"

namespace quarndb {

using Duration = std::chrono::nanoseconds;

// "None", or the seconds as the shortest decimal that reads back as the same number,
// without an exponent, followed by "s" ("5s", "1.5s").
std::string interval_text(const std::optional<Duration>& interval);

struct HeldDataset {
  struct Latest {
    quarn::DatasetPtr dataset;
    std::optional<Duration> read_consistency_interval;
    std::optional<runtime::TimePoint> last_consistency_check;
  };
  struct TimeTravel {
    quarn::DatasetPtr dataset;
    uint64_t version = 0;
  };
  std::variant<Latest, TimeTravel> state;

  const quarn::DatasetPtr& dataset() const;
  bool is_time_travel() const { return std::holds_alternative<TimeTravel>(state); }
  // Latest { dataset: …, read_consistency_interval: …, last_consistency_check: … } or
  // TimeTravel { dataset: …, version: … }.
  std::string debug() const;
};

inline constexpr std::string_view kCheckedOutMessage =
    "table cannot be modified when a specific version is checked out";

inline constexpr std::string_view kRestoreWithoutCheckoutMessage =
    "you must run checkout before running restore";

class DatasetConsistencyWrapper {
 public:
  using Lock = runtime::RwLock<HeldDataset>;

  // Read access: the dataset of either state, held until the guard is destroyed. A guard
  // borrows the holder's lock and must not outlive every copy of the holder (the table
  // handle an operation runs on keeps it alive).
  class ReadGuard {
   public:
    const HeldDataset& held() const { return *guard_; }
    const quarn::DatasetPtr& dataset() const { return guard_->dataset(); }

   private:
    friend class DatasetConsistencyWrapper;
    explicit ReadGuard(runtime::RwLockReadGuard<HeldDataset> guard) : guard_(std::move(guard)) {}
    runtime::RwLockReadGuard<HeldDataset> guard_;
  };

  // Write access for a change; the state is `Latest` while it is held. Borrows the lock
  // like a read guard.
  class WriteGuard {
   public:
    const quarn::DatasetPtr& dataset() const { return guard_->dataset(); }
    // Replaces the held dataset (the result of a change made through this guard).
    void set_dataset(quarn::DatasetPtr dataset);

   private:
    friend class DatasetConsistencyWrapper;
    explicit WriteGuard(runtime::RwLockWriteGuard<HeldDataset> guard) : guard_(std::move(guard)) {}
    runtime::RwLockWriteGuard<HeldDataset> guard_;
  };

  // `dataset_wrapper_new_latest`: `Latest` over `dataset`, last checked now.
  static DatasetConsistencyWrapper new_latest(quarn::Dataset dataset,
                                              std::optional<Duration> read_consistency_interval,
                                              runtime::Clock& clock = runtime::system_clock());

  // `dataset_wrapper_get`: the freshness check, then the read guard.
  Result<ReadGuard> get() const;
  // `ensure_latest_version`: refuses a checked-out table with `InvalidInput`
  // kCheckedOutMessage, runs the freshness check, takes the write lock and checks the state
  // again under it (a checkout may have come in between), refusing the same way.
  Result<WriteGuard> ensure_latest_version() const;
  // `dataset_wrapper_set_latest`: installs the result of a committed write. Refuses a
  // checked-out table like `ensure_latest_version`, changing nothing.
  Result<void> set_latest(quarn::Dataset dataset) const;

  Result<void> freshness_check() const;
  Result<bool> needs_reload() const;
  Result<void> reload() const;

  // `dataset_wrapper_as_time_travel`: the table at `version` (reopened unless it is the
  // version already checked out); on failure the state is unchanged.
  Result<void> as_time_travel(uint64_t version) const;
  // `dataset_wrapper_as_latest`: back to the newest version with `interval`; nothing in
  // `Latest`.
  Result<void> as_latest(std::optional<Duration> read_consistency_interval) const;

  // `table_restore`: commits the checked-out version as the version after the newest,
  // installs it in place, gives the write lock up and returns to `Latest` with `interval`.
  // `InvalidInput` kRestoreWithoutCheckoutMessage in `Latest` (also when a switch back
  // came in before the write lock was taken); on a failed commit the handle stays checked
  // out.
  Result<void> restore(std::optional<Duration> read_consistency_interval) const;

  // DatasetConsistencyWrapper(RwLock { data: <held> })
  std::string debug() const;
  // The lock itself, for tests and diagnostics (who holds and who waits).
  const runtime::RawRwLock& raw_lock() const { return lock_->raw(); }

 private:
  DatasetConsistencyWrapper(std::shared_ptr<Lock> lock, runtime::Clock* clock)
      : lock_(std::move(lock)), clock_(clock) {}
  // The freshness rules on a state the caller holds a lock on: true when a reload is due.
  bool reload_due(const HeldDataset& held) const;

  std::shared_ptr<Lock> lock_;
  runtime::Clock* clock_;
};

}  // namespace quarndb
