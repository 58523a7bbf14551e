/*
 * Checks how row masks become selection vectors and row-id lists, and how the three index plan
 * nodes turn index answers into batches. The fixture builds small tables with one insert per
 * fragment, so an expected row can be written as a fragment number and an offset. Most node tests
 * plug in an in-memory loader whose answer is fixed, which lets them reach inexact outcomes at
 * will; the lookup test also runs against a B-tree built on the table. Plans are collected to the
 * end before anything is asserted, since the nodes report failures through their streams.
 */
#include "quarn/io/exec/scalar_index.h"

#include <gtest/gtest.h>

#include "platform/query/operators.h"
#include "quarn/dataset/delete.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/io/exec/prefilter_source.h"
#include "quarn/io/exec/scalar_index_testing.h"
#include "quarn/io/exec/utils.h"

namespace quarn {
namespace {

using quarn_core::row_address;
using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;
using quarn_index::ScalarIndexExpr;
using quarn_index::SearchOutcomeKind;
using testing::answer;
using testing::leaf;
using testing::MemoryIndexLoader;

columnar::SchemaRef xy_schema() {
  return columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32(), false),
                                 columnar::Field::make("y", columnar::DataType::int32())});
}

// The row count and the zero-filled y column are both sized before `xs` is moved into its array;
// reading `xs.size()` after the move would no longer give the count.
columnar::RecordBatchRef xy_rows(std::vector<int32_t> xs) {
  std::vector<int32_t> ys(xs.size(), 0);
  const int64_t n = int64_t(xs.size());
  return *columnar::RecordBatch::make(
      xy_schema(),
      {columnar::Int32Array::from(std::move(xs)), columnar::Int32Array::from(std::move(ys))}, n);
}

// Flattens column 0 of the batches in batch order, so expectations cover row order as well as
// content. Column 0 must be the UInt64 row ids, which rules out lookups made with keys, where the
// key column comes first.
std::vector<uint64_t> row_ids_of(const std::vector<columnar::RecordBatchRef>& batches) {
  std::vector<uint64_t> out;
  for (const auto& batch : batches) {
    const auto* ids = columnar::as<columnar::UInt64Array>(*batch->column(0));
    for (int64_t i = 0; i < ids->length(); ++i) out.push_back(ids->value(i));
  }
  return out;
}

// Drains the plan and converts a query error back to the engine's `Result`. Building a node does
// no index work, so the refusals the tests look for surface here and not in `make`.
Result<std::vector<columnar::RecordBatchRef>> run(const query::PlanRef& plan) {
  return from_sql(query::collect(plan, query::TaskContext::make_default()));
}

class ScalarIndexNodesTest : public testing::IndexTable {
 protected:
  // Fragments of the given x values, one insert each.
  DatasetPtr table(const std::vector<std::vector<int32_t>>& fragments) {
    // The first list creates the table, so `fragments` must hold at least one entry.
    DatasetPtr dataset = write(xy_schema(), {xy_rows(fragments[0])});
    for (size_t i = 1; i < fragments.size(); ++i) {
      // Each further list is appended to the dataset the previous step returned, which makes
      // fragment numbers follow list positions: for {{1, 2, 3}, {4, 5}}, x = 4 sits at address (1,
      // 0).
      WriteSettings append;
      append.mode = TableWriteMode::Append;
      InsertBuilder builder{dataset, &append};
      auto schema = *quarn_core::schema_from_arrow(*xy_schema());
      auto written = insert_builder_execute(
          builder, schema,
          {xy_schema(), quarn_sql::BatchStream::from_values({xy_rows(fragments[i])})});
      EXPECT_TRUE(written.has_value()) << written.error();
      dataset = std::make_shared<const Dataset>(std::move(*written));
    }
    return dataset;
  }
  DatasetPtr with_btree(DatasetPtr dataset, const std::string& column) {
    // The shared dataset is const while `create_index` works on a mutable one, so the index is
    // made on a copy and the caller's dataset is left without it.
    Dataset copy = *dataset;
    auto made =
        create_index(copy, std::vector<std::string>{column}, quarn_index::EngineIndexType::BTree,
                     std::nullopt, ScalarIndexParams(), false);
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::make_shared<const Dataset>(std::move(copy));
  }
};

