// 768-dimension single-precision L2, dot and cosine distances from one query to one million
// vectors, beside the peer library's distance functions and the memory bandwidth measured in
// the same run (a sequential read and a memcpy). Everything runs on one thread: the figures
// compare per-core kernels. At the end a summary gives each kernel's rate, its ratio to the
// peer and the fraction of the read bandwidth it reaches (the kernels stream the vectors once).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_batch.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/utils/distances.h>
#endif

namespace {

constexpr std::size_t kDimension = 768;
constexpr std::size_t kVectors = 1'000'000;
constexpr std::size_t kCopyBytes = std::size_t{1} << 30;

struct Data {
  std::vector<float> query;
  std::vector<float> vectors;
  std::vector<float> out;
  std::unique_ptr<char[]> copy_target;

  Data() : query(kDimension), vectors(kDimension * kVectors), out(kVectors) {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state] {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      return static_cast<float>(state >> 40) * 0x1p-24f - 0.5f;
    };
    for (float& v : query) v = next();
    for (float& v : vectors) v = next();
    copy_target = std::make_unique<char[]>(kCopyBytes);
    std::memset(copy_target.get(), 1, kCopyBytes);
  }
};

Data& data() {
  static Data d;
  return d;
}

std::size_t vector_bytes() {
  return kDimension * kVectors * sizeof(float);
}

// ---- Bounds ---------------------------------------------------------------------------------

[[gnu::target("avx")]] float read_all(const float* p, std::size_t n) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
  __m256 c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
    b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
    c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
    d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
  return lanes[0] + lanes[7];
}

void BM_ReadBandwidth(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(read_all(d.vectors.data(), d.vectors.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vector_bytes()));
}

void BM_Memcpy(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    std::memcpy(d.copy_target.get(), d.vectors.data(), kCopyBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopyBytes));
}

// ---- Kernels --------------------------------------------------------------------------------

template <class Fn>
void run_distances(benchmark::State& state, Fn fn) {
  Data& d = data();
  for (auto _ : state) {
    fn(d);
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vector_bytes()));
}

// Through the batch streams, one kernel call per vector, as a flat search runs them.
template <class MakeStream>
void drain_into(Data& d, MakeStream make) {
  auto stream =
      make(std::span<const float>(d.query), std::span<const float>(d.vectors), kDimension).value();
  for (float& out : d.out) out = *stream->next();
}

void BM_Quarn_L2(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    drain_into(d,
               [](auto q, auto v, auto n) { return quarn_linalg::l2_distance_iter_new(q, v, n); });
  });
}
void BM_Quarn_Dot(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    drain_into(d,
               [](auto q, auto v, auto n) { return quarn_linalg::dot_distance_iter_new(q, v, n); });
  });
}
void BM_Quarn_Cosine(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    drain_into(
        d, [](auto q, auto v, auto n) { return quarn_linalg::cosine_distance_iter_new(q, v, n); });
  });
}

BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quarn_L2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quarn_Dot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quarn_Cosine)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUARN_BENCH_WITH_PEER
void BM_Peer_L2(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    faiss::fvec_L2sqr_ny(d.out.data(), d.query.data(), d.vectors.data(), kDimension, kVectors);
  });
}
void BM_Peer_Dot(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    faiss::fvec_inner_products_ny(d.out.data(), d.query.data(), d.vectors.data(), kDimension,
                                  kVectors);
    for (float& v : d.out) v = 1.0f - v;
  });
}
// The peer has no cosine kernel: an inner product and the vector's squared norm per vector,
// the query's norm once, as a caller of it would write it.
void BM_Peer_Cosine(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    const float query_norm = std::sqrt(faiss::fvec_norm_L2sqr(d.query.data(), kDimension));
    for (std::size_t i = 0; i < kVectors; ++i) {
      const float* v = d.vectors.data() + i * kDimension;
      const float xy = faiss::fvec_inner_product(d.query.data(), v, kDimension);
      const float yy = faiss::fvec_norm_L2sqr(v, kDimension);
      d.out[i] = 1.0f - xy / (query_norm * std::sqrt(yy));
    }
  });
}
BENCHMARK(BM_Peer_L2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer_Dot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer_Cosine)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---- Summary --------------------------------------------------------------------------------

// Keeps each benchmark's seconds per iteration for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      seconds_[run.benchmark_name()] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  std::optional<double> seconds(const std::string& name) const {
    const auto it = seconds_.find(name);
    if (it == seconds_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

void print_summary(const CollectingReporter& reporter) {
  const auto gbps = [](std::size_t bytes, double seconds) { return bytes / seconds / 1e9; };
  const std::optional<double> read = reporter.seconds("BM_ReadBandwidth/real_time");
  const std::optional<double> copy = reporter.seconds("BM_Memcpy/real_time");
  fmt::print("\nSummary ({} vectors of {} floats, one thread; GB = 10^9 bytes)\n", kVectors,
             kDimension);
  double read_gbps = 0;
  if (read) {
    read_gbps = gbps(vector_bytes(), *read);
    fmt::print("  read bandwidth  {:7.2f} GB/s\n", read_gbps);
  }
  if (copy) fmt::print("  memcpy          {:7.2f} GB/s (copied bytes)\n", gbps(kCopyBytes, *copy));
  fmt::print("  {:<8} {:>10} {:>10} {:>12} {:>14}\n", "kernel", "ours GB/s", "peer GB/s",
             "peer/ours t", "of read bw");
  for (const char* kernel : {"L2", "Dot", "Cosine"}) {
    const auto ours = reporter.seconds(fmt::format("BM_Quarn_{}/real_time", kernel));
    const auto peer = reporter.seconds(fmt::format("BM_Peer_{}/real_time", kernel));
    if (!ours) continue;
    const double ours_gbps = gbps(vector_bytes(), *ours);
    const std::string peer_text =
        peer ? fmt::format("{:10.2f}", gbps(vector_bytes(), *peer)) : std::string("         -");
    const std::string ratio =
        peer ? fmt::format("{:12.2f}", *peer / *ours) : std::string("           -");
    const std::string fraction = read_gbps > 0
                                     ? fmt::format("{:13.0f}%", 100.0 * ours_gbps / read_gbps)
                                     : std::string("             -");
    fmt::print("  {:<8} {:10.2f} {} {} {}\n", kernel, ours_gbps, peer_text, ratio, fraction);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
