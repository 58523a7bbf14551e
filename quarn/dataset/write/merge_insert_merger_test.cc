/*
 * Runs the merger on small hand-built joined batches and compares what it yields and records with
 * worked-out results. `joined` lays a batch out as the join would, and `params` with `update_if`
 * or `delete_if` describes the job. `merge_condition_check` then turns the job into a merger, and
 * `merge_joined_batch` returns output rows while leaving counts and deleted ids in the merger's
 * shared holders. Those holders add up over calls, so a test that expects exact totals needs a
 * merger of its own.
 */
#include "quarn/dataset/write/merge_insert_merger.h"

#include <gtest/gtest.h>

#include "platform/query/exec_test_util.h"
#include "quarn-sql/planner.h"

namespace quarn {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using columnar::RecordBatchRef;
using columnar::SchemaRef;
using quarn_core::QuarnErrorKind;
using query::testing::i32;
using query::testing::rows;
using query::testing::str;
using query::testing::u64;

// The key `path` second, so that a null leading column does not decide presence.
SchemaRef source_schema() {
  return columnar::Schema::make(
      {Field::make("value", DataType::int32()), Field::make("path", DataType::utf8())});
}

// Source columns, the same target columns prefixed, `target__rowid` (and `target__rowaddr`).
RecordBatchRef joined(std::vector<std::optional<int32_t>> value,
                      std::vector<std::optional<std::string_view>> path,
                      std::vector<std::optional<int32_t>> target_value,
                      std::vector<std::optional<std::string_view>> target_path,
                      std::vector<std::optional<uint64_t>> row_ids, bool with_row_addr = false) {
  // The position of a column tells the source side from the target side, so the target columns
  // must follow in the order of the source fields. All the vectors describe the same rows and need
  // equal lengths.
  columnar::Fields fields = source_schema()->fields();
  fields.push_back(Field::make("target_value", DataType::int32()));
  fields.push_back(Field::make("target_path", DataType::utf8()));
  fields.push_back(Field::make("target__rowid", DataType::uint64()));
  std::vector<ArrayRef> columns = {i32(value), str(path), i32(target_value), str(target_path),
                                   u64(row_ids)};
  if (with_row_addr) {
    fields.push_back(Field::make("target__rowaddr", DataType::uint64()));
    // The row ids double as row addresses, so a test that passes one number can look for it both
    // in the `_rowaddr` output and in the deleted set.
    columns.push_back(u64(row_ids));
  }
  auto batch = columnar::RecordBatch::make(columnar::Schema::make(fields), std::move(columns));
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

// Names in the text resolve against `schema`, so the same column is written differently for the
// two kinds of condition: `source.value` for an update, plain `value` for a delete.
query::LogicalExpr condition(const SchemaRef& schema, std::string_view text) {
  const quarn_sql::Planner planner(schema);
  auto parsed = planner.parse_filter(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return *parsed;
}

// The key is `path`, which is position 1 of the source schema. An empty `{}` passed for either
// action leaves that class of rows alone.
MergeInsertParams params(MatchedAction matched, bool insert, UnmatchedTargetAction target) {
  MergeInsertParams p;
  p.on_keys = {"path"};
  p.matched_action = std::move(matched);
  p.insert_unmatched_source = insert;
  p.unmatched_target_action = std::move(target);
  return p;
}
MatchedAction update_if(std::string_view text) {
  // The condition sees two struct columns, `source` and `target`, because it compares both sides
  // of a matched row.
  return MatchedAction{
      MatchedAction::UpdateIf{condition(merge_condition_schema(source_schema()), text)}};
}
UnmatchedTargetAction delete_if(std::string_view text) {
  // The names are those of the source schema, but the condition is applied to target-only rows and
  // so reads the target's values: `value > 5` holds for row e (9) and not for row c (3) of
  // `every_class`.
  return UnmatchedTargetAction{UnmatchedTargetAction::DeleteIf{condition(source_schema(), text)}};
}

// Reads the set under its lock, as its guard demands. A set that gives no id list comes back as an
// empty vector, and the callers compare in order, so they list the expected ids ascending.
std::vector<uint64_t> deleted_ids(const BatchMerger& merger) {
  std::lock_guard lock(merger.deleted_row_set->mu);
  return merger.deleted_row_set->rows.row_ids().value_or(std::vector<uint64_t>{});
}

// One batch of every class: matched a (target 1 → 10), matched b (target 7 → 2), source-only
// d, and target-only c (3) and e (9).
RecordBatchRef every_class() {
  // Each row is read down the five lists: the third is source (4, d) with a null target and null
  // row id, the fourth is a null source beside target (3, c) with row id 2.
  return joined({10, 2, 4, {}, {}}, {"a", "b", "d", {}, {}}, {1, 7, {}, 3, 9},
                {"a", "b", {}, "c", "e"}, {0, 1, {}, 2, 3});
}

TEST(BatchMerger, ActionsOnJoinedBatches) {
  struct Case {
    std::string what;
    MergeInsertParams params;
    RecordBatchRef batch;
    std::vector<std::vector<std::string>> outputs;  // rows of each output batch
    MergeCounts::Values counts;
    // Replaced rows belong here too, since their old version must go. "Update all" on
    // `every_class` therefore expects ids 0 and 1 although its deleted count is 0.
    std::vector<uint64_t> deleted;
  };
  using MA = MatchedAction;
  using UTA = UnmatchedTargetAction;
  const MA update_all{MA::UpdateAll{}};
  const RecordBatchRef matched_only = joined({10, 2}, {"a", "b"}, {1, 7}, {"a", "b"}, {0, 1});
  // The counts read inserted, updated, deleted. For `source.value > target.value`, row a passes
  // (10 > 1) and row b fails (2 > 7), so only a is written, one update is counted and only id 0 is
  // recorded. Conditions that are constants are listed apart from those that give a value per row,
  // and a null condition acts like false. In `outputs`, `{}` means no batch at all, while an inner
  // `{}` is a batch with no rows.
  const Case cases[] = {
      {"only matched rows, nothing to do", params({}, false, {}), matched_only, {}, {0, 0, 0}, {}},
      {"update all and insert",
       params(update_all, true, {}),
       every_class(),
       {{"10|a", "2|b"}, {"4|d"}},
       {1, 2, 0},
       {0, 1}},
      {"update if, array result",
       params(update_if("source.value > target.value"), true, {}),
       every_class(),
       {{"10|a"}, {"4|d"}},
       {1, 1, 0},
       {0}},
      {"update if, constant false",
       params(update_if("false"), false, {}),
       every_class(),
       {},
       {0, 0, 0},
       {}},
      {"update if, constant null",
       params(update_if("CAST(NULL AS BOOLEAN)"), false, {}),
       every_class(),
       {},
       {0, 0, 0},
       {}},
      {"the source-only batch even when empty",
       params(update_all, true, {}),
       matched_only,
       {{"10|a", "2|b"}, {}},
       {0, 2, 0},
       {0, 1}},
      {"delete target-only rows",
       params({}, false, UTA{UTA::Delete{}}),
       every_class(),
       {},
       {0, 0, 2},
       {2, 3}},
      {"delete without target-only rows",
       params({}, false, UTA{UTA::Delete{}}),
       matched_only,
       {},
       {0, 0, 0},
       {}},
      {"delete if, array result",
       params({}, false, delete_if("value > 5")),
       every_class(),
       {},
       {0, 0, 1},
       {3}},
      {"delete if, constant true",
       params({}, false, delete_if("true")),
       every_class(),
       {},
       {0, 0, 2},
       {2, 3}},
      {"delete if, constant false",
       params({}, false, delete_if("false")),
       every_class(),
       {},
       {0, 0, 0},
       {}},
      // Leading columns null on either side: presence comes from the row id and the key.
      {"a target row whose leading column is null is matched",
       params(update_all, true, {}),
       joined({5}, {"a"}, {{}}, {"a"}, {0}),
       {{"5|a"}, {}},
       {0, 1, 0},
       {0}},
      {"a source row whose leading column is null is inserted",
       params(update_all, true, {}),
       joined({{}}, {"b"}, {{}}, {{}}, {{}}),
       {{"NULL|b"}},
       {1, 0, 0},
       {}},
      {"a source row with a null key is inserted, never matched",
       params(update_all, true, UTA{UTA::Delete{}}),
       joined({5, {}}, {{}, {}}, {{}, 8}, {{}, {}}, {{}, 4}),
       {{"5|NULL"}},
       {1, 0, 1},
       {4}},
  };
  // A new merger for each case keeps the counts and deleted ids of one case out of the next.
  for (const Case& c : cases) {
    auto merger = merge_condition_check(c.params, source_schema(), false);
    ASSERT_TRUE(merger.has_value()) << c.what << ": " << merger.error();
    auto outputs = merge_joined_batch(c.batch, *merger);
    ASSERT_TRUE(outputs.has_value()) << c.what << ": " << outputs.error();
    std::vector<std::vector<std::string>> got;
    for (const RecordBatchRef& output : *outputs) {
      // Without row addresses the output schema is the source's own, and this holds for the empty
      // insert batch as well.
      EXPECT_EQ(*output->schema(), *source_schema()) << c.what;
      got.push_back(rows({output}));
    }
    // Comparing the nested lists also checks how many batches came back and that updates precede
    // inserts.
    EXPECT_EQ(got, c.outputs) << c.what;
    const MergeCounts::Values counts = merger->counts->get();
    EXPECT_EQ(counts.inserted_rows, c.counts.inserted_rows) << c.what;
    EXPECT_EQ(counts.updated_rows, c.counts.updated_rows) << c.what;
    EXPECT_EQ(counts.deleted_rows, c.counts.deleted_rows) << c.what;
    EXPECT_EQ(deleted_ids(*merger), c.deleted) << c.what;
  }
}

TEST(BatchMerger, APartialSourceKeepsRowAddressesAndNullsThemForInsertedRows) {
  MergeInsertParams p = params(MatchedAction{MatchedAction::UpdateAll{}}, true, {});
  auto merger = merge_condition_check(p, source_schema(), true);
  ASSERT_TRUE(merger.has_value()) << merger.error();
  EXPECT_EQ(merger->output_schema->num_fields(), 3);
  EXPECT_EQ(merger->output_schema->field(2)->name(), "_rowaddr");
  // The address 1 << 32 is 4294967296, which is offset 0 of fragment 1. The second row has no
  // target side, so there is no address to carry over and its output must be null.
  auto outputs = merge_joined_batch(
      joined({10, 4}, {"a", "d"}, {1, {}}, {"a", {}}, {uint64_t(1) << 32, {}}, true), *merger);
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ(rows({(*outputs)[0]}), std::vector<std::string>{"10|a|4294967296"});
  EXPECT_EQ(rows({(*outputs)[1]}), std::vector<std::string>{"4|d|NULL"});
  EXPECT_EQ(deleted_ids(*merger), std::vector<uint64_t>{uint64_t(1) << 32});

  // A batch without the row-address column does not fit this merger.
  auto misfit = merge_joined_batch(joined({1}, {"a"}, {1}, {"a"}, {0}), *merger);
  // Two source columns, two target columns and the row id make five, while a merger made with row
  // addresses expects six.
  ASSERT_FALSE(misfit.has_value());
  EXPECT_EQ(misfit.error().kind(), QuarnErrorKind::Internal);
}

TEST(BatchMerger, ATargetRowMatchedTwiceIsRefused) {
  MergeInsertParams p = params(MatchedAction{MatchedAction::UpdateAll{}}, true, {});
  // Only this part of the message is searched for, so the wording before it may change, but the
  // key column must be named.
  const std::string message =
      "more than one source row; the source must hold each value of the "
      "key columns (path) at most once";
  // Twice in one batch, and once in each of two batches.
  {
    auto merger = merge_condition_check(p, source_schema(), false);
    ASSERT_TRUE(merger.has_value());
    auto twice =
        merge_joined_batch(joined({1, 2}, {"a", "a"}, {0, 0}, {"a", "a"}, {5, 5}), *merger);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_NE(twice.error().to_string().find(message), std::string::npos) << twice.error();
  }
  auto merger = merge_condition_check(p, source_schema(), false);
  ASSERT_TRUE(merger.has_value());
  // Both calls share one merger, whose holders outlast a batch. The first match of row id 5 is
  // fine by itself; with a new merger for the second batch, the repeat would look like a first
  // match too.
  ASSERT_TRUE(merge_joined_batch(joined({1}, {"a"}, {0}, {"a"}, {5}), *merger).has_value());
  auto again = merge_joined_batch(joined({2}, {"a"}, {0}, {"a"}, {5}), *merger);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), QuarnErrorKind::InvalidInput);
}

// The error has to come from `merge_condition_check`, before any batch is merged. `source.value +
// target.value` is a sum of integers and `value` is an Int32 column, so neither can pick rows.
TEST(BatchMerger, ConditionsMustYieldBooleans) {
  struct Case {
    MergeInsertParams params;
    std::string message;
  };
  const Case cases[] = {
      {params(update_if("source.value + target.value"), false, {}),
       "Merge insert conditions must be expressions that return a boolean value, received a "
       "'when matched update if' expression ("},
      {params({}, false, delete_if("value")),
       "Merge insert conditions must be expressions that return a boolean value, received "
       "expression (value) which has data type Int32"},
  };
  for (const Case& c : cases) {
    auto merger = merge_condition_check(c.params, source_schema(), false);
    ASSERT_FALSE(merger.has_value()) << c.message;
    EXPECT_EQ(merger.error().kind(), QuarnErrorKind::InvalidInput);
    // The expected texts are prefixes or parts of the message. The first stops at the opening
    // parenthesis and leaves open how the sum is printed.
    EXPECT_NE(merger.error().to_string().find(c.message), std::string::npos) << merger.error();
  }
}

TEST(BatchMerger, AnyColumnPresent) {
  const RecordBatchRef batch =
      joined({1, {}, {}}, {"a", "b", {}}, {1, 2, 3}, {"a", "b", "c"}, {0, 1, 2});
  struct Case {
    int first;
    int count;
    std::vector<std::optional<bool>> present;
  };
  // Row 1 has a null `value` but the path "b", so it is absent for the range 0+1 and present for
  // 0+2. Columns 2 to 4 hold no nulls, which makes every row present, and an empty range finds
  // nothing present in any row.
  const Case cases[] = {{0, 1, {true, false, false}},
                        {0, 2, {true, true, false}},
                        {2, 3, {true, true, true}},
                        {0, 0, {false, false, false}}};
  for (const Case& c : cases) {
    auto present = any_column_present(*batch, c.first, c.count);
    ASSERT_TRUE(present.has_value()) << present.error();
    std::vector<std::optional<bool>> got;
    // `get` gives an optional, so a null in the result would differ from false and fail the
    // comparison.
    for (int64_t i = 0; i < (*present)->length(); ++i) got.push_back((*present)->get(i));
    EXPECT_EQ(got, c.present) << c.first << "+" << c.count;
  }
}

}  // namespace
}  // namespace quarn
