// Product-quantizer training (m = 48, 8 bits, ten k-means iterations over 65,536 × 768
// Float32, every vector used) and encoding of 100,000 vectors, ours beside the peer
// library's product quantizer on the same data, both on one thread; and the IVF shuffler
// over 16 partitions beside one plain write of as many bytes to a local file.
// Built without the peer, the program says so and fails after printing our figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/index/shuffle_rows.h"
#include "bench/peer_report.h"
#include "platform/columnar/record_batch.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/temp_folder.h"
#include "quarn-index/vector/transform.h"
#include "quarn-index/vector/v3/shuffler.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/impl/ProductQuantizer.h>
#include <omp.h>
#endif

namespace {

// Times training, encoding and shuffling, each beside a counterpart doing comparable work. The
// quantizer benchmarks of both sides read prefixes of one shared vector set, which main generates
// before any benchmark runs so that its cost falls in no timing. Thread limits are set inside each
// quantizer benchmark, through TBB for ours and OpenMP for the peer. The reporter collects the
// results, and main then looks up the pairs by benchmark name to print their ratios.
constexpr std::size_t kDimension = 768;
constexpr std::size_t kTrainRows = 65'536;
constexpr std::size_t kEncodeRows = 100'000;
constexpr std::size_t kSubVectors = 48;
constexpr std::size_t kBits = 8;
constexpr std::uint32_t kIterations = 10;

const std::vector<float>& vectors() {
  static const std::vector<float> values = bench::clustered_vectors(kEncodeRows, kDimension);
  return values;
}

// Wraps the first `rows` shared vectors as a list column. `rows` must not exceed kEncodeRows, or
// the span would run past the end of the data.
std::shared_ptr<const columnar::FixedSizeListArray> column(std::size_t rows) {
  const std::span<const float> values(vectors().data(), rows * kDimension);
  return quarn_index::fixed_size_list_from_values(columnar::Float32Array::from(values),
                                                  static_cast<std::int32_t>(kDimension))
      .value();
}

// The values are positional and must follow the member order of PQBuildParams. The last one is
// 65,536 >> 8 = 256 vectors per centroid; times 256 centroids that is 65,536, so the whole
// training set is used.
quarn_index::PQBuildParams params() {
  return {kSubVectors, kBits, kIterations, 1, std::nullopt, kTrainRows >> kBits};
}

void BM_QuarnTrain(benchmark::State& state) {
  // The limit holds only while this object lives, so it must stay in scope for the whole loop.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  const auto data = column(kTrainRows);
  for (auto _ : state) {
    auto pq = quarn_index::pq_build(*data, params());
    if (!pq) return state.SkipWithError(pq.error().to_string().c_str());
    benchmark::DoNotOptimize(pq->codebook);
  }
}
BENCHMARK(BM_QuarnTrain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_QuarnEncode(benchmark::State& state) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  const auto train = column(kTrainRows);
  auto p = params();
  // One k-means iteration is enough to get a codebook to encode against; this training happens
  // before the timed loop.
  p.max_iters = 1;
  const auto pq = quarn_index::pq_build(*train, p);
  if (!pq) return state.SkipWithError(pq.error().to_string().c_str());
  const auto data = column(kEncodeRows);
  for (auto _ : state) {
    auto codes = quarn_index::pq_quantize(*pq, *data);
    if (!codes) return state.SkipWithError(codes.error().to_string().c_str());
    benchmark::DoNotOptimize(*codes);
  }
}
BENCHMARK(BM_QuarnEncode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUARN_BENCH_WITH_PEER
faiss::ProductQuantizer peer_quantizer(std::uint32_t iterations) {
  faiss::ProductQuantizer pq(kDimension, kSubVectors, kBits);
  pq.cp.niter = static_cast<int>(iterations);
  pq.cp.nredo = 1;
  // Training subsamples when it gets more points than centroids × this value. Here 256 × 256
  // equals the 65,536 rows exactly, so none are dropped, as on our side.
  pq.cp.max_points_per_centroid = static_cast<int>(kTrainRows >> kBits);
  pq.verbose = false;
  return pq;
}

void BM_PeerTrain(benchmark::State& state) {
  omp_set_num_threads(1);
  for (auto _ : state) {
    // Made anew in each iteration, so training never starts from centroids already learned.
    auto pq = peer_quantizer(kIterations);
    pq.train(kTrainRows, vectors().data());
    benchmark::DoNotOptimize(pq.centroids.data());
  }
}
BENCHMARK(BM_PeerTrain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PeerEncode(benchmark::State& state) {
  omp_set_num_threads(1);
  auto pq = peer_quantizer(1);
  pq.train(kTrainRows, vectors().data());
  // Allocated once outside the loop: 48 sub-vectors of 8 bits make 48 bytes per vector, 4,800,000
  // in all.
  std::vector<std::uint8_t> codes(kEncodeRows * pq.code_size);
  for (auto _ : state) {
    pq.compute_codes(vectors().data(), codes.data(), kEncodeRows);
    benchmark::DoNotOptimize(codes.data());
  }
}
BENCHMARK(BM_PeerEncode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---- the shuffler beside a plain write ----

constexpr std::size_t kShuffleBatches = 200;
// 200 batches of 4096 rows at 60 bytes make 49,152,000 bytes, the amount that both the shuffle and
// the plain write report per iteration.
constexpr std::size_t kShuffleRows = 4096;
constexpr std::uint32_t kPartitions = 16;
constexpr std::int32_t kCodeBytes = 48;
// Row id, partition id and codes.
constexpr std::size_t kRowBytes = 8 + 4 + kCodeBytes;

std::vector<columnar::RecordBatchRef> shuffle_input() {
  return bench::shuffle_rows(kShuffleBatches, kShuffleRows, kPartitions, kCodeBytes);
}

void BM_QuarnShuffle(benchmark::State& state) {
  const auto input = shuffle_input();
  for (auto _ : state) {
    auto shuffler = quarn_index::FileShuffler::create(std::nullopt, kPartitions).value();
    auto reader = shuffler->shuffle(quarn_index::BatchStream::from_values(input));
    if (!reader) return state.SkipWithError(reader.error().to_string().c_str());
    // Releasing the results is kept out of the timing, and the reader goes before the shuffler
    // that produced it.
    state.PauseTiming();
    reader->reset();
    shuffler.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kShuffleBatches * kShuffleRows * kRowBytes));
}
BENCHMARK(BM_QuarnShuffle)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWrite(benchmark::State& state) {
  const std::vector<char> bytes(kShuffleBatches * kShuffleRows * kRowBytes, 'x');
  for (auto _ : state) {
    auto folder = quarn_index::TempFolder::create("quarn-bench-write").value();
    std::FILE* file = std::fopen((folder->path() / "plain").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Closing is part of the timed work, since it hands over what stdio still buffers. Nothing
    // forces the data to disk, so the figure may be that of the page cache.
    std::fclose(file);
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)vectors();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(one thread for the quantizers)\n");
  // The names must match the registered benchmark functions, so a rename there has to be repeated
  // here. The shuffle pair does not depend on the peer and is measured in either build.
  bench::ratio_line(reporter, "PQ training (s)", "BM_QuarnTrain", "BM_PeerTrain", 1.0);
  bench::ratio_line(reporter, "PQ encoding 100,000 (ms)", "BM_QuarnEncode", "BM_PeerEncode", 1e3);
  bench::ratio_line(reporter, "shuffle vs plain write (ms)", "BM_QuarnShuffle", "BM_PlainWrite",
                    1e3);
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
