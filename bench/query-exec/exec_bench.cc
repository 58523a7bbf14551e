// Operator throughput, each beside a plain loop over the same data in the same run:
//   - filter `v > threshold` (half the rows) vs. a loop copying the passing values;
//   - top-10 sort by `v` descending vs. std::partial_sort of a copy;
//   - full sort by `v` vs. std::sort of a copy (keys and row numbers);
//   - 8-way sort-preserving merge of sorted partitions vs. a priority-queue merge loop;
//   - inner hash join of 64K probe rows on 4K build keys vs. an unordered_map loop;
//   - count/sum, min, max and avg grouped by a key of 1K values, over 64K and 2M rows, vs. an
//     unordered_map loop;
//   - `path LIKE 'photos/2024\_%' ESCAPE '\'` vs. a prefix comparison loop;
//   - `k IN (1,000 constants)` vs. an unordered_set loop.
// Rates are rows per second of input (items_per_second). After the runs a table gives each
// operator's time over its loop's beside the goal, and by how much a missed goal is missed.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/query/operators.h"

namespace {
using namespace query;

// 65,536 rows make exactly eight batches of 8,192. kRows must stay a multiple of kBatch, because
// BM_LikePrefix cuts full batches without clamping the last one.
constexpr int64_t kRows = 1 << 16;
constexpr int64_t kBatch = 8192;

// Draws `n` values in [0, range) from a generator with a fixed seed, so equal arguments give equal
// data: an operator and its loop can each call this and still work on the same input. `range` must
// be positive, as it is the divisor of the remainder.
std::vector<int64_t> values(int64_t n, int64_t range, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<int64_t>(rng() % static_cast<uint64_t>(range));
  return v;
}

// Builds an in-memory plan of one partition with two non-null Int64 columns. `v` is sliced at
// offsets taken from `k`, so it must be at least as long as `k`.
PlanRef table(const std::vector<int64_t>& k, const std::vector<int64_t>& v, const char* kn,
              const char* vn) {
  auto schema =
      columnar::Schema::make({columnar::Field::make(kn, columnar::DataType::int64(), false),
                              columnar::Field::make(vn, columnar::DataType::int64(), false)});
  std::vector<RecordBatchRef> batches;
  for (size_t off = 0; off < k.size(); off += kBatch) {
    // The last batch may be short: 2,000,000 rows give 244 full batches and one of 1,152 rows.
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

// One context, made on the first call and shared by every plan the process runs.
std::shared_ptr<TaskContext> context() {
  static auto ctx = TaskContext::make_default();
  return ctx;
}

// Executes an already built plan to its end once per iteration, so making the input table and
// resolving expressions stay outside the timed loop. The rate assumes kRows input rows; plans of
// another size go through run_rows.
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

// Values lie in 0..999,999, so `v > 500'000` passes 499,999 of the 1,000,000 possible values,
// about half the rows, in random order.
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
        // Both columns are copied, since the filter also returns whole rows.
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
  // The trailing 10 is the row limit that turns the sort into a top-10; BM_Sort leaves it out and
  // gets every row.
  run(state, *sort_exec({{v, true, false}}, input, 10));
}
void BM_SortTopKLoop(benchmark::State& state) {
  for (auto _ : state) {
    // partial_sort reorders in place, so each iteration needs a fresh copy; the shared values must
    // stay in their random order for the other benchmarks. Only `v` is ordered here, without the
    // key column.
    std::vector<int64_t> copy = vals();
    std::partial_sort(copy.begin(), copy.begin() + 10, copy.end(), std::greater<>());
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Sort(benchmark::State& state) {
  auto input = table(keys(), vals(), "k", "v");
  auto v = *column("v", *input->schema());
  run(state, *sort_exec({{v, false, false}}, input));
}
void BM_SortLoop(benchmark::State& state) {
  for (auto _ : state) {
    // The loop sorts (value, row) pairs and gathers the other column, as the operator must.
    std::vector<std::pair<int64_t, uint32_t>> order(vals().size());
    // Pairs compare by value first and then by row number, so equal values keep their input order.
    // The row number later fetches the matching key: a pair {7, 42} writes keys()[42] beside 7.
    for (size_t i = 0; i < order.size(); ++i) order[i] = {vals()[i], static_cast<uint32_t>(i)};
    std::sort(order.begin(), order.end());
    std::vector<int64_t> k(order.size()), v(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      k[i] = keys()[order[i].second];
      v[i] = order[i].first;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Eight partitions of kRows / 8 rows, each sorted by `v`.
std::vector<std::vector<int64_t>> sorted_parts() {
  std::vector<std::vector<int64_t>> parts(8);
  // Dealing rows out in turn gives each partition values from the whole range, so the merge has to
  // switch between partitions all the time instead of draining one after another.
  for (size_t i = 0; i < vals().size(); ++i) parts[i % 8].push_back(vals()[i]);
  for (auto& p : parts) std::sort(p.begin(), p.end());
  return parts;
}
// Each partition becomes its own list of batches, here a single batch of 8,192 rows. The merge
// relies on every partition being sorted ascending by `v` already, which sorted_parts ensures.
void BM_Merge(benchmark::State& state) {
  auto schema =
      columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int64(), false)});
  std::vector<std::vector<RecordBatchRef>> partitions;
  for (auto& p : sorted_parts()) {
    std::vector<RecordBatchRef> batches;
    for (size_t off = 0; off < p.size(); off += kBatch) {
      size_t n = std::min<size_t>(kBatch, p.size() - off);
      std::vector<int64_t> a(p.begin() + off, p.begin() + off + n);
      batches.push_back(columnar::RecordBatch::make_unchecked(
          schema, {columnar::Int64Array::from(std::move(a))}, static_cast<int64_t>(n)));
    }
    partitions.push_back(std::move(batches));
  }
  auto input = *memory_exec(schema, partitions);
  run(state, *sort_preserving_merge_exec({{*column("v", *schema), false, false}}, input));
}
// The partitions are sorted once, before timing. The rounds only read them and keep their
// positions in `at`, so nothing has to be restored between iterations.
void BM_MergeLoop(benchmark::State& state) {
  auto parts = sorted_parts();
  for (auto _ : state) {
    using Head = std::pair<int64_t, size_t>;
    // std::greater turns the queue into a min-heap. It holds at most one head per partition, so
    // eight entries at most, and equal values leave in order of partition index.
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
    std::vector<size_t> at(parts.size(), 0);
    for (size_t p = 0; p < parts.size(); ++p)
      if (!parts[p].empty()) heap.push({parts[p][0], p});
    std::vector<int64_t> out;
    out.reserve(vals().size());
    while (!heap.empty()) {
      auto [v, p] = heap.top();
      heap.pop();
      out.push_back(v);
      // Refills from the partition just popped, unless it is used up. With parts {1, 4} and {2,
      // 3}: 1 leaves and 4 enters, 2 leaves and 3 enters, then 3 and 4 leave.
      if (++at[p] < parts[p].size()) heap.push({parts[p][at[p]], p});
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Build keys are 0..4095, each once, while probe keys are drawn from 0..8191. About half the probe
// rows therefore match, each with exactly one build row. The reported rate counts the 65,536 probe
// rows only, not the 4,096 build rows.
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
    // The map is filled inside the timed loop, so the cost of the build side counts as well as the
    // probing.
    for (int64_t i = 0; i < 4096; ++i) map.emplace(i, i);
    std::vector<int64_t> out;
    for (size_t i = 0; i < probe_keys.size(); ++i)
      if (auto it = map.find(probe_keys[i]); it != map.end()) out.push_back(it->second + vals()[i]);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Grouped aggregates over `rows` rows (the argument) in 1,000 groups, beside a loop over an
// unordered_map that does the same per group. There is no avg aggregate: avg is measured as
// what a caller of the engine computes, sum and count per group and their quotient.
constexpr int64_t kManyRows = 2'000'000;

// Returns the key column for a benchmark argument, which must be kRows or kManyRows: any other
// value gets the 2,000,000 rows while the rate is computed from the argument. The large column is
// generated on the first call, even one for kRows, so callers fetch it before their timed loop.
const std::vector<int64_t>& keys_of(int64_t rows) {
  static auto many = values(kManyRows, 1000, 1);
  return rows == kRows ? keys() : many;
}
const std::vector<int64_t>& vals_of(int64_t rows) {
  static auto many = values(kManyRows, 1'000'000, 2);
  return rows == kRows ? vals() : many;
}

// `k` grouped with `aggs` (each on `v`, or on the literal 1 where marked) over the rows.
PlanRef grouped(int64_t rows, std::vector<std::pair<AggregateFunction, bool>> aggs,
                std::vector<std::string> names) {
  auto input = table(keys_of(rows), vals_of(rows), "k", "v");
  const auto& s = *input->schema();
  std::vector<AggregateExpr> exprs;
  // `aggs` and `names` run in parallel, so `names` needs an entry for every aggregate. The output
  // columns are `k` followed by these names, by which BM_AggregateAvg looks them up.
  for (size_t i = 0; i < aggs.size(); ++i)
    exprs.push_back({aggs[i].first,
                     aggs[i].second ? literal(ScalarValue::int64(1)) : *column("v", s), names[i]});
  return *aggregate_exec({{*column("k", s), "k"}}, std::move(exprs), input);
}

// Like `run`, but the rate is taken from the benchmark's argument, as the grouped inputs come in
// two sizes.
void run_rows(benchmark::State& state, const PlanRef& plan) {
  for (auto _ : state) {
    auto out = collect(plan, context());
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Groups by key and calls `fold(state, value, added)` for each row. The state is a pair of
// integers that starts at zero, and `added` is true only for a group's first row.
template <class Fold>
void aggregate_loop(benchmark::State& state, Fold fold) {
  const auto& k = keys_of(state.range(0));
  const auto& v = vals_of(state.range(0));
  for (auto _ : state) {
    std::unordered_map<int64_t, std::pair<int64_t, int64_t>> groups;
    for (size_t i = 0; i < k.size(); ++i) {
      auto [it, added] = groups.try_emplace(k[i], 0, 0);
      fold(it->second, v[i], added);
    }
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Aggregate(benchmark::State& state) {
  run_rows(state, grouped(state.range(0),
                          {{AggregateFunction::Count, true}, {AggregateFunction::Sum, false}},
                          {"count(1)", "sum(v)"}));
}
void BM_AggregateLoop(benchmark::State& state) {
  aggregate_loop(state, [](auto& g, int64_t v, bool) {
    ++g.first;
    g.second += v;
  });
}

void BM_AggregateMin(benchmark::State& state) {
  run_rows(state, grouped(state.range(0), {{AggregateFunction::Min, false}}, {"min(v)"}));
}
// The first value of a group has to replace the initial zero. For values 7 then 3 the state goes
// 7, 3; without `added` it would begin at 0 and, as no value is negative, stay there.
void BM_AggregateMinLoop(benchmark::State& state) {
  aggregate_loop(
      state, [](auto& g, int64_t v, bool added) { g.first = added ? v : std::min(g.first, v); });
}

void BM_AggregateMax(benchmark::State& state) {
  run_rows(state, grouped(state.range(0), {{AggregateFunction::Max, false}}, {"max(v)"}));
}
void BM_AggregateMaxLoop(benchmark::State& state) {
  aggregate_loop(
      state, [](auto& g, int64_t v, bool added) { g.first = added ? v : std::max(g.first, v); });
}

// avg(v) as sum(v) / count(v), both per group, divided in Float64 by a projection.
void BM_AggregateAvg(benchmark::State& state) {
  // This plan comes first because the quotient and the projection are resolved against its output
  // columns `k`, `sum` and `count`.
  PlanRef sums =
      grouped(state.range(0), {{AggregateFunction::Sum, false}, {AggregateFunction::Count, false}},
              {"sum", "count"});
  // Both operands are cast before the division so that the fraction survives: sum 7 over count 2
  // gives 3.5.
  auto as_double = [](const char* name) {
    return LogicalExpr(CastExpr{Box<LogicalExpr>(col(name)), columnar::DataType::float64()});
  };
  auto avg = *create_physical_expr(binary(as_double("sum"), Operator::Divide, as_double("count")),
                                   *sums->schema());
  run_rows(state, *projection_exec({{*column("k", *sums->schema()), "k"}, {avg, "avg(v)"}}, sums));
}
void BM_AggregateAvgLoop(benchmark::State& state) {
  const auto& k = keys_of(state.range(0));
  const auto& v = vals_of(state.range(0));
  for (auto _ : state) {
    std::unordered_map<int64_t, std::pair<int64_t, int64_t>> groups;
    for (size_t i = 0; i < k.size(); ++i) {
      // A new group starts as {0, 0}, which suits sum and count, so no first-row flag is needed.
      // Every stored group has a count of at least 1, so the division below never meets zero.
      auto& g = groups[k[i]];
      g.first += v[i];
      ++g.second;
    }
    std::vector<std::pair<int64_t, double>> avg;
    avg.reserve(groups.size());
    for (const auto& [key, g] : groups)
      avg.emplace_back(key, static_cast<double>(g.first) / static_cast<double>(g.second));
    benchmark::DoNotOptimize(avg);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Odd row numbers get the 2024 prefix and even ones 2023, so exactly half the rows match, in
// strict alternation. The strings live until exit, which keeps the string views taken from them
// valid.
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
  // The C++ literal holds one backslash before the underscore. With that escape `_` stands for
  // itself instead of any one character, and the closing `%` accepts any rest, so the pattern is a
  // pure prefix test: `photos/2024_1.jpg` passes and `photos/2023_0.jpg` does not.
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
  // The list has 500 even numbers below 1,000 and 500 numbers from 1,000 to 1,499. Keys lie in
  // 0..999, so only the even half can match and about half the rows pass.
  for (int64_t i = 0; i < 1000; i += 2) items.push_back(lit(ScalarValue::int64(i)));
  for (int64_t i = 1000; i < 1500; ++i) items.push_back(lit(ScalarValue::int64(i)));
  auto pred = *create_physical_expr(
      LogicalExpr(InListExpr{Box<LogicalExpr>(col("k")), std::move(items), false}),
      *input->schema());
  run(state, *filter_exec(pred, input));
}
void BM_InListLoop(benchmark::State& state) {
  // The set is built before timing, just as the operator's predicate is, so only the lookups are
  // compared.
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

// Names matter here: GoalReporter pairs `BM_X` with `BM_XLoop`, and both need the same arguments,
// or the operator gets no line in the summary.
BENCHMARK(BM_LikePrefix);
BENCHMARK(BM_LikePrefixLoop);
BENCHMARK(BM_InList);
BENCHMARK(BM_InListLoop);
BENCHMARK(BM_Filter);
BENCHMARK(BM_FilterLoop);
BENCHMARK(BM_SortTopK);
BENCHMARK(BM_SortTopKLoop);
BENCHMARK(BM_Sort);
BENCHMARK(BM_SortLoop);
BENCHMARK(BM_Merge);
BENCHMARK(BM_MergeLoop);
BENCHMARK(BM_HashJoin);
BENCHMARK(BM_HashJoinLoop);
BENCHMARK(BM_Aggregate)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateLoop)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateMin)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateMinLoop)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateMax)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateMaxLoop)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateAvg)->Arg(kRows)->Arg(kManyRows);
BENCHMARK(BM_AggregateAvgLoop)->Arg(kRows)->Arg(kManyRows);

// Keeps each benchmark's best seconds per iteration for the summary.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate runs such as mean or median are not measurements of their own, and zero
      // iterations would make the division below meaningless.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      double s = r.real_accumulated_time / static_cast<double>(r.iterations);
      // Repetitions of a benchmark share one name, so the first inserts its time and later ones
      // can only lower it.
      auto [it, added] = seconds_.emplace(r.benchmark_name(), s);
      if (!added) it->second = std::min(it->second, s);
    }
  }
  // One line per operator and input size (the benchmark's argument, if any).
  void summary() const {
    // Each goal is the highest accepted ratio of the operator's time to its loop's time.
    const std::pair<const char*, double> goals[] = {
        {"Filter", 1.5},    {"LikePrefix", 1.5},   {"InList", 2.0},       {"HashJoin", 3.0},
        {"Aggregate", 4.0}, {"AggregateMin", 4.0}, {"AggregateMax", 4.0}, {"AggregateAvg", 4.0},
        {"Sort", 2.0},      {"SortTopK", 2.0},     {"Merge", 2.0},
    };
    fmt::print("\n{:<22} {:>10} {:>6} {}\n", "operator", "vs loop", "goal", "");
    for (const auto& [name, goal] : goals) {
      const std::string ours_name = fmt::format("BM_{}", name);
      for (const auto& [bench, ours] : seconds_) {
        // The slash keeps names that merely begin alike apart: `BM_Sort` must not pick up
        // `BM_SortTopK`, while `BM_Aggregate` does pick up `BM_Aggregate/65536`.
        if (bench != ours_name && !bench.starts_with(ours_name + "/")) continue;
        const std::string args = bench.substr(ours_name.size());
        // For `BM_Aggregate/65536` the arguments are `/65536`, which gives
        // `BM_AggregateLoop/65536`. If a filter left the loop out of the run, there is nothing to
        // compare with and the line is dropped.
        auto loop = seconds_.find(fmt::format("BM_{}Loop{}", name, args));
        if (loop == seconds_.end()) continue;
        double ratio = ours / loop->second;
        // For example, 3 ms against a loop of 1.5 ms is a ratio of 2.0; with a goal of 1.5 that
        // prints "missed by 1.33x (33% over)".
        std::string verdict = ratio <= goal ? "met"
                                            : fmt::format("missed by {:.2f}x ({:.0f}% over)",
                                                          ratio / goal, 100 * (ratio / goal - 1));
        fmt::print("{:<22} {:>9.2f}x {:>5.1f}x {}\n",
                   name + (args.empty() ? "" : " " + args.substr(1) + " rows"), ratio, goal,
                   verdict);
      }
    }
  }

 private:
  // Best wall-clock seconds per iteration, keyed by full benchmark name including arguments.
  std::map<std::string, double> seconds_;
};

}  // namespace

// Initialize takes the library's own flags out of argv, so whatever is left is an unknown argument
// and ends the program with 1. The summary must follow the runs, since they fill the reporter's
// times. A missed goal is only printed and does not change the exit code.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
