// Single-precision L2, dot and cosine distances from one query to many vectors, in two
// settings, each beside its bound measured in the same run:
// - out of cache: one million vectors of 768 floats, beside the sequential read bandwidth
//   (the kernels stream the vectors once, so the fraction of it is the main figure);
// - in cache: 256 KiB of vectors of 8, 16, 128 and 768 floats, beside a plain hand-written
//   AVX2 loop over the same vectors (the ratio is the main figure).
// The peer library's distance functions run beside both. Everything runs on one thread: the
// figures compare per-core kernels. Built without the peer, the program says so and fails.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "bench/read_bandwidth.h"
#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_batch.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/utils/distances.h>
#endif

namespace {

// Times distance kernels over generated vectors and prints two summary tables. Each kernel
// benchmark hands a lambda to run_distances or run_in_cache, which repeat it over a shared data
// set (Data or InCache) and record the volume processed. Our kernels go through drain, while the
// plain loops and the peer's functions write straight into the same out buffer. PeerReporter is
// then asked for times by full benchmark name, and the print functions rebuild those names as
// strings, so function names, arguments and the real-time suffix must stay in step with them.
constexpr std::size_t kDimension = 768;
constexpr std::size_t kVectors = 1'000'000;
// Must not exceed the vectors' 768 * 1,000,000 * 4 = 3,072,000,000 bytes, because BM_Memcpy reads
// this many bytes from them.
constexpr std::size_t kCopyBytes = std::size_t{1} << 30;

// Inputs and outputs of the out-of-cache runs, a little over 4 GB in all: 3.07 GB of vectors
// stored back to back, 1.07 GB of copy target and one output float per vector.
struct Data {
  std::vector<float> query;
  std::vector<float> vectors;
  std::vector<float> out;
  std::unique_ptr<char[]> copy_target;

  Data() : query(kDimension), vectors(kDimension * kVectors), out(kVectors) {
    // The fixed seed gives the same floats on each run. It has to be non-zero, since the xorshift
    // step below maps zero to zero.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state] {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      // The shift keeps the top 24 bits, as many as a float's significand holds, so the conversion
      // is exact. Scaling by 2^-24 and subtracting 0.5 gives values in [-0.5, 0.5): the bits
      // 0x800000 become 0.5 - 0.5 = 0.
      return static_cast<float>(state >> 40) * 0x1p-24f - 0.5f;
    };
    for (float& v : query) v = next();
    for (float& v : vectors) v = next();
    copy_target = std::make_unique<char[]>(kCopyBytes);
    // The target's pages are written before timing starts, so BM_Memcpy does not pay for their
    // first-touch page faults.
    std::memset(copy_target.get(), 1, kCopyBytes);
  }
};

// Built on the first call and shared by the out-of-cache benchmarks. A run filtered down to the
// in-cache ones never calls this and so never allocates the 4 GB.
Data& data() {
  static Data d;
  return d;
}

std::size_t vector_bytes() {
  return kDimension * kVectors * sizeof(float);
}

// ---- Bounds ---------------------------------------------------------------------------------

void BM_ReadBandwidth(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state)
    benchmark::DoNotOptimize(bench::read_all(d.vectors.data(), d.vectors.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vector_bytes()));
}

// Copies the first GiB of the vectors. The rate counts the copied bytes once, although a copy both
// reads and writes them, so it is not directly comparable with the read bandwidth.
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
  // Fetched before the loop, so that generating the data on first use is not timed.
  Data& d = data();
  for (auto _ : state) {
    fn(d);
    // Nothing reads the distances afterwards. Exposing the pointer and then clobbering memory
    // makes the compiler treat them as used, so it cannot drop the writes.
    benchmark::DoNotOptimize(d.out.data());
    benchmark::ClobberMemory();
  }
  // Counts the vectors' bytes alone, without the query or the output, so the rate compares
  // directly with BM_ReadBandwidth.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vector_bytes()));
}

// Through the batch streams, in runs, as the column functions drain them.
template <class MakeStream>
void drain(std::span<const float> query, std::span<const float> vectors, std::size_t dimension,
           std::span<float> out, MakeStream make) {
  // A new stream is made on each call, so its setup is part of the timed iteration. One next_many
  // call asks for the whole output, and out must therefore be sized to one float per vector.
  auto stream = make(query, vectors, dimension).value();
  (void)stream->next_many(out);
}

