// The scanner's nearest-vector road (k = 10, nprobes 20) on a table of 20,000 rows of 768
// floats with a committed IVF_PQ index, beside the same search once N rows in F small
// fragments have been appended that no index covers yet (the application's state between
// two folds of new rows into the index). The like for like is the road on the indexed table
// alone plus the exact L2 arithmetic over the N rows (the work the unindexed rows add); the
// ratio's goal is 1.2x. Both tables are searched in one run, query by query in turn, and the
// figure is the median over the queries; the planning alone of both, and the indexed search
// with its candidates re-ranked from the table (the re-ranking the unindexed rows bring), are
// printed beneath. Tables live
// in a temporary folder removed at exit.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/vector_table.h"
#include "platform/base/uuid.h"
#include "quarn-linalg/distance.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"

namespace {

constexpr int32_t kDim = 768;
constexpr size_t kRows = 20'000;
constexpr uint64_t kK = 10;
constexpr uint64_t kProbes = 20;
constexpr size_t kQueries = 200;
constexpr double kGoal = 1.2;

using Clock = std::chrono::steady_clock;
double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::filesystem::path root() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                           ("bench-unindexed-" + base::Uuid::new_v4().to_string());
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_unindexed: %s\n", what.c_str());
  std::filesystem::remove_all(root());
  std::exit(2);
}

std::vector<float> random_rows(std::mt19937& random, size_t n) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n * kDim);
  for (float& v : out) v = normal(random);
  return out;
}

quarn::DatasetPtr open_table() {
  auto opened = quarn::DatasetBuilder::from_uri((root() / "t").string()).load();
  if (!opened) fail(opened.error().to_string());
  return std::make_shared<const quarn::Dataset>(std::move(*opened));
}

void append_fragment(const std::vector<float>& values) {
  auto arrow = columnar::Schema::make({columnar::Field::make(
      "vec", columnar::DataType::fixed_size_list(columnar::DataType::float32(), kDim), false)});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(schema);
  const int64_t n = int64_t(values.size() / kDim);
  auto list = *columnar::FixedSizeListArray::make(columnar::Float32Array::from(values), kDim);
  auto batch = *columnar::RecordBatch::make(arrow, {list}, n);
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Append;
  quarn::InsertBuilder builder{(root() / "t").string(), &settings};
  auto written = quarn::insert_builder_execute(
      builder, schema, {arrow, quarn_sql::BatchStream::from_values({batch})});
  if (!written) fail(written.error().to_string());
}

// The base scanner with the nearest query of `key` set, as every timed search asks it.
quarn::Scanner nearest_of(const quarn::Scanner& base, const columnar::ArrayRef& key) {
  quarn::Scanner one = base;
  if (auto stored = quarn::scanner_nearest(one, "vec", key, kK); !stored) {
    fail(stored.error().to_string());
  }
  one.nearest->nprobes = kProbes;
  return one;
}

// One search through the scanner's road; the rows found are checked to be k.
double search_us(const quarn::Scanner& base, const float* query, bool refine = false) {
  auto key = columnar::Float32Array::from(std::span<const float>(query, kDim));
  const auto start = Clock::now();
  quarn::Scanner one = nearest_of(base, key);
  if (refine) one.nearest->refine_factor = 1;
  auto batch = quarn::scanner_collect_batch(one);
  const double us = us_since(start);
  if (!batch) fail(batch.error().to_string());
  if (uint64_t((*batch)->num_rows()) != kK) fail("a search found fewer than k rows");
  return us;
}

// The planning alone of one search.
double plan_us(const quarn::Scanner& base, const float* query) {
  auto key = columnar::Float32Array::from(std::span<const float>(query, kDim));
  const auto start = Clock::now();
  const quarn::Scanner one = nearest_of(base, key);
  auto plan = quarn::scanner_create_plan(one);
  const double us = us_since(start);
  if (!plan) fail(plan.error().to_string());
  return us;
}

