/*
 * Runs the pushdown scan over small fragments and checks which rows come out, how much is read and
 * what the filter becomes for a stored batch. Many tests write fragments through the fixture, wrap
 * them in a plan node and compare the collected columns with values worked out by hand. Others
 * hand a statistics batch straight to the simplification step and compare the filters as text. The
 * last one goes through the dataset scanner, to see when the node is chosen. Within a test the
 * helpers share the fixture's store, its request counters and the dataset of the latest node.
 */
#include "quarn/io/exec/pushdown_scan.h"

#include <gtest/gtest.h>

#include "quarn-core/mask.h"
#include "quarn-sql/planner.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/pushdown.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_core::row_address;
using quarn_table::Fragment;
using testing::int_column;
using testing::u64_column;

// Both files of a fragment are written with this split, because files of unequal batch counts are
// refused. The sum has to stay 30, the row count that fragment() declares.
const uint32_t kThreeBatches[] = {10, 10, 10};

// Legacy fragments of 30 rows in stored batches of 10: "a" (a = i) in one file, "b" and
// "c" in another.
class PushdownScanTest : public ::testing::Test {
 protected:
  // The id does not change the values: each fragment holds a = 0 to 29 with b = 10 * a, so
  // expected rows repeat from fragment to fragment. `deleted` holds row offsets within the
  // fragment.
  Fragment fragment(uint64_t id = 0, std::vector<uint32_t> deleted = {}) {
    Fragment f{id,
               {fixture_.write_file(true, {0}, kThreeBatches),
                fixture_.write_file(true, {1, 2}, kThreeBatches)},
               {},
               {},
               30};
    if (!deleted.empty()) f.deletion_file = fixture_.write_deletions(id, deleted);
    return f;
  }

