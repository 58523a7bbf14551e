// Ten iterations of k-means with k = 256 over 65,536 vectors of 768 floats, ours beside the
// peer library's k-means on the same data, at one thread and at all of the machine's
// threads. The peer trains on every vector too (its subsampling is set to keep all 65,536)
// and both run exactly ten iterations (our tolerance is 0, which no loss change passes).
// Built without the peer, the program says so and fails after printing our figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/peer_report.h"
#include "platform/columnar/array.h"
#include "quarn-linalg/kmeans.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

// Trains k-means on one shared set of vectors with our implementation and with the peer's, then
// prints a table of seconds by thread count. Each benchmark takes its thread count as its argument
// and applies it to its own runtime, TBB for ours and OpenMP for the peer. The settings are
// matched by hand in the two functions, so a change to one needs the same change in the other.
// main looks the times up by full benchmark name.
constexpr std::size_t kDimension = 768;
constexpr std::size_t kVectors = 65'536;
constexpr std::size_t kClusters = 256;
constexpr std::uint32_t kIterations = 10;

// Generated once, on the first call. main makes that call before the benchmarks start, which
// matters because BM_Peer calls this inside its timed loop.
const std::vector<float>& vectors() {
  static const std::vector<float> values = bench::clustered_vectors(kVectors, kDimension);
  return values;
}

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the thread
// argument valid.
int all_threads() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void BM_Quarn(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // The cap holds only while this object lives, so it must stay in scope for the whole loop. It
  // ends with the function, and the next run sets its own.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<std::size_t>(threads));
  // Views the flat floats as 65,536 lists of 768 values each. This happens before the loop, so the
  // wrapping is not timed.
  const auto data =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::span(vectors())),
                                         static_cast<std::int32_t>(kDimension))
          .value();
  quarn_linalg::KMeansParams params;
  params.tolerance = 0.0;
  params.max_iters = kIterations;
  params.redos = 1;
  for (auto _ : state) {
    auto model = quarn_linalg::kmeans_train(*data, kClusters, params);
    if (!model) {
      state.SkipWithError(quarn_linalg::to_string(model.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(model->centroids);
  }
}
// One training run is one measurement. Iterations(1) also adds "/iterations:1" to the name, which
// the lookup in main has to match.
BENCHMARK(BM_Quarn)
    ->Arg(1)
    ->Arg(all_threads())
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

#ifdef QUARN_BENCH_WITH_PEER
void BM_Peer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // This setting outlasts the function, so each run sets it again rather than relying on a
  // default.
  omp_set_num_threads(threads);
  faiss::ClusteringParameters params;
  params.niter = kIterations;
  params.nredo = 1;
  params.verbose = false;
  // The peer subsamples above k times this limit. Here it is 65,536 / 256 = 256, and 256 * 256 is
  // exactly the number of vectors, so none are dropped.
  params.max_points_per_centroid = static_cast<int>(kVectors / kClusters);
  for (auto _ : state) {
    // Clustering and index are built afresh for each training run, since training leaves its
    // centroids in both.
    faiss::Clustering clustering(static_cast<int>(kDimension), static_cast<int>(kClusters), params);
    faiss::IndexFlatL2 index(static_cast<faiss::Index::idx_t>(kDimension));
    clustering.train(static_cast<faiss::Index::idx_t>(kVectors), vectors().data(), index);
    benchmark::DoNotOptimize(clustering.centroids.data());
  }
}
BENCHMARK(BM_Peer)
    ->Arg(1)
    ->Arg(all_threads())
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)vectors();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n{} iterations, k = {}, {} x {} Float32\n", kIterations, kClusters, kVectors,
             kDimension);
  fmt::print("  {:>7} {:>10} {:>10} {:>11}\n", "threads", "ours s", "peer s", "ours/peer");
  for (const int threads : {1, all_threads()}) {
    const auto name = [&](const char* who) {
      return fmt::format("BM_{}/{}/iterations:1/real_time", who, threads);
    };
    const auto ours = reporter.seconds(name("Quarn"));
    const auto peer = reporter.seconds(name("Peer"));
    // Ours over the peer's, so below 1 means ours is faster: 3 s against 4 s prints 0.75. The
    // ratio needs both times.
    fmt::print("  {:>7} {:>10} {:>10} {:>11}\n", threads, ours ? fmt::format("{:.2f}", *ours) : "-",
               peer ? fmt::format("{:.2f}", *peer) : "-",
               ours && peer ? fmt::format("{:.2f}", *ours / *peer) : "-");
  }
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
