/*
 * Checks row counting over a ten-row table in both file layouts, through a scanner and through the
 * dataset-level calls. The fixture builds the table and a ready-to-count scanner; the tests then
 * compare counts, file reads, log records and error texts. The read counter belongs to the fixture
 * and keeps growing, so tests compare it with a value taken earlier.
 */
#include "quarn/dataset/row_count.h"

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/scan.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;

// Ten rows, a = 0..9, in two fragments of either layout (legacy files take the pushdown
// scan, current ones the fragment scan and a filter node).
class RowCountTest : public ::testing::TestWithParam<bool> {
 protected:
  DatasetPtr dataset() {
    const uint32_t rows[] = {5};
    std::vector<Fragment> fragments;
    // The last argument of `write_file` shifts the values: fragment 0 holds a = 0..4 and fragment
    // 1 holds a = 5..9. The trailing 5 of each fragment is its recorded row count.
    for (uint32_t k = 0; k < 2; ++k) {
      fragments.push_back(
          Fragment{k, {fixture_.write_file(GetParam(), {0, 1}, rows, 5 * k)}, {}, {}, 5});
    }
    return std::make_shared<const Dataset>(fixture_.dataset(std::move(fragments)));
  }

  // Mirrors the setup of `count_rows_with_filter`, but returns the scanner so that a test can
  // still change it. The checks are EXPECT because ASSERT needs a function that returns void.
  Scanner counting(std::optional<std::string> filter) {
    auto scanner = new_dataset_scanner(dataset());
    EXPECT_TRUE(scanner.has_value());
    EXPECT_TRUE(project_by_column_names(*scanner, {}).has_value());
    scanner->set_with_row_id();
    if (filter) scanner_set_filter_text(*scanner, *filter);
    return std::move(*scanner);
  }

  testing::FragmentFixture fixture_;
};

TEST_P(RowCountTest, CountsTheRowsTheQueryYields) {
  struct Case {
    std::optional<std::string> filter;
    uint64_t rows;
  };
  // `a > 100` proves that an empty match is a count of 0 and not an error. In the third case `a >=
  // 4` alone would leave six rows, 4 to 9, and the bound on `b` removes two of them.
  const Case cases[] = {{"a < 3", 3}, {"a > 100", 0}, {"a >= 4 AND b < 80", 4}, {std::nullopt, 10}};
  for (const Case& c : cases) {
    auto count = count_rows(counting(c.filter));
    ASSERT_TRUE(count.has_value()) << c.filter.value_or("none") << ": " << count.error();
    EXPECT_EQ(*count, c.rows) << c.filter.value_or("none");
  }
  EXPECT_EQ(count_rows_with_filter(dataset(), "a < 3").value(), 3u);
  EXPECT_EQ(count_rows(*dataset(), "a > 100").value(), 0u);
}

// Without a filter the manifest's counts answer and no file is read; each manifest is counted
// as it stands, however often the same thread counts others in between, and a fragment without
// a recorded count is counted from its file.
TEST_P(RowCountTest, CountsWithoutAFilterComeFromTheManifestCounted) {
  DatasetPtr table = dataset();
  Dataset fewer = *table;
  quarn_table::Manifest one_fragment = *table->manifest;
  // The parentheses select the constructor that makes one copy of the first fragment, so this
  // manifest stands for five rows.
  one_fragment.fragments =
      std::make_shared<const std::vector<Fragment>>(1, table->manifest->fragments->front());
  fewer.manifest = std::make_shared<const quarn_table::Manifest>(std::move(one_fragment));
  const size_t reads = fixture_.reads();
  // Alternating the two manifests for three rounds would expose a count remembered from the wrong
  // one, such as 5 for the full table in round 1.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(count_rows(*table).value(), 10u) << round;
    EXPECT_EQ(count_rows(fewer).value(), 5u) << round;
  }
  EXPECT_EQ(fixture_.reads(), reads);

  std::vector<Fragment> fragments = *table->manifest->fragments;
  // Half the answer is still recorded and half is not: 5 from the manifest plus 5 from the file
  // must give 10, and the read counter has to rise.
  fragments[1].physical_rows.reset();
  const Dataset uncounted = fixture_.dataset(std::move(fragments));
  EXPECT_EQ(count_rows(uncounted).value(), 10u);
  EXPECT_GT(fixture_.reads(), reads);
}

TEST_P(RowCountTest, ALimitWarnsAndIsObeyed) {
  // Five rows match the filter, so a result of 2 shows that the limit was applied before counting.
  Scanner scanner = counting("a < 5");
  ASSERT_TRUE(scanner_limit(scanner, 2, std::nullopt).has_value());
  // The capture has to exist before the count, because the warning is logged while `count_rows`
  // builds its plan.
  base::LogCapture logs(base::LevelFilter::Warn);
  auto count = count_rows(scanner);
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 2u);
  size_t warnings = 0;
  for (const base::LogRecord& record : logs.records()) {
    if (record.target == "quarn::dataset::scanner" &&
        record.message ==
            "count_rows called with limit or offset which could have surprising results")
      ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_P(RowCountTest, RefusesColumnsAndAnEmptyScan) {
  // No projection is set here, so the new scanner still selects the table's columns and the plan
  // builder must refuse it.
  auto with_columns = new_dataset_scanner(dataset());
  ASSERT_TRUE(with_columns.has_value());
  auto refused = row_count_plan(*with_columns);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find(
                "count_rows should not be called on a plan selecting columns"),
            std::string::npos);

  Scanner empty = counting("a < 3");
  // The projection is empty, so the column check passes and the error comes from planning the scan
  // itself; `count_rows` must hand it on.
  empty.set_with_row_id(false);
  auto nothing = count_rows(empty);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_NE(nothing.error().to_string().find(
                "no columns were selected and with_row_id is false, there is nothing to scan"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RowCountTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Legacy" : "Current"; });

}  // namespace
}  // namespace quarn