  // Parses and simplifies against the fixture's schema, which yields typed literals such as
  // Int32(3). Tests compare predicates by their text, so the expected text has to come from this
  // same path.
  query::LogicalExpr filter(std::string_view text) {
    const quarn_sql::Planner planner(quarn_core::schema_to_arrow(fixture_.schema()));
    auto parsed = planner.parse_filter(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    auto simplified = planner.simplify_expr(*parsed);
    EXPECT_TRUE(simplified.has_value()) << simplified.error();
    return *simplified;
  }

  // `ids` are field ids, so the default projects a and b. The filter may use columns outside them.
  std::shared_ptr<const QuarnPushdownScanExec> node(std::vector<Fragment> fragments,
                                                    std::string_view text,
                                                    std::set<int32_t> ids = {0, 1},
                                                    ScanConfig config = ordered()) {
    // The dataset has to be built from the list before the next statement moves the list into the
    // node.
    dataset_ = std::make_shared<const Dataset>(fixture_.dataset(fragments));
    auto made = QuarnPushdownScanExec::try_new(
        dataset_, std::make_shared<const std::vector<Fragment>>(std::move(fragments)),
        std::make_shared<const quarn_core::Schema>(fixture_.projection(ids)), filter(text), config);
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }

  // Two batch reads may overlap, yet batches come out in order, so tests can compare exact lists
  // of values.
  static ScanConfig ordered() {
    ScanConfig config;
    config.batch_readahead = 2;
    config.ordered_output = true;
    return config;
  }

  // The rows of one run, or its first error.
  query::Result<std::vector<columnar::RecordBatchRef>> run(const QuarnPushdownScanExec& scan) {
    auto stream = scan.execute(0, nullptr);
    if (!stream) return std::unexpected(stream.error());
    return std::move(*stream).collect();
  }
  // Joins the values of all batches, so a comparison does not depend on how the rows were split
  // into batches.
  std::vector<int32_t> column(const std::vector<columnar::RecordBatchRef>& batches,
                              std::string_view name) {
    std::vector<int32_t> out;
    for (const auto& batch : batches) {
      for (int32_t v : int_column(*batch, name)) out.push_back(v);
    }
    return out;
  }
  // Sums the three kinds of read request since the last reset, so the total holds whichever kind
  // the reader picks.
  size_t reads() {
    auto& c = fixture_.counting();
    return c.count(Operation::Get) + c.count(Operation::GetRange) + c.count(Operation::GetRanges);
  }

  testing::FragmentFixture fixture_;
  DatasetPtr dataset_;
};

TEST_F(PushdownScanTest, BatchesTheStatisticsRuleOutAreNeverRead) {
  // One fragment serves all runs, so the files opened by the warming run are the ones the counted
  // runs open.
  Fragment f = fragment();
  ASSERT_TRUE(run(*node({f}, "a >= 0")).has_value());  // metadata now cached
  struct Case {
    std::string filter;
    std::vector<int32_t> b;
  };
  // The batches hold a in [0, 9], [10, 19] and [20, 29]. None reaches 100; 25 fits the last alone;
  // the bounds say nothing about a remainder, so the third filter has to be evaluated everywhere
  // and finds 5, 15 and 25.
  const Case cases[] = {{"a > 100", {}}, {"a = 25", {250}}, {"a % 10 = 5", {50, 150, 250}}};
  std::vector<size_t> counts;
  for (const Case& c : cases) {
    auto scan = node({f}, c.filter);
    // Reset after the node is built, so that only the requests of the run itself are counted.
    fixture_.counting().reset();
    auto out = run(*scan);
    ASSERT_TRUE(out.has_value()) << c.filter << ": " << out.error().to_string();
    EXPECT_EQ(column(*out, "b"), c.b) << c.filter;
    counts.push_back(reads());
  }
  // No batch read, one batch read, every batch read.
  EXPECT_LT(counts[0], counts[1]);
  // Only the order of the counts is checked, which leaves open how many requests one batch takes.
  EXPECT_LT(counts[1], counts[2]);
}

TEST_F(PushdownScanTest, GuaranteesFromStatistics) {
  // Field a (id 0, nullable Int32) over three batches of 10 rows.
  const quarn_core::Schema fields = fixture_.projection({0});
  const query::LogicalExpr x = filter("a > 100");
  // Builds one row per batch. The null count is optional, so that a batch can leave it unknown.
  auto stats_of = [](std::vector<std::optional<int64_t>> nulls, std::vector<int32_t> min,
                     std::vector<int32_t> max) {
    using columnar::DataType;
    columnar::Fields children{columnar::Field::make("null_count", DataType::int64()),
                              columnar::Field::make("min_value", DataType::int32()),
                              columnar::Field::make("max_value", DataType::int32())};
    auto record = *columnar::StructArray::make(
        children,
        {columnar::Int64Array::from(std::span<const std::optional<int64_t>>(nulls)),
         columnar::Int32Array::from(std::move(min)), columnar::Int32Array::from(std::move(max))});
    // The column is called "0" after the field id of a; statistics are matched to fields by that
    // id, not by the field's name.
    return *columnar::RecordBatch::make(
        columnar::Schema::make({columnar::Field::make("0", record->type())}), {record},
        record->length());
  };
  // With ten rows per batch, a null count of 10 means all null and 3 means some.
  const uint32_t rows[] = {10, 10, 10};
  // Max 50 without nulls: false. Max 150: unsettled. Nulls of unknown count: no guarantee.
  auto predicates = batch_predicates_from_stats(
      x, fields, *stats_of({0, 0, std::nullopt}, {0, 0, 0}, {50, 150, 50}), rows);
  ASSERT_EQ(predicates.size(), 3u);
  // A value in [0, 50] cannot exceed 100, while [0, 150] has values on both sides. The third batch
  // has the same bounds as the first; its missing null count alone keeps the filter whole.
  EXPECT_EQ(predicates[0].to_string(), "Boolean(false)");
  EXPECT_EQ(predicates[1].to_string(), x.to_string());
  EXPECT_EQ(predicates[2].to_string(), x.to_string());

  // Every row null: IS NULL holds; some null: unsettled; none null: false.
  const query::LogicalExpr is_null = filter("a IS NULL");
  // The bounds are the same in all three batches, so the null count alone decides.
  predicates = batch_predicates_from_stats(is_null, fields,
                                           *stats_of({10, 3, 0}, {0, 0, 0}, {9, 9, 9}), rows);
  EXPECT_EQ(predicates[0].to_string(), "Boolean(true)");
  EXPECT_EQ(predicates[1].to_string(), is_null.to_string());
  EXPECT_EQ(predicates[2].to_string(), "Boolean(false)");

  // A column that is no struct is ignored.
  auto flat = *columnar::RecordBatch::make(
      columnar::Schema::make({columnar::Field::make("0", columnar::DataType::int32())}),
      {columnar::Int32Array::from({1, 2, 3})}, 3);
  // The name "0" does match the field here; it is the type that makes the column unusable, and the
  // filter comes back unchanged instead of failing.
  predicates = batch_predicates_from_stats(x, fields, *flat, rows);
  EXPECT_EQ(predicates[0].to_string(), x.to_string());
}

// Stored float bounds leave NaN out, and NaN orders above every number: a page's stored
// maximum bounds nothing from above, while its minimum still rules out what lies below.
TEST(PushdownStatistics, FloatPagesMayHoldNanAboveTheirStoredMaximum) {
  using columnar::DataType;
  using columnar::Field;
  quarn_core::Schema fields = *quarn_core::schema_from_arrow(
      *columnar::Schema::make({Field::make("f", DataType::float64(), false),
                               Field::make("g", DataType::float32(), false)}));
  // Gives f the id 0 and g the id 1, the names that the statistics columns below must carry.
  quarn_core::schema_assign_field_ids(fields);
  // Both fields are declared without nulls and the null counts are 0, so the bounds alone settle a
  // filter.
  auto record = [](DataType type, columnar::ArrayRef min, columnar::ArrayRef max) {
    columnar::Fields children{Field::make("null_count", DataType::int64()),
                              Field::make("min_value", type), Field::make("max_value", type)};
    return *columnar::StructArray::make(children, {columnar::Int64Array::from({0, 0}), min, max});
  };
  // Stored bounds, NaN aside: f in [-1.5, 2.25] and then [1, 1]; g in [0.5, 0.5] twice.
  auto f = record(DataType::float64(), columnar::Float64Array::from({-1.5, 1.0}),
                  columnar::Float64Array::from({2.25, 1.0}));
  auto g = record(DataType::float32(), columnar::Float32Array::from({0.5f, 0.5f}),
                  columnar::Float32Array::from({0.5f, 0.5f}));
  auto stats = *columnar::RecordBatch::make(
      columnar::Schema::make({Field::make("0", f->type()), Field::make("1", g->type())}), {f, g},
      2);
  const quarn_sql::Planner planner(quarn_core::schema_to_arrow(fields));
  const uint32_t rows[] = {10, 10};
  // In batch 1 the stored bounds of f are [1, 1], which taken literally would make f = 1 true and
  // f <> 1 false; a NaN in the page would break both, so they stay. For f < 1 the minimum 1 is
  // enough to give false, while batch 0 starts at -1.5 and stays open.
  struct Case {
    std::string_view filter;
    std::string batch0, batch1;  // "" for the filter unchanged
  } cases[] = {
      {"f > 2.25", "", ""},
      {"f >= 3", "", ""},
      {"f < -1.5", "Boolean(false)", "Boolean(false)"},
      {"f < 1", "", "Boolean(false)"},
      {"f = 1", "", ""},
      {"f <> 1", "", ""},
      {"g > 0.5", "", ""},
      {"g = 0.5", "", ""},
  };
  for (const Case& c : cases) {
    auto logical = planner.simplify_expr(*planner.parse_filter(c.filter));
    ASSERT_TRUE(logical.has_value()) << c.filter;
    auto predicates = batch_predicates_from_stats(*logical, fields, *stats, rows);
    ASSERT_EQ(predicates.size(), 2u);
    EXPECT_EQ(predicates[0].to_string(), c.batch0.empty() ? logical->to_string() : c.batch0)
        << c.filter;
    EXPECT_EQ(predicates[1].to_string(), c.batch1.empty() ? logical->to_string() : c.batch1)
        << c.filter;
  }
}

// The legacy layout keeps no null of a fixed-width column: a null reads back as 0, and the
// statistics of its pages say so too, so that IS NULL gives the same answer with and
// without them (a batch whose statistics counted its nulls was read whole, and its rows,
// which read 0, answered IS NULL).
TEST_F(PushdownScanTest, IsNullOnALegacyBatchOfNullsMatchesWhatItReads) {
  // Batch 0 of "a" was written all null, batch 1 has no null.
  const quarn_core::Schema a = fixture_.projection({0});
  // Writes the file of a by hand, since the values here differ from the fixture's a = i.
  auto writer = quarn_table::open_data_file_writer(*fixture_.store(), a, fixture_.base(),
                                                   quarn_table::QuarnFileVersion::Legacy);
  ASSERT_TRUE(writer.has_value());
  // Ten empty optionals make the all-null batch.
  std::vector<std::optional<int32_t>> nulls(10);
  std::vector<int32_t> values(10, 4);
  for (auto column : {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(nulls)),
                      columnar::Int32Array::from(std::move(values))}) {
    // Each write passes one batch of ten rows, giving the file two stored batches.
    auto batch = *columnar::RecordBatch::make(quarn_core::schema_to_arrow(a), {column}, 10);
    ASSERT_TRUE((*writer)->write(std::span(&batch, 1)).has_value());
  }
  auto finished = (*writer)->finish();
  ASSERT_TRUE(finished.has_value());
  // The file of b needs the same split into two batches as the file of a.
  const uint32_t two[] = {10, 10};
  Fragment f{0, {finished->second, fixture_.write_file(true, {1}, two)}, {}, {}, 20};

