// A flat page search (Equals, a range, IsIn of 10 values) over one 4096-row page, beside a
// plain loop that finds the same row ids in the same values. Both build the same compressed
// row-id set, so the ratio is the cost of the kernels and expression evaluation over the
// loop. `matches` (equal in each pair) shows both sides find the same rows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "quarn-index/scalar/flat.h"

namespace {

using quarn_index::Bound;
using quarn_index::SargableQuery;
using query::ScalarValue;

// The page fill, the plain loop and the items-processed figure share this count, so items per
// second means rows examined, however few of them match.
constexpr int64_t kRows = 4096;

// `values[i]` and `row_ids[i]` describe the same row, and the index is made from these two
// columns, so changing one of them after the build would make the two sides disagree.
struct Page {
  std::vector<int64_t> values;
  std::vector<uint64_t> row_ids;
  std::shared_ptr<const quarn_index::FlatIndex> index;
};

// Built on the first call and kept until the process ends. Both runners call it before their timed
// loop, so filling the page and making the index stay out of the figures.
const Page& page() {
  static const Page* built = [] {
    auto* p = new Page;
    // The fixed seed gives the same values in each run, so `matches` can be compared between runs.
    std::mt19937_64 random(42);
    for (int64_t i = 0; i < kRows; ++i) {
      p->values.push_back(int64_t(random() % 1000));
      // The upper 32 bits hold 3 and the lower 32 the place in the page: row 5 gets 3 * 2^32 + 5 =
      // 12884901893.
      p->row_ids.push_back((uint64_t(3) << 32) | uint64_t(i));
    }
    auto schema = quarn_index::flat_page_schema(columnar::DataType::int64());
    auto batch = columnar::RecordBatch::make(
                     schema, {columnar::Int64Array::from(std::span<const int64_t>(p->values)),
                              columnar::UInt64Array::from(std::span<const uint64_t>(p->row_ids))})
                     .value();
    p->index = quarn_index::FlatIndex::make(batch);
    return p;
  }();
  return *built;
}

// Ten distinct values within the page's range of 0 to 999, so about 41 of the 4096 rows match.
std::vector<int64_t> in_values() {
  return {3, 77, 150, 222, 301, 450, 512, 640, 777, 999};
}

template <class Predicate>
void run_loop(benchmark::State& state, Predicate matches) {
  const Page& p = page();
  uint64_t found = 0;
  for (auto _ : state) {
    // A new set per iteration keeps the cost of building it inside the timing, as the search's own
    // result is on the other side.
    quarn_core::RowIdTreeMap rows;
    for (int64_t i = 0; i < kRows; ++i) {
      if (matches(p.values[size_t(i)])) rows.insert(p.row_ids[size_t(i)]);
    }
    found = rows.len().value_or(0);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["matches"] = double(found);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void run_index(benchmark::State& state, const SargableQuery& query) {
  const Page& p = page();
  uint64_t found = 0;
  for (auto _ : state) {
    auto outcome = p.index->search(query);
    if (!outcome) {
      state.SkipWithError(outcome.error().to_string().c_str());
      return;
    }
    found = outcome->row_ids.len().value_or(0);
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["matches"] = double(found);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_FlatEquals(benchmark::State& state) {
  run_index(state, SargableQuery::equals(ScalarValue::int64(500)));
}
void BM_LoopEquals(benchmark::State& state) {
  run_loop(state, [](int64_t v) { return v == 500; });
}

void BM_FlatRange(benchmark::State& state) {
  // Including 100 and excluding 200 selects 100 to 199, the same rows as the loop's `v >= 100 && v
  // < 200`: about 410 of 4096.
  run_index(state, SargableQuery::range(Bound::included(ScalarValue::int64(100)),
                                        Bound::excluded(ScalarValue::int64(200))));
}
void BM_LoopRange(benchmark::State& state) {
  run_loop(state, [](int64_t v) { return v >= 100 && v < 200; });
}

void BM_FlatIsIn10(benchmark::State& state) {
  // The list and the query are made before the timed loop, so only the search is measured.
  std::vector<ScalarValue> list;
  for (int64_t v : in_values()) list.push_back(ScalarValue::int64(v));
  run_index(state, SargableQuery::is_in(std::move(list)));
}
void BM_LoopIsIn10(benchmark::State& state) {
  const auto wanted = in_values();
  run_loop(state,
           [&](int64_t v) { return std::find(wanted.begin(), wanted.end(), v) != wanted.end(); });
}

BENCHMARK(BM_FlatEquals);
BENCHMARK(BM_LoopEquals);
BENCHMARK(BM_FlatRange);
BENCHMARK(BM_LoopRange);
BENCHMARK(BM_FlatIsIn10);
BENCHMARK(BM_LoopIsIn10);

}  // namespace
BENCHMARK_MAIN();