template <class MakeStream>
void drain_into(Data& d, MakeStream make) {
  drain(d.query, d.vectors, kDimension, d.out, make);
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

// UseRealTime makes wall time the measure and appends "/real_time" to the name, which
// print_out_of_cache spells out in its lookups. Dropping it here would leave the matching cells
// empty.
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quarn_L2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quarn_Dot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quarn_Cosine)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUARN_BENCH_WITH_PEER
// One call compares the query with kVectors contiguous rows. The results are squared distances,
// with no root taken, as in plain_l2.
void BM_Peer_L2(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    faiss::fvec_L2sqr_ny(d.out.data(), d.query.data(), d.vectors.data(), kDimension, kVectors);
  });
}
void BM_Peer_Dot(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    faiss::fvec_inner_products_ny(d.out.data(), d.query.data(), d.vectors.data(), kDimension,
                                  kVectors);
    // Turns the inner products into distances, the quantity plain_dot writes too. The extra pass
    // covers 4 MB of output against 3.07 GB of vectors.
    for (float& v : d.out) v = 1.0f - v;
  });
}
// The peer has no cosine kernel: an inner product and the vector's squared norm per vector,
// the query's norm once, as a caller of it would write it (peer_cosine, below).
void peer_cosine(const float* query, const float* vectors, std::size_t dimension, std::size_t count,
                 float* out);
void BM_Peer_Cosine(benchmark::State& state) {
  run_distances(state, [](Data& d) {
    peer_cosine(d.query.data(), d.vectors.data(), kDimension, kVectors, d.out.data());
  });
}
BENCHMARK(BM_Peer_L2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer_Dot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer_Cosine)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// ---- In cache -------------------------------------------------------------------------------

constexpr std::size_t kInCacheBytes = std::size_t{256} << 10;

// One in-cache data set for a single dimension. The order of the fields matters: out is sized by
// count(), which reads dimension and vectors, so both must be initialized before it.
struct InCache {
  std::size_t dimension;
  std::vector<float> query;
  std::vector<float> vectors;
  std::vector<float> out;

  // Dividing by d and multiplying again rounds the buffer down to whole vectors. With d = 768,
  // 65,536 floats hold 85 vectors, so 65,280 floats are kept; with d = 8 all 65,536 are used, as
  // 8,192 vectors.
  explicit InCache(std::size_t d)
      : dimension(d), query(d), vectors(kInCacheBytes / sizeof(float) / d * d), out(count()) {
    // Mixing in d gives each dimension its own sequence, still the same from run to run.
    std::uint64_t state = 0x2545f4914f6cdd1dull ^ d;
    const auto next = [&state] {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      return static_cast<float>(state >> 40) * 0x1p-24f - 0.5f;
    };
    for (float& v : query) v = next();
    for (float& v : vectors) v = next();
  }
  std::size_t count() const { return vectors.size() / dimension; }
};

// Keeps one data set per dimension for the life of the program, so the kernels at a dimension all
// see the same vectors, and the summary can ask for the vector count later.
InCache& in_cache(std::size_t dimension) {
  static std::map<std::size_t, std::unique_ptr<InCache>> all;
  auto& slot = all[dimension];
  if (!slot) slot = std::make_unique<InCache>(dimension);
  return *slot;
}

template <class Fn>
void run_in_cache(benchmark::State& state, Fn fn) {
  InCache& c = in_cache(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    fn(c);
    benchmark::DoNotOptimize(c.out.data());
    benchmark::ClobberMemory();
  }
  // Items are vectors, so the console shows vectors per second whatever the dimension.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.count()));
}

// The plain loops: one 8-lane accumulator, products and sums not fused, one horizontal sum.
[[gnu::target("avx2")]] inline float plain_hsum(__m256 v) {
  // Folds 8 lanes to 4, then 2, then 1. For lanes 1 to 8, s is {6, 8, 10, 12}, the low half of t
  // is {16, 20}, and the result is 36.
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Squared L2 for each vector. Like the other plain loops it needs a CPU with AVX2 and a dimension
// that is a multiple of 8.
[[gnu::target("avx2")]] void plain_l2(const InCache& c, float* out) {
  const std::size_t d = c.dimension;
  for (std::size_t i = 0; i < c.count(); ++i) {
    const float* v = c.vectors.data() + i * d;
    __m256 acc = _mm256_setzero_ps();
    // There is no tail loop: a dimension of 12 would make the second load run past the row. The
    // values in kInCacheDimensions are all multiples of 8.
    for (std::size_t j = 0; j < d; j += 8) {
      const __m256 diff =
          _mm256_sub_ps(_mm256_loadu_ps(c.query.data() + j), _mm256_loadu_ps(v + j));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    }
    out[i] = plain_hsum(acc);
  }
}

[[gnu::target("avx2")]] void plain_dot(const InCache& c, float* out) {
  const std::size_t d = c.dimension;
  for (std::size_t i = 0; i < c.count(); ++i) {
    const float* v = c.vectors.data() + i * d;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t j = 0; j < d; j += 8) {
      acc = _mm256_add_ps(
          acc, _mm256_mul_ps(_mm256_loadu_ps(c.query.data() + j), _mm256_loadu_ps(v + j)));
    }
    out[i] = 1.0f - plain_hsum(acc);
  }
}