  auto opened = fixture_.fragment(f).open(fixture_.schema(), {});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const int32_t ids[] = {0};
  auto stats = fragment_reader_page_stats(*opened, ids);
  // The result can hold an error or no statistics at all; both are ruled out before the triple
  // dereference below.
  ASSERT_TRUE(stats.has_value() && stats->has_value());
  const uint32_t rows[] = {10, 10};
  auto predicates = batch_predicates_from_stats(filter("a IS NULL"), a, ***stats, rows);
  EXPECT_EQ(predicates[0].to_string(), "Boolean(false)");
  EXPECT_EQ(predicates[1].to_string(), "Boolean(false)");

  // Neither filter may find a row: the nulls come back as 0 and b is never negative. The second
  // also brings another column into the filter.
  for (const char* where : {"a IS NULL", "a IS NULL OR b < 0"}) {
    auto out = run(*node({f}, where, {0, 1}));
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(column(*out, "b"), (std::vector<int32_t>{})) << where;
  }
  // Shows that the nulls do read as 0: the ten rows of batch 0 match, with b from 0 to 90, and
  // batch 1 holds only 4.
  auto zeros = run(*node({f}, "a = 0", {0, 1}));
  ASSERT_TRUE(zeros.has_value()) << zeros.error().to_string();
  EXPECT_EQ(column(*zeros, "b"), (std::vector<int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
}

TEST_F(PushdownScanTest, DeletedRowsNeverAppearAndRowColumnsComeLast) {
  ScanConfig config = ordered();
  config.with_row_id = true;
  config.with_row_address = true;
  // One row is deleted from each batch of fragment 0 and none from fragment 1, so the two halves
  // of the expected lists differ.
  std::vector<Fragment> fragments{fragment(0, {2, 12, 25}), fragment(1)};
  // Evaluated on the filter columns, read whole (true under the statistics), and skipped.
  struct Case {
    std::string filter;
    std::vector<int32_t> a;
  };
  // The rows expected when everything matches: 27 from fragment 0, then all 30 of fragment 1.
  std::vector<int32_t> live;
  for (int32_t i = 0; i < 30; ++i) {
    if (i != 2 && i != 12 && i != 25) live.push_back(i);
  }
  for (int32_t i = 0; i < 30; ++i) live.push_back(i);
  // Of 0 to 3 and 12, fragment 0 has lost 2 and 12, which leaves 0, 1, 3; fragment 1 gives all
  // five.
  const Case cases[] = {{"a < 4 OR a = 12", {0, 1, 3, 0, 1, 2, 3, 12}}, {"a >= 0", live}};
  for (const Case& c : cases) {
    auto out = run(*node(fragments, c.filter, {0, 1}, config));
    ASSERT_TRUE(out.has_value()) << c.filter << ": " << out.error().to_string();
    EXPECT_EQ(column(*out, "a"), c.a) << c.filter;
    ASSERT_FALSE(out->empty());
    std::vector<std::string> names;
    for (const auto& field : out->front()->schema()->fields()) names.push_back(field->name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "_rowaddr", "_rowid"}));
    // The third row out is offset 3, because offset 2 is deleted: an address counts stored rows,
    // not emitted ones. This holds for both filters.
    EXPECT_EQ(u64_column(*out->front(), "_rowaddr")[2], row_address(0, 3));
  }
}

