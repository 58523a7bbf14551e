// The two trainings of a legacy IVF_PQ index as the application builds it (16 centroids at
// 256 rows each, 48 sub-vectors of 8 bits, L2) on tables of 768-dimensional vectors, the
// sampling of the column included, each beside the same training on the in-memory sample
// alone (its physical bound: what the sampling adds is the difference).
//
// Tables of 10^5 and 10^6 rows are written once into a temporary folder (3 GB for the
// larger one) and removed at exit. QUARN_BENCH_IVF_ROWS=100000 limits the run to the
// smaller table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/vector_table.h"
#include "platform/base/uuid.h"
#include "quarn-index/vector/kmeans.h"
#include "quarn-index/vector/pq/transform.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn/builder.h"
#include "quarn/dataset/training.h"
#include "quarn/index/vector/ivf/train.h"
#include "quarn/index/vector/pq/train.h"

namespace {

using quarn_linalg::DistanceType;

constexpr int32_t kDim = 768;
constexpr uint64_t kPartitions = 16;
constexpr uint64_t kSampleRate = 256;

std::filesystem::path root() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                           ("bench-ivf-train-" + base::Uuid::new_v4().to_string());
  return dir;
}

// Ends the run without leaving gigabytes behind in the temporary folder.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ivf_train: %s\n", what.c_str());
  std::filesystem::remove_all(root());
  std::abort();
}

// A table of `rows` clustered vectors, written in batches of 10,000 rows on first use.
quarn::DatasetPtr table(int64_t rows) {
  static std::map<int64_t, quarn::DatasetPtr> tables;
  if (auto found = tables.find(rows); found != tables.end()) return found->second;
  constexpr size_t kBatch = 10'000;
  const std::vector<float> pool = bench::clustered_vectors(kBatch * 4, kDim);
  auto written = bench::write_vector_table(
      root() / std::to_string(rows), kDim, size_t(rows), [&](size_t first, size_t n) {
        // Rotate through the pool so the batches differ.
        const size_t start = (first / kBatch) % 4 * kBatch * kDim;
        std::vector<float> values(pool.begin() + start, pool.begin() + start + n * kDim);
        for (size_t i = 0; i < values.size(); i += kDim) values[i] += float(first % 97);
        return values;
      });
  if (!written) fail(written.error().to_string());
  return tables[rows] = *written;
}

quarn::IvfBuildParams ivf_params() {
  quarn::IvfBuildParams p;
  p.num_partitions = kPartitions;
  p.max_iters = 50;
  p.sample_rate = kSampleRate;
  return p;
}

quarn_index::PQBuildParams pq_params() {
  quarn_index::PQBuildParams p;
  p.num_sub_vectors = 48;
  p.num_bits = 8;
  p.max_iters = 50;
  p.kmeans_redos = 1;
  p.sample_rate = kSampleRate;
  return p;
}

void BM_IvfCentroids(benchmark::State& state) {
  auto dataset = table(state.range(0));
  for (auto _ : state) {
    auto model = quarn::train_ivf_centroids(dataset, "vec", kDim, DistanceType::L2, ivf_params());
    if (!model) state.SkipWithError(model.error().to_string().c_str());
    benchmark::DoNotOptimize(model);
  }
}

// k-means alone on a sample of the same size, already in memory.
void BM_IvfCentroidsInMemory(benchmark::State& state) {
  auto dataset = table(state.range(0));
  auto sample = quarn::sample_training_vectors(dataset, "vec", kPartitions * kSampleRate);
  if (!sample) return state.SkipWithError(sample.error().to_string().c_str());
  const auto& list = static_cast<const columnar::FixedSizeListArray&>(**sample);
  for (auto _ : state) {
    base::Random random = quarn::training_random();
    auto centroids = quarn_index::train_kmeans_sampled(quarn_index::vector_values<float>(list),
                                                       kDim, kPartitions, 50, 1, random,
                                                       DistanceType::L2, kSampleRate);
    if (!centroids) state.SkipWithError(centroids.error().to_string().c_str());
    benchmark::DoNotOptimize(centroids);
  }
}

quarn_index::IvfModel centroids_of(const quarn::DatasetPtr& dataset) {
  auto model = quarn::train_ivf_centroids(dataset, "vec", kDim, DistanceType::L2, ivf_params());
  if (!model) fail(model.error().to_string());
  return *model;
}

void BM_LegacyPq(benchmark::State& state) {
  auto dataset = table(state.range(0));
  const auto ivf = centroids_of(dataset);
  for (auto _ : state) {
    auto pq = quarn::train_legacy_pq(dataset, "vec", kDim, DistanceType::L2, pq_params(), ivf);
    if (!pq) state.SkipWithError(pq.error().to_string().c_str());
    benchmark::DoNotOptimize(pq);
  }
}

// Residuals and the codebook training alone on a sample of the same size, in memory.
void BM_LegacyPqInMemory(benchmark::State& state) {
  auto dataset = table(state.range(0));
  const auto ivf = centroids_of(dataset);
  auto sample = quarn::sample_training_vectors(dataset, "vec", 256 * kSampleRate);
  if (!sample) return state.SkipWithError(sample.error().to_string().c_str());
  const auto& list = static_cast<const columnar::FixedSizeListArray&>(**sample);
  for (auto _ : state) {
    auto residuals = quarn_index::compute_residual(*ivf.centroids, list, DistanceType::L2, nullptr);
    if (!residuals) return state.SkipWithError(residuals.error().to_string().c_str());
    auto pq = quarn_index::pq_build(**residuals, pq_params());
    if (!pq) state.SkipWithError(pq.error().to_string().c_str());
    benchmark::DoNotOptimize(pq);
  }
}

void rows(benchmark::internal::Benchmark* b) {
  const char* limit = std::getenv("QUARN_BENCH_IVF_ROWS");
  b->Arg(100'000);
  if (limit == nullptr || std::string(limit) != "100000") b->Arg(1'000'000);
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(false);
}

BENCHMARK(BM_IvfCentroids)->Apply(rows);
BENCHMARK(BM_IvfCentroidsInMemory)->Apply(rows);
BENCHMARK(BM_LegacyPq)->Apply(rows);
BENCHMARK(BM_LegacyPqInMemory)->Apply(rows);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root());
  return 0;
}
