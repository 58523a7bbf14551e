/*
 * Exercises the changes made through a table handle (add, delete, update, merge insert) and what
 * the handle reports: counts, versions, schema and text forms. `changes()` supplies one example of
 * each change, and two tests run the whole list against a handle that is checked out, either
 * beforehand or in the middle of the change, comparing the folder's file count to see that nothing
 * was written. Another test races two handles on the same new key. Expected figures are counted
 * from the fixture's rows a, b and c at version 1.
 */
#include "quarndb/table.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <thread>

#include "platform/runtime/wait_testing.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using namespace std::chrono_literals;
using testing::path_rows;
using testing::reader_of;

// Wraps the rows in a reader that yields each batch once, so a request serves a single call; build
// a new one for each add.
AddDataRequest adding(std::vector<columnar::RecordBatchRef> rows,
                      AddDataMode mode = AddDataMode::Append) {
  AddDataRequest request;
  request.data = reader_of(std::move(rows));
  request.mode = mode;
  return request;
}

class TableTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    TableFixture::SetUp();
    create_abc();
  }
  // Every file under the table's folder.
  size_t files() { return testing::count_files(dir_); }
  // The dataset argument is null because the request is run through a table handle. Both flags are
  // set by hand, as a request with neither is refused for changing nothing.
  static quarn::MergeInsertRequest upsert_on_path() {
    quarn::MergeInsertRequest request = quarn::new_merge_insert_builder(nullptr, "path");
    request.update_matched = true;
    request.insert_unmatched = true;
    return request;
  }
  // The four changes, each one that would change something on the three rows.
  std::vector<std::pair<std::string, std::function<Result<void>(const NativeTable&)>>> changes() {
    // Requests and readers are built inside the lambdas, so a change can be run on whichever
    // handle is passed in. The counts that the update and the merge return are dropped to give all
    // four one signature.
    return {
        {"add", [](const NativeTable& t) { return t.table_add(adding({path_rows({"d"}, {4})})); }},
        {"delete", [](const NativeTable& t) { return t.table_delete("path = 'a'"); }},
        {"update",
         [](const NativeTable& t) -> Result<void> {
           QUARN_TRY(t.update_rows({"path = 'b'", {{"value", "20"}}}));
           return {};
         }},
        {"merge insert",
         [](const NativeTable& t) -> Result<void> {
           QUARN_TRY(t.merge_insert_execute(upsert_on_path(),
                                            reader_of({path_rows({"a", "d"}, {10, 4})})));
           return {};
         }},
    };
  }
};

TEST_F(TableTest, ChangesOnThreeRows) {
  auto t = table();
  ASSERT_TRUE(t->table_add(adding({path_rows({"d"}, {4})})).has_value());
  EXPECT_EQ(count(*t), 4u);
  ASSERT_TRUE(t->table_delete("path = 'd'").has_value());
  EXPECT_EQ(count(*t), 3u);
  // A delete that matches no row succeeds and still commits a version, the `empty delete` in the
  // count of versions below.
  ASSERT_TRUE(t->table_delete("path = 'nothing'").has_value());
  auto updated = t->update_rows({"path = 'b'", {{"value", "value * 10"}}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(*updated, 1u);
  EXPECT_EQ(count(*t, "path = 'b' AND value = 20"), 1u);

  // a′ replaces a, d is new.
  auto merged =
      t->merge_insert_execute(upsert_on_path(), reader_of({path_rows({"a", "d"}, {10, 4})}));
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->updated_rows, 1u);
  EXPECT_EQ(merged->inserted_rows, 1u);
  EXPECT_EQ(count(*t), 4u);
  EXPECT_EQ(count(*t, "path = 'a' AND value = 10"), 1u);
  EXPECT_EQ(count(*t, "path = 'd'"), 1u);
  EXPECT_EQ(count(*t, "path = 'zzz'"), 0u);

  // Each change was one version, and the handle holds the newest.
  auto versions = t->table_list_versions();
  ASSERT_TRUE(versions.has_value()) << versions.error();
  EXPECT_EQ(versions->size(), 6u);  // create, add, delete, empty delete, update, merge
  EXPECT_EQ(t->table_version().value(), versions->back().version);

  ASSERT_TRUE(t->table_add(adding({path_rows({"x"}, {9})}, AddDataMode::Overwrite)).has_value());
  EXPECT_EQ(count(*t), 1u);
}

// Two handles of one table, as two processes would hold them, upsert the same new key at
// once: whichever commits second has read a version without the key, and must not commit
// a second row for it.
TEST_F(TableTest, TwoHandlesUpsertingOneNewKeyLeaveOneRow) {
  auto first = table();
  auto second = table();
  constexpr int kRounds = 5;
  // Overlapping commits are not certain in a single round, so the race is run five times, each
  // with a key the table does not have yet.
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = fmt::format("new{}", round);
    std::latch start(2);
    std::array<std::optional<Result<quarn::MergeCounts::Values>>, 2> results;
    auto upsert = [&](const NativeTable& t, int value, size_t slot) {
      // The latch holds each thread until the other has arrived, so that the two merges start
      // close together. Each then writes a slot of its own, read after both joins, so the results
      // need no lock.
      start.arrive_and_wait();
      results[slot] =
          t.merge_insert_execute(upsert_on_path(), reader_of({path_rows({key}, {value})}));
    };
    std::thread a(upsert, std::cref(*first), 1, 0);
    std::thread b(upsert, std::cref(*second), 2, 1);
    a.join();
    b.join();
    for (const auto& r : results)
      ASSERT_TRUE(r && r->has_value()) << (r ? r->error().to_string() : "");
    // One insertion between the two: whichever merge commits later has to find the key already
    // there and must not report a new row.
    EXPECT_EQ((*results[0])->inserted_rows + (*results[1])->inserted_rows, 1u) << key;
    EXPECT_EQ(count(*first, fmt::format("path = '{}'", key)), 1u) << key;
    EXPECT_EQ(count(*second, fmt::format("path = '{}'", key)), 1u) << key;
  }
  EXPECT_EQ(count(*first), 3u + kRounds);
}

