/*
 * Checks that filters answered through scalar indices return the same rows as plain scans. The
 * first fixture keeps a small x/y/s table; its helpers append fragments, build B-trees and rewrite
 * recorded coverage, each replacing `dataset_` with a new version, so they have to run before a
 * split or scanner is taken from it. A split, planned or handmade, is then run and compared with
 * the scan, and the kept plan text shows which nodes did the work. The second fixture holds SQL
 * null and number rules against fixed ids, with index use on and off.
 */
#include "quarn/dataset/indexed_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "platform/columnar/compute/selection.h"
#include "quarn-sql/planner.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/io/exec/scalar_index_testing.h"
#include "quarn/io/exec/utils.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_index::ScalarIndexExpr;
using Row = std::tuple<int32_t, int32_t, std::string>;

columnar::SchemaRef xys_schema() {
  return columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32(), false),
                                 columnar::Field::make("y", columnar::DataType::int32()),
                                 columnar::Field::make("s", columnar::DataType::utf8())});
}

columnar::RecordBatchRef xys_rows(const std::vector<Row>& rows) {
  std::vector<int32_t> xs, ys;
  std::vector<std::string_view> ss;
  for (const Row& r : rows) {
    xs.push_back(std::get<0>(r));
    ys.push_back(std::get<1>(r));
    ss.push_back(std::get<2>(r));
  }
  return *columnar::RecordBatch::make(
      xys_schema(),
      {columnar::Int32Array::from(std::move(xs)), columnar::Int32Array::from(std::move(ys)),
       columnar::StringArray::from(ss)},
      int64_t(rows.size()));
}

ScalarIndexExpr equals(std::string column, int32_t value) {
  return testing::leaf(std::move(column), value);
}

