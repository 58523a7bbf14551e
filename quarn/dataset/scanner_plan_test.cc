/*
 * Checks how a scanner's settings become a query plan and what rows that plan yields. Tests build
 * small tables through the ScanTable fixture, project columns and then set filters, limits and
 * orderings on a Scanner. Some compare the displayed plan text and the row range held by the scan
 * node, which the text does not show. Others collect the result into one batch and compare it with
 * rows worked out by hand from the table's numbering rule. Tests that write several tables in turn
 * must empty the shared folder between them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "quarn/dataset/delete.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/scanner_testing.h"
#include "quarn/io/exec/scan.h"

namespace quarn {
namespace {

using quarn_table::Fragment;

class ScannerPlanTest : public testing::ScanTable {
 protected:
  // A failed projection is recorded as a test failure, but the scanner is still returned, so the
  // caller's later checks run too.
  static Scanner scanner_of(const DatasetPtr& dataset, const std::vector<std::string>& names) {
    Scanner scanner = *new_dataset_scanner(dataset);
    EXPECT_TRUE(project_by_column_names(scanner, names).has_value());
    return scanner;
  }
  // Searches depth first, testing a node before its children, and returns the first scan it meets,
  // or null when the plan has none. The pointer is borrowed from the plan, so the plan must
  // outlive it.
  static const QuarnScanExec* find_scan(const query::PlanRef& plan) {
    if (const auto* scan = plan->as<QuarnScanExec>()) return scan;
    for (const query::PlanRef& child : plan->children()) {
      if (const auto* scan = find_scan(child)) return scan;
    }
    return nullptr;
  }
  // The cast is unchecked: the caller must pass a string column. The values are copied out, so the
  // result does not depend on the batch staying alive.
  static std::vector<std::string> strings(const columnar::Array& array) {
    const auto& values = static_cast<const columnar::StringArray&>(array);
    std::vector<std::string> out;
    for (int64_t i = 0; i < values.length(); ++i) out.emplace_back(values.value(i));
    return out;
  }
};

TEST_F(ScannerPlanTest, PlanShapes) {
  DatasetPtr v2 = table({8, 4});
  const std::string v2_uri = v2->base.child("data").as_str();
  struct Case {
    std::string name;
    std::function<Scanner()> make;
    std::string plan;
    // The rows the scan node itself is told to read, start included and end excluded. It is absent
    // when the scan must read everything.
    std::optional<RowRange> range;
  };
  // The line carries no indentation of its own; each expected plan ends the text before it with
  // the spaces that fit the scan's depth.
  auto scan_line = [&](const std::string& columns, bool row_id) {
    return "QuarnScan: uri=" + v2_uri + ", projection=[" + columns +
           "], row_id=" + (row_id ? "true" : "false") + ", row_addr=false, ordered=true\n";
  };
  // A copy, so that clearing the counts leaves the manifest shared by the other cases as it was.
  std::vector<Fragment> no_counts = *v2->manifest->fragments;
  for (Fragment& fragment : no_counts) fragment.physical_rows = std::nullopt;
  const std::vector<Case> cases = {
      {"plain scan",
       [&] {
         return scanner_of(v2, {"a", "b"});
       },
       scan_line("a, b", false), std::nullopt},
      {"filter with b late",
       [&] {
         // Only a is needed to test the filter, so b is fetched afterwards by Take for the rows
         // that pass. Take needs row ids, hence row_id=true though nobody asked for them. Its
         // output is a, _rowid, b, which is why the projection reads b@2 and drops position 1.
         Scanner s = scanner_of(v2, {"a", "b"});
         scanner_set_filter_text(s, "a > 3");
         return s;
       },
       "ProjectionExec: expr=[a@0 as a, b@2 as b]\n"
       "  Take: columns=\"a, _rowid, (b)\"\n"
       "    CoalesceBatchesExec: target_batch_size=8192\n"
       "      FilterExec: a@0 > Int32(3)\n        " +
           scan_line("a", true),
       std::nullopt},
      {"all early",
       [&] {
         Scanner s = scanner_of(v2, {"a", "b"});
         scanner_set_filter_text(s, "a > 3");
         // With b read by the scan itself there is no Take, and b sits at position 1. The scan
         // still yields row ids, which the projection drops.
         s.set_late_columns(LateMaterialization{LateMaterialization::Kind::AllEarly, {}});
         return s;
       },
       "ProjectionExec: expr=[a@0 as a, b@1 as b]\n"
       "  FilterExec: a@0 > Int32(3)\n    " +
           scan_line("a, b", true),
       std::nullopt},
      {"filter, limit 10, offset 5",
       [&] {
         Scanner s = scanner_of(v2, {"a", "b"});
         scanner_set_filter_text(s, "a > 3");
         // The limit has to count rows that passed the filter, so it is a node above FilterExec
         // and the scan gets no range. It sits below Take, so b is fetched for at most 10 rows.
         EXPECT_TRUE(scanner_limit(s, 10, 5).has_value());
         return s;
       },
       "ProjectionExec: expr=[a@0 as a, b@2 as b]\n"
       "  Take: columns=\"a, _rowid, (b)\"\n"
       "    CoalesceBatchesExec: target_batch_size=8192\n"
       "      GlobalLimitExec: skip=5, fetch=10\n"
       "        FilterExec: a@0 > Int32(3)\n          " +
           scan_line("a", true),
       std::nullopt},
      {"limit 10, offset 5 over 12 rows",
       [&] {
         Scanner s = scanner_of(v2, {"a", "b"});
         // Without a filter, stored positions equal result positions, so the limit becomes a range
         // and needs no node. 5 + 10 = 15 is cut to the 12 rows there are, giving 5 to 12.
         EXPECT_TRUE(scanner_limit(s, 10, 5).has_value());
         return s;
       },
       scan_line("a, b", false), RowRange{5, 12}},
      {"limit past the rows",
       [&] {
         Scanner s = scanner_of(v2, {"a"});
         // The end is cut from 100 to the 12 stored rows.
         EXPECT_TRUE(scanner_limit(s, 100, std::nullopt).has_value());
         return s;
       },
       scan_line("a", false), RowRange{0, 12}},
      {"limit 0",
       [&] {
         Scanner s = scanner_of(v2, {"a"});
         // Zero becomes an empty range, not an absent one, which would mean reading all rows.
         EXPECT_TRUE(scanner_limit(s, 0, std::nullopt).has_value());
         return s;
       },
       scan_line("a", false), RowRange{0, 0}},
      {"limit 0 with a filter",
       [&] {
         Scanner s = scanner_of(v2, {"a"});
         scanner_set_filter_text(s, "a > 3");
         // The filter rules out a range here as well, so the zero shows up as fetch=0. Column a is
         // already read for the filter, so no Take is needed.
         EXPECT_TRUE(scanner_limit(s, 0, std::nullopt).has_value());
         return s;
       },
       "ProjectionExec: expr=[a@0 as a]\n"
       "  GlobalLimitExec: skip=0, fetch=0\n"
       "    FilterExec: a@0 > Int32(3)\n      " +
           scan_line("a", true),
       std::nullopt},
      {"empty projection with row ids",
       [&] {
         // No column is named, but the row ids give the scan something to return. Without them the
         // same projection is refused, as the Refusals test shows.
         Scanner s = scanner_of(v2, {});
         s.set_with_row_id();
         return s;
       },
       scan_line("", true), std::nullopt},
      {"fragments without physical row counts",
       [&] {
         Scanner s = scanner_of(v2, {"a", "b"});
         // A filtered plan does not depend on the counts: the expected text is the same as for the
         // late b case above.
         s.set_fragments(no_counts);
         scanner_set_filter_text(s, "a > 3");
         return s;
       },
       "ProjectionExec: expr=[a@0 as a, b@2 as b]\n"
       "  Take: columns=\"a, _rowid, (b)\"\n"
       "    CoalesceBatchesExec: target_batch_size=8192\n"
       "      FilterExec: a@0 > Int32(3)\n        " +
           scan_line("a", true),
       std::nullopt},
  };
  for (const Case& c : cases) {
    Scanner scanner = c.make();
    auto plan = scanner_create_plan(scanner);
    // This has to be an ASSERT, because the lines below dereference the plan.
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    EXPECT_EQ(query::display_plan(**plan), c.plan) << c.name;
    const QuarnScanExec* scan = find_scan(*plan);
    ASSERT_NE(scan, nullptr) << c.name;
    // Compared separately because the text cannot tell a plain scan from one with limit 10 and
    // offset 5.
    EXPECT_EQ(scan->range(), c.range) << c.name;
  }
}

// For legacy files an unfiltered limit shows up twice, as a range on the scan and as a
// GlobalLimitExec node, and only the node may cut rows.
TEST_F(ScannerPlanTest, LegacyTablesCutLimitsWithALimitNode) {
  DatasetPtr legacy = table({8, 4}, /*legacy=*/true);
  struct Case {
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
    std::vector<std::string> b;
    RowRange range;
  };
  const Case cases[] = {
      {10, 5, {"b5", "b6", "b7", "b8", "b9", "b10", "b11"}, {5, 12}},
      {0, std::nullopt, {}, {0, 0}},
      {3, std::nullopt, {"b0", "b1", "b2"}, {0, 3}},
  };
  for (const Case& c : cases) {
    Scanner s = scanner_of(legacy, {"b"});
    ASSERT_TRUE(scanner_limit(s, c.limit, c.offset).has_value());
    auto plan = scanner_create_plan(s);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::string text = query::display_plan(**plan);
    // An absent offset prints as skip=0. The limit is dereferenced unchecked, so each case here
    // has to set one.
    EXPECT_NE(text.find(fmt::format("GlobalLimitExec: skip={}, fetch={}", c.offset.value_or(0),
                                    *c.limit)),
              std::string::npos)
        << text;
    // The range is passed on; the legacy scan does not apply it.
    ASSERT_NE(find_scan(*plan), nullptr);
    EXPECT_EQ(find_scan(*plan)->range(), c.range);
    auto batch = scanner_collect_batch(s);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    // Shows that the rows are cut once. If the scan also applied 5 to 12, the node would skip five
    // more and leave only b10 and b11.
    EXPECT_EQ(strings(*(*batch)->column(0)), c.b);
  }
}

