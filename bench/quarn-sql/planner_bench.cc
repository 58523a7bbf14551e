// The filter planner on the image application's typical filter
//   path LIKE 'photos/2024\_%' ESCAPE '\' AND idxed = true
//   - text to aligned logical expression (parse, convert, align literals);
//   - the same through simplification and physical planning;
//   - evaluation over a 100,000-row batch, beside a plain loop doing the same test.
// Rates: filters per second for planning, rows per second (items_per_second) for evaluation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-sql/planner.h"

namespace {

constexpr int64_t kRows = 100000;
constexpr const char* kFilter = "path LIKE 'photos/2024\\_%' ESCAPE '\\' AND idxed = true";

struct Data {
  std::vector<std::string> paths;
  std::vector<bool> idxed;
  columnar::RecordBatchRef batch;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::vector<std::optional<std::string_view>> path_cells;
    std::vector<std::optional<bool>> idx_cells;
    for (int64_t i = 0; i < kRows; ++i) {
      out.paths.push_back((i % 3 == 0 ? "photos/2024_" : "photos/2023_") + std::to_string(i) + ".jpg");
      out.idxed.push_back(i % 2 == 0);
    }
    for (int64_t i = 0; i < kRows; ++i) {
      path_cells.emplace_back(out.paths[static_cast<size_t>(i)]);
      idx_cells.emplace_back(out.idxed[static_cast<size_t>(i)]);
    }
    auto path = columnar::StringArray::from(std::span<const std::optional<std::string_view>>(path_cells));
    auto idxed = columnar::BooleanArray::from(std::span<const std::optional<bool>>(idx_cells));
    auto schema = columnar::Schema::make({columnar::Field::make("path", path->type()),
                                          columnar::Field::make("idxed", idxed->type())});
    out.batch = *columnar::RecordBatch::make(schema, {path, idxed});
    return out;
  }();
  return d;
}

void BM_ParseFilter(benchmark::State& state) {
  quarn_sql::Planner planner(data().batch->schema());
  for (auto _ : state) benchmark::DoNotOptimize(planner.parse_filter(kFilter));
}
BENCHMARK(BM_ParseFilter);

void BM_PlanFilter(benchmark::State& state) {
  quarn_sql::Planner planner(data().batch->schema());
  for (auto _ : state) {
    auto logical = planner.parse_filter(kFilter);
    auto simplified = planner.simplify_expr(*logical);
    benchmark::DoNotOptimize(planner.create_physical_expr(*simplified));
  }
}
BENCHMARK(BM_PlanFilter);

void BM_EvaluateFilter(benchmark::State& state) {
  quarn_sql::Planner planner(data().batch->schema());
  auto physical = planner.create_physical_expr(*planner.simplify_expr(*planner.parse_filter(kFilter)));
  if (!physical) {
    state.SkipWithError(physical.error().to_string().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*physical)->evaluate(*data().batch));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_EvaluateFilter);

// The same test as a loop over the texts: the bound the evaluation is measured against.
void BM_PlainLoop(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    std::vector<bool> out(static_cast<size_t>(kRows));
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = d.idxed[i] && d.paths[i].starts_with("photos/2024_");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PlainLoop);

}  // namespace

BENCHMARK_MAIN();