// Fixture whose helpers move `dataset_` forward one committed version at a time. The base table
// has two fragments: 0 with the x values 1, 2, 3 and 1 with the values 1, 4. As x = 1 matches once
// in each, a lost fragment shows in the row count.
class IndexedScanTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    dataset_ = write(xys_schema(), {xys_rows({{1, 10, "a1"}, {2, 20, "b2"}, {3, 30, "a3"}})});
    append({{1, 40, "b1"}, {4, 50, "a4"}});
  }
  // Commits `rows` as one more fragment. An index built earlier does not cover it, so calling this
  // before or after `index` decides which path reads the rows.
  void append(const std::vector<Row>& rows) {
    WriteSettings settings;
    settings.mode = TableWriteMode::Append;
    InsertBuilder builder{dataset_, &settings};
    auto schema = *quarn_core::schema_from_arrow(*xys_schema());
    auto written = insert_builder_execute(
        builder, schema, {xys_schema(), quarn_sql::BatchStream::from_values({xys_rows(rows)})});
    ASSERT_TRUE(written.has_value()) << written.error();
    dataset_ = std::make_shared<const Dataset>(std::move(*written));
  }
  void index(const std::string& column) {
    Dataset copy = *dataset_;
    auto made =
        create_index(copy, std::vector<std::string>{column}, quarn_index::EngineIndexType::BTree,
                     std::nullopt, ScalarIndexParams(), false);
    ASSERT_TRUE(made.has_value()) << made.error();
    dataset_ = std::make_shared<const Dataset>(std::move(copy));
  }
  // The index on `column` recorded as covering exactly `fragments`.
  void set_coverage(const std::string& column, std::vector<uint32_t> fragments) {
    IndexMetadata old = **load_scalar_index_for_column(*dataset_, column);
    IndexMetadata changed = old;
    quarn_core::Bitmap32 ids;
    for (uint32_t id : fragments) ids.add(id);
    // Only the recorded bitmap changes; the index data stays as built. An index made over three
    // fragments therefore still holds entries for a fragment its metadata no longer claims, and
    // the plan has to keep those out of the index answer, or the scan of that fragment would give
    // them twice.
    changed.fragment_bitmap = serialize_fragment_bitmap(ids);
    Dataset copy = *dataset_;
    auto committed = commit_index_transaction(
        copy, new_transaction(copy.version(), CreateIndex{{changed}, {old}}));
    ASSERT_TRUE(committed.has_value()) << committed.error();
    dataset_ = std::make_shared<const Dataset>(std::move(copy));
    auto covered = index_expr_covered_fragments(*dataset_, equals(column, 0));
    ASSERT_TRUE(covered.has_value()) << covered.error();
    ASSERT_EQ(covered->to_vector(), fragments);
  }
  query::LogicalExpr expr(std::string_view text) {
    const quarn_sql::Planner planner(quarn_core::schema_to_arrow(dataset_->manifest->schema));
    return *planner.simplify_expr(*planner.parse_filter(text));
  }
  // The split the scanner makes of `filter` over the dataset's indexed columns.
  FilterSplit planned(std::string_view filter) {
    const quarn_sql::Planner planner(quarn_core::schema_to_arrow(dataset_->manifest->schema));
    auto catalog = scalar_index_info(*dataset_);
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    auto plan = quarn_index::plan_filter(*planner.parse_filter(filter), planner, *catalog, true);
    EXPECT_TRUE(plan.has_value()) << plan.error();
    return filter_split_of(std::move(*plan));
  }
  // A split made by hand, for index answers that no plan of the real indices gives.
  FilterSplit split(ScalarIndexExpr index_part, std::optional<std::string> residual,
                    std::string whole) {
    FilterSplit out;
    out.index_part = std::move(index_part);
    // An absent residual stays unset. `whole` has to state the complete condition, index part
    // included, since it is all that uncovered fragments are filtered with.
    if (residual) out.residual = expr(*residual);
    out.whole = expr(whole);
    return out;
  }
  Scanner scanner(std::vector<std::string> columns = {"x", "y", "s"}) {
    Scanner s = *new_dataset_scanner(dataset_);
    EXPECT_TRUE(project_by_column_names(s, columns).has_value());
    return s;
  }
  // Rows of a batch as sorted text lines of every column.
  static std::vector<std::string> lines(const columnar::RecordBatchRef& batch) {
    std::vector<std::string> out;
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      std::string line;
      for (int c = 0; c < batch->num_columns(); ++c) {
        line += (*query::ScalarValue::from_array(batch->column(c), i)).to_string() + "|";
      }
      out.push_back(line);
    }
    // The two inputs of an indexed plan come in no fixed order, so the lines are sorted before
    // comparing. Duplicates stay, so a row delivered twice still shows as a difference.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The indexed plan's rows equal those of the same filter with index use off.
  void expect_same_rows(Scanner s, const FilterSplit& split, std::string_view filter,
                        size_t expected_rows,
                        std::shared_ptr<const quarn_index::ScalarIndexLoader> loader = nullptr) {
    // `s` is a copy, because it is first planned with the split and then turned into the plain
    // scan. The split already carries its conditions, so `filter` serves the plain run only and
    // must mean the same as the split.
    auto plan = scanner_create_plan_for_split(s, split, loader);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    plan_text_ = query::display_plan(**plan);
    auto batches = from_sql(query::collect(*plan, query::TaskContext::make_default()));
    ASSERT_TRUE(batches.has_value()) << batches.error() << "\n" << plan_text_;
    auto indexed = columnar::compute::concat_batches((*plan)->schema(), *batches);
    ASSERT_TRUE(indexed.has_value());
    s.index_filtering = false;
    scanner_set_filter_text(s, std::string(filter));
    auto plain = scanner_collect_batch(s);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(lines(*indexed), lines(*plain)) << plan_text_;
    // Equal answers could both be wrong or empty, so the test gives the row count as well.
    EXPECT_EQ(size_t((*indexed)->num_rows()), expected_rows) << plan_text_;
  }

  DatasetPtr dataset_;
  std::string plan_text_;
};

TEST_F(IndexedScanTest, AnExactIndexOverEveryFragmentNeedsNoTakeAndNoFilter) {
  index("x");
  // No data columns are asked for, so the index answer is already the result: the row ids of (1,
  // 10) and (1, 40), one from each fragment. The absent QuarnScan below shows that no fragment was
  // left uncovered.
  Scanner ids = scanner({});
  ids.with_row_id = true;
  expect_same_rows(ids, planned("x = 1"), "x = 1", 2);
  EXPECT_NE(plan_text_.find("MaterializeIndex: query=x = 1"), std::string::npos) << plan_text_;
  EXPECT_EQ(plan_text_.find("Take"), std::string::npos) << plan_text_;
  EXPECT_EQ(plan_text_.find("Filter"), std::string::npos) << plan_text_;
  EXPECT_EQ(plan_text_.find("QuarnScan"), std::string::npos) << plan_text_;

  // Data columns and row addresses come through a take and the row-address node.
  Scanner wide = scanner();
  wide.with_row_address = true;
  expect_same_rows(wide, planned("x = 1"), "x = 1", 2);
  EXPECT_NE(plan_text_.find("AddRowAddrExec"), std::string::npos) << plan_text_;
}

