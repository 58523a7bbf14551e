// A k = 10, nprobes 20 search of a layout-0.1 IVF-PQ index (128 partitions, 48 sub-vectors
// of 8 bits, L2) over 100,000 rows of 768 uniform floats on a memory store, through
// `open_vector_index` and the index's whole-index search:
// - cold: a fresh session each time, so the index is opened (framed message, centroids,
//   codebook) and the 20 probed partitions are read and transposed before they are searched;
// - warm: the same session, every probed partition already in its cache;
// beside the peer library's IVF-PQ index of the same shape (`IndexIVFPQ`, nprobe 20) trained
// on a sample of the same rows, held in its own memory. Each side trains its own quantizers, so
// recall is printed beside the times ("found": the query's source row among the 10). On a
// loaded machine run it with OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1: the peer's threaded
// training did not end within 15 minutes at a load average near 30. Built without the peer, the
// program says so and fails after printing its own figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/peer_report.h"
#include "quarn-index/vector/test_batches.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/open.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#endif

namespace {

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDim = 768;
constexpr std::size_t kPartitions = 128;
constexpr std::size_t kSubVectors = 48;
constexpr std::uint64_t kK = 10;
constexpr std::uint64_t kProbes = 20;
constexpr std::string_view kUuid = "bench-ivf-pq";

struct Data {
  std::vector<float> vectors;
  std::vector<float> query;
  quarn::Dataset dataset;
};

Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    out->vectors = quarn_index::testing::uniform_values(kRows * kDim, 1);
    // The query is a stored row, slightly moved.
    out->query.assign(out->vectors.begin() + 4242 * kDim, out->vectors.begin() + 4243 * kDim);
    for (float& v : out->query) v += 0.01f;
    out->dataset = quarn::testing::index_only_dataset(quarn_io::new_memory_store());
    auto built =
        quarn::testing::build_ivf_pq_index(out->dataset, kUuid, out->vectors, kDim, kPartitions,
                                           kSubVectors, quarn_linalg::DistanceType::L2);
    if (!built) fmt::print(stderr, "index build failed: {}\n", built.error().to_string());
    return out;
  }();
  return *d;
}

quarn_index::Query query() {
  quarn_index::Query q;
  q.key = columnar::Float32Array::from(std::span<const float>(data().query));
  q.k = kK;
  q.nprobes = kProbes;
  return q;
}

bool found_row(const columnar::RecordBatch& batch) {
  auto ids = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  const auto v = ids->values();
  return std::find(v.begin(), v.end(), 4242u) != v.end();
}

void run(benchmark::State& state, bool cold) {
  quarn::Dataset dataset = data().dataset;
  const quarn_index::Query q = query();
  bool found = false;
  for (auto _ : state) {
    if (cold) dataset.session = quarn::new_session();
    auto index = quarn::open_vector_index(dataset, "embedding", kUuid);
    if (!index) {
      state.SkipWithError(index.error().to_string().c_str());
      return;
    }
    auto result = (*index)->search(q, nullptr);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    found = found_row(**result);
    benchmark::DoNotOptimize(result);
  }
  state.counters["found"] = found ? 1 : 0;
}

void BM_QuarnCold(benchmark::State& state) {
  run(state, true);
}
void BM_QuarnWarm(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_QuarnCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_QuarnWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

#ifdef QUARN_BENCH_WITH_PEER
faiss::IndexIVFPQ& peer() {
  static faiss::IndexFlatL2* coarse = new faiss::IndexFlatL2(kDim);
  static faiss::IndexIVFPQ* index = [] {
    auto* out = new faiss::IndexIVFPQ(coarse, kDim, kPartitions, kSubVectors, 8);
    // A sample as large as ours trains on (256 rows per partition at most).
    out->train(kPartitions * 256, data().vectors.data());
    out->add(kRows, data().vectors.data());
    out->nprobe = kProbes;
    return out;
  }();
  return *index;
}

void BM_PeerWarm(benchmark::State& state) {
  faiss::IndexIVFPQ& index = peer();
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  for (auto _ : state) {
    index.search(1, data().query.data(), kK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels);
  }
  state.counters["found"] =
      std::find(labels.begin(), labels.end(), faiss::Index::idx_t(4242)) != labels.end() ? 1 : 0;
}
BENCHMARK(BM_PeerWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)data();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(k = 10, nprobes 20, 128 partitions, 100,000 x 768 rows)\n");
  bench::ratio_line(reporter, "warm search (ms)", "BM_QuarnWarm", "BM_PeerWarm", 1e3);
  bench::ratio_line(reporter, "cold open + search (ms)", "BM_QuarnCold", "BM_PeerWarm", 1e3);
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
