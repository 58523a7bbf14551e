/*
 * Tests the two-phase batch read against a real fragment in the legacy layout, held in a store
 * that counts its reads. The fixture puts the filter column and the other columns in separate
 * files, so the read count and even the removal of a file show which phase ran. Tests open a
 * reader, run a filter text through read and compare the columns that come back. The last two go
 * around that helper to look at errors.
 */
#include "quarn/dataset/pushdown.h"

#include <gtest/gtest.h>

#include "quarn-core/mask.h"
#include "quarn-sql/planner.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scan.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_table::Fragment;
using testing::int_column;
using testing::u64_column;

// One legacy fragment of two stored batches of 10 rows: "a" in one file, "b" and "c" in
// another, so that reads of the other columns show as reads of the second file.
class PushdownTest : public ::testing::Test {
 protected:
  // The values follow the row number: a is the row, b ten times and c a hundred times that. Batch
  // 1 holds rows 10 to 19, so a = 13 goes with c = 1300.
  void SetUp() override {
    const uint32_t batches[] = {10, 10};
    filter_file_ = fixture_.write_file(true, {0}, batches);
    other_file_ = fixture_.write_file(true, {1, 2}, batches);
    fragment_ = Fragment{3, {filter_file_, other_file_}, {}, {}, 20};
  }

  FragmentReader open(const std::set<int32_t>& ids, std::vector<uint32_t> deleted = {}) {
    // Works on a copy, so deletions given here do not carry over to a later open in the same test.
    Fragment fragment = fragment_;
    if (!deleted.empty()) fragment.deletion_file = fixture_.write_deletions(3, deleted);
    auto reader = fixture_.fragment(fragment).open(fixture_.projection(ids), {});
    EXPECT_TRUE(reader.has_value()) << reader.error();
    return std::move(*reader);
  }

  query::LogicalExpr filter(std::string_view text) {
    const quarn_sql::Planner planner(quarn_core::schema_to_arrow(fixture_.schema()));
    auto parsed = planner.parse_filter(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return *parsed;
  }

  // Adds up the three kinds of get, so the count does not depend on which one the file reader
  // uses.
  size_t reads() {
    auto& c = fixture_.counting();
    return c.count(Operation::Get) + c.count(Operation::GetRange) + c.count(Operation::GetRanges);
  }

  // An error is recorded as a test failure and then returned as an empty optional. In a passing
  // test an empty result therefore means that no row was selected.
  std::optional<columnar::RecordBatchRef> read(const FragmentReader& reader, uint32_t batch,
                                               std::string_view text, std::set<int32_t> ids,
                                               bool row_id = false, bool row_address = false) {
    auto out = read_pushdown_batch(reader, batch, filter(text), fixture_.schema(),
                                   fixture_.projection(ids), row_id, row_address);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out.value_or(std::nullopt);
  }

  testing::FragmentFixture fixture_;
  quarn_table::DataFile filter_file_;
  quarn_table::DataFile other_file_;
  Fragment fragment_;
};

TEST_F(PushdownTest, NoMatchingRowNeverReadsTheOtherColumns) {
  FragmentReader reader = open({0, 1, 2});
  // Reset after open, so that what opening the files reads is not counted.
  fixture_.counting().reset();
  auto matched = read(reader, 1, "a = 13", {0, 1, 2});
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(int_column(**matched, "c"), (std::vector<int32_t>{1300}));
  // Taken from a filter that matches, as the measure for the next read: without a match there must
  // be some reads, but fewer than this.
  const size_t both_files = reads();

  fixture_.counting().reset();
  EXPECT_FALSE(read(reader, 1, "a < 0", {0, 1, 2}).has_value());
  EXPECT_GT(reads(), 0u);
  EXPECT_LT(reads(), both_files);
  // With the second file gone the batch still reads: nothing of it is asked for.
  auto other = quarn_io::Path::from(fixture_.base().as_str() + "/data/" + other_file_.path);
  ASSERT_TRUE(fixture_.store()->inner->delete_object(other).has_value());
  // Batch 0 holds a from 0 to 9, so nothing passes. Here a is not part of the projection either,
  // yet the filter still has to read it.
  EXPECT_FALSE(read(reader, 0, "a > 100", {1, 2}).has_value());
  EXPECT_FALSE(read(reader, 0, "a > 100", {0, 1, 2}).has_value());
}

// Deleted rows 16 and 17 lie between two kept ones, at positions 6 and 7 of batch 1. The selection
// must be positions 5 and 8; had the deleted rows been dropped early, row 18 would sit at position
// 6 and b would come from the wrong row.
TEST_F(PushdownTest, AFilteredColumnIsReadOnceAndDeletedRowsAreLeftOut) {
  FragmentReader reader = open({0, 1}, {16, 17});
  auto batch = read(reader, 1, "a >= 15 AND a < 19", {0, 1});
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)->schema()->field(0)->name(), "a");
  EXPECT_EQ((*batch)->num_columns(), 2);
  EXPECT_EQ(int_column(**batch, "a"), (std::vector<int32_t>{15, 18}));
  EXPECT_EQ(int_column(**batch, "b"), (std::vector<int32_t>{150, 180}));
  // Only deleted rows match: no batch.
  EXPECT_FALSE(read(reader, 1, "a = 16 OR a = 17", {0, 1}).has_value());
}