TEST_F(IndexedScanTest, AFragmentAppendedAfterTheIndexIsScannedWithTheWholeFilter) {
  // Built before the append, the index covers fragments 0 and 1 only. It yields two rows; scanning
  // fragment 2 adds (1, 60) and must drop (7, 70), which makes three.
  index("x");
  append({{1, 60, "a5"}, {7, 70, "b7"}});
  Scanner s = scanner();
  s.with_row_address = true;
  expect_same_rows(s, planned("x = 1"), "x = 1", 3);
  EXPECT_NE(plan_text_.find("Union"), std::string::npos) << plan_text_;
  // The scanner keeps its order: the index rows come first, then the scanned ones.
  EXPECT_NE(plan_text_.find("ConcatPartitionsExec"), std::string::npos) << plan_text_;
  EXPECT_NE(plan_text_.find("QuarnScan"), std::string::npos) << plan_text_;

  s.keep_order = false;
  expect_same_rows(s, planned("x = 1"), "x = 1", 3);
  EXPECT_NE(plan_text_.find("RepartitionExec"), std::string::npos) << plan_text_;
}

// Pages of a limit and offset without an ordering, over fragments the index covers and
// fragments it does not: together they are the whole answer, each row once, in the one
// sequence that every run at this version gives.
TEST_F(IndexedScanTest, PagesWithoutAnOrderAreOneSequence) {
  index("x");
  for (int fragment = 0; fragment < 6; ++fragment) {
    std::vector<Row> rows;
    // In 40 rows, r % 9 is below 2 twice in each of four full rounds and again at r = 36 and 37,
    // so 10 rows fail x >= 2. Each y is unique, 1203 for r = 3 of `fragment` 2, and so names its
    // row.
    for (int r = 0; r < 40; ++r) rows.emplace_back(r % 9, 1000 + fragment * 100 + r, "n");
    append(rows);
  }
  const auto sequence = [&](std::optional<int64_t> limit, std::optional<int64_t> offset) {
    Scanner s = scanner({"y"});
    scanner_set_filter_text(s, "x >= 2");
    if (limit || offset) {
      EXPECT_TRUE(scanner_limit(s, limit, offset).has_value());
    }
    auto batch = scanner_collect_batch(s);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    std::vector<int32_t> ys;
    if (!batch) return ys;
    auto column = columnar::downcast<columnar::Int32Array>((*batch)->column(0));
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) ys.push_back(column->value(i));
    return ys;
  };
  const std::vector<int32_t> whole = sequence(std::nullopt, std::nullopt);
  std::vector<int32_t> distinct = whole;
  std::sort(distinct.begin(), distinct.end());
  ASSERT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
  ASSERT_EQ(whole.size(), 3u + 6 * 30);  // 30 of each 40 appended rows have x >= 2
  for (int run = 0; run < 10; ++run) {
    std::vector<int32_t> paged;
    // Of 183 rows, 26 pages are full and the page at offset 182 holds one. Seven divides neither
    // the 3 covered rows nor the 30 of each appended fragment, so pages cross the borders between
    // inputs and between fragments.
    for (int64_t at = 0; at < int64_t(whole.size()); at += 7) {
      const std::vector<int32_t> page = sequence(7, at);
      paged.insert(paged.end(), page.begin(), page.end());
    }
    ASSERT_EQ(paged, whole) << "run " << run;
    ASSERT_EQ(sequence(std::nullopt, std::nullopt), whole) << "run " << run;
  }
}

TEST_F(IndexedScanTest, AResidualIsFilteredAfterTheTake) {
  index("x");
  // The three x = 1 rows have y 10, 40 and 5. The residual drops 10 from the index rows, the whole
  // filter drops 5 in the scanned fragment, and b1 remains. Only `s` is projected, so y is read
  // for the filter but must not reach the output.
  append({{1, 5, "a9"}});
  expect_same_rows(scanner({"s"}), planned("x = 1 AND y > 15"), "x = 1 AND y > 15", 1);
}

