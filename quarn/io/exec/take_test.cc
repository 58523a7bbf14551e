/*
 * Exercises the take node from planning to streaming, over small tables whose column values follow
 * from the row number. The usual path is to write a table, scan some of its columns together with
 * `_rowid`, wrap that scan in `new_take_exec` with a wider projection, then collect the output and
 * compare it with computed values. Where a test needs exact batches, a delayed read or an input
 * error, it collects the scan first and replays its batches through an in-memory or one-shot
 * input, so that the storage reads left to observe are those of the take.
 */
#include "quarn/io/exec/take.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/log.h"
#include "platform/query/operators.h"
#include "quarn-io/io_pool.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/scanner_testing.h"
#include "quarn/io/exec/scan.h"

namespace quarn {
namespace {

using quarn_core::Projection;

// Fixture on top of `ScanTable` whose helpers make the ingredients of a case: a schema cut down to
// named columns, a projection asking for that schema, and a scan to serve as the input.
class TakeExecTest : public testing::ScanTable {
 protected:
  // The table's fields with these top-level names (a struct restricted to `s_children`
  // when given).
  static quarn_core::Schema columns(const DatasetPtr& dataset,
                                    const std::vector<std::string>& names,
                                    const std::vector<std::string>& s_children = {}) {
    // The ids go into a set, so the order of `names` has no effect on the result. Each name has to
    // exist in the dataset's schema, because the looked-up pointer is used directly.
    std::set<int32_t> ids;
    for (const std::string& name : names) {
      const quarn_core::Field* field = dataset->manifest->schema.field(name);
      if (name == "s" && !s_children.empty()) {
        // The struct's own id goes in beside those of the chosen children. The children left out
        // are what a later take has to fill in.
        ids.insert(field->id);
        for (const std::string& child : s_children) ids.insert(field->child(child)->id);
      } else {
        // The pre-order walk yields pointers into this vector, so it is a named local that
        // outlives the loop rather than a temporary.
        const std::vector<quarn_core::Field> subtree{*field};
        for (const quarn_core::Field* f : quarn_core::fields_pre_order(subtree)) ids.insert(f->id);
      }
    }
    return quarn_core::schema_project_by_ids(dataset->manifest->schema, ids, false);
  }
  // Starts from an empty projection and adds the fields by id, so neither the row id nor the row
  // address is asked for unless a test sets the flag itself.
  static Projection wanted(const DatasetPtr& dataset, const quarn_core::Schema& schema) {
    return projection_with_schema(empty_projection(dataset->manifest->schema), schema.fields);
  }
  static query::PlanRef scan(const DatasetPtr& dataset, quarn_core::Schema schema,
                             bool row_id = true, uint64_t batch_size = 8192) {
    QuarnScanConfig config;
    config.with_row_id = row_id;
    config.batch_size = batch_size;
    // The tests compare whole sequences of values, which needs the rows in table order.
    config.ordered_output = true;
    return QuarnScanExec::make(dataset, dataset->manifest->fragments, std::nullopt,
                               std::make_shared<const quarn_core::Schema>(std::move(schema)),
                               config);
  }
  static std::vector<std::string> names(const columnar::Schema& schema) {
    std::vector<std::string> out;
    for (const auto& field : schema.fields()) out.push_back(field->name());
    return out;
  }
  static std::vector<std::string> strings(const columnar::Array& array) {
    // The cast is unchecked: the caller has to pass a string column. Validity is not looked at, so
    // this suits columns without nulls.
    const auto& values = static_cast<const columnar::StringArray&>(array);
    std::vector<std::string> out;
    for (int64_t i = 0; i < values.length(); ++i) out.emplace_back(values.value(i));
    return out;
  }
  static std::vector<std::string> expected_strings(std::string_view prefix, uint32_t first,
                                                   uint32_t n) {
    // For prefix "b", first 2 and n 3 this gives b2, b3, b4.
    std::vector<std::string> out;
    for (uint32_t i = first; i < first + n; ++i)
      out.push_back(std::string(prefix) + std::to_string(i));
    return out;
  }
};

TEST_F(TakeExecTest, SubtractsTheInputAndAppendsNewColumnsInDatasetOrder) {
  DatasetPtr dataset = table({6, 4});
  // One planning case with three possible outcomes: a non-empty `error` expects planning to fail,
  // an empty `display` without an error expects a null node, and otherwise both the display text
  // and the output column names are compared.
  struct Case {
    std::string name;
    query::PlanRef input;
    Projection projection;
    std::string display;  // empty: no node
    std::vector<std::string> output;
    std::string error;
  };
  // Column b alone could be taken; the row address flag is what makes this projection fail.
  Projection row_addr = wanted(dataset, columns(dataset, {"b"}));
  row_addr.with_row_addr = true;
  // The input carries `_rowid` already, so the request is met by subtraction and nothing is left
  // to take.
  Projection with_row_id = wanted(dataset, columns(dataset, {"a"}));
  with_row_id.with_row_id = true;
  // In the first case the projection names s, a, b, yet the output is a, _rowid, b, s: the input's
  // columns keep their places and the rest follow in dataset order. In the second case s stands in
  // parentheses although the input carries part of it, because its child y still has to be read.
  const Case cases[] = {
      {"new column",
       scan(dataset, columns(dataset, {"a"})),
       wanted(dataset, columns(dataset, {"s", "a", "b"})),
       "Take: columns=\"a, _rowid, (b), (s)\"",
       {"a", "_rowid", "b", "s"},
       ""},
      {"struct in part",
       scan(dataset, columns(dataset, {"s"}, {"x"})),
       wanted(dataset, columns(dataset, {"a", "s"})),
       "Take: columns=\"(s), _rowid, (a)\"",
       {"s", "_rowid", "a"},
       ""},
      {"everything present",
       scan(dataset, columns(dataset, {"a", "b"})),
       wanted(dataset, columns(dataset, {"a", "b"})),
       "",
       {},
       ""},
      {"row id asked and present", scan(dataset, columns(dataset, {"a"})), with_row_id, "", {}, ""},
      {"no row id",
       scan(dataset, columns(dataset, {"a"}), false),
       wanted(dataset, columns(dataset, {"b"})),
       "",
       {},
       "TakeExec requires the input plan to have a column named '_rowid'"},
      {"row address",
       scan(dataset, columns(dataset, {"a"})),
       row_addr,
       "",
       {},
       "Take cannot insert row_id / row_addr: Projection {"},
  };
  for (const Case& c : cases) {
    auto node = new_take_exec(dataset, c.input, c.projection, 2);
    // Tested before `display`, since the error cases leave that empty too and would otherwise pass
    // for "no node" cases.
    if (!c.error.empty()) {
      ASSERT_FALSE(node.has_value()) << c.name;
      EXPECT_NE(node.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << node.error();
      continue;
    }
    ASSERT_TRUE(node.has_value()) << c.name << ": " << node.error();
    if (c.display.empty()) {
      // Nothing left to take is a success holding a null pointer, not an error.
      EXPECT_EQ(*node, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(*node, nullptr) << c.name;
    EXPECT_EQ((*node)->display(), c.display) << c.name;
    EXPECT_EQ(names(*(*node)->schema()), c.output) << c.name;
  }
}

TEST_F(TakeExecTest, AStructGainsItsMissingChildrenInPlace) {
  DatasetPtr dataset = table({6, 4});
  // Batches of at most 3 rows spread the ten rows over several takes, so the struct is merged more
  // than once and across both fragments.
  auto node = new_take_exec(dataset, scan(dataset, columns(dataset, {"s"}, {"x"}), true, 3),
                            wanted(dataset, columns(dataset, {"a", "s"})), 2);
  ASSERT_TRUE(node.has_value() && *node) << (node ? "no node" : node.error().to_string());
  auto batches = query::collect_partition(*node, 0, nullptr);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  std::vector<std::string> y;
  std::vector<std::optional<int32_t>> a;
  for (const auto& batch : *batches) {
    EXPECT_TRUE(batch->schema()->equals_ignoring_metadata(*(*node)->schema()));
    // Column 0 is the struct, which stays where the input had it; column 1 is `_rowid`, and column
    // 2 is the newly appended a.
    const auto& s = static_cast<const columnar::StructArray&>(*batch->column(0));
    ASSERT_EQ(s.num_fields(), 2);
    EXPECT_EQ(s.fields()[1]->name(), "y");
    for (const std::string& v : strings(*s.field(1))) y.push_back(v);
    const auto& column = static_cast<const columnar::Int32Array&>(*batch->column(2));
    for (int64_t i = 0; i < column.length(); ++i) {
      // Nulls are kept as empty optionals, so the comparison below covers validity and position as
      // well as values.
      a.push_back(column.is_valid(i) ? std::optional(column.value(i)) : std::nullopt);
    }
  }
  EXPECT_EQ(y, expected_strings("y", 0, 10));
  std::vector<std::optional<int32_t>> expected;
  for (uint32_t i = 0; i < 10; ++i) {
    expected.push_back(a_is_null(i) ? std::nullopt : std::optional(int32_t(i)));
  }
  EXPECT_EQ(a, expected);
  EXPECT_EQ((*node)->metrics()->output_rows(), 10);
}

TEST_F(TakeExecTest, KeepsInputOrderWhenALaterTakeFinishesFirst) {
  // Writes the three fragments; the dataset used below is opened anew so that its reads go through
  // the delay.
  table({20, 20, 20});
  DatasetPtr dataset = open(/*delayed=*/true);
  // The input is read first, undelayed: one batch per fragment.
  auto input_batches =
      query::collect_partition(scan(dataset, columns(dataset, {"a"}), true, 20), 0, nullptr);
  ASSERT_TRUE(input_batches.has_value());
  ASSERT_EQ(input_batches->size(), 3u);
  // Replaying collected batches keeps the input away from storage, so slowing a file affects the
  // takes alone.
  auto input = query::memory_exec((*input_batches)[0]->schema(), {*input_batches});
  ASSERT_TRUE(input.has_value());
  // The readahead of 3 matches the three input batches. With 1, the second take could not start
  // before the first had ended, and no later take could overtake it.
  auto node = new_take_exec(dataset, *input, wanted(dataset, columns(dataset, {"b"})), 3);
  ASSERT_TRUE(node.has_value() && *node);

  const std::string first_file = (*dataset->manifest->fragments)[0].files[0].path;
  // Set after the input was collected, and for the first fragment's file, so the take that has to
  // come out first is the slow one.
  delay_->slow_down(first_file);
  auto batches = query::collect_partition(*node, 0, nullptr);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  std::vector<std::string> b;
  for (const auto& batch : *batches) {
    for (const std::string& v : strings(*batch->column_by_name("b"))) b.push_back(v);
  }
  EXPECT_EQ(b, expected_strings("b", 0, 60));
  std::vector<std::string> done = delay_->done();
  ASSERT_FALSE(done.empty());
  // Proves that the takes really overlapped. Without this check the test would also pass if they
  // ran one after another.
  EXPECT_EQ(done.front().find(first_file), std::string::npos)
      << "the delayed take finished first: " << done.front();
}

TEST_F(TakeExecTest, AnInputErrorArrivesAfterTheBatchesBeforeIt) {
  DatasetPtr dataset = table({5, 5});
  auto input_batches =
      query::collect_partition(scan(dataset, columns(dataset, {"a"}), true, 5), 0, nullptr);
  ASSERT_TRUE(input_batches.has_value());
  ASSERT_EQ(input_batches->size(), 2u);
  const columnar::SchemaRef schema = (*input_batches)[0]->schema();
  // The error comes third, and the readahead of 4 lets the task reach it while the takes of both
  // batches may still be in flight. It still has to come out behind them.
  std::vector<std::expected<columnar::RecordBatchRef, query::QueryError>> items{
      (*input_batches)[0], (*input_batches)[1],
      std::unexpected(query::QueryError::execution("the input broke"))};
  query::PlanRef input =
      query::one_shot_exec(schema, query::RecordBatchStream::from_items(std::move(items)));
  auto node = new_take_exec(dataset, input, wanted(dataset, columns(dataset, {"b"})), 4);
  ASSERT_TRUE(node.has_value() && *node);
  auto stream = (*node)->execute(0, nullptr);
  ASSERT_TRUE(stream.has_value());
  std::vector<int64_t> rows;
  std::optional<std::string> error;
  while (auto item = stream->next()) {
    if (!item->has_value()) {
      error = item->error().to_string();
      // Reading stops at the first error; what the stream would give after it is not part of this
      // test.
      break;
    }
    rows.push_back((**item)->num_rows());
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{5, 5}));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("the input broke"), std::string::npos) << *error;
}

TEST_F(TakeExecTest, TakingInTurnGivesWhatTheBackgroundTaskGives) {
  DatasetPtr dataset = table({5, 5});
  auto input_batches =
      query::collect_partition(scan(dataset, columns(dataset, {"a"}), true, 5), 0, nullptr);
  ASSERT_TRUE(input_batches.has_value());
  ASSERT_EQ(input_batches->size(), 2u);
  const columnar::SchemaRef schema = (*input_batches)[0]->schema();
  // Every batch with its taken column, then the input's error, then the end.
  auto run = [&](const query::PlanRef& node) {
    // Built afresh on each call, because a run consumes the stream made from these items.
    std::vector<std::expected<columnar::RecordBatchRef, query::QueryError>> items{
        (*input_batches)[0], (*input_batches)[1],
        std::unexpected(query::QueryError::execution("the input broke"))};
    query::PlanRef input =
        query::one_shot_exec(schema, query::RecordBatchStream::from_items(std::move(items)));
    // Swaps the node's scan for the failing input. Going through `with_new_children` keeps the
    // mode of the node under test, so both modes run over equal inputs.
    auto rebuilt = node->with_new_children({input});
    // `EXPECT` rather than `ASSERT`, since a gtest `ASSERT` returns without a value and this
    // lambda returns a vector.
    EXPECT_TRUE(rebuilt.has_value());
    auto stream = (*rebuilt)->execute(0, nullptr);
    EXPECT_TRUE(stream.has_value());
    std::vector<std::string> out;
    while (auto item = stream->next()) {
      if (!item->has_value()) {
        // The text without the source location it was made at.
        const std::string text = item->error().to_string();
        // If the marker does not occur, `find` gives npos and `substr` keeps the whole text.
        out.push_back("error: " + text.substr(0, text.find(", quarn/")));
        continue;
      }
      for (const std::string& v : strings(*(**item)->column_by_name("b"))) out.push_back(v);
    }
    return out;
  };
  auto background = new_take_exec(dataset, scan(dataset, columns(dataset, {"a"})),
                                  wanted(dataset, columns(dataset, {"b"})), 2);
  ASSERT_TRUE(background.has_value() && *background);
  const std::shared_ptr<const TakeExec> in_turn = (*background)->taking_in_turn();
  std::vector<std::string> expected = expected_strings("b", 0, 10);
  const std::vector<std::string> from_background = run(*background);
  // Ten values and one error entry. This is asserted first because the next line steps back from
  // `end()`.
  ASSERT_EQ(from_background.size(), 11u);
  EXPECT_EQ(std::vector(from_background.begin(), from_background.end() - 1), expected);
  EXPECT_NE(from_background.back().find("the input broke"), std::string::npos);
  // This run takes on the test's own thread; the one further down repeats it from a pool thread.
  EXPECT_EQ(run(in_turn), from_background);
  // The mode survives a rebuild, and a pool thread hands its takes to the blocking side.
  auto rebuilt = in_turn->with_new_children({in_turn->input()});
  ASSERT_TRUE(rebuilt.has_value());
  // `with_new_children` returns a general plan, which may be the child itself when nothing is left
  // to take, so the cast also shows that a take node came back.
  auto as_take = std::dynamic_pointer_cast<const TakeExec>(*rebuilt);
  ASSERT_TRUE(as_take && as_take->in_turn());
  // `get()` blocks until the pool task has ended, which keeps the locals captured by reference
  // alive for as long as it uses them.
  auto on_pool = quarn_io::io_pool().spawn([&] { return run(in_turn); }).get();
  ASSERT_TRUE(on_pool.has_value());
  EXPECT_EQ(*on_pool, from_background);
}

TEST_F(TakeExecTest, ANullRowIdIsRefused) {
  DatasetPtr dataset = table({4});
  auto schema = columnar::Schema::make({quarn_table::row_id_field()});
  // The null sits between two good ids, so the batch as a whole has to fail rather than lose a
  // row.
  auto ids = columnar::UInt64Array::from(
      std::vector<std::optional<uint64_t>>{uint64_t(0), std::nullopt, uint64_t(2)});
  auto batch = columnar::RecordBatch::make(schema, {ids}, 3);
  ASSERT_TRUE(batch.has_value());
  auto input = query::memory_exec(schema, {{*batch}});
  ASSERT_TRUE(input.has_value());
  auto node = new_take_exec(dataset, *input, wanted(dataset, columns(dataset, {"b"})), 1);
  // Planning looks at the schema, where `_rowid` is present; the null shows up when the batch is
  // taken.
  ASSERT_TRUE(node.has_value() && *node);
  auto batches = query::collect_partition(*node, 0, nullptr);
  ASSERT_FALSE(batches.has_value());
  EXPECT_NE(batches.error().to_string().find("null _rowid"), std::string::npos)
      << batches.error().to_string();
}

TEST_F(TakeExecTest, DroppingTheStreamEndsTheTaskWithoutAnErrorLog) {
  DatasetPtr dataset = table({40});
  // Forty one-row batches are far more than the channel of 4 and the 2 takes in flight can absorb,
  // so the task still has work when the stream is dropped.
  auto input_batches =
      query::collect_partition(scan(dataset, columns(dataset, {"a"}), true, 1), 0, nullptr);
  ASSERT_TRUE(input_batches.has_value());
  auto input = query::memory_exec((*input_batches)[0]->schema(), {*input_batches});
  ASSERT_TRUE(input.has_value());
  auto node = new_take_exec(dataset, *input, wanted(dataset, columns(dataset, {"b"})), 2);
  ASSERT_TRUE(node.has_value() && *node);
  base::LogCapture logs(base::LevelFilter::Error);
  // Counted after the node exists, so the node's own reference is included and an excess over this
  // number comes from the execution.
  const long before = dataset.use_count();
  {
    // The inner scope destroys the stream after one batch, which closes the channel while the task
    // is running.
    auto stream = (*node)->execute(0, nullptr);
    ASSERT_TRUE(stream.has_value());
    auto first = stream->next();
    ASSERT_TRUE(first && first->has_value());
  }
  // The task holds the dataset until it ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The task ends on another thread, so the count is polled. The deadline turns a task that never
  // ends into a failure below instead of a hang.
  while (dataset.use_count() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(dataset.use_count(), before);
  EXPECT_FALSE(logs.contains("channel was closed by receiver"));
}

TEST_F(TakeExecTest, RebuildsFromItsOriginalProjection) {
  DatasetPtr dataset = table({4});
  auto node = new_take_exec(dataset, scan(dataset, columns(dataset, {"a"})),
                            wanted(dataset, columns(dataset, {"a", "b"})), 1);
  ASSERT_TRUE(node.has_value() && *node);
  // The count of children is checked, so an empty list gives an error and not a node without
  // input.
  auto wrong = (*node)->with_new_children({});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("TakeExec wrong number of children"), std::string::npos);
  // A child that already carries a and b is returned itself.
  query::PlanRef full = scan(dataset, columns(dataset, {"a", "b"}));
  auto rebuilt = (*node)->with_new_children({full});
  ASSERT_TRUE(rebuilt.has_value());
  // Compares pointers: the very same plan comes back, with no take wrapped around it.
  EXPECT_EQ(*rebuilt, full);
  auto stats = (*node)->statistics();
  ASSERT_TRUE(stats.has_value());
  // The count is passed through from the scan of the four-row table; a take adds no rows and drops
  // none.
  EXPECT_EQ(stats->num_rows, query::Estimate<int64_t>::exact(4));
}

}  // namespace
}  // namespace quarn