// The selection vector's layout by which lists are present.
TEST(SelectionVectorTest, OffsetsAndNullsFollowThePresentLists) {
  const RowIdTreeMap allow = RowIdTreeMap::from_ids(std::vector<uint64_t>{1, 2});
  const RowIdTreeMap block = RowIdTreeMap::from_ids(std::vector<uint64_t>{7});
  // The sizes are asked of the lists themselves, so the expected offsets hold whatever the
  // serialised form measures.
  const int32_t a = int32_t(allow.serialized_size());
  const int32_t b = int32_t(block.serialized_size());
  struct Case {
    RowIdMask mask;
    std::vector<int32_t> offsets;
    bool row0, row1;
  };
  // An absent list adds no bytes, so its end offset repeats the one before: block only gives {0,
  // 0, b}, allow only {0, a, a}. The validity flags, not the lengths, say which list is present.
  const std::vector<Case> cases = {
      {RowIdMask::all_rows(), {0, 0, 0}, false, false},
      {RowIdMask::block(block), {0, 0, b}, false, true},
      {RowIdMask::allow(allow), {0, a, a}, true, false},
      {RowIdMask{allow, block}, {0, a, a + b}, true, true},
  };
  for (const Case& c : cases) {
    auto batch = selection_vector_batch(c.mask);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    ASSERT_EQ((*batch)->num_rows(), 2);
    EXPECT_EQ((*batch)->schema()->field(0)->name(), "result");
    const auto* lists = columnar::as<columnar::BinaryArray>(*(*batch)->column(0));
    ASSERT_NE(lists, nullptr);
    const auto offsets = lists->value_offsets();
    EXPECT_EQ(std::vector<int32_t>(offsets.begin(), offsets.end()), c.offsets);
    EXPECT_EQ(lists->is_valid(0), c.row0);
    EXPECT_EQ(lists->is_valid(1), c.row1);
    // The prefilter's loader reads back the same mask.
    auto back = selection_vector_loader(query::RecordBatchStream::from_values({*batch}))->load();
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.mask);
  }
}

TEST_F(ScalarIndexNodesTest, ScalarIndexExecShowsTheTreeAndAnswersExactResultsOnly) {
  DatasetPtr dataset = table({{1, 2, 3}});
  auto loader = std::make_shared<MemoryIndexLoader>();
  loader
      ->add("x",
            answer(SearchOutcomeKind::Exact, RowIdTreeMap::from_ids(std::vector<uint64_t>{0, 2})))
      .add("y", answer(SearchOutcomeKind::Exact, RowIdTreeMap::from_ids(std::vector<uint64_t>{2})));
  // The leaves answer {0, 2} and {2}, so the AND must come out as {2}; a result taken from x alone
  // would still contain 0.
  auto node =
      ScalarIndexExec::make(dataset, ScalarIndexExpr::and_(leaf("x", 1), leaf("y", 2)), loader);
  EXPECT_EQ(node->display(), "ScalarIndexQuery: query=AND(x = 1,y = 2)");
  EXPECT_EQ(node->statistics()->num_rows, query::Estimate<int64_t>::exact(2));
  // Compares pointers: with no children the very same node comes back, not an equal copy.
  EXPECT_EQ(node->with_new_children({}).value(), node);
  EXPECT_EQ(node->with_new_children({node}).error().message(),
            "ScalarIndexExec does not have children");
  auto batches = run(node);
  ASSERT_TRUE(batches.has_value()) << batches.error();
  ASSERT_EQ(batches->size(), 1u);
  auto mask = selection_vector_loader(query::RecordBatchStream::from_values(*batches))->load();
  EXPECT_EQ(mask->allow_list, RowIdTreeMap::from_ids(std::vector<uint64_t>{2}));

  // The answer holds no rows at all, yet it is refused: the outcome's kind decides, not its
  // contents.
  auto inexact = std::make_shared<MemoryIndexLoader>();
  inexact->add("x", answer(SearchOutcomeKind::Superset, RowIdTreeMap()));
  auto refused = run(ScalarIndexExec::make(dataset, leaf("x", 1), inexact));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "not yet implemented: Support for non-exact query results as pre-filter for vector "
                "search"),
            std::string::npos)
      << refused.error();
}

