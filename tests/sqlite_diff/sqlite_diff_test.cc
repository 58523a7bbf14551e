#include "tests/sqlite_diff/sqlite_diff.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/uuid.h"

namespace quarn::sqlite_diff {
namespace {

using quarn_encoding::QuarnFileVersion;

// The generator's cases of negations around IN lists with NULL and around IS TRUE / IS
// FALSE, and of float and integer literals wider than their column.
constexpr bool kNegationAndWideningCases = true;

// Seeds per layout: the CI run is bounded; bench/sqlite-diff runs as many as asked.
constexpr uint64_t kSeeds = 6;

class SqliteDifferentialTest : public ::testing::TestWithParam<QuarnFileVersion::Value> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-sqlite-diff-" + base::Uuid::new_v4().to_string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_P(SqliteDifferentialTest, EverySeedGivesSqlitesAnswers) {
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    Settings settings;
    settings.seed = seed;
    settings.version = GetParam();
    settings.negation_and_widening_cases = kNegationAndWideningCases;
    settings.empty_lists_in_v2_1 = true;
    const std::filesystem::path dir = dir_ / std::to_string(seed);
    const std::optional<std::string> difference = run_case(settings, dir);
    EXPECT_FALSE(difference.has_value()) << *difference;
    std::filesystem::remove_all(dir);
  }
}

// Cases the long run (bench/sqlite-diff) found, run in its settings; each differed from
// SQLite before its mend.
TEST(SqliteDifferentialLongRun, TheCasesItFoundGiveSqlitesAnswers) {
  struct Found {
    uint64_t seed;
    QuarnFileVersion::Value version;
    bool table_life_cases = false;  // found with them
  } const found[] = {
      // NaN in a float page lies above the page's stored maximum.
      {2, QuarnFileVersion::Legacy},
      // A NULL label: the function skipped it where the label-list index seeks a null item.
      {3, QuarnFileVersion::V2_0},
      // A partial merge rewrote the key column: the key index still answered for that
      // fragment, so its rows matched twice.
      {15, QuarnFileVersion::V2_0},
      // A partial merge rewrote a column: the old file's page statistics were read for it.
      {23, QuarnFileVersion::Legacy},
      // A partial merge rewrote a list column, which the 2.1 data file names by its item:
      // the label-list index kept covering the fragment.
      {10, QuarnFileVersion::V2_1},
      // Pages of a limit and offset without an ordering took the index's rows and the
      // scanned rows as they came, so pages repeated some rows and never gave others.
      {1004, QuarnFileVersion::V2_0, true},
      {1019, QuarnFileVersion::V2_0, true},  // with stable row ids
  };
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("quarn-sqlite-diff-" + base::Uuid::new_v4().to_string());
  for (const Found& f : found) {
    const std::filesystem::path dir = root / std::to_string(f.seed);
    Settings settings = long_run_settings(f.seed, f.version, kNegationAndWideningCases);
    settings.table_life_cases = f.table_life_cases;
    const std::optional<std::string> difference = run_case(settings, dir);
    EXPECT_FALSE(difference.has_value()) << *difference;
  }
  std::filesystem::remove_all(root);
}

// The legacy layout reads a NULL of a fixed-width column back as 0; its page statistics
// counted it as NULL, so answers depended on whether they were used.
TEST(SqliteDifferentialLegacyNulls, PageStatisticsOnAndOffGiveSqlitesAnswers) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("quarn-sqlite-diff-" + base::Uuid::new_v4().to_string());
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const std::optional<std::string> difference =
        run_legacy_nulls_case(seed, root / std::to_string(seed));
    EXPECT_FALSE(difference.has_value()) << *difference;
  }
  std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SqliteDifferentialTest,
                         ::testing::Values(QuarnFileVersion::Legacy, QuarnFileVersion::V2_0,
                                           QuarnFileVersion::V2_1),
                         [](const auto& info) {
                           return std::string(QuarnFileVersion(info.param).debug());
                         });

}  // namespace
}  // namespace quarn::sqlite_diff
