// Fusing two hybrid result lists of 10,000 rows each by reciprocal rank (`rrf_rerank_hybrid`:
// the score map, the merge by `_rowid` with its concatenation and filter, the sort and the
// take of every column) beside sorting 20,000 Float32 values with the columnar sort kernel,
// the single step the fusion cannot do without, measured in the same run. Half of the
// full-text rows are also vector rows, as when both searches find the same pictures.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/columnar/compute/sort.h"
#include "quarndb/rerankers.h"

namespace {

constexpr int64_t kRows = 10'000;

float next_value(uint64_t& state) {
  state ^= state << 13, state ^= state >> 7, state ^= state << 17;
  return static_cast<float>(state >> 40) * 0x1p-24f;
}

// A result list as a search returns it: a payload, the score, `_rowid`; row ids from
// `first_id` on, every other one for the full-text list so that half of them overlap.
columnar::RecordBatchRef result(std::string score, uint64_t first_id, uint64_t step,
                                uint64_t seed) {
  std::vector<int32_t> payload;
  std::vector<float> scores;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < kRows; ++i) {
    payload.push_back(static_cast<int32_t>(i));
    scores.push_back(next_value(seed));
    ids.push_back(first_id + static_cast<uint64_t>(i) * step);
  }
  auto schema = columnar::Schema::make(
      {columnar::Field::make("id", columnar::DataType::int32()),
       columnar::Field::make(std::move(score), columnar::DataType::float32()),
       columnar::Field::make("_rowid", columnar::DataType::uint64())});
  auto batch = columnar::RecordBatch::make(schema, {columnar::Int32Array::from(std::move(payload)),
                                                    columnar::Float32Array::from(std::move(scores)),
                                                    columnar::UInt64Array::from(std::move(ids))});
  if (!batch) std::abort();
  return *batch;
}

void BM_RrfFuse(benchmark::State& state) {
  const auto vector = result("_distance", 0, 1, 0x9e3779b97f4a7c15ull);
  const auto fts = result("_score", kRows / 2, 2, 0x2545f4914f6cdd1dull);
  const quarndb::RRFReranker reranker;
  for (auto _ : state) {
    auto fused = quarndb::rrf_rerank_hybrid(reranker, "", vector, fts);
    if (!fused) std::abort();
    benchmark::DoNotOptimize(fused->get());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRows);
}
BENCHMARK(BM_RrfFuse)->Unit(benchmark::kMicrosecond);

void BM_SortFloat32(benchmark::State& state) {
  std::vector<float> values;
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < 2 * kRows; ++i) values.push_back(next_value(seed));
  const auto array = columnar::Float32Array::from(std::move(values));
  for (auto _ : state) {
    auto order = columnar::compute::sort_to_indices(*array, {.descending = true});
    if (!order) std::abort();
    benchmark::DoNotOptimize(order->get());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kRows);
}
BENCHMARK(BM_SortFloat32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
