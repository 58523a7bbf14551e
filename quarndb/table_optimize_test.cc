/*
 * Checks how the cut-off for pruning versions is worked out, then runs compaction, pruning, index
 * optimisation and schema changes on a small real table in a temporary folder. A test starts from
 * version 1, three rows in one fragment, and further rows are committed by a separate writer
 * before the handle under test is opened, so expected versions, rows and fragments can be added up
 * from the commits. Failure tests open that handle through a store that can be told to fail, then
 * check that its version and its answers are unchanged and that a later change succeeds.
 */
#include "quarndb/table_optimize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "platform/base/log.h"
#include "quarn/dataset/schema_evolution/alter_columns.h"
#include "quarndb/index.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using namespace std::chrono_literals;
using objstore::testing::FaultInjectingStore;
using objstore::testing::Operation;
using testing::path_rows;
using Action = TableOptimizeAction;
using WallClock = std::chrono::system_clock;

Action prune_older_than(TimeSpan age) {
  Action::PruneVersions prune;
  prune.min_age = age;
  return {prune};
}
Action compact_with(quarn::CompactionSettings settings) {
  Action::CompactFiles compact;
  compact.settings = settings;
  return {compact};
}

// A format string with one gap for the age. It is a runtime string, so the cases pass it through
// `fmt::runtime`; fmt checks ordinary format strings at compile time.
const std::string kOutOfRange =
    "cannot prune versions older than {}: the cut-off lies outside the representable range "
    "of time";

