/*
 * Keeps a table's open dataset fresh behind a shared read-write lock. Reads go through `get` and
 * changes through `ensure_latest_version`; both rely on `reload_due`, which judges from the held
 * state and the clock alone, and on `reload`, which asks the store for the newest version when the
 * state is `Latest`. Checkout, return to latest and restore replace what is held under the write
 * lock. New datasets are built before they are installed, so a failed step leaves the held one in
 * place.
 */
#include "quarndb/dataset_wrapper.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/base/overloaded.h"
#include "quarn/commit.h"
#include "quarn/transaction.h"

namespace quarndb {

namespace {

using Latest = HeldDataset::Latest;
using TimeTravel = HeldDataset::TimeTravel;

DatabaseError checked_out() {
  return DatabaseError::invalid_input(std::string(kCheckedOutMessage));
}

// The test of `needs_reload` on a state the caller holds a lock on.
Result<bool> needs_reload_of(const HeldDataset& held) {
  if (const auto* travel = std::get_if<TimeTravel>(&held.state)) {
    return travel->dataset->version() != travel->version;
  }
  const quarn::Dataset& dataset = *held.dataset();
  // This asks the store, and a failure there is returned, not taken for "up to date".
  QUARN_ASSIGN_OR_RETURN(uint64_t newest, dataset.commit_handler->latest_version_number(
                                              dataset.base, *dataset.object_store));
  return newest != dataset.version();
}

std::string instant_debug(const std::optional<runtime::TimePoint>& instant) {
  if (!instant) return "None";
  return fmt::format("Some(Instant {{ nanos: {} }})", instant->time_since_epoch().count());
}

std::string interval_debug(const std::optional<Duration>& interval) {
  if (!interval) return "None";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*interval);
  // The fraction has nine digits: 250 ms gives Some(0.250000000s), where `interval_text` gives
  // 0.25s.
  return fmt::format("Some({}.{:09}s)", secs.count(), (*interval - secs).count());
}

}  // namespace

std::string interval_text(const std::optional<Duration>& interval) {
  if (!interval) return "None";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*interval);
  const double seconds =
      double(secs.count()) + double((*interval - secs).count()) / 1'000'000'000.0;
  char buffer[400];
  // Fixed notation with no precision is the shortest text that reads back as the number.
  auto done = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  return std::string(buffer, done.ptr) + "s";
}

const quarn::DatasetPtr& HeldDataset::dataset() const {
  // The lambda names its return type so that the visit yields a reference into the state; a
  // deduced type would copy the pointer and leave a reference to a temporary.
  return std::visit([](const auto& s) -> const quarn::DatasetPtr& { return s.dataset; }, state);
}

std::string HeldDataset::debug() const {
  return std::visit(
      base::Overloaded{[](const Latest& s) {
                         return fmt::format(
                             "Latest {{ dataset: {}, read_consistency_interval: {}, "
                             "last_consistency_check: {} }}",
                             s.dataset->debug(), interval_debug(s.read_consistency_interval),
                             instant_debug(s.last_consistency_check));
                       },
                       [](const TimeTravel& s) {
                         return fmt::format("TimeTravel {{ dataset: {}, version: {} }}",
                                            s.dataset->debug(), s.version);
                       }},
      state);
}

void DatasetConsistencyWrapper::WriteGuard::set_dataset(quarn::DatasetPtr dataset) {
  // Throws unless the state is `Latest`, which `ensure_latest_version` made sure of before handing
  // out the guard. The check instant is left alone.
  std::get<Latest>(guard_->state).dataset = std::move(dataset);
}

DatasetConsistencyWrapper DatasetConsistencyWrapper::new_latest(
    quarn::Dataset dataset, std::optional<Duration> read_consistency_interval,
    runtime::Clock& clock) {
  // Opening counts as a check, so with an interval of 5 s the first look at the store comes 5 s
  // later at the earliest.
  HeldDataset held{Latest{std::make_shared<const quarn::Dataset>(std::move(dataset)),
                          read_consistency_interval, clock.now()}};
  return DatasetConsistencyWrapper(std::make_shared<Lock>(std::move(held)), &clock);
}

Result<DatasetConsistencyWrapper::ReadGuard> DatasetConsistencyWrapper::get() const {
  // The common case (no reload due) keeps the read lock the check was made under.
  auto guard = lock_->read();
  if (!reload_due(*guard)) return ReadGuard(std::move(guard));
  // `reload` takes the write lock, which would wait forever for a read lock still held here.
  guard.release();
  QUARN_TRY(reload());
  return ReadGuard(lock_->read());
}

Result<DatasetConsistencyWrapper::WriteGuard> DatasetConsistencyWrapper::ensure_latest_version()
    const {
  if (lock_->read()->is_time_travel()) return std::unexpected(checked_out());
  QUARN_TRY(freshness_check());
  auto guard = lock_->write();
  // The read lock was given up above: a checkout may have taken the write lock meanwhile,
  // and a change must never reach a checked-out dataset.
  if (guard->is_time_travel()) return std::unexpected(checked_out());
  return WriteGuard(std::move(guard));
}

Result<void> DatasetConsistencyWrapper::set_latest(quarn::Dataset dataset) const {
  auto guard = lock_->write();
  auto* latest = std::get_if<Latest>(&guard->state);
  if (latest == nullptr) return std::unexpected(checked_out());
  // Interval and check instant stay as they are: a write does not count as a freshness check.
  latest->dataset = std::make_shared<const quarn::Dataset>(std::move(dataset));
  return {};
}

