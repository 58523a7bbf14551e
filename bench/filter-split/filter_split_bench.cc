// The split of filters into scalar-index queries and its payoff:
// - BM_PlanFilter: `plan_filter` of a 10-term filter (ranges that fuse, IN lists, a
//   negation, an OR of indexed terms and two residual terms) against a catalog of three
//   B-tree columns; simplification included.
// - BM_IndexedScan / BM_PlainScan: "x < 2000 AND (y = 7 OR z >= 998000)" over a local
//   table of 1,000,000 rows (x, y, z Int32, each with a B-tree index; four fragments, in a
//   temporary folder), row ids collected. Ours: the scanner with index filtering on (the
//   three leaves answered by the indices, the rows taken by id). Peer: the same scanner
//   with index filtering off (every row read and filtered). Both answers are compared
//   before timing.
// The operating system's page cache holds the files in both cases; the loaded indices stay
// in the session's cache across iterations.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "bench/peer_report.h"
#include "platform/base/uuid.h"
#include "quarn-index/scalar/filter_plan.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"

namespace {

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kFragmentRows = kRows / 4;
constexpr std::string_view kFilter = "x < 2000 AND (y = 7 OR z >= 998000)";

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "filter split bench: {}\n", what);
  std::exit(1);
}

class Catalog final : public quarn_index::ColumnIndexCatalog {
 public:
  std::optional<Entry> lookup(std::string_view column) const override {
    if (column != "x" && column != "y" && column != "z") return std::nullopt;
    return Entry{&type_, &parser_};
  }

 private:
  columnar::DataType type_ = columnar::DataType::int32();
  quarn_index::SargableQueryParser parser_;
};

columnar::SchemaRef schema() {
  return columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32()),
                                 columnar::Field::make("y", columnar::DataType::int32()),
                                 columnar::Field::make("z", columnar::DataType::int32()),
                                 columnar::Field::make("w", columnar::DataType::int32())});
}

void BM_PlanFilter(benchmark::State& state) {
  const quarn_sql::Planner planner(schema());
  const Catalog catalog;
  auto filter = planner.parse_filter(
      "x >= 5 AND x <= 10 AND y IN (1, 2, 3) AND z != 4 AND (x = 1 OR y = 2) AND w > 3 AND "
      "y BETWEEN 0 AND 9 AND NOT (z < 7) AND w + z > 2 AND x IS NOT NULL");
  if (!filter) fail(filter.error().to_string());
  for (auto _ : state) {
    auto plan = quarn_index::plan_filter(*filter, planner, catalog, true);
    if (!plan || !plan->index_expr || !plan->residual) fail("the filter was not split");
    benchmark::DoNotOptimize(plan);
  }
}

struct Table {
  std::filesystem::path dir;
  quarn::DatasetPtr dataset;
};

const Table& table() {
  static const Table& made = *new Table([] {
    Table t;
    t.dir = std::filesystem::temp_directory_path() /
            ("quarn-filter-split-bench-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(t.dir);
    std::mt19937 random(11);
    std::vector<columnar::RecordBatchRef> batches;
    for (int64_t start = 0; start < kRows; start += kFragmentRows) {
      std::vector<int32_t> columns[4];
      for (int64_t i = 0; i < kFragmentRows; ++i) {
        for (auto& column : columns) column.push_back(int32_t(random() % 1'000'000));
      }
      auto batch = columnar::RecordBatch::make(schema(),
                                               {columnar::Int32Array::from(std::move(columns[0])),
                                                columnar::Int32Array::from(std::move(columns[1])),
                                                columnar::Int32Array::from(std::move(columns[2])),
                                                columnar::Int32Array::from(std::move(columns[3]))},
                                               kFragmentRows);
      if (!batch) fail("batch");
      batches.push_back(*batch);
    }
    quarn_core::Schema stored = *quarn_core::schema_from_arrow(*schema());
    quarn_core::schema_assign_field_ids(stored);
    quarn::WriteSettings settings;
    settings.rows_per_file_limit = kFragmentRows;
    quarn::InsertBuilder builder{t.dir.string(), &settings};
    auto written = quarn::insert_builder_execute(
        builder, stored, {schema(), quarn_sql::BatchStream::from_values(std::move(batches))});
    if (!written) fail(written.error().to_string());
    quarn::Dataset dataset = std::move(*written);
    for (const char* column : {"x", "y", "z"}) {
      auto created = quarn::create_index(dataset, std::vector<std::string>{column},
                                         quarn_index::EngineIndexType::BTree, std::nullopt,
                                         quarn::ScalarIndexParams(), false);
      if (!created) fail(created.error().to_string());
    }
    t.dataset = std::make_shared<const quarn::Dataset>(std::move(dataset));
    return t;
  }());
  return made;
}

std::vector<uint64_t> scan(bool indices) {
  quarn::Scanner s = *quarn::new_dataset_scanner(table().dataset);
  if (!quarn::project_by_column_names(s, {"w"})) fail("projection");
  s.with_row_id = true;
  s.index_filtering = indices;
  quarn::scanner_set_filter_text(s, std::string(kFilter));
  auto batch = quarn::scanner_collect_batch(s);
  if (!batch) fail(batch.error().to_string());
  auto ids = columnar::downcast<columnar::UInt64Array>((*batch)->column_by_name("_rowid"));
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < (*batch)->num_rows(); ++i) out.push_back(ids->value(i));
  std::sort(out.begin(), out.end());
  return out;
}

void BM_IndexedScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scan(true));
}
void BM_PlainScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scan(false));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<uint64_t> indexed = scan(true);
  if (indexed != scan(false)) fail("the indexed and the plain scan disagree");
  fmt::print("{} of {} rows match \"{}\"\n", indexed.size(), kRows, kFilter);
  benchmark::RegisterBenchmark("BM_PlanFilter", BM_PlanFilter)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_IndexedScan", BM_IndexedScan)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(10);
  benchmark::RegisterBenchmark("BM_PlainScan", BM_PlainScan)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(10);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n(milliseconds; ours = the scan answered by the B-tree indices, peer = the "
      "same scan with index filtering off)\n");
  bench::ratio_line(reporter, "3-leaf And/Or, 10^6 rows", "BM_IndexedScan", "BM_PlainScan", 1e3);
  benchmark::Shutdown();
  std::filesystem::remove_all(table().dir);
  return 0;
}