TEST_F(IndexedScanTest, OnlyFragmentsEveryIndexCoversAreAnsweredByTheIndices) {
  append({{5, 40, "c"}, {1, 80, "d"}});  // fragment 2
  index("x");
  index("y");
  set_coverage("x", {0, 1});
  set_coverage("y", {1, 2});
  // Coverage is intersected for an OR too: fragment 0 is outside the y index and fragment 2
  // outside the x index, so a match on the missing side could be lost there. Only fragment 1 is
  // left.
  const ScalarIndexExpr either = ScalarIndexExpr::or_(equals("x", 1), equals("y", 40));
  auto covered = index_expr_covered_fragments(*dataset_, either);
  ASSERT_TRUE(covered.has_value()) << covered.error();
  EXPECT_EQ(covered->to_vector(), std::vector<uint32_t>{1});
  // The rows are (1, 10), (1, 40), (5, 40) and (1, 80). The second meets both conditions and must
  // come once; the last lies in fragment 2 and is still in the x index data, yet has to come from
  // the scan alone.
  expect_same_rows(scanner(), planned("x = 1 OR y = 40"), "x = 1 OR y = 40", 4);
  EXPECT_NE(plan_text_.find("MaterializeIndex: query=OR(x = 1,y = 40)"), std::string::npos);
}

TEST_F(IndexedScanTest, AnInexactIndexIsRecheckedOnTheTakenRows) {
  // The real index gives the dataset its coverage of fragments 0 and 1; the answers come from the
  // loader below.
  index("s");
  // Every row of the covered fragments comes back; the recheck keeps those holding "a".
  auto loader = std::make_shared<testing::MemoryIndexLoader>();
  quarn_core::RowIdTreeMap all;
  all.insert_whole_fragment(0);
  all.insert_whole_fragment(1);
  // A Superset answer may hold rows that do not match, so all five rows are taken and the recheck
  // has to drop b2 and b1. `s` is read for that although only x is projected.
  loader->add("s", testing::answer(quarn_index::SearchOutcomeKind::Superset, all), false);
  const ScalarIndexExpr contains = ScalarIndexExpr::column_query(
      "s",
      std::make_shared<const quarn_index::TextQuery>(quarn_index::TextQuery::string_contains("a")));
  ASSERT_TRUE(contains.needs_recheck());
  expect_same_rows(scanner({"x"}), split(contains, std::nullopt, "contains(s, 'a')"),
                   "contains(s, 'a')", 3, loader);
  EXPECT_NE(plan_text_.find("Filter"), std::string::npos) << plan_text_;
}

TEST_F(IndexedScanTest, AFragmentWithoutPhysicalRowsDropsTheIndexPart) {
  index("x");
  Scanner s = scanner();
  // A copied list is changed, so the manifest keeps its counts. One fragment without a count is
  // enough to lose the index for the whole query, fragment 0 included. The plan is only displayed,
  // not run.
  std::vector<quarn_table::Fragment> fragments = *dataset_->manifest->fragments;
  fragments[1].physical_rows.reset();
  s.set_fragments(fragments);
  auto plan = scanner_create_plan_for_split(s, planned("x = 1"));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(query::display_plan(**plan).find("MaterializeIndex"), std::string::npos);
}

