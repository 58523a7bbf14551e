// The partition stage of the IVF index builder over 100,000 × 768 Float32 rows in 32
// partitions, for IVF_PQ (96 sub-vectors of 8 bits, flat sub-index) and IVF_HNSW_SQ (8-bit
// scalar codes, an HNSW graph of m 20 and ef_construction 150 per partition), with one
// compute thread and with all of them. The rows come from memory, so the figures are the
// encoding, graph building and part-file writes. Its physical bound, measured in the same
// run: one plain write of the rows' bytes to a local file.
//
// QUARN_BENCH_PARTITION_ROWS overrides the row count (for a quick run).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/clustered_vectors.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn/index/vector/builder.h"

namespace {

using quarn_linalg::DistanceType;

constexpr int32_t kDim = 768;
constexpr std::size_t kPartitions = 32;

std::size_t rows() {
  const char* text = std::getenv("QUARN_BENCH_PARTITION_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 100000;
}

const std::vector<float>& values() {
  static const std::vector<float>& data =
      *new std::vector<float>(bench::clustered_vectors(rows(), kDim));
  return data;
}

// Row i in partition i % 32.
class MemoryShuffleReader final : public quarn_index::ShuffleReader {
 public:
  MemoryShuffleReader() {
    const std::size_t n = rows();
    for (std::size_t p = 0; p < kPartitions; ++p) {
      std::vector<float> part;
      std::vector<uint64_t> ids;
      for (std::size_t i = p; i < n; i += kPartitions) {
        part.insert(part.end(), values().begin() + i * kDim, values().begin() + (i + 1) * kDim);
        ids.push_back(i);
      }
      auto vectors =
          *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(part)), kDim);
      auto schema = columnar::Schema::make(
          {columnar::Field::make("vector", vectors->type(), true),
           columnar::Field::make("_rowid", columnar::DataType::uint64(), true)});
      batches_.push_back(*columnar::RecordBatch::make(
          schema, {vectors, columnar::UInt64Array::from(std::move(ids))}, vectors->length()));
    }
  }
  quarn::Result<std::optional<quarn::BatchStream>> read_partition(std::size_t p) const override {
    return std::optional<quarn::BatchStream>(quarn::BatchStream::from_values({batches_[p]}));
  }
  quarn::Result<std::size_t> partition_size(std::size_t p) const override {
    return static_cast<std::size_t>(batches_[p]->num_rows());
  }

 private:
  std::vector<columnar::RecordBatchRef> batches_;
};

quarn::PartitionBuildContext context(quarn::IvfPair pair, const quarn_index::TempFolder& folder) {
  quarn::PartitionBuildContext out;
  out.pair = pair;
  out.shuffle_reader = std::make_shared<MemoryShuffleReader>();
  out.store = quarn_io::local_store();
  out.column = "vector";
  out.temp_path = folder.store_path();
  out.distance_type = DistanceType::L2;
  if (pair == quarn::IvfPair::FlatPq) {
    // A codebook of sampled rows: training is not what is measured here.
    quarn_index::PQBuildParams params;
    params.num_sub_vectors = 96;
    params.num_bits = 8;
    std::vector<float> book(values().begin(), values().begin() + 256 * kDim);
    params.codebook = columnar::ArrayRef(columnar::Float32Array::from(std::move(book)));
    auto sample =
        *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::vector<float>(
                                                values().begin(), values().begin() + 256 * kDim)),
                                            kDim);
    out.quantizer = *quarn_index::pq_build(*sample, params);
    out.sub_index_params = std::monostate{};
  } else {
    quarn_index::ScalarQuantizer sq;
    sq.dim = kDim;
    sq.bounds = {-1.0, 1.0};
    out.quantizer = sq;
    out.sub_index_params = quarn_index::HnswBuildParams{};
  }
  return out;
}

void run(benchmark::State& state, quarn::IvfPair pair, const char* threads) {
  // The pool takes its size when first used: made before the setting narrows the limit.
  (void)quarn_core::compute_runtime();
  if (threads) {
    setenv("QUARN_CPU_THREADS", threads, 1);
  } else {
    unsetenv("QUARN_CPU_THREADS");
  }
  std::vector<std::uint64_t> order(kPartitions);
  for (std::size_t p = 0; p < kPartitions; ++p) order[p] = p;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = *quarn_index::TempFolder::create("bench-ivf-parts");
    auto shared = context(pair, *folder);
    state.ResumeTiming();
    auto sizes = quarn::build_partition_files(shared, order);
    if (!sizes) state.SkipWithError(sizes.error().to_string().c_str());
  }
  state.counters["rows/s"] =
      benchmark::Counter(double(rows()) * double(state.iterations()), benchmark::Counter::kIsRate);
  unsetenv("QUARN_CPU_THREADS");
}

void BM_IvfPqPartitions(benchmark::State& state, const char* threads) {
  run(state, quarn::IvfPair::FlatPq, threads);
}
void BM_IvfHnswSqPartitions(benchmark::State& state, const char* threads) {
  run(state, quarn::IvfPair::HnswSq, threads);
}

// The bound: the rows' bytes written once to a local file.
void BM_PlainWriteOfTheRows(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / "bench-ivf-parts-plain";
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values().data()),
              static_cast<std::streamsize>(values().size() * sizeof(float)));
    out.close();
  }
  std::filesystem::remove(path);
  state.counters["rows/s"] =
      benchmark::Counter(double(rows()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_IvfPqPartitions, one_thread, "1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_IvfPqPartitions, all_threads, nullptr)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_IvfHnswSqPartitions, one_thread, "1")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_IvfHnswSqPartitions, all_threads, nullptr)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_PlainWriteOfTheRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
