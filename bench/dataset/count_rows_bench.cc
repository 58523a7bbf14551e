// `count_rows` without a filter on a table of 1 fragment and on one of 1,000 fragments of 10
// rows each (one Int32 column, files on disk, written by this library so that every count
// is in the manifest), in one run; the goal is the 1,000-fragment count within 2x of the
// 1-fragment count. Figures are medians of 2,000 counts after 200 to warm. Tables live in a
// temporary folder removed at exit.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/write/insert.h"

namespace {

constexpr double kGoal = 2.0;
constexpr size_t kWarm = 200;
constexpr size_t kCounts = 2'000;

using Clock = std::chrono::steady_clock;

std::filesystem::path root() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                           ("bench-count-rows-" + base::Uuid::new_v4().to_string());
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_count_rows: %s\n", what.c_str());
  std::filesystem::remove_all(root());
  std::exit(2);
}

// A table of `fragments` fragments of `rows` rows each, written in one insert.
quarn::DatasetPtr write_table(const std::string& name, size_t fragments, size_t rows) {
  auto arrow = columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32())});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(schema);
  std::vector<int32_t> values(fragments * rows);
  std::iota(values.begin(), values.end(), 0);
  auto batch = *columnar::RecordBatch::make(arrow, {columnar::Int32Array::from(std::move(values))},
                                            int64_t(fragments * rows));
  quarn::WriteSettings settings;
  settings.rows_per_file_limit = rows;
  const std::string uri = (root() / name).string();
  quarn::InsertBuilder builder{uri, &settings};
  auto written = quarn::insert_builder_execute(
      builder, schema, {arrow, quarn_sql::BatchStream::from_values({batch})});
  if (!written) fail(written.error().to_string());
  auto opened = quarn::DatasetBuilder::from_uri(uri).load();
  if (!opened) fail(opened.error().to_string());
  if (opened->manifest->fragments->size() != fragments)
    fail("the table has another fragment count");
  return std::make_shared<const quarn::Dataset>(std::move(*opened));
}

double count_us(const quarn::Dataset& table, uint64_t expected) {
  const auto start = Clock::now();
  auto counted = quarn::count_rows(table);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!counted) fail(counted.error().to_string());
  if (*counted != expected) fail("a count differs from the rows written");
  return us;
}

}  // namespace

int main() {
  const quarn::DatasetPtr one = write_table("one", 1, 10'000);
  const quarn::DatasetPtr many = write_table("many", 1'000, 10);
  std::vector<double> ones, manys;
  for (size_t i = 0; i < kWarm + kCounts; ++i) {
    const double a = count_us(*one, 10'000);
    const double b = count_us(*many, 10'000);
    if (i >= kWarm) {
      ones.push_back(a);
      manys.push_back(b);
    }
  }
  std::sort(ones.begin(), ones.end());
  std::sort(manys.begin(), manys.end());
  const double a = ones[ones.size() / 2];
  const double b = manys[manys.size() / 2];
  const double ratio = b / a;
  fmt::print(
      "count_rows: 1 fragment {:.2f} us, 1,000 fragments {:.2f} us: {:.2f}x (goal {:.1f}x): "
      "{}\n",
      a, b, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
  std::filesystem::remove_all(root());
  return 0;
}