// Gathers the dot product and the vector's squared norm in one pass over the row, so each vector
// is loaded once. The query's norm is passed in because it is the same for all rows.
[[gnu::target("avx2")]] void plain_cosine(const InCache& c, float query_norm, float* out) {
  const std::size_t d = c.dimension;
  for (std::size_t i = 0; i < c.count(); ++i) {
    const float* v = c.vectors.data() + i * d;
    __m256 xy = _mm256_setzero_ps(), yy = _mm256_setzero_ps();
    for (std::size_t j = 0; j < d; j += 8) {
      const __m256 y = _mm256_loadu_ps(v + j);
      xy = _mm256_add_ps(xy, _mm256_mul_ps(_mm256_loadu_ps(c.query.data() + j), y));
      yy = _mm256_add_ps(yy, _mm256_mul_ps(y, y));
    }
    // Only the vector's norm still needs a root, since query_norm is already one. An all-zero
    // vector would give 0 / 0 and so NaN.
    out[i] = 1.0f - plain_hsum(xy) / (query_norm * std::sqrt(plain_hsum(yy)));
  }
}

float query_norm(const InCache& c) {
  return quarn_linalg::norm_l2(std::span<const float>(c.query));
}

void BM_InCache_Quarn_L2(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) {
    drain(c.query, c.vectors, c.dimension, c.out,
          [](auto q, auto v, auto n) { return quarn_linalg::l2_distance_iter_new(q, v, n); });
  });
}
void BM_InCache_Quarn_Dot(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) {
    drain(c.query, c.vectors, c.dimension, c.out,
          [](auto q, auto v, auto n) { return quarn_linalg::dot_distance_iter_new(q, v, n); });
  });
}
void BM_InCache_Quarn_Cosine(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) {
    drain(c.query, c.vectors, c.dimension, c.out,
          [](auto q, auto v, auto n) { return quarn_linalg::cosine_distance_iter_new(q, v, n); });
  });
}
void BM_InCache_Plain_L2(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) { plain_l2(c, c.out.data()); });
}
void BM_InCache_Plain_Dot(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) { plain_dot(c, c.out.data()); });
}
// The query's norm is computed inside the lambda, so it is timed once per pass and spread over the
// vectors: 8,192 of them at dimension 8, but 85 at 768.
void BM_InCache_Plain_Cosine(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) { plain_cosine(c, query_norm(c), c.out.data()); });
}

// Drives both the registrations and the rows of print_in_cache. A new value must be a multiple of
// 8 for the plain loops.
constexpr int kInCacheDimensions[] = {8, 16, 128, 768};

// Each Arg becomes part of the benchmark's name, as in "BM_InCache_Plain_L2/128/real_time", the
// form print_in_cache looks up.
void in_cache_dimensions(benchmark::internal::Benchmark* b) {
  for (int d : kInCacheDimensions) b->Arg(d);
  b->UseRealTime();
}

BENCHMARK(BM_InCache_Plain_L2)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Quarn_L2)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Plain_Dot)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Quarn_Dot)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Plain_Cosine)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Quarn_Cosine)->Apply(in_cache_dimensions);

#ifdef QUARN_BENCH_WITH_PEER
void peer_cosine(const float* query, const float* vectors, std::size_t dimension, std::size_t count,
                 float* out) {
  // The peer returns squared norms, so the root is taken here, once for the query, and below for
  // each vector.
  const float norm = std::sqrt(faiss::fvec_norm_L2sqr(query, dimension));
  for (std::size_t i = 0; i < count; ++i) {
    const float* v = vectors + i * dimension;
    const float xy = faiss::fvec_inner_product(query, v, dimension);
    const float yy = faiss::fvec_norm_L2sqr(v, dimension);
    out[i] = 1.0f - xy / (norm * std::sqrt(yy));
  }
}

void BM_InCache_Peer_L2(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) {
    faiss::fvec_L2sqr_ny(c.out.data(), c.query.data(), c.vectors.data(), c.dimension, c.count());
  });
}
void BM_InCache_Peer_Dot(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) {
    faiss::fvec_inner_products_ny(c.out.data(), c.query.data(), c.vectors.data(), c.dimension,
                                  c.count());
    for (float& v : c.out) v = 1.0f - v;
  });
}
void BM_InCache_Peer_Cosine(benchmark::State& state) {
  run_in_cache(state, [](InCache& c) {
    peer_cosine(c.query.data(), c.vectors.data(), c.dimension, c.count(), c.out.data());
  });
}
BENCHMARK(BM_InCache_Peer_L2)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Peer_Dot)->Apply(in_cache_dimensions);
BENCHMARK(BM_InCache_Peer_Cosine)->Apply(in_cache_dimensions);
#endif