bool DatasetConsistencyWrapper::reload_due(const HeldDataset& held) const {
  if (const auto* travel = std::get_if<TimeTravel>(&held.state)) {
    // The interval plays no part here: a checked-out state is due when its dataset stands at
    // another version than the recorded one, as it does right after the commit in `restore`.
    return travel->dataset->version() != travel->version;
  }
  const auto& latest = std::get<Latest>(held.state);
  if (!latest.read_consistency_interval) return false;
  // With a check at 10 s and an interval of 5 s, 14 s is not due and 15 s is. A missing instant is
  // due at once.
  return !latest.last_consistency_check ||
         clock_->now() - *latest.last_consistency_check >= *latest.read_consistency_interval;
}

Result<void> DatasetConsistencyWrapper::freshness_check() const {
  if (!reload_due(*lock_->read())) return {};
  return reload();
}

Result<bool> DatasetConsistencyWrapper::needs_reload() const {
  return needs_reload_of(*lock_->read());
}

Result<void> DatasetConsistencyWrapper::reload() const {
  {
    QUARN_ASSIGN_OR_RETURN(bool stale, needs_reload());
    // The check instant stays as it was, so once the interval has passed, later accesses ask the
    // store again until a reload installs a newer version.
    if (!stale) return {};
  }
  auto guard = lock_->write();
  QUARN_ASSIGN_OR_RETURN(bool stale, needs_reload_of(*guard));
  if (!stale) return {};
  if (auto* travel = std::get_if<TimeTravel>(&guard->state)) {
    QUARN_ASSIGN_OR_RETURN(quarn::Dataset at, travel->dataset->checkout_version(travel->version));
    travel->dataset = std::make_shared<const quarn::Dataset>(std::move(at));
    return {};
  }
  auto& latest = std::get<Latest>(guard->state);
  // Works on a copy: on failure the held dataset and the instant stay, and holders of the old
  // pointer keep an unchanged dataset.
  quarn::Dataset newest = *latest.dataset;
  QUARN_TRY(quarn::checkout_latest(newest));
  latest.dataset = std::make_shared<const quarn::Dataset>(std::move(newest));
  latest.last_consistency_check = clock_->now();
  return {};
}

Result<void> DatasetConsistencyWrapper::as_time_travel(uint64_t version) const {
  auto guard = lock_->write();
  if (const auto* travel = std::get_if<TimeTravel>(&guard->state)) {
    if (travel->version == version) return {};
  }
  QUARN_ASSIGN_OR_RETURN(quarn::Dataset at, guard->dataset()->checkout_version(version));
  // The interval is lost with the `Latest` state, so `as_latest` needs one from its caller.
  guard->state = TimeTravel{std::make_shared<const quarn::Dataset>(std::move(at)), version};
  return {};
}

Result<void> DatasetConsistencyWrapper::as_latest(
    std::optional<Duration> read_consistency_interval) const {
  if (!lock_->read()->is_time_travel()) return {};
  auto guard = lock_->write();
  if (!guard->is_time_travel()) return {};
  const quarn::Dataset& held = *guard->dataset();
  QUARN_ASSIGN_OR_RETURN(uint64_t newest,
                         held.commit_handler->latest_version_number(held.base, *held.object_store));
  QUARN_ASSIGN_OR_RETURN(quarn::Dataset at, held.checkout_version(newest));
  // `held` refers to the dataset replaced here, so the checkout must be finished first.
  guard->state = Latest{std::make_shared<const quarn::Dataset>(std::move(at)),
                        read_consistency_interval, clock_->now()};
  return {};
}

Result<void> DatasetConsistencyWrapper::restore(
    std::optional<Duration> read_consistency_interval) const {
  auto not_checked_out = [] {
    return std::unexpected(
        DatabaseError::invalid_input(std::string(kRestoreWithoutCheckoutMessage)));
  };
  if (!lock_->read()->is_time_travel()) return not_checked_out();
  QUARN_TRY(freshness_check());
  {
    auto guard = lock_->write();
    // The read lock was given up: a switch back may have come in meanwhile, and restoring
    // the newest version onto itself is not what was asked.
    auto* travel = std::get_if<TimeTravel>(&guard->state);
    if (travel == nullptr) return not_checked_out();
    // The commit works on this copy, so a failed commit leaves the checked-out dataset as it was.
    quarn::Dataset restored = *travel->dataset;
    QUARN_ASSIGN_OR_RETURN(uint64_t newest, restored.commit_handler->latest_version_number(
                                                restored.base, *restored.object_store));
    // The transaction builds on the newest version, not the checked-out one: with 3 checked out
    // and 7 newest, and no other writer, the commit makes version 8 with the contents of 3.
    const quarn::Transaction transaction =
        quarn::new_transaction(newest, quarn::Restore{travel->version});
    QUARN_TRY(quarn::commit_and_checkout(restored, transaction, quarn::CommitConfig{}.num_retries));
    // `version` still names the old version, 3 in that example, so if the switch below fails, the
    // next access finds the mismatch and reopens 3.
    travel->dataset = std::make_shared<const quarn::Dataset>(std::move(restored));
  }
  // Runs after the block has released the write lock, because `as_latest` takes the lock itself.
  return as_latest(read_consistency_interval);
}

std::string DatasetConsistencyWrapper::debug() const {
  return fmt::format("DatasetConsistencyWrapper({})",
                     lock_->debug([](const HeldDataset& held) { return held.debug(); }));
}

}  // namespace quarndb