TEST_F(PushdownScanTest, NodeShapeAndRefusals) {
  auto scan = node({fragment()}, "a > 3");
  EXPECT_EQ(scan->display(),
            "QuarnPushdownScan: uri=t/data, projection=[a, b], predicate=a > Int32(3), "
            "row_id=false, row_addr=false, ordered=true");
  EXPECT_TRUE(scan->children().empty());
  EXPECT_EQ(scan->with_new_children({}).value().get(), scan.get());
  // The node serves as its own child merely to make the list non-empty.
  auto refused = scan->with_new_children({scan});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "QuarnPushdownScanExec does not accept children");
  EXPECT_EQ(scan->statistics().value().num_rows.precision, query::Precision::Absent);

  // The unknown column is reported when the node is made, so an empty fragment list is enough. The
  // expression is built directly, without the planner and its schema.
  auto missing = QuarnPushdownScanExec::try_new(
      scan->dataset(), std::make_shared<const std::vector<Fragment>>(), scan->projection(),
      query::binary(query::col("zz"), query::Operator::Gt,
                    query::lit(query::ScalarValue::int32(1))),
      ScanConfig{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_NE(missing.error().to_string().find("Filter predicate '"), std::string::npos);

  // A fragment of current-layout files fails alone; the next one is still served.
  const uint32_t ten[] = {10};
  Fragment current{1, {fixture_.write_file(false, {0, 1}, ten)}, {}, {}, 10};
  // The test keeps no reference to this node, so the stream itself has to keep alive what it
  // needs.
  auto stream = node({current, fragment(2)}, "a = 7")->execute(0, nullptr);
  ASSERT_TRUE(stream.has_value());
  auto first = stream->next();
  // An item that holds an error differs from an empty optional, which would mean the stream had
  // ended.
  ASSERT_TRUE(first && !first->has_value());
  EXPECT_NE(first->error().to_string().find("Operation does not yet support v2 fragments"),
            std::string::npos);
  auto second = stream->next();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(int_column(***second, "b"), (std::vector<int32_t>{70}));
}

TEST_F(PushdownScanTest, PlanAssemblyPushesTheFilterIntoLegacyScans) {
  const uint32_t ten[] = {10};
  struct Case {
    bool legacy;
    std::optional<uint64_t> batch_size;
    bool pushdown;
  };
  // An explicit batch size or files of the current layout each keep the filter out of the read.
  const Case cases[] = {
      {true, std::nullopt, true}, {true, 64, false}, {false, std::nullopt, false}};
  for (const Case& c : cases) {
    Fragment f{0, {fixture_.write_file(c.legacy, {0, 1}, ten)}, {}, {}, 10};
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(fixture_.dataset({f})));
    ASSERT_TRUE(scanner.has_value());
    ASSERT_TRUE(project_by_column_names(*scanner, {"a", "b"}).has_value());
    scanner_set_filter_text(*scanner, "a > 6");
    if (c.batch_size) scanner->set_batch_size(*c.batch_size);
    auto plan = scanner_create_plan(*scanner);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string shown = query::display_plan(**plan);
    SCOPED_TRACE(shown);
    EXPECT_EQ(shown.find("QuarnPushdownScan:") != std::string::npos, c.pushdown);
    // The filter must run in one place: a plan either has the pushdown node or a separate
    // FilterExec.
    EXPECT_EQ(shown.find("FilterExec") == std::string::npos, c.pushdown);
    auto rows = scanner_collect_batch(*scanner);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    // The rows are the same whichever plan is chosen: a > 6 over 0 to 9 leaves 7, 8 and 9.
    EXPECT_EQ(int_column(**rows, "b"), (std::vector<int32_t>{70, 80, 90}));
  }
}

}  // namespace
}  // namespace quarn
