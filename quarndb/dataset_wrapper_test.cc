/*
 * Pins down when a table handle asks its store for a newer version. The fixture creates a
 * three-row table at version 1, and each test opens a handle with a chosen check interval, clock
 * and store, then commits through append_elsewhere so that the handle has something new to
 * discover. Stores that count or fail requests sit under the handle, so the tests can tell an
 * answer from held state apart from one that went to storage. Checkout tests add the other mode,
 * in which a handle stays on a fixed version until it is told to go back to the latest.
 */
#include "quarndb/dataset_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "platform/runtime/wait_testing.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using namespace std::chrono_literals;
using objstore::testing::CountingStore;
using objstore::testing::FaultInjectingStore;
using objstore::testing::Operation;

// Counts the reads of manifests: one per reload.
class ManifestReads final : public objstore::testing::WrappingStore {
 public:
  explicit ManifestReads(objstore::ObjectStorePtr inner) : WrappingStore(std::move(inner)) {}
  objstore::Result<void> before(Operation) override { return {}; }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& location,
                                                 const objstore::GetOptions& options) override {
    // Noted before delegating, so a read that fails is counted as well.
    note(location);
    return WrappingStore::get_opts(location, options);
  }
  objstore::Result<objstore::Bytes> get_range(const objstore::Path& location,
                                              objstore::Range range) override {
    note(location);
    return WrappingStore::get_range(location, range);
  }
  // Atomic because the reader threads of one test reach the store concurrently.
  std::atomic<int> reads{0};

 protected:
  std::string name() const override { return "ManifestReads"; }

 private:
  // Both read paths funnel through here, so a manifest fetched whole and one fetched by range each
  // add one.
  void note(const objstore::Path& location) {
    if (location.extension() == "manifest") reads.fetch_add(1);
  }
};

class DatasetWrapperTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    create_abc();
  }
  // After a failed lookup the expectation is recorded and 0 is returned, which matches none of the
  // versions compared here, as those start at 1.
  uint64_t version_of(const NativeTable& t) {
    auto version = t.table_version();
    EXPECT_TRUE(version.has_value()) << version.error();
    return version.value_or(0);
  }
};

TEST_F(DatasetWrapperTest, WithoutAnIntervalNoStoreIsAskedAndOtherCommitsWaitForCheckout) {
  auto counting = std::make_shared<CountingStore>(plain_store());
  auto t = table(std::nullopt, runtime::system_clock(), counting);
  append_elsewhere(testing::path_rows({"d"}, {4}));
  // Opening the handle already went through the counter, so it is zeroed to leave only the
  // requests of the loop below.
  counting->reset();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t->dataset().get().has_value());
    ASSERT_TRUE(t->dataset().ensure_latest_version().has_value());
  }
  EXPECT_EQ(counting->total(), 0u);
  EXPECT_EQ(version_of(*t), 1u);
  // An explicit checkout looks for the newest version even without an interval: version 2, with
  // the three original rows plus "d".
  ASSERT_TRUE(t->table_checkout_latest().has_value());
  EXPECT_EQ(version_of(*t), 2u);
  EXPECT_EQ(count(*t), 4u);
}

TEST_F(DatasetWrapperTest, IntervalZeroShowsAnotherHandlesCommitAtTheNextRead) {
  auto t = table(0ns);
  // This read settles the handle on version 1 first, so the 4 below can only come from noticing
  // the later commit.
  EXPECT_EQ(count(*t), 3u);
  append_elsewhere(testing::path_rows({"d"}, {4}));
  EXPECT_EQ(count(*t), 4u);
  EXPECT_EQ(version_of(*t), 2u);
}

TEST_F(DatasetWrapperTest, AnIntervalAsksNothingBeforeItHasPassed) {
  // Time moves only through advance(), which makes the boundary exact to the millisecond and keeps
  // the test free of sleeping.
  runtime::ManualClock clock;
  auto counting = std::make_shared<CountingStore>(plain_store());
  auto t = table(5s, clock, counting);
  append_elsewhere(testing::path_rows({"d"}, {4}));
  counting->reset();
  ASSERT_TRUE(t->dataset().get().has_value());
  // One millisecond short of the 5 s interval, so the held version 1 must still be served without
  // a request.
  clock.advance(4999ms);
  ASSERT_TRUE(t->dataset().get().has_value());
  EXPECT_EQ(counting->total(), 0u);
  EXPECT_EQ(t->dataset().get()->dataset()->version(), 1u);

  // 4999 ms + 1 ms is exactly 5 s: the interval counts as passed on equality, not only beyond it.
  clock.advance(1ms);
  ASSERT_TRUE(t->dataset().get().has_value());
  EXPECT_GT(counting->total(), 0u);
  EXPECT_EQ(t->dataset().get()->dataset()->version(), 2u);
  // The successful reload renewed the check instant.
  counting->reset();
  // Measured from the reload at 5 s, this is 9.999 s on the clock, again 1 ms short of the next
  // check.
  clock.advance(4999ms);
  ASSERT_TRUE(t->dataset().get().has_value());
  EXPECT_EQ(counting->total(), 0u);
  // Once the interval has passed, a lookup that finds nothing new renews nothing: every
  // access asks again.
  clock.advance(1ms);
  // Nothing was committed since version 2. Resetting inside the loop makes the second access prove
  // its own requests instead of passing on those of the first.
  for (int i = 0; i < 2; ++i) {
    counting->reset();
    ASSERT_TRUE(t->dataset().get().has_value());
    EXPECT_GT(counting->total(), 0u);
  }
}