TEST_F(PushdownTest, RowColumnsFollowTheProjectionAddressFirst) {
  struct Case {
    bool row_id;
    bool row_address;
    std::vector<std::string> names;
  };
  const Case cases[] = {{true, true, {"a", "b", "_rowaddr", "_rowid"}},
                        {false, true, {"a", "b", "_rowaddr"}},
                        {true, false, {"a", "b", "_rowid"}},
                        {false, false, {"a", "b"}}};
  FragmentReader reader = open({0, 1});
  for (const Case& c : cases) {
    // "a > 17" takes the two-phase way and "true" the shortcut, and both have to give the same
    // column order.
    for (const char* text : {"a > 17", "true"}) {
      SCOPED_TRACE(std::string(text) + (c.row_id ? " id" : "") + (c.row_address ? " addr" : ""));
      auto batch = read(reader, 1, text, {0, 1}, c.row_id, c.row_address);
      ASSERT_TRUE(batch.has_value());
      std::vector<std::string> names;
      for (const auto& field : (*batch)->schema()->fields()) names.push_back(field->name());
      EXPECT_EQ(names, c.names);
      if (c.row_address) {
        // Row 19 is the last row under both filters, so one expected address, fragment 3 with
        // offset 19, serves both.
        EXPECT_EQ(u64_column(**batch, "_rowaddr").back(), quarn_core::row_address(3, 19));
      }
    }
  }
}

// This reader delivers _rowid and _rowaddr in both phases. They must be removed from the second
// batch before the merge, and _rowid must not appear in the output because the call did not ask
// for it.
TEST_F(PushdownTest, AReaderWithRowColumnsOfItsOwnGivesEachColumnOnce) {
  auto reader = fixture_.fragment(fragment_).open(fixture_.projection({0, 1}),
                                                  {.with_row_id = true, .with_row_address = true});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto batch = read(*reader, 1, "a > 17", {0, 1}, false, true);
  ASSERT_TRUE(batch.has_value());
  std::vector<std::string> names;
  for (const auto& field : (*batch)->schema()->fields()) names.push_back(field->name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "_rowaddr"}));
  EXPECT_EQ(int_column(**batch, "b"), (std::vector<int32_t>{180, 190}));
}

TEST_F(PushdownTest, ConstantFiltersAndAProjectionOfFilterColumnsOnly) {
  FragmentReader reader = open({0, 1});
  fixture_.counting().reset();
  // The literal false returns before any reader is used. The null filter is evaluated but names no
  // column, so it causes no read of the store either.
  EXPECT_FALSE(read(reader, 0, "false", {0, 1}).has_value());
  EXPECT_FALSE(read(reader, 0, "CAST(NULL AS BOOLEAN)", {0, 1}).has_value());
  EXPECT_EQ(reads(), 0u);

  auto all = read(reader, 0, "true", {0, 1});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)->num_rows(), 10);

  // The filter has already read the one projected column, so nothing remains for a second read.
  auto only_a = read(reader, 0, "a > 7", {0});
  ASSERT_TRUE(only_a.has_value());
  EXPECT_EQ((*only_a)->num_columns(), 1);
  EXPECT_EQ(int_column(**only_a, "a"), (std::vector<int32_t>{8, 9}));
}

// The expression is valid and evaluates without trouble; what is refused is its integer result.
TEST_F(PushdownTest, ANonBooleanFilterIsAnInternalError) {
  FragmentReader reader = open({0, 1});
  const quarn_sql::Planner planner(quarn_core::schema_to_arrow(fixture_.schema()));
  auto expr = planner.parse_sql_expr("a + 1");
  ASSERT_TRUE(expr.has_value());
  auto out = read_pushdown_batch(reader, 0, *expr, fixture_.schema(), fixture_.projection({0, 1}),
                                 false, false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), query::ErrorKind::Internal);
  EXPECT_NE(out.error().to_string().find("Unexpected result from predicate evaluation: "),
            std::string::npos)
      << out.error().to_string();
}

// Calls the last step directly with a batch that has just a, while the projection also wants b.
// The message must carry the inner error as well as the schemas.
TEST_F(PushdownTest, FinishNamesBothSchemasWhenAColumnIsMissing) {
  auto batch = testing::rows_batch(fixture_.projection({0}), 0, 3);
  auto out = finish_pushdown_batch(*batch, fixture_.projection({0, 1}), false, false);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().to_string().find("Failed to to select schema "), std::string::npos)
      << out.error().to_string();
  EXPECT_NE(out.error().to_string().find("\nInner error: "), std::string::npos);
}

}  // namespace
}  // namespace quarn