TEST_F(TableTest, MergeRequestsThatChangeNothingOrHaveNoKeyAreRefused) {
  auto t = table();
  const size_t before = files();
  // `idle` has a key but neither flag, `keyless` has both flags but no key, so each request is
  // refused for one reason alone.
  quarn::MergeInsertRequest idle = quarn::new_merge_insert_builder(nullptr, "path");
  quarn::MergeInsertRequest keyless = upsert_on_path();
  keyless.on_keys.clear();
  const std::pair<quarn::MergeInsertRequest*, std::string> cases[] = {
      {&idle, "The merge insert job is not configured to change the data in any way"},
      {&keyless, "A merge insert operation must specify at least one on key"},
  };
  for (const auto& [request, text] : cases) {
    auto refused = t->merge_insert_execute(*request, reader_of({path_rows({"a"}, {1})}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DatabaseErrorKind::Quarn);
    EXPECT_NE(refused.error().to_string().find(text), std::string::npos) << refused.error();
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(count(*t), 3u);
}

TEST_F(TableTest, EveryChangeOnACheckedOutTableIsRefusedAndWritesNothing) {
  // Adds a version 2 with four rows, so that the count of 3 at the end shows the handle still
  // reading version 1.
  append_elsewhere(path_rows({"z"}, {26}));
  auto t = table();
  ASSERT_TRUE(t->table_checkout(1).has_value());
  const size_t before = files();
  for (const auto& [name, change] : changes()) {
    SCOPED_TRACE(name);
    auto refused = change(*t);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DatabaseErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text(), kCheckedOutMessage);
  }
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(t->dataset().get()->held().is_time_travel());
  EXPECT_EQ(count(*t), 3u);
}

// The guard of a change gives its read lock up before the freshness check and takes the
// write lock after it; a checkout that comes in between must still stop the change.
TEST_F(TableTest, ACheckoutBetweenTheGuardsTwoLocksStillStopsTheChange) {
  append_elsewhere(path_rows({"z"}, {26}));
  auto hooked = std::make_shared<testing::HookedStore>(plain_store());
  // The zero interval brings on the freshness check, and the hooked store sees the call that the
  // check makes.
  auto t = table(0ns, runtime::system_clock(), hooked);
  for (const auto& [name, change] : changes()) {
    SCOPED_TRACE(name);
    // From the second round on, the handle is still checked out at version 1, which would refuse
    // the change before the race could take place.
    ASSERT_TRUE(t->table_checkout_latest().has_value());
    std::thread checkout;
    std::atomic<bool> armed{true};
    // The freshness check asks the store for the newest version under the read lock: a
    // checkout starts then and waits for the write lock ahead of the change.
    hooked->hook = [&](objstore::testing::Operation) {
      // The hook runs on each store call, those of the checkout included. The exchange lets the
      // first one through and turns the rest away, so one checkout is started per round.
      if (!armed.exchange(false)) return;
      // The checkout needs a thread of its own: run inside the hook, it would wait for the write
      // lock while its caller holds the read lock. Waiting until one writer is queued keeps the
      // change from going on before the checkout is in line.
      checkout = std::thread([&] { EXPECT_TRUE(t->table_checkout(1).has_value()); });
      EXPECT_TRUE(runtime::testing::eventually(
          [&] { return t->dataset().raw_lock().waiting_writers() == 1; }));
    };
    const size_t before = files();
    auto refused = change(*t);
    // Joined before an `ASSERT` can return, because destroying a joinable `std::thread` terminates
    // the process. The hook refers to locals of this round and is removed before they go.
    checkout.join();
    hooked->hook = nullptr;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), kCheckedOutMessage) << refused.error();
    EXPECT_EQ(files(), before);
    EXPECT_EQ(count(*t), 3u);
  }
}