// The row ids of a mask over a fragment list of 3 and 2 rows (listed second, then first).
TEST_F(ScalarIndexNodesTest, MaskRowIdsFollowTheListAndTheLists) {
  DatasetPtr dataset = table({{1, 2, 3}, {4, 5}});
  const auto& all = *dataset->manifest->fragments;
  // Listed in reverse, so that list order and address order differ and the cases can tell which
  // one is followed.
  const std::vector<quarn_table::Fragment> listed = {all[1], all[0]};
  // Fragment 1 is allowed as a whole, without single row offsets, so its rows have to be listed
  // from the fragment: two rows give (1, 0) and (1, 1). Fragment 9 is not in the list and must
  // vanish.
  RowIdTreeMap whole;
  whole.insert_whole_fragment(1);
  whole.insert(row_address(9, 0));
  const RowIdTreeMap outside = RowIdTreeMap::from_ids(
      std::vector<uint64_t>{row_address(0, 2), row_address(1, 1), row_address(7, 0)});
  const RowIdTreeMap blocked = RowIdTreeMap::from_ids(std::vector<uint64_t>{row_address(0, 1)});
  struct Case {
    const char* name;
    RowIdMask mask;
    std::vector<uint64_t> ids;
  };
  // Without an allow list the rows follow the fragment list, fragment 1 first. With one they
  // follow the allow list, so (0, 2) precedes (1, 1), and (7, 0) is dropped because fragment 7 is
  // not listed.
  const std::vector<Case> cases = {
      {"neither list: every row, list order",
       RowIdMask::all_rows(),
       {row_address(1, 0), row_address(1, 1), row_address(0, 0), row_address(0, 1),
        row_address(0, 2)}},
      {"block only",
       RowIdMask::block(blocked),
       {row_address(1, 0), row_address(1, 1), row_address(0, 0), row_address(0, 2)}},
      {"ids outside the list dropped, allow order",
       RowIdMask::allow(outside),
       {row_address(0, 2), row_address(1, 1)}},
      {"a whole fragment falls back to addresses",
       RowIdMask::allow(whole),
       {row_address(1, 0), row_address(1, 1)}},
      {"allow and block",
       RowIdMask{outside, RowIdTreeMap::from_ids(std::vector<uint64_t>{row_address(1, 1)})},
       {row_address(0, 2)}},
  };
  for (const Case& c : cases) {
    auto ids = mask_row_ids(*dataset, listed, c.mask);
    ASSERT_TRUE(ids.has_value()) << c.name << ": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << c.name;
  }
  std::vector<quarn_table::Fragment> unrecorded = listed;
  // With no allow list each fragment's rows must be counted out, so one missing row count fails
  // the whole call.
  unrecorded[0].physical_rows.reset();
  auto refused = mask_row_ids(*dataset, unrecorded, RowIdMask::all_rows());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Fragment doesn't have physical rows recorded"),
            std::string::npos);
}