// ---- Summary --------------------------------------------------------------------------------

std::string cell(std::optional<double> value, const char* format) {
  // A figure that was not measured, because of a filter or a build without the peer, shows as "-".
  // The format arrives as a run-time string, hence fmt::runtime.
  return value ? fmt::format(fmt::runtime(format), *value) : std::string("-");
}

// Prints one row per kernel that has a time of ours; the bounds and the peer's figures are
// optional.
void print_out_of_cache(const bench::PeerReporter& reporter) {
  const auto gbps = [](std::size_t bytes, double seconds) { return bytes / seconds / 1e9; };
  const std::optional<double> read = reporter.seconds("BM_ReadBandwidth/real_time");
  const std::optional<double> copy = reporter.seconds("BM_Memcpy/real_time");
  fmt::print(
      "\nOut of cache: {} vectors of {} floats, one thread (GB = 10^9 bytes); goal: 90% of "
      "read bandwidth\n",
      kVectors, kDimension);
  if (read) fmt::print("  read bandwidth  {:7.2f} GB/s\n", gbps(vector_bytes(), *read));
  if (copy) fmt::print("  memcpy          {:7.2f} GB/s (copied bytes)\n", gbps(kCopyBytes, *copy));
  fmt::print("  {:<8} {:>11} {:>10} {:>10} {:>12}\n", "kernel", "of read bw", "ours GB/s",
             "peer GB/s", "peer/ours t");
  for (const char* kernel : {"L2", "Dot", "Cosine"}) {
    const auto ours = reporter.seconds(fmt::format("BM_Quarn_{}/real_time", kernel));
    const auto peer = reporter.seconds(fmt::format("BM_Peer_{}/real_time", kernel));
    if (!ours) continue;
    // Both times cover the same bytes, so their ratio is the ratio of bandwidths: a read pass of
    // 0.30 s against our 0.32 s gives 94%.
    const std::optional<double> fraction =
        read ? std::optional(100.0 * *read / *ours) : std::nullopt;
    const std::optional<double> peer_gbps =
        peer ? std::optional(gbps(vector_bytes(), *peer)) : std::nullopt;
    // The peer's time over ours, so above 1 means ours is faster. The in-cache table's ours/plain
    // runs the other way, where lower is better.
    const std::optional<double> ratio = peer ? std::optional(*peer / *ours) : std::nullopt;
    fmt::print("  {:<8} {:>10}% {:>10.2f} {:>10} {:>12}\n", kernel, cell(fraction, "{:.0f}"),
               gbps(vector_bytes(), *ours), cell(peer_gbps, "{:.2f}"), cell(ratio, "{:.2f}"));
  }
}

void print_in_cache(const bench::PeerReporter& reporter) {
  fmt::print("\nIn cache: {} KiB of vectors, one thread; goal: ours/plain at most 1.2\n",
             kInCacheBytes >> 10);
  fmt::print("  {:<8} {:>5} {:>11} {:>12} {:>11} {:>11}\n", "kernel", "dim", "ours ns/v",
             "plain ns/v", "ours/plain", "peer ns/v");
  for (const char* kernel : {"L2", "Dot", "Cosine"}) {
    for (int d : kInCacheDimensions) {
      // Turns the time of one pass into nanoseconds per vector: 8.5 microseconds over the 85
      // vectors of dimension 768 is 100 ns. The count comes from the data set itself, since it
      // depends on the rounding in InCache.
      const auto per_vector = [&](const char* who) -> std::optional<double> {
        const auto seconds =
            reporter.seconds(fmt::format("BM_InCache_{}_{}/{}/real_time", who, kernel, d));
        if (!seconds) return std::nullopt;
        return *seconds * 1e9 / static_cast<double>(in_cache(std::size_t(d)).count());
      };
      const auto ours = per_vector("Quarn"), plain = per_vector("Plain"), peer = per_vector("Peer");
      if (!ours) continue;
      const std::optional<double> ratio = plain ? std::optional(*ours / *plain) : std::nullopt;
      fmt::print("  {:<8} {:>5} {:>11.2f} {:>12} {:>11} {:>11}\n", kernel, d, *ours,
                 cell(plain, "{:.2f}"), cell(ratio, "{:.2f}"), cell(peer, "{:.2f}"));
    }
  }
}

}  // namespace

// Both tables are printed before the exit status is decided, so our figures appear even without
// the peer. The goals named in the tables are for the reader and do not affect the status.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_out_of_cache(reporter);
  print_in_cache(reporter);
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
