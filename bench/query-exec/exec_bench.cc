// Operator throughput, each beside a plain loop over the same data in the same run:
//   - filter `v > threshold` (half the rows) vs. a loop copying the passing values;
//   - top-10 sort by `v` descending vs. std::partial_sort of a copy;
//   - inner hash join of 64K probe rows on 4K build keys vs. an unordered_map loop;
//   - count/sum grouped by a key of 1K values vs. an unordered_map loop;
//   - `path LIKE 'photos/2024\_%' ESCAPE '\'` vs. a prefix comparison loop;
//   - `k IN (1,000 constants)` vs. an unordered_set loop.
// Rates are rows per second of input (items_per_second).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/query/operators.h"

namespace {
using namespace query;

constexpr int64_t kRows = 1 << 16;
constexpr int64_t kBatch = 8192;

std::vector<int64_t> values(int64_t n, int64_t range, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<int64_t>(rng() % static_cast<uint64_t>(range));
  return v;
}

PlanRef table(const std::vector<int64_t>& k, const std::vector<int64_t>& v, const char* kn,
              const char* vn) {
  auto schema =
      columnar::Schema::make({columnar::Field::make(kn, columnar::DataType::int64(), false),
                              columnar::Field::make(vn, columnar::DataType::int64(), false)});
  std::vector<RecordBatchRef> batches;
  for (size_t off = 0; off < k.size(); off += kBatch) {
    size_t n = std::min<size_t>(kBatch, k.size() - off);
    std::vector<int64_t> a(k.begin() + off, k.begin() + off + n),
        b(v.begin() + off, v.begin() + off + n);
    batches.push_back(columnar::RecordBatch::make_unchecked(
        schema,
        {columnar::Int64Array::from(std::move(a)), columnar::Int64Array::from(std::move(b))},
        static_cast<int64_t>(n)));
  }
  return *memory_exec(schema, {batches});
}

std::shared_ptr<TaskContext> context() {
  static auto ctx = TaskContext::make_default();
  return ctx;
}

void run(benchmark::State& state, const PlanRef& plan) {
  for (auto _ : state) {
    auto out = collect(plan, context());
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

const std::vector<int64_t>& keys() {
  static auto k = values(kRows, 1000, 1);
  return k;
}
const std::vector<int64_t>& vals() {
  static auto v = values(kRows, 1'000'000, 2);
  return v;
}

void BM_Filter(benchmark::State& state) {
  auto input = table(keys(), vals(), "k", "v");
  auto pred = *create_physical_expr(
      binary(col("v"), Operator::Gt, lit(ScalarValue::int64(500'000))), *input->schema());
  run(state, *filter_exec(pred, input));
}
void BM_FilterLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> k, v;
    for (size_t i = 0; i < vals().size(); ++i)
      if (vals()[i] > 500'000) {
        k.push_back(keys()[i]);
        v.push_back(vals()[i]);
      }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SortTopK(benchmark::State& state) {
  auto input = table(keys(), vals(), "k", "v");
  auto v = *column("v", *input->schema());
  run(state, *sort_exec({{v, true, false}}, input, 10));
}
void BM_SortTopKLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> copy = vals();
    std::partial_sort(copy.begin(), copy.begin() + 10, copy.end(), std::greater<>());
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_HashJoin(benchmark::State& state) {
  std::vector<int64_t> bk(4096), bv(4096);
  for (size_t i = 0; i < bk.size(); ++i) bk[i] = bv[i] = static_cast<int64_t>(i);
  auto build = table(bk, bv, "bk", "bv");
  auto probe_keys = values(kRows, 8192, 3);
  auto probe = table(probe_keys, vals(), "k", "v");
  run(state, *hash_join_exec(build, probe,
                             {{*column("bk", *build->schema()), *column("k", *probe->schema())}},
                             JoinType::Inner));
}
void BM_HashJoinLoop(benchmark::State& state) {
  auto probe_keys = values(kRows, 8192, 3);
  for (auto _ : state) {
    std::unordered_map<int64_t, int64_t> map;
    for (int64_t i = 0; i < 4096; ++i) map.emplace(i, i);
    std::vector<int64_t> out;
    for (size_t i = 0; i < probe_keys.size(); ++i)
      if (auto it = map.find(probe_keys[i]); it != map.end()) out.push_back(it->second + vals()[i]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Aggregate(benchmark::State& state) {
  auto input = table(keys(), vals(), "k", "v");
  const auto& s = *input->schema();
  run(state,
      *aggregate_exec({{*column("k", s), "k"}},
                      {{AggregateFunction::Count, literal(ScalarValue::int64(1)), "count(1)"},
                       {AggregateFunction::Sum, *column("v", s), "sum(v)"}},
                      input));
}
void BM_AggregateLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<int64_t, std::pair<int64_t, int64_t>> groups;
    for (size_t i = 0; i < keys().size(); ++i) {
      auto& g = groups[keys()[i]];
      ++g.first;
      g.second += vals()[i];
    }
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

const std::vector<std::string>& paths() {
  static auto p = [] {
    std::vector<std::string> out;
    for (int64_t i = 0; i < kRows; ++i)
      out.push_back((i % 2 ? "photos/2024_" : "photos/2023_") + std::to_string(i) + ".jpg");
    return out;
  }();
  return p;
}

void BM_LikePrefix(benchmark::State& state) {
  auto schema =
      columnar::Schema::make({columnar::Field::make("path", columnar::DataType::utf8(), false)});
  std::vector<RecordBatchRef> batches;
  for (int64_t off = 0; off < kRows; off += kBatch) {
    std::vector<std::string_view> v(paths().begin() + off, paths().begin() + off + kBatch);
    batches.push_back(columnar::RecordBatch::make_unchecked(
        schema, {columnar::StringArray::from(std::span<const std::string_view>(v))}, kBatch));
  }
  auto input = *memory_exec(schema, {batches});
  auto pred = *create_physical_expr(
      LogicalExpr(LikeExpr{false, Box<LogicalExpr>(col("path")),
                           Box<LogicalExpr>(lit(ScalarValue::utf8("photos/2024\\_%"))), '\\',
                           false}),
      *input->schema());
  run(state, *filter_exec(pred, input));
}
void BM_LikePrefixLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string_view> out;
    for (const auto& p : paths())
      if (std::string_view(p).starts_with("photos/2024_")) out.push_back(p);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InList(benchmark::State& state) {
  auto input = table(keys(), vals(), "k", "v");
  std::vector<LogicalExpr> items;
  for (int64_t i = 0; i < 1000; i += 2) items.push_back(lit(ScalarValue::int64(i)));
  for (int64_t i = 1000; i < 1500; ++i) items.push_back(lit(ScalarValue::int64(i)));
  auto pred = *create_physical_expr(
      LogicalExpr(InListExpr{Box<LogicalExpr>(col("k")), std::move(items), false}),
      *input->schema());
  run(state, *filter_exec(pred, input));
}
void BM_InListLoop(benchmark::State& state) {
  std::unordered_set<int64_t> set;
  for (int64_t i = 0; i < 1000; i += 2) set.insert(i);
  for (int64_t i = 1000; i < 1500; ++i) set.insert(i);
  for (auto _ : state) {
    std::vector<int64_t> k, v;
    for (size_t i = 0; i < keys().size(); ++i)
      if (set.contains(keys()[i])) {
        k.push_back(keys()[i]);
        v.push_back(vals()[i]);
      }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_LikePrefix);
BENCHMARK(BM_LikePrefixLoop);
BENCHMARK(BM_InList);
BENCHMARK(BM_InListLoop);
BENCHMARK(BM_Filter);
BENCHMARK(BM_FilterLoop);
BENCHMARK(BM_SortTopK);
BENCHMARK(BM_SortTopKLoop);
BENCHMARK(BM_HashJoin);
BENCHMARK(BM_HashJoinLoop);
BENCHMARK(BM_Aggregate);
BENCHMARK(BM_AggregateLoop);

}  // namespace

BENCHMARK_MAIN();
