// The filter planner on the image application's typical filter
//   path LIKE 'photos/2024\_%' ESCAPE '\' AND idxed = true
//   - text to aligned logical expression (parse, convert, align literals);
//   - the same through simplification and physical planning;
//   - evaluation over a 100,000-row batch, beside a plain loop doing the same test.
// Rates: filters per second for planning, rows per second (items_per_second) for evaluation.

#include <benchmark/benchmark.h>

#include <chrono>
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
      out.paths.push_back((i % 3 == 0 ? "photos/2024_" : "photos/2023_") + std::to_string(i) +
                          ".jpg");
      out.idxed.push_back(i % 2 == 0);
    }
    for (int64_t i = 0; i < kRows; ++i) {
      path_cells.emplace_back(out.paths[static_cast<size_t>(i)]);
      idx_cells.emplace_back(out.idxed[static_cast<size_t>(i)]);
    }
    auto path =
        columnar::StringArray::from(std::span<const std::optional<std::string_view>>(path_cells));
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
  auto physical =
      planner.create_physical_expr(*planner.simplify_expr(*planner.parse_filter(kFilter)));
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

// Long generated filters: an AND chain of n comparisons ("a0 = 0 AND a1 = 1 ...") and an
// arithmetic chain of n terms ("x + 1 + 2 ... > 0"), each left-deep, so the tree is n
// levels deep. Stages: parse and align literals, then simplify (which coerces), then
// physical planning (which coerces again). `ns_per_term` staying flat as n grows shows a
// stage is linear; the parse stage is the bound the others are read against (`vs_parse`).
std::string and_chain(int64_t n) {
  std::string text = "x = 0";
  for (int64_t i = 1; i < n; ++i) text += " AND x = " + std::to_string(i);
  return text;
}
std::string sum_chain(int64_t n) {
  std::string text = "x";
  for (int64_t i = 1; i < n; ++i) text += " + " + std::to_string(i % 100);
  return text + " > 0";
}

template <class F>
double seconds(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void chain(benchmark::State& state, const std::string& text) {
  auto schema = columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int64())});
  quarn_sql::Planner planner(schema);
  double parse = 0, simplify = 0, physical = 0;
  for (auto _ : state) {
    std::optional<query::LogicalExpr> logical, simple;
    parse += seconds([&] {
      auto e = planner.parse_filter(text);
      if (e) logical = std::move(*e);
    });
    if (!logical) {
      state.SkipWithError("parse failed");
      return;
    }
    simplify += seconds([&] {
      auto e = planner.simplify_expr(*logical);
      if (e) simple = std::move(*e);
    });
    if (!simple) {
      state.SkipWithError("simplify failed");
      return;
    }
    physical += seconds([&] { benchmark::DoNotOptimize(planner.create_physical_expr(*simple)); });
  }
  const double per = 1e9 / double(state.iterations()) / double(state.range(0));
  state.counters["parse_ns_per_term"] = parse * per;
  state.counters["simplify_ns_per_term"] = simplify * per;
  state.counters["physical_ns_per_term"] = physical * per;
  state.counters["vs_parse"] = (parse + simplify + physical) / parse;
}

void BM_AndChain(benchmark::State& state) {
  chain(state, and_chain(state.range(0)));
}
BENCHMARK(BM_AndChain)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4900)->Unit(benchmark::kMillisecond);
void BM_SumChain(benchmark::State& state) {
  chain(state, sum_chain(state.range(0)));
}
BENCHMARK(BM_SumChain)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4900)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