TEST_F(IndexedScanTest, PrefilterSourceFollowsTheSplitAndTheFragmentList) {
  index("x");
  Scanner s = scanner();
  s.prefilter = true;
  auto exact = plan_prefilter_source(s, planned("x = 1"));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(prefilter_source_debug(*exact), "ScalarIndexQuery(ScalarIndexQuery: query=x = 1)");
  // The index on x cannot decide y, so the residual calls for a filtered input that yields row
  // ids.
  auto with_residual = plan_prefilter_source(s, planned("x = 1 AND y > 1"));
  ASSERT_TRUE(with_residual.has_value()) << with_residual.error();
  EXPECT_TRUE(std::holds_alternative<FilteredRowIds>(*with_residual));
  s.prefilter = false;
  auto off = plan_prefilter_source(s, planned("x = 1"));
  EXPECT_TRUE(std::holds_alternative<NoPrefilterSource>(*off));
  s.prefilter = true;
  // This is the dataset's own full list; setting it at all makes the search a fragment scan, which
  // is refused.
  s.set_fragments(*dataset_->manifest->fragments);
  auto refused = plan_prefilter_source(s, planned("x = 1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::IO);
  EXPECT_NE(refused.error().to_string().find("This operation is not supported for fragment scan"),
            std::string::npos);
}

// Rows 0 .. 5 of nullable columns, each indexed by a B-tree and again (as the b-twin) by a
// bitmap, and a label list:
//   x, xb: 1, null, 3, 5, null, 2           p, pb: true, null, false, true, null, false
//   g (Float32, B-tree): 0.1, 0.5, null, 2, 0.1, -1
//   tags (label list): [l01], [l02, l01], null, [], [l03], [l01, l03]
class IndexedFilterTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    using columnar::DataType;
    using columnar::Field;
    const auto tag_item = Field::make("item", DataType::utf8());
    auto schema = columnar::Schema::make({
        Field::make("id", DataType::int32(), false),
        Field::make("x", DataType::int64()),
        Field::make("xb", DataType::int64()),
        Field::make("p", DataType::boolean()),
        Field::make("pb", DataType::boolean()),
        Field::make("g", DataType::float32()),
        Field::make("tags", DataType::list(tag_item)),
    });
    const std::vector<std::optional<int64_t>> x = {1, std::nullopt, 3, 5, std::nullopt, 2};
    const std::vector<std::optional<bool>> p = {true, std::nullopt, false,
                                                true, std::nullopt, false};
    const std::vector<std::optional<float>> g = {0.1f, 0.5f, std::nullopt, 2.0f, 0.1f, -1.0f};
    const std::vector<std::string_view> items = {"l01", "l02", "l01", "l03", "l01", "l03"};
    const bool tag_valid[] = {true, true, false, true, true, true};
    // List i takes the items from offset i up to offset i + 1, so row 1 is items 1 and 2, l02 and
    // l01. Rows 2 and 3 both run from 3 to 3; only the validity flag tells the null list from the
    // empty one.
    auto tags = *columnar::ListArray::make(
        {0, 1, 3, 3, 3, 4, 6}, columnar::StringArray::from(items),
        columnar::Bitmap::from_bools(std::span<const bool>(tag_valid)), tag_item);
    auto xs = columnar::Int64Array::from(std::span<const std::optional<int64_t>>(x));
    auto ps = columnar::BooleanArray::from(std::span<const std::optional<bool>>(p));
    // `xs` and `ps` each fill two columns, so a difference between twins can come only from how
    // their indices answer.
    dataset_ = write(
        schema,
        {*columnar::RecordBatch::make(
            schema,
            {columnar::Int32Array::from(std::vector<int32_t>{0, 1, 2, 3, 4, 5}), xs, xs, ps, ps,
             columnar::Float32Array::from(std::span<const std::optional<float>>(g)), tags},
            6)});
    using quarn_index::EngineIndexType;
    const std::pair<const char*, EngineIndexType> indices[] = {
        {"x", EngineIndexType::BTree}, {"xb", EngineIndexType::Bitmap},
        {"p", EngineIndexType::BTree}, {"pb", EngineIndexType::Bitmap},
        {"g", EngineIndexType::BTree}, {"tags", EngineIndexType::LabelList}};
    for (const auto& [column, type] : indices) {
      Dataset copy = *dataset_;
      auto made = create_index(copy, std::vector<std::string>{column}, type, std::nullopt,
                               ScalarIndexParams(), false);
      ASSERT_TRUE(made.has_value()) << column << ": " << made.error();
      dataset_ = std::make_shared<const Dataset>(std::move(copy));
    }
  }
  // The ids `filter` selects, ascending, and the plan's text.
  Result<std::vector<int32_t>> ids(std::string_view filter, bool use_index) {
    Scanner s = *new_dataset_scanner(dataset_);
    EXPECT_TRUE(project_by_column_names(s, {"id"}).has_value());
    s.index_filtering = use_index;
    scanner_set_filter_text(s, std::string(filter));
    // This plan is made for its text only; the collect call below does its own planning. A
    // planning error is passed over here because that call returns it, and `plan_text_` then still
    // holds the previous filter's plan.
    if (auto plan = scanner_create_plan(s)) plan_text_ = query::display_plan(**plan);
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, scanner_collect_batch(s));
    auto column = columnar::downcast<columnar::Int32Array>(batch->column(0));
    std::vector<int32_t> out(column->values().begin(), column->values().end());
    std::sort(out.begin(), out.end());
    return out;
  }

  DatasetPtr dataset_;
  std::string plan_text_;
};