// Gives `prune_cutoff` a fixed clock reading instead of the real time, so that results can be
// compared exactly. The cut-off is the reading less the age: 1,700,000,000 s less 1 s and 500 ns
// gives 1,699,999,998.9999995 s.
TEST(PruneCutoffTest, Cases) {
  const WallClock::time_point now = WallClock::time_point(1'700'000'000s);
  const WallClock::time_point before_1970 = WallClock::time_point(-1s);
  // Ages at both ends of int64 seconds. The lowest one has no positive counterpart in int64, so
  // subtracting it by negating and adding would overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    WallClock::time_point now;
    std::optional<TimeSpan> age;
    std::optional<WallClock::time_point> cutoff;  // none: refused with `error`
    std::string error;
  };
  // An absent age stands for 7 × 86,400 = 604,800 s. One billion nanoseconds is the first value
  // past the allowed range, since a whole second belongs in the seconds part. A clock before 1970
  // is refused even when no age is given.
  const Case cases[] = {
      {"absent is a week", now, std::nullopt, now - 604'800s, ""},
      {"zero", now, TimeSpan{0, 0}, now, ""},
      {"seconds and nanoseconds", now, TimeSpan{1, 500}, now - 1s - 500ns, ""},
      // A negative age reaches into the future: every version but the newest is older.
      {"negative", now, TimeSpan{-60, 0}, now + 60s, ""},
      {"before the clock's first instant", now, TimeSpan{kMax, 0}, std::nullopt,
       fmt::format(fmt::runtime(kOutOfRange), "9223372036854775807.000000000s")},
      {"after the clock's last instant", now, TimeSpan{kMin, 0}, std::nullopt,
       fmt::format(fmt::runtime(kOutOfRange), "-9223372036854775808.000000000s")},
      {"clock before 1970", before_1970, std::nullopt, std::nullopt,
       "cannot prune versions: the system clock reads a time before 1970"},
      {"nanoseconds out of range", now, TimeSpan{0, 1'000'000'000}, std::nullopt,
       "cannot prune versions: the nanosecond part of min_age must be below 1000000000, not "
       "1000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cutoff = prune_cutoff(c.now, c.age);
    if (c.cutoff) {
      ASSERT_TRUE(cutoff.has_value()) << cutoff.error();
      EXPECT_EQ(*cutoff, *c.cutoff);
    } else {
      ASSERT_FALSE(cutoff.has_value());
      EXPECT_EQ(cutoff.error().kind(), DatabaseErrorKind::InvalidInput);
      EXPECT_EQ(cutoff.error().text(), c.error);
    }
  }
}

class TableOptimizeTest : public testing::TableFixture {
 protected:
  // The base sets `dir_` and `uri_`, which `create_abc` writes to, so it has to run first.
  void SetUp() override {
    TableFixture::SetUp();
    create_abc();
  }
  size_t files() { return testing::count_files(dir_); }
  // Appends `n` fragments of one row each through another handle.
  void append_fragments(int n) {
    // Each append is a commit of its own, so `n` appends add `n` versions as well as `n`
    // fragments. Values run from 0 to n - 1 and overlap the 1, 2, 3 of the first fragment, which
    // counts by value must allow for.
    for (int i = 0; i < n; ++i) append_elsewhere(path_rows({"x"}, {i}));
  }
  // Counts the rows of an older version, then returns the handle to the newest one, because a
  // handle left checked out would have its later changes refused. gtest's `ASSERT` cannot be used
  // in a function that returns a value, hence `EXPECT`.
  uint64_t rows_at(const NativeTable& t, uint64_t version) {
    EXPECT_TRUE(t.table_checkout(version).has_value());
    const uint64_t rows = count(t);
    EXPECT_TRUE(t.table_checkout_latest().has_value());
    return rows;
  }
  // A failed read gives 0, which no table here has as its version: numbering starts at 1.
  static uint64_t version_of(const NativeTable& t) { return t.table_version().value_or(0); }
};

// 200 fragments of one to three rows: a B-tree index covers the first 100, so compaction
// plans two bins, and the index optimisation afterwards takes in the rows of the second.
TEST_F(TableOptimizeTest, EverythingCompactsKeepsYoungVersionsAndOptimisesIndices) {
  append_fragments(99);
  {
    auto indexed = table();
    ASSERT_TRUE(index_builder_execute(new_index_builder(indexed, "path", {IndexKind::BTree{}}))
                    .has_value());
  }
  append_fragments(100);
  auto t = table();
  const uint64_t before = version_of(*t);
  // 1 creation + 99 appends + 1 index + 100 appends = 201. The later version figures build on this
  // one, so a wrong start ends the test here.
  ASSERT_EQ(before, 201u);

  base::LogCapture log(base::LevelFilter::Info);
  auto done = t->compact_and_optimize({Action::Everything{}});
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->compaction.has_value());
  EXPECT_EQ(*done->compaction, (quarn::CompactionMetrics{200, 2, 200, 2}));
  ASSERT_TRUE(done->pruning.has_value());
  // Pruning did run, so there is a value, but with no version old enough its counts stay at their
  // defaults.
  EXPECT_EQ(*done->pruning, quarn::CleanupOutcome{});
  // Each of the two rewrite tasks reserves its fragment ids in a version of its own; then
  // come the rewrite and the optimised index.
  EXPECT_EQ(version_of(*t), before + 4);
  EXPECT_EQ(count(*t), 202u);
  auto stats = t->table_index_stats("path_idx");
  ASSERT_TRUE(stats.has_value()) << stats.error();
  ASSERT_TRUE(stats->has_value());
  // Before the call the index covered 3 + 99 = 102 rows and left out the 100 appended after it was
  // built.
  EXPECT_EQ((*stats)->num_indexed_rows, 202u);
  EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
  // Records of other targets are skipped, so without this flag the loop would also pass if the
  // expected record were missing.
  bool logged = false;
  for (const base::LogRecord& record : log.records()) {
    if (record.target != kTableLogTarget) continue;
    EXPECT_EQ(record.level, base::LogLevel::Info);
    EXPECT_EQ(record.message,
              "QuarnDB: optimizing indices: OptimizeOptions { num_indices_to_merge: 1, "
              "index_names: None }");
    logged = true;
  }
  EXPECT_TRUE(logged);

  // Every version is younger than a week, the one before the compaction included.
  EXPECT_EQ(rows_at(*t, 1), 3u);
  EXPECT_EQ(rows_at(*t, 100), 102u);
  EXPECT_EQ(rows_at(*t, before), 202u);

  // With no age to spare, everything but the newest version goes, with the files that
  // only the older versions used.
  const size_t files_before = files();
  auto pruned = t->compact_and_optimize({prune_older_than(TimeSpan{0, 0})});
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  EXPECT_FALSE(pruned->compaction.has_value());
  ASSERT_TRUE(pruned->pruning.has_value());
  // The newest version is 205, so versions 1 to 204 go, which is 201 + 3.
  EXPECT_EQ(pruned->pruning->removed_versions, before + 3);
  EXPECT_GT(pruned->pruning->freed_bytes, 0u);
  EXPECT_LT(files(), files_before);
  // A pruned version can no longer be checked out, and the failed attempt must leave the handle on
  // the newest one, as the count after it shows.
  EXPECT_FALSE(t->table_checkout(before).has_value());
  EXPECT_EQ(count(*t), 202u);
}

TEST_F(TableOptimizeTest, CompactingAPlanWithoutTasksChangesNothing) {
  auto t = table();
  auto done = t->compact_and_optimize({Action::CompactFiles{}});
  ASSERT_TRUE(done.has_value()) << done.error();
  // Compared as an optional, so this holds only when a result is present: a compaction without
  // tasks still reports, with default metrics. Pruning was not asked for and stays absent.
  EXPECT_EQ(done->compaction, quarn::CompactionMetrics{});
  EXPECT_FALSE(done->pruning.has_value());
  EXPECT_EQ(version_of(*t), 1u);
}

// The table has no index called `a` or `b`, yet the error is about the checkout, so that refusal
// comes first. The names are there to show how a given list is written in the log, where the
// default gives `None`.
TEST_F(TableOptimizeTest, OptimizeIndicesLogsItsOptionsBeforeTheCheckedOutRefusal) {
  append_elsewhere(path_rows({"d"}, {4}));
  auto t = table();
  ASSERT_TRUE(t->table_checkout(1).has_value());
  base::LogCapture log(base::LevelFilter::Info);
  auto refused = t->compact_and_optimize(
      {Action::OptimizeIndices{quarn::OptimizeOptions{2, std::vector<std::string>{"a", "b"}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kCheckedOutMessage);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, kTableLogTarget);
  EXPECT_EQ(records[0].level, base::LogLevel::Info);
  EXPECT_EQ(records[0].message,
            "QuarnDB: optimizing indices: OptimizeOptions { num_indices_to_merge: 2, "
            "index_names: Some([\"a\", \"b\"]) }");
}

TEST_F(TableOptimizeTest, EveryActionAndSchemaChangeIsRefusedOnACheckedOutTable) {
  append_fragments(3);
  auto t = table();
  ASSERT_TRUE(t->table_checkout(2).has_value());
  const size_t before = files();
  const auto run = [&](Action action) -> Result<void> {
    QUARN_TRY(t->compact_and_optimize(action));
    return {};
  };
  const std::pair<std::string, std::function<Result<void>()>> operations[] = {
      {"everything", [&] { return run({Action::Everything{}}); }},
      {"compact", [&] { return run({Action::CompactFiles{}}); }},
      // An age that no cut-off can serve: the refusal comes before it is looked at.
      {"prune",
       [&] {
         // A bad nanosecond part is `InvalidInput` as well, so it is the text compared in the loop
         // that shows the checkout was noticed first.
         return run({prune_older_than(TimeSpan{0, 2'000'000'000})});
       }},
      {"optimize indices", [&] { return run({Action::OptimizeIndices{}}); }},
      {"add columns",
       [&] {
         return t->add_columns(quarn::Expressions{{{"twice", "value * 2"}}}, std::nullopt);
       }},
      {"alter columns",
       [&] {
         return t->alter_columns({quarn::ColumnChange{.column = "value",
                                                      .new_name = "v",
                                                      .nullable = std::nullopt,
                                                      .data_type = std::nullopt}});
       }},
      {"drop columns", [&] { return t->drop_columns({"value"}); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    auto refused = operation();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DatabaseErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text(), kCheckedOutMessage);
  }
  // A refused operation must leave no file behind, and the handle must stay on version 2, with
  // three original rows and one appended, instead of moving to the newest.
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(t->dataset().get()->held().is_time_travel());
  EXPECT_EQ(count(*t), 4u);
  ASSERT_TRUE(t->table_checkout_latest().has_value());
  EXPECT_EQ(version_of(*t), 4u);
}

TEST_F(TableOptimizeTest, SchemaChangesAreSeenByTheSameHandleAtOnce) {
  auto t = table();
  ASSERT_TRUE(
      t->add_columns(quarn::Expressions{{{"twice", "value * 2"}}}, std::nullopt).has_value());
  // The handle is neither reopened nor checked out after the change, so it must have moved to
  // version 2 by itself.
  EXPECT_EQ(version_of(*t), 2u);
  auto schema = t->table_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error();
  EXPECT_TRUE((*schema)->index_of("twice").has_value());
  EXPECT_EQ(count(*t, "twice = 4"), 1u);

  // Renames the column and widens it to int64 in one change. It holds values of its own (2, 4, 6),
  // so dropping `value`, from which they were calculated, must leave them intact: `doubled = 4`
  // still finds row b.
  ASSERT_TRUE(t->alter_columns({quarn::ColumnChange{.column = "twice",
                                                    .new_name = "doubled",
                                                    .nullable = std::nullopt,
                                                    .data_type = columnar::DataType::int64()}})
                  .has_value());
  ASSERT_TRUE(t->drop_columns({"value"}).has_value());
  schema = t->table_schema();
  ASSERT_TRUE(schema.has_value()) << schema.error();
  EXPECT_FALSE((*schema)->index_of("value").has_value());
  EXPECT_FALSE((*schema)->index_of("twice").has_value());
  ASSERT_TRUE((*schema)->index_of("doubled").has_value());
  EXPECT_EQ((*schema)->field(*(*schema)->index_of("doubled"))->type(), columnar::DataType::int64());
  EXPECT_EQ(count(*t, "doubled = 4"), 1u);
}

// An index optimisation that the store fails commits nothing: the handle and the table keep
// their version and index records, and answer as before; the next optimisation takes the
// appended rows in.
TEST_F(TableOptimizeTest, AFailedIndexOptimisationLeavesTheIndicesAsTheyWere) {
  {
    auto indexed = table();
    ASSERT_TRUE(index_builder_execute(new_index_builder(indexed, "path", {IndexKind::BTree{}}))
                    .has_value());
    ASSERT_TRUE(index_builder_execute(new_index_builder(indexed, "value", {IndexKind::Bitmap{}}))
                    .has_value());
  }
  append_elsewhere(path_rows({"d", "e"}, {4, 5}));
  auto faulty = std::make_shared<FaultInjectingStore>(plain_store());
  auto t = table(std::nullopt, runtime::system_clock(), faulty);
  const uint64_t before = version_of(*t);
  // Writes the unindexed row count of each index as text, such as `path_idx:2`. An index without
  // statistics is left out, so the comparison of the lists fails too.
  const auto records = [&] {
    std::vector<std::string> out;
    for (const char* name : {"path_idx", "value_idx"}) {
      auto stats = t->table_index_stats(name);
      EXPECT_TRUE(stats.has_value() && stats->has_value());
      if (stats && *stats) out.push_back(fmt::format("{}:{}", name, (*stats)->num_unindexed_rows));
    }
    return out;
  };
  const std::vector<std::string> unindexed = {"path_idx:2", "value_idx:2"};
  ASSERT_EQ(records(), unindexed);

  // The operations made to fail are ones that write. Reads still go through, so the optimisation
  // can begin and then break off at a write.
  for (Operation op :
       {Operation::Put, Operation::PutMultipart, Operation::PutPart, Operation::CompleteMultipart,
        Operation::Rename, Operation::RenameIfNotExists, Operation::CopyIfNotExists}) {
    faulty->fail_always(op, objstore::testing::connection_reset_error());
  }
  auto failed = t->compact_and_optimize({Action::OptimizeIndices{quarn::OptimizeOptions{1, {}}}});
  faulty->clear();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DatabaseErrorKind::Quarn) << failed.error();
  EXPECT_EQ(version_of(*t), before);
  // A newly opened handle finds the version in storage, which shows that nothing was committed;
  // the line before shows that `t` itself did not move.
  EXPECT_EQ(version_of(*table()), before);
  EXPECT_EQ(records(), unindexed);
  EXPECT_EQ(count(*t, "path = 'e'"), 1u);
  // Rows b, c, d and e hold 2 to 5, so the answer must join two indexed rows with two that the
  // index does not cover yet.
  EXPECT_EQ(count(*t, "value >= 2"), 4u);

  auto done = t->compact_and_optimize({Action::OptimizeIndices{quarn::OptimizeOptions{1, {}}}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(version_of(*t), before + 1);
  EXPECT_EQ(records(), (std::vector<std::string>{"path_idx:0", "value_idx:0"}));
  EXPECT_EQ(count(*t, "path = 'e'"), 1u);
  EXPECT_EQ(count(*t, "value >= 2"), 4u);
}

// The engine's refusals and a store that fails mid-write both come back as `Quarn`; the
// guard is given up, the handle keeps its version and the next change goes through.
TEST_F(TableOptimizeTest, EngineFailuresArriveAsQuarnAndLeaveTheTableUsable) {
  // Brings the table to version 3 with 3 + 2 = 5 rows, the state that each failing case must
  // preserve.
  append_fragments(2);
  auto faulty = std::make_shared<FaultInjectingStore>(plain_store());
  auto t = table(std::nullopt, runtime::system_clock(), faulty);
  // Called inside the two cases that need it, so that the four refusals before them happen while
  // the store works and come from the engine itself.
  const auto fail_writes = [&] {
    for (Operation op : {Operation::Put, Operation::PutMultipart, Operation::PutPart,
                         Operation::CompleteMultipart, Operation::Copy, Operation::CopyIfNotExists,
                         Operation::Rename, Operation::RenameIfNotExists}) {
      faulty->fail_always(op, objstore::testing::connection_reset_error());
    }
  };
  quarn::CompactionSettings zero_target;
  zero_target.target_fragment_rows = 0;
  const std::pair<std::string, std::function<Result<void>()>> failing[] = {
      {"bad settings",
       [&]() -> Result<void> {
         QUARN_TRY(t->compact_and_optimize(compact_with(zero_target)));
         return {};
       }},
      {"existing column",
       [&] {
         return t->add_columns(quarn::Expressions{{{"value", "1"}}}, std::nullopt);
       }},
      {"every column dropped",
       [&] {
         return t->drop_columns({"path", "value"});
       }},
      {"a cast the column cannot take",
       [&] {
         return t->alter_columns({quarn::ColumnChange{.column = "value",
                                                      .new_name = std::nullopt,
                                                      .nullable = std::nullopt,
                                                      .data_type = columnar::DataType::float32()}});
       }},
      {"store fails the compaction",
       [&]() -> Result<void> {
         fail_writes();
         QUARN_TRY(t->compact_and_optimize({Action::Everything{}}));
         return {};
       }},
      {"store fails the new column",
       [&]() -> Result<void> {
         fail_writes();
         return t->add_columns(quarn::Expressions{{{"twice", "value * 2"}}}, std::nullopt);
       }},
  };
  for (const auto& [name, operation] : failing) {
    SCOPED_TRACE(name);
    auto failed = operation();
    // Faults are cleared before the checks, because the version and count below use the same store
    // and the next case has to start with it working.
    faulty->clear();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), DatabaseErrorKind::Quarn) << failed.error();
    ASSERT_NE(failed.error().quarn_error(), nullptr);
    EXPECT_EQ(version_of(*t), 3u);
    EXPECT_EQ(count(*t), 5u);
  }
  // Position 1 is the `existing column` case, so reordering the list above would break this. It
  // runs again to look beneath the `Quarn` kind: the engine's own error says invalid input and
  // carries the precise reason as its cause.
  auto existing = failing[1].second();
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().quarn_error()->kind(), quarn_core::QuarnErrorKind::InvalidInput);
  ASSERT_NE(existing.error().quarn_error()->cause(), nullptr);
  EXPECT_EQ(existing.error().quarn_error()->cause()->display(),
            "Column value already exists in the dataset");

  auto done = t->compact_and_optimize({Action::Everything{}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->compaction->fragments_removed, 3u);
  ASSERT_TRUE(
      t->add_columns(quarn::Expressions{{{"twice", "value * 2"}}}, std::nullopt).has_value());
  // Value 1 occurs twice, in row a and in the second appended row (those hold 0 and 1), hence two
  // matches.
  EXPECT_EQ(count(*t, "twice = 2"), 2u);
}

}  // namespace
}  // namespace quarndb