TEST_F(ScannerPlanTest, ALimitOfZeroYieldsNoRowsOnEveryPath) {
  for (bool legacy : {false, true}) {
    // Both rounds write to the same folder, and table() creates its first fragment in Create mode,
    // so the earlier table has to go first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DatasetPtr dataset = table({8, 4}, legacy);
    for (bool filtered : {false, true}) {
      Scanner s = scanner_of(dataset, {"a", "b"});
      // Rows 4 to 9 and 11 pass this filter (a is null at 3 and 10), so an empty result can only
      // come from the limit.
      if (filtered) scanner_set_filter_text(s, "a > 3");
      ASSERT_TRUE(scanner_limit(s, 0, std::nullopt).has_value());
      auto batch = scanner_collect_batch(s);
      ASSERT_TRUE(batch.has_value()) << batch.error();
      EXPECT_EQ((*batch)->num_rows(), 0) << "legacy " << legacy << ", filtered " << filtered;
    }
  }
}

// Each case spoils a scanner that starts out valid with column a. The setters raise nothing the
// test looks at; the error is expected from planning.
TEST_F(ScannerPlanTest, Refusals) {
  DatasetPtr dataset = table({4});
  struct Case {
    std::string name;
    std::function<void(Scanner&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing to scan", [](Scanner& s) { (void)project_by_column_names(s, {}); },
       "no columns were selected and with_row_id is false, there is nothing to scan"},
      {"missing ordering column",
       [](Scanner& s) { s.set_order_by(std::vector{ColumnOrder::asc_nulls_last("zz")}); },
       "Column zz does not exist"},
      {"both searches",
       [](Scanner& s) {
         s.nearest = quarn_index::Query{};
         s.full_text_query = quarn_index::FullTextSearchQuery{};
       },
       "Cannot have both nearest and full text search"},
  };
  for (const Case& c : cases) {
    Scanner s = scanner_of(dataset, {"a"});
    c.set(s);
    auto plan = scanner_create_plan(s);
    ASSERT_FALSE(plan.has_value()) << c.name;
    // Searches for the message anywhere in the error, so text before or after it does not matter.
    EXPECT_NE(plan.error().to_string().find(c.error), std::string::npos)
        << c.name << ": " << plan.error();
  }
}