TEST_F(TableTest, SchemaCountAndDefinition) {
  auto t = table();
  auto schema = t->table_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error();
  EXPECT_TRUE((*schema)->equals_ignoring_metadata(*testing::path_value_schema()));
  auto definition = t->table_definition();
  ASSERT_TRUE(definition.has_value()) << definition.error();
  EXPECT_EQ(definition->column_definitions,
            std::vector<ColumnDefinition>(2, ColumnDefinition{ColumnDefinition::Physical{}}));

  // An expression filter is turned down as not supported, whereas SQL naming an unknown column
  // comes back as an engine error of kind `Quarn`.
  auto expr = t->table_count_rows(CountRowsFilter{query::col("value")});
  ASSERT_FALSE(expr.has_value());
  EXPECT_EQ(expr.error().kind(), DatabaseErrorKind::NotSupported);
  auto bad = t->table_count_rows(CountRowsFilter::sql("no_such_column = 1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DatabaseErrorKind::Quarn);

  ASSERT_TRUE(t->table_delete("true").has_value());
  EXPECT_EQ(count(*t), 0u);

  // An overwrite with other columns; a checkout of the first version shows its schema.
  auto only = columnar::Schema::make({columnar::Field::make("only", columnar::DataType::int32())});
  auto batch = columnar::RecordBatch::make(only, {query::testing::i32({7})});
  AddDataRequest overwrite;
  // The schema is passed explicitly, because the reader would otherwise announce the default path
  // and value columns, which this batch does not have.
  overwrite.data = std::make_unique<testing::BatchesReader>(std::vector{*batch}, only);
  overwrite.mode = AddDataMode::Overwrite;
  ASSERT_TRUE(t->table_add(std::move(overwrite)).has_value());
  EXPECT_EQ(t->table_schema().value()->num_fields(), 1);
  ASSERT_TRUE(t->table_checkout(1).has_value());
  EXPECT_EQ(t->table_schema().value()->num_fields(), 2);
  EXPECT_EQ(count(*t), 3u);
}

TEST_F(TableTest, TextForms) {
  EXPECT_EQ(table(1500ms)->display(),
            "NativeTable(t, uri=" + uri_ + ", read_consistency_interval=1.5s)");
  auto t = table();
  EXPECT_EQ(t->display(), "NativeTable(t, uri=" + uri_ + ", read_consistency_interval=None)");
  EXPECT_TRUE(t->debug().starts_with(
      "NativeTable { name: \"t\", uri: \"" + uri_ +
      "\", dataset: DatasetConsistencyWrapper(RwLock { data: Latest { dataset: Dataset {"))
      << t->debug();
  EXPECT_TRUE(t->debug().ends_with("read_consistency_interval: None }")) << t->debug();
  // `any_cast` asks for the exact type, so `as_any` has to hold a `const NativeTable*`, const
  // included.
  EXPECT_EQ(std::any_cast<const NativeTable*>(t->as_any()), t.get());
  EXPECT_EQ(t->table_name(), "t");
  EXPECT_EQ(t->table_uri(), uri_);
  // This handle was never checked out at an older version, so there is nothing to restore and the
  // call is refused.
  auto restore = t->table_restore();
  ASSERT_FALSE(restore.has_value());
  EXPECT_EQ(restore.error().text(), kRestoreWithoutCheckoutMessage);
}

}  // namespace
}  // namespace quarndb
