/*
 * Runs random filters twice over one random table, with and without indices, and expects the same
 * rows, the plain scan being the reference. The fixture writes the table and indexes two of its
 * three columns, random_filter() makes the filter text, and rows_of() runs it and tells whether an
 * index took part. The seeds are fixed, so a build repeats the same filters on each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/query/execution_plan.h"
#include "quarn/dataset/scanner.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

// 10,000 rows: x in [0, 40) and y in [0, 12), both B-tree indexed and about one in eight
// null; z in [0, 10), not indexed.
class FilterSplitScanTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    std::mt19937 random(7);
    std::vector<std::optional<int32_t>> xs, ys;
    std::vector<int32_t> zs;
    for (int i = 0; i < 10000; ++i) {
      // Nulls are what makes negation hard: `x = 3` is neither true nor false for a null x, so
      // `NOT (x = 3)` must not select that row either.
      xs.push_back(random() % 8 == 0 ? std::nullopt : std::optional<int32_t>(random() % 40));
      ys.push_back(random() % 8 == 0 ? std::nullopt : std::optional<int32_t>(random() % 12));
      zs.push_back(int32_t(random() % 10));
    }
    auto schema = columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32()),
                                          columnar::Field::make("y", columnar::DataType::int32()),
                                          columnar::Field::make("z", columnar::DataType::int32())});
    auto batch = columnar::RecordBatch::make(
        schema,
        {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(xs)),
         columnar::Int32Array::from(std::span<const std::optional<int32_t>>(ys)),
         columnar::Int32Array::from(std::move(zs))},
        int64_t(xs.size()));
    ASSERT_TRUE(batch.has_value());
    dataset_ = write(schema, {*batch});
    for (const char* column : {"x", "y"}) {
      // Each index is added to a copy that replaces `dataset_` only on success, so the second
      // round builds on the dataset that already has the first index.
      Dataset copy = *dataset_;
      auto made =
          create_index(copy, std::vector<std::string>{column}, quarn_index::EngineIndexType::BTree,
                       std::nullopt, ScalarIndexParams(), false);
      ASSERT_TRUE(made.has_value()) << made.error();
      dataset_ = std::make_shared<const Dataset>(std::move(copy));
    }
  }

  // The row ids the filter selects, sorted, and whether the plan asked an index.
  std::pair<std::vector<uint64_t>, bool> rows_of(const std::string& filter, bool indices) {
    Scanner s = *new_dataset_scanner(dataset_);
    EXPECT_TRUE(project_by_column_names(s, {"z"}).has_value());
    s.with_row_id = true;
    // The one setting that differs between the two scans compared.
    s.index_filtering = indices;
    scanner_set_filter_text(s, filter);
    auto plan = scanner_create_plan(s);
    EXPECT_TRUE(plan.has_value()) << filter << ": " << plan.error();
    // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned, so
    // the failed case returns by hand.
    if (!plan) return {};
    // The plan's printed text is the evidence; the test also checks that this mark is absent from
    // plain scans.
    const bool used_index = query::display_plan(**plan).find("query=") != std::string::npos;
    auto batch = scanner_collect_batch(s);
    EXPECT_TRUE(batch.has_value()) << filter << ": " << batch.error();
    if (!batch) return {};
    auto ids = columnar::downcast<columnar::UInt64Array>((*batch)->column_by_name("_rowid"));
    std::vector<uint64_t> out;
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) out.push_back(ids->value(i));
    // Sorted so that only the set of rows counts, not the order in which a scan delivers them.
    std::sort(out.begin(), out.end());
    return {out, used_index};
  }

  DatasetPtr dataset_;
};

// Each AND, OR or NOT uses up one level, and at depth 0 only the five simple forms remain, so the
// recursion ends.
std::string random_filter(std::mt19937& random, int depth) {
  const char* columns[] = {"x", "y", "z"};
  const std::string c = columns[random() % 3];
  // From -1 to 40, one step outside the values of x at either end, so that some comparisons match
  // no value or every one.
  const auto value = [&] { return std::to_string(int(random() % 42) - 1); };
  // With depth left, AND has two of the nine cases, OR and NOT one each.
  const int choice = depth <= 0 ? int(random() % 5) : int(random() % 9);
  switch (choice) {
    case 0: {
      const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
      return c + " " + ops[random() % 6] + " " + value();
    }
    case 1:
      // The bounds are drawn independently, so the lower may exceed the upper, a range that
      // selects nothing.
      return c + (random() % 2 ? " NOT" : "") + " BETWEEN " + value() + " AND " + value();
    case 2: {
      std::string list = value();
      // Under SQL's three-valued logic, NOT IN with a NULL in the list is never true, so such a
      // filter selects no rows.
      for (int n = int(random() % 3); n > 0; --n) list += ", " + (random() % 4 ? value() : "NULL");
      return c + (random() % 2 ? " NOT IN (" : " IN (") + list + ")";
    }
    case 3:
      return c + (random() % 2 ? " IS NULL" : " IS NOT NULL");
    case 4: {
      const std::string v = value();
      // Two comparisons on one column that together span ten values: 5 gives 5 to 14.
      return "(" + c + " >= " + v + " AND " + c + " <= " + std::to_string(std::stoi(v) + 9) + ")";
    }
    case 5:
    case 6:
      return "(" + random_filter(random, depth - 1) + " AND " + random_filter(random, depth - 1) +
             ")";
    case 7:
      return "(" + random_filter(random, depth - 1) + " OR " + random_filter(random, depth - 1) +
             ")";
    default:
      return "NOT (" + random_filter(random, depth - 1) + ")";
  }
}

TEST_F(FilterSplitScanTest, IndexedFiltersSelectWhatAPlainScanSelects) {
  std::mt19937 random(2024);
  int indexed = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string filter = random_filter(random, 3);
    auto [with_indices, used] = rows_of(filter, true);
    auto [plain, plain_used] = rows_of(filter, false);
    EXPECT_FALSE(plain_used) << filter;
    EXPECT_EQ(with_indices, plain) << filter;
    indexed += used ? 1 : 0;
  }
  // The comparison means something only when the indices answered many of the filters.
  EXPECT_GT(indexed, 20);
}

}  // namespace
}  // namespace quarn