// Combines deletions, a filter, a two-key ordering, a limit with offset and small batches, then
// compares the result with the same query worked out over plain row numbers.
TEST_F(ScannerPlanTest, StreamEqualsANaiveEvaluation) {
  const std::vector<uint32_t> sizes = {30, 25, 20};
  table(sizes);
  Dataset dataset = *open();
  // Deletions in every fragment: rows whose index is 2 mod 9.
  ASSERT_TRUE(delete_rows_by_predicate(dataset, "s.x % 90 = 20").has_value());
  // Copied only after the delete, so that the scan sees the dataset as the delete left it.
  auto shared = std::make_shared<const Dataset>(dataset);

  // Column a is used by the filter and the ordering but is not returned.
  Scanner s = scanner_of(shared, {"b", "s"});
  scanner_set_filter_text(s, "a > 5 OR a IS NULL");
  s.set_order_by(std::vector{ColumnOrder::asc_nulls_first("a"), ColumnOrder::desc_nulls_last("b")});
  ASSERT_TRUE(scanner_limit(s, 12, 4).has_value());
  // Seven is less than the 12 rows asked for and less than any fragment holds, so rows lost or
  // reordered at a batch edge would show.
  s.set_batch_size(7);
  auto batch = scanner_collect_batch(s);
  ASSERT_TRUE(batch.has_value()) << batch.error();

  struct Row {
    std::optional<int32_t> a;
    std::string b;
    int32_t x;
  };
  std::vector<Row> rows;
  for (uint32_t i = 0; i < 75; ++i) {
    // The delete predicate in row numbers: x is 10 i, and 10 i % 90 = 20 holds exactly when i % 9
    // = 2, as for rows 2, 11 and 20.
    if (i % 9 == 2) continue;
    const std::optional<int32_t> a = a_is_null(i) ? std::nullopt : std::optional(int32_t(i));
    // Null values of a stay, matching the IS NULL half of the filter.
    if (a && *a <= 5) continue;
    rows.push_back({a, "b" + std::to_string(i), int32_t(10 * i)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& l, const Row& r) {
    if (l.a.has_value() != r.a.has_value()) return !l.a.has_value();
    // Past the line above, either both values are set or both are null. Two nulls compare equal
    // and fall through to b, so the dereference never meets a null.
    if (l.a != r.a) return *l.a < *r.a;
    // Compares b as text, not as a number: among the null rows b31 comes before b3, and b3 before
    // b24.
    return l.b > r.b;
  });
  std::vector<std::string> expected_b;
  std::vector<int32_t> expected_x;
  // Offset 4 and limit 12 select sorted positions 4 to 15. The first six are null rows, starting
  // with b45, followed by rows 6, 7, 8, 9, 12 and 13.
  for (size_t k = 4; k < std::min<size_t>(rows.size(), 16); ++k) {
    expected_b.push_back(rows[k].b);
    expected_x.push_back(rows[k].x);
  }
  ASSERT_EQ((*batch)->num_columns(), 2);
  EXPECT_EQ((*batch)->schema()->field(0)->name(), "b");
  EXPECT_EQ(strings(*(*batch)->column(0)), expected_b);
  const auto& st = static_cast<const columnar::StructArray&>(*(*batch)->column(1));
  // Field 0 of the struct is x. Checking it beside b shows that both columns kept the same row
  // order.
  const auto& x = static_cast<const columnar::Int32Array&>(*st.field(0));
  EXPECT_EQ(std::vector<int32_t>(x.values().begin(), x.values().end()), expected_x);
}

// The sort needs a, yet the output must hold b alone. Of the ten rows only row 3 has a null a, so
// b3 comes last.
TEST_F(ScannerPlanTest, AnUnfilteredScanOrdersByAColumnItDoesNotReturn) {
  DatasetPtr dataset = table({6, 4});
  Scanner s = scanner_of(dataset, {"b"});
  s.set_order_by(std::vector{ColumnOrder::desc_nulls_last("a")});
  auto batch = scanner_collect_batch(s);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_EQ((*batch)->num_columns(), 1);
  EXPECT_EQ(strings(*(*batch)->column(0)),
            (std::vector<std::string>{"b9", "b8", "b7", "b6", "b5", "b4", "b2", "b1", "b0", "b3"}));
}

// Without a filter, a limit or offset over an ordering cuts the sorted rows, never a
// stretch of the stored rows that is sorted afterwards.
TEST_F(ScannerPlanTest, AnOrderedScanWithoutFilterLimitsTheSortedRows) {
  using quarn_encoding::QuarnFileVersion;
  struct Case {
    std::optional<int64_t> limit, offset;
  };
  // In order, these expect b9 to b7; b1, b0, b3; b7 to b4; and nothing. Cutting stored rows first
  // would turn the first case into b2, b1, b0.
  const Case cases[] = {{3, std::nullopt}, {std::nullopt, 7}, {4, 2}, {0, 5}};
  for (QuarnFileVersion version :
       {QuarnFileVersion::Legacy, QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    // Every version is written to the same folder, so the table of the round before is removed
    // first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DatasetPtr dataset = table_of_version({6, 4}, version);
    // b of every row, ordered by a descending with nulls last (rows 3 and 8… hold nulls).
    std::vector<std::string> sorted = {"b9", "b8", "b7", "b6", "b5", "b4", "b2", "b1", "b0", "b3"};
    for (const Case& c : cases) {
      // In the trace, -1 stands for an absent limit or offset.
      SCOPED_TRACE(fmt::format("{} limit {} offset {}", version.display(), c.limit.value_or(-1),
                               c.offset.value_or(-1)));
      Scanner s = scanner_of(dataset, {"b"});
      s.set_order_by(std::vector{ColumnOrder::desc_nulls_last("a")});
      ASSERT_TRUE(scanner_limit(s, c.limit, c.offset).has_value());
      auto batch = scanner_collect_batch(s);
      ASSERT_TRUE(batch.has_value()) << batch.error();
      const size_t from = std::min<size_t>(size_t(c.offset.value_or(0)), sorted.size());
      // Both ends are held to the number of rows, so an offset or limit past the end gives a
      // shorter slice, not an invalid iterator.
      const size_t to = c.limit ? std::min(sorted.size(), from + size_t(*c.limit)) : sorted.size();
      const std::vector<std::string> expected(sorted.begin() + ptrdiff_t(from),
                                              sorted.begin() + ptrdiff_t(to));
      EXPECT_EQ(strings(*(*batch)->column(0)), expected);
    }
  }
}

// The expression names _rowid while with_row_id is never set, so the planner itself has to make
// the scan produce the ids, here under the output name id.
TEST_F(ScannerPlanTest, RowIdsNamedByAnExpressionComeFromTheScan) {
  DatasetPtr dataset = table({5});
  Scanner s = *new_dataset_scanner(dataset);
  ASSERT_TRUE(project_expressions(s, {{"id", "_rowid"}, {"b", "b"}}).has_value());
  auto batch = scanner_collect_batch(s);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  ASSERT_EQ((*batch)->num_columns(), 2);
  EXPECT_EQ((*batch)->schema()->field(0)->name(), "id");
  const auto& ids = static_cast<const columnar::UInt64Array&>(*(*batch)->column(0));
  EXPECT_EQ(std::vector<uint64_t>(ids.values().begin(), ids.values().end()),
            (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// Lists carry an item field with an id of its own; a scan that reads the list whole must
// not be followed by a take of that item (which would need row ids nobody asked for).
TEST_F(ScannerPlanTest, ListColumnsScanWithAndWithoutFilterAndRowIds) {
  using columnar::DataType;
  const columnar::SchemaRef schema = columnar::Schema::make(
      {columnar::Field::make("id", DataType::int32()),
       columnar::Field::make("l", DataType::list(DataType::int32())),
       columnar::Field::make("ll", DataType::large_list(DataType::int32())),
       columnar::Field::make("f", DataType::fixed_size_list(DataType::int32(), 4))});
  // Row i: l and ll hold 10 i, 10 i + 1, ... (i % 3 + 1 items); f holds 10 i .. 10 i + 3.
  constexpr int32_t kRows = 10;
  std::vector<int32_t> ids, items, fixed;
  // Offsets start with 0 and gain one entry per row, so list i spans entries i to i + 1. They
  // begin 0, 1, 3, 6, 7.
  std::vector<int32_t> offsets = {0};
  for (int32_t i = 0; i < kRows; ++i) {
    ids.push_back(i);
    for (int32_t k = 0; k <= i % 3; ++k) items.push_back(10 * i + k);
    offsets.push_back(int32_t(items.size()));
    for (int32_t k = 0; k < 4; ++k) fixed.push_back(10 * i + k);
  }
  // The large list takes 64-bit offsets; the values are the same.
  const std::vector<int64_t> large_offsets(offsets.begin(), offsets.end());
  auto batch = columnar::RecordBatch::make(
      schema,
      {columnar::Int32Array::from(std::vector<int32_t>(ids)),
       *columnar::ListArray::make(offsets, columnar::Int32Array::from(std::vector<int32_t>(items))),
       *columnar::LargeListArray::make(large_offsets,
                                       columnar::Int32Array::from(std::vector<int32_t>(items))),
       *columnar::FixedSizeListArray::make(columnar::Int32Array::from(std::move(fixed)), 4)},
      kRows);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  quarn_core::Schema table_schema = *quarn_core::schema_from_arrow(*schema);
  // Gives each field its id, including the item fields inside the lists that this test is about.
  quarn_core::schema_assign_field_ids(table_schema);
  WriteSettings settings;
  settings.mode = TableWriteMode::Create;
  InsertBuilder builder{uri_, &settings};
  auto written = insert_builder_execute(
      builder, table_schema, {schema, quarn_sql::BatchStream::from_values({*batch})});
  ASSERT_TRUE(written.has_value()) << written.error();
  DatasetPtr dataset = open();

  // The row each output row came from, read off the list's first item; the list must be
  // exactly that row's.
  auto source_rows = [&](const columnar::Array& column) {
    std::vector<int32_t> rows;
    for (int64_t r = 0; r < column.length(); ++r) {
      columnar::ArrayRef value;
      // Each list type has its own class, so the type is probed by cast. The last branch assumes a
      // fixed-size list, so no other column type may be passed in.
      if (const auto* list = dynamic_cast<const columnar::ListArray*>(&column)) {
        value = list->value(r);
      } else if (const auto* large = dynamic_cast<const columnar::LargeListArray*>(&column)) {
        value = large->value(r);
      } else {
        value = static_cast<const columnar::FixedSizeListArray&>(column).value(r);
      }
      const auto& got = static_cast<const columnar::Int32Array&>(*value);
      // Works because no list is empty and items stay below 10 i + 10. Row 7 holds 70 and 71, and
      // 70 / 10 gives 7.
      const int32_t i = got.value(0) / 10;
      const int64_t size = column.type().id() == columnar::TypeId::FixedSizeList ? 4 : i % 3 + 1;
      std::vector<int32_t> expected;
      for (int32_t k = 0; k < size; ++k) expected.push_back(10 * i + k);
      EXPECT_EQ(std::vector<int32_t>(got.values().begin(), got.values().end()), expected);
      rows.push_back(i);
    }
    return rows;
  };

  struct Case {
    std::string column;
    bool filtered;
    bool row_ids;
  };
  std::vector<Case> cases;
  for (const char* column : {"l", "ll", "f"}) {
    for (bool filtered : {false, true}) {
      for (bool row_ids : {false, true}) cases.push_back({column, filtered, row_ids});
    }
  }
  for (const Case& c : cases) {
    const std::string name = c.column + (c.filtered ? " filtered" : "") +
                             (c.row_ids ? " with row ids" : "");
    Scanner s = scanner_of(dataset, {c.column});
    // The filter column id is not in the projection, so it must not turn up in the output names
    // checked below.
    if (c.filtered) scanner_set_filter_text(s, "id >= 6");
    s.set_with_row_id(c.row_ids);
    auto out = scanner_collect_batch(s);
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error();
    std::vector<std::string> names;
    for (const columnar::FieldRef& field : (*out)->schema()->fields()) names.push_back(field->name());
    std::vector<std::string> expected_names = {c.column};
    if (c.row_ids) expected_names.push_back("_rowid");
    EXPECT_EQ(names, expected_names) << name;
    std::vector<int32_t> expected_rows;
    for (int32_t i = c.filtered ? 6 : 0; i < kRows; ++i) expected_rows.push_back(i);
    const std::vector<int32_t> rows = source_rows(*(*out)->column(0));
    EXPECT_EQ(rows, expected_rows) << name;
    // The name check above does not stop the test, so the size is tested before column 1 is
    // touched.
    if (c.row_ids && names.size() == 2) {
      const auto& got = static_cast<const columnar::UInt64Array&>(*(*out)->column(1));
      // The table is one fragment with nothing deleted, so row ids equal row numbers.
      EXPECT_EQ(std::vector<uint64_t>(got.values().begin(), got.values().end()),
                std::vector<uint64_t>(expected_rows.begin(), expected_rows.end()))
          << name;
    }
  }
}

}  // namespace
}  // namespace quarn