TEST_F(ScalarIndexNodesTest, MaterializeIndexExecLeavesDeletedRowsOutAndCutsBatches) {
  Dataset dataset = *table({{1, 2, 3}, {4, 5}});
  // x = 2 is the second row of fragment 0, address (0, 1), which the index answer below still
  // names. The fragment list is read only after this delete, so it belongs to the dataset the node
  // scans.
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "x = 2").has_value());
  auto shared = std::make_shared<const Dataset>(dataset);
  auto fragments = shared->manifest->fragments;
  auto loader = std::make_shared<MemoryIndexLoader>();
  // An at-most answer is used like an exact one.
  loader->add("x", answer(SearchOutcomeKind::Superset,
                          RowIdTreeMap::from_ids(std::vector<uint64_t>{
                              row_address(0, 0), row_address(0, 1), row_address(1, 0)})));
  auto node = MaterializeIndexExec::make(shared, leaf("x", 1), fragments, loader);
  EXPECT_EQ(node->display(), "MaterializeIndex: query=x = 1");
  auto batches = run(node);
  ASSERT_TRUE(batches.has_value()) << batches.error();
  EXPECT_EQ(row_ids_of(*batches), (std::vector<uint64_t>{row_address(0, 0), row_address(1, 0)}));

  // 100,000 ids split into 65,536 and 34,464. They run far past the two rows of fragment 1 and
  // still all come out, so allowed ids are matched to the list by fragment, not checked against
  // its row count.
  std::vector<uint64_t> many(100000);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = row_address(1, i);
  auto big = std::make_shared<MemoryIndexLoader>();
  big->add("x", answer(SearchOutcomeKind::Exact, RowIdTreeMap::from_ids(many)));
  auto cut = run(MaterializeIndexExec::make(shared, leaf("x", 1), fragments, big));
  ASSERT_TRUE(cut.has_value()) << cut.error();
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_EQ((*cut)[0]->num_rows(), 65536);
  EXPECT_EQ((*cut)[1]->num_rows(), 34464);

  // `Subset` is the at-least outcome: rows may be missing from it, so unlike the superset above it
  // is refused, even when empty.
  auto at_least = std::make_shared<MemoryIndexLoader>();
  at_least->add("x", answer(SearchOutcomeKind::Subset, RowIdTreeMap()));
  auto refused = run(MaterializeIndexExec::make(shared, leaf("x", 1), fragments, at_least));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "not yet implemented: Support AtLeast in MaterializeIndexExec"),
            std::string::npos)
      << refused.error();
}

TEST_F(ScalarIndexNodesTest, MapIndexExecFindsEachKeyOnceAndSkipsDeletedRows) {
  // The index is built while x = 9 is still in the table; the delete comes afterwards.
  Dataset dataset = *with_btree(table({{5, 6, 7}, {8, 9}}), "x");
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "x = 9").has_value());
  auto shared = std::make_shared<const Dataset>(dataset);
  const columnar::SchemaRef keys_schema =
      columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32())});
  // Optional values allow a null key, which the table's own x column never holds.
  auto keys = [&](std::vector<std::optional<int32_t>> values) {
    return *columnar::RecordBatch::make(
        keys_schema, {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values))},
        int64_t(values.size()));
  };
  // Two input batches must give two output batches. The first finds 5 at (0, 0) once despite the
  // repeated key, and its null matches nothing; the second finds 8 at (1, 0), while 9 at (1, 1) is
  // deleted.
  auto input = *query::memory_exec(keys_schema, {{keys({5, 5, std::nullopt}), keys({9, 8})}});
  auto node = MapIndexExec::make(shared, "x", input);
  EXPECT_EQ(node->display(), "IndexedLookup");
  EXPECT_EQ(node->with_new_children({}).error().message(),
            "MapIndexExec requires exactly one child");
  auto batches = run(node);
  ASSERT_TRUE(batches.has_value()) << batches.error();
  ASSERT_EQ(batches->size(), 2u);
  EXPECT_EQ(row_ids_of({(*batches)[0]}), std::vector<uint64_t>{row_address(0, 0)});
  EXPECT_EQ(row_ids_of({(*batches)[1]}), std::vector<uint64_t>{row_address(1, 0)});

  // The keys reach the index as one IsIn of three values, the null among them.
  size_t searched = 0;
  auto loader = std::make_shared<MemoryIndexLoader>();
  loader->add("x", [&](const quarn_index::IndexQuery& q) -> Result<quarn_index::SearchOutcome> {
    const auto* in = std::get_if<quarn_index::SargableQuery::IsIn>(
        &q.as_any().as<quarn_index::SargableQuery>()->kind());
    // Any other kind of query records 0, so the count of 3 below proves both the query kind and
    // that the repeated 5 is passed on without being removed.
    searched = in ? in->values.size() : 0;
    return quarn_index::SearchOutcome::exact(RowIdTreeMap());
  });
  auto counted = run(MapIndexExec::make(
      shared, "x", *query::memory_exec(keys_schema, {{keys({5, 5, std::nullopt})}}), loader));
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(searched, 3u);
  // No match still yields a batch, with zero rows.
  EXPECT_EQ((*counted)[0]->num_rows(), 0);
}

}  // namespace
}  // namespace quarn