quarn::Scanner scanner_of(const quarn::DatasetPtr& table) {
  auto scanner = quarn::new_dataset_scanner(table);
  if (!scanner) fail(scanner.error().to_string());
  if (auto projected = quarn::project_by_column_names(*scanner, {}); !projected) {
    fail(projected.error().to_string());
  }
  scanner->set_with_row_id();
  return *scanner;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::mt19937 random(137);
  const std::vector<float> base = random_rows(random, kRows);
  auto written = bench::write_vector_table(root() / "t", kDim, kRows, [&](size_t first, size_t n) {
    return std::vector<float>(base.begin() + first * kDim, base.begin() + (first + n) * kDim);
  });
  if (!written) fail(written.error().to_string());
  {
    quarn::Dataset table = **written;
    quarn::IvfBuildParams ivf;
    ivf.num_partitions = uint64_t(std::sqrt(double(kRows)));
    ivf.max_iters = 10;
    quarn_index::PQBuildParams pq;
    pq.num_sub_vectors = 48;
    pq.num_bits = 8;
    pq.max_iters = 10;
    pq.kmeans_redos = 1;
    pq.sample_rate = 256;
    const std::string column = "vec";
    auto created = quarn::create_index(
        table, std::span(&column, 1), quarn_index::EngineIndexType::Vector, std::string("vec_idx"),
        quarn::VectorIndexParams({std::move(ivf), std::move(pq)}, quarn_linalg::DistanceType::L2,
                                 quarn::IndexFormatVersion::Legacy),
        false);
    if (!created) fail(created.error().to_string());
  }
  const quarn::DatasetPtr indexed = open_table();
  const quarn::Scanner indexed_scanner = scanner_of(indexed);
  const std::vector<float> queries = random_rows(random, kQueries);

  // (fragments, rows) reached in turn by appending to the table.
  const std::pair<size_t, size_t> states[] = {{1, 5}, {4, 20}, {20, 100}, {32, 500}};
  std::vector<float> unindexed;
  size_t fragments = 0;
  bool met = true;
  fmt::print("{:>4} {:>4}  {:>12} {:>12} {:>12} {:>12}  {:>6}  goal\n", "F", "N", "indexed us",
             "exact L2 us", "with N us", "like us", "ratio");
  for (const auto& [want_fragments, want_rows] : states) {
    const size_t new_fragments = want_fragments - fragments;
    const size_t new_rows = want_rows - unindexed.size() / kDim;
    for (size_t f = 0; f < new_fragments; ++f) {
      const size_t n = f + 1 < new_fragments
                           ? new_rows / new_fragments
                           : new_rows - (new_fragments - 1) * (new_rows / new_fragments);
      std::vector<float> rows = random_rows(random, n);
      append_fragment(rows);
      unindexed.insert(unindexed.end(), rows.begin(), rows.end());
    }
    fragments = want_fragments;
    const quarn::Scanner with_scanner = scanner_of(open_table());
    const size_t n = unindexed.size() / kDim;
    std::vector<double> alone, with, exact, plan_alone, plan_with, refined;
    std::vector<float> distances(n);
    for (size_t round = 0; round < 2; ++round) {  // the first round warms caches
      alone.clear();
      with.clear();
      exact.clear();
      plan_alone.clear();
      refined.clear();
      plan_with.clear();
      for (size_t q = 0; q < kQueries; ++q) {
        const float* query = queries.data() + q * kDim;
        alone.push_back(search_us(indexed_scanner, query));
        with.push_back(search_us(with_scanner, query));
        plan_alone.push_back(plan_us(indexed_scanner, query));
        refined.push_back(search_us(indexed_scanner, query, true));
        plan_with.push_back(plan_us(with_scanner, query));
        const auto start = Clock::now();
        for (size_t r = 0; r < n; ++r) {
          distances[r] =
              quarn_linalg::l2_distance(std::span<const float>(query, kDim),
                                        std::span<const float>(unindexed.data() + r * kDim, kDim));
        }
        std::partial_sort(distances.begin(), distances.begin() + std::min<size_t>(kK, n),
                          distances.end());
        exact.push_back(us_since(start));
      }
    }
    const double like = median(alone) + median(exact);
    const double ratio = median(with) / like;
    met = met && ratio <= kGoal;
    fmt::print("{:>4} {:>4}  {:>12.1f} {:>12.1f} {:>12.1f} {:>12.1f}  {:>5.2f}x  {}\n", fragments,
               n, median(alone), median(exact), median(with), like, ratio,
               ratio <= kGoal ? "met" : "MISSED");
    fmt::print(
        "           planning alone: indexed {:.1f} us, with N {:.1f} us; the indexed "
        "search re-ranked from the table (refine 1) {:.1f} us\n",
        median(plan_alone), median(plan_with), median(refined));
  }
  fmt::print(
      "goal: the road with N unindexed rows in F fragments within {:.1f}x of the indexed "
      "road plus the exact L2 over the N rows: {}\n",
      kGoal, met ? "met" : "missed");
  std::filesystem::remove_all(root());
  return 0;
}