TEST_F(DatasetWrapperTest, ReadersFindingTheTableStaleTogetherReloadOnce) {
  auto manifests = std::make_shared<ManifestReads>(plain_store());
  auto t = table(0ns, runtime::system_clock(), manifests);
  // What one reload reads, alone.
  append_elsewhere(testing::path_rows({"d"}, {4}));
  // Drops the manifest reads made while opening the handle.
  manifests->reads = 0;
  ASSERT_TRUE(t->dataset().get().has_value());
  // The cost of a reload is measured, not hard-coded, so the test does not depend on how many
  // manifest reads one takes. The check for more than zero keeps the final comparison from passing
  // as 0 == 0.
  const int one_reload = manifests->reads;
  ASSERT_GT(one_reload, 0);

  append_elsewhere(testing::path_rows({"e"}, {5}));
  manifests->reads = 0;
  constexpr int kReaders = 8;
  // Holds every reader until all eight have arrived, so that their calls overlap and find the same
  // stale version.
  std::latch start(kReaders);
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      auto guard = t->dataset().get();
      // Version 3 is the creation, then "d", then "e". Threads only bump a counter, and the main
      // thread judges it after joining them.
      if (!guard.has_value() || guard->dataset()->version() != 3) failed.fetch_add(1);
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed, 0);
  // Eight readers together cost as many manifest reads as the single reader did, so the others
  // shared the one reload.
  EXPECT_EQ(manifests->reads, one_reload);
}

TEST_F(DatasetWrapperTest, AFailedReloadIsReturnedAndTheNextReadTriesAgain) {
  auto faulty = std::make_shared<FaultInjectingStore>(plain_store());
  auto t = table(0ns, runtime::system_clock(), faulty);
  append_elsewhere(testing::path_rows({"d"}, {4}));
  // Every listing, head and get operation is made to fail, so the test holds whichever of them the
  // version lookup uses.
  for (Operation op : {Operation::List, Operation::ListWithDelimiter, Operation::ListWithOffset,
                       Operation::Head, Operation::Get, Operation::GetRange}) {
    faulty->fail_always(op, objstore::testing::connection_reset_error());
  }
  auto failed = t->dataset().get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DatabaseErrorKind::Quarn);
  // A row count goes through the same refresh, so it returns the error instead of counting the
  // rows of the version it still holds.
  auto refused = t->table_count_rows(std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DatabaseErrorKind::Quarn);

  // The same handle recovers once the store answers; the failed attempts left nothing behind that
  // blocks a later reload.
  faulty->clear();
  EXPECT_EQ(count(*t), 4u);
  EXPECT_EQ(version_of(*t), 2u);
}

TEST_F(DatasetWrapperTest, SetLatestRefusesACheckedOutTable) {
  append_elsewhere(testing::path_rows({"d"}, {4}));
  auto t = table();
  // The handle opens after the append, at version 2, and is then moved back to version 1 on
  // purpose.
  ASSERT_TRUE(t->table_checkout(1).has_value());
  auto refused = t->dataset().set_latest(open());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            std::string("Invalid input, ") + std::string(kCheckedOutMessage));
  // The refusal must leave the state alone: still time travel, still version 1 with its three
  // rows.
  EXPECT_TRUE(t->dataset().get()->held().is_time_travel());
  EXPECT_EQ(version_of(*t), 1u);
  EXPECT_EQ(count(*t), 3u);
}

TEST_F(DatasetWrapperTest, CheckoutSwitchesAndComesBack) {
  append_elsewhere(testing::path_rows({"d"}, {4}));
  auto t = table();
  // Only versions 1 and 2 exist. A checkout that fails must not leave the handle half switched
  // into time travel.
  EXPECT_FALSE(t->table_checkout(9).has_value());
  EXPECT_FALSE(t->dataset().get()->held().is_time_travel());
  ASSERT_TRUE(t->table_checkout(1).has_value());
  const quarn::DatasetPtr at_one = t->dataset().get()->dataset();
  // Checking out the version already held keeps the same dataset object, which the pointer
  // comparison below shows.
  ASSERT_TRUE(t->table_checkout(1).has_value());
  EXPECT_EQ(t->dataset().get()->dataset(), at_one);  // not reopened
  EXPECT_EQ(count(*t), 3u);
  EXPECT_EQ(t->table_schema().value()->num_fields(), 2);
  ASSERT_TRUE(t->table_checkout_latest().has_value());
  EXPECT_EQ(version_of(*t), 2u);
  EXPECT_EQ(count(*t), 4u);
}

TEST(DatasetWrapperText, IntervalsAreShortestSecondsWithoutExponent) {
  // The fraction keeps only the digits it needs: 1500 ms gives "1.5s", and 3 s + 250 us gives
  // "3.00025s". The 1 ns and 1,000,000,000 s cases are the magnitudes where general floating-point
  // formatting would tend to switch to an exponent.
  const std::pair<std::optional<Duration>, std::string> cases[] = {
      {std::nullopt, "None"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {0ns, "0s"},
      {1ns, "0.000000001s"},
      {std::chrono::seconds(1'000'000'000), "1000000000s"},
      {std::chrono::seconds(3) + 250us, "3.00025s"},
  };
  for (const auto& [interval, text] : cases) EXPECT_EQ(interval_text(interval), text);
}

}  // namespace
}  // namespace quarndb