// What SQL selects on these rows (the ids SQLite gives for the same filters), through the
// B-tree, the bitmap and the label-list index and with index use off: a negation never
// selects a row where the negated filter is null, IS tests are never null, and a number a
// column cannot hold is compared in the wider type.
TEST_F(IndexedFilterTest, IndicesAnswerWhatSqlSelects) {
  struct Case {
    std::string_view filter;
    std::vector<int32_t> ids;
    bool indexed;  // answered through an index
  };
  // For x = 3, x IN (1, NULL) is null, so its negation selects nothing; IS TRUE on a null is
  // false, so NOT (p IS TRUE) takes rows 1 and 4 too. As a Float32, 0.1 widens to about
  // 0.1000000015, hence g = 0.1 finds nothing and g > 0.1 finds rows 0 and 4. Such a literal, like
  // 1.5 for an integer column, keeps the index out, while 0.5 and 1.0 convert exactly and use it.
  // An OR with id, which has no index, cannot use one either.
  const std::vector<Case> cases = {
      {"x IN (1, NULL)", {0}, true},
      {"NOT (x IN (1, NULL))", {}, true},
      {"NOT (xb IN (1, NULL))", {}, true},
      {"NOT (xb IN (3, NULL)) OR id = 0", {0}, false},
      {"NOT (x IN (3))", {0, 3, 5}, true},
      {"NOT (p IS TRUE)", {1, 2, 4, 5}, true},
      {"NOT (pb IS TRUE)", {1, 2, 4, 5}, true},
      {"NOT (p IS FALSE)", {0, 1, 3, 4}, true},
      {"NOT (pb IS FALSE)", {0, 1, 3, 4}, true},
      {"NOT (pb IS FALSE) AND NOT (x = 1)", {3}, true},
      {"NOT p", {2, 5}, true},
      {"NOT pb", {2, 5}, true},
      {"g = 0.1", {}, false},
      {"g != 0.1", {0, 1, 3, 4, 5}, false},
      {"g > 0.1", {0, 1, 3, 4}, false},
      {"g = 0.5", {1}, true},
      {"g < 1", {0, 1, 4, 5}, true},
      {"x = 1.5", {}, false},
      {"xb < 1.5", {0}, false},
      {"x = 1.0", {0}, true},
      {"array_has_any(tags, ['l01', NULL])", {0, 1, 5}, true},
      {"array_has_any(tags, ['l03'])", {4, 5}, true},
      // A NULL label is found only in a list holding a null item, and these hold none.
      {"array_has_all(tags, ['l01', NULL])", {}, true},
      {"array_has_all(tags, ['l01'])", {0, 1, 5}, true},
  };
  for (const Case& c : cases) {
    for (bool use_index : {true, false}) {
      auto found = ids(c.filter, use_index);
      ASSERT_TRUE(found.has_value()) << c.filter << ": " << found.error();
      EXPECT_EQ(*found, c.ids) << c.filter << (use_index ? " with" : " without") << " the indices\n"
                               << plan_text_;
      if (use_index) {
        // Checked in both directions: an indexed filter must not fall back to a scan unnoticed,
        // and an inexact literal must not reach an index.
        EXPECT_EQ(plan_text_.find("MaterializeIndex") != std::string::npos, c.indexed)
            << c.filter << "\n"
            << plan_text_;
      }
    }
  }
}

// A filter that does not parse is the caller's input, in a scan as in an update or delete.
TEST_F(IndexedFilterTest, AnUnparsableFilterIsInvalidInput) {
  // A missing operand, an unclosed list and an unclosed string. `ids` ignores the failed plan, so
  // the error seen here comes from collecting.
  for (std::string_view filter : {"x = ", "x IN (1,", "'open"}) {
    auto found = ids(filter, true);
    ASSERT_FALSE(found.has_value()) << filter;
    EXPECT_EQ(found.error().kind(), quarn_core::QuarnErrorKind::InvalidInput) << found.error();
    EXPECT_NE(found.error().to_string().find("Filter is not valid: "), std::string::npos)
        << found.error();
  }
}

}  // namespace
}  // namespace quarn
