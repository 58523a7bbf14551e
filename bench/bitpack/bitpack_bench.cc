// Pack and unpack throughput of the bit-packing kernels in values per second, beside memcpy
// of the unpacked bytes in the same run. Each benchmark walks 16 MiB of unpacked values, more
// than the first two cache levels hold; `vs_memcpy` is the kernel's value rate divided by the
// rate at which memcpy moves the same values (best of 20 copies of 16 MiB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "quarn-encoding/bitpack_kernels.h"

namespace {

using quarn_encoding::ELEMS_PER_CHUNK;

constexpr std::size_t kUnpackedBytes = std::size_t{16} << 20;

template <class T>
constexpr std::size_t kChunks = kUnpackedBytes / (ELEMS_PER_CHUNK * sizeof(T));

template <class T>
constexpr unsigned kBits = 8 * sizeof(T);

template <class T>
std::vector<T> random_values(std::size_t count) {
  std::mt19937_64 random(42);
  std::vector<T> values(count);
  for (T& value : values) value = T(random());
  return values;
}

// Values per second of memcpy over the unpacked bytes of T-bit values, best of a few copies.
template <class T>
double memcpy_values_per_second() {
  static const double rate = [] {
    const std::vector<char> from(kUnpackedBytes, 1);
    std::vector<char> to(kUnpackedBytes);
    double best = 0;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), kUnpackedBytes);
      benchmark::ClobberMemory();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, double(kUnpackedBytes / sizeof(T)) / took.count());
    }
    return best;
  }();
  return rate;
}

// Runs `work` (one pass over all chunks) per iteration and reports values per second and the
// ratio of that rate to memcpy's.
template <class T, class Work>
void measure(benchmark::State& state, Work work) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work();
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double values = double(state.iterations()) * double(kChunks<T> * ELEMS_PER_CHUNK);
  state.SetItemsProcessed(std::int64_t(values));
  state.counters["vs_memcpy"] = values / seconds / memcpy_values_per_second<T>();
}

template <class T>
void BM_memcpy(benchmark::State& state) {
  const std::vector<T> from = random_values<T>(kChunks<T> * ELEMS_PER_CHUNK);
  std::vector<T> to(from.size());
  measure<T>(state, [&] { std::memcpy(to.data(), from.data(), from.size() * sizeof(T)); });
}

template <class T>
void BM_pack(benchmark::State& state) {
  const unsigned width = unsigned(state.range(0));
  const std::size_t words = quarn_encoding::packed_words<T>(width);
  const std::vector<T> values = random_values<T>(kChunks<T> * ELEMS_PER_CHUNK);
  std::vector<T> packed(kChunks<T> * words);
  measure<T>(state, [&] {
    for (std::size_t c = 0; c < kChunks<T>; ++c) {
      const auto done = quarn_encoding::pack_chunk(
          width, std::span(values).subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK),
          std::span(packed).subspan(c * words, words));
      benchmark::DoNotOptimize(done);
    }
  });
}

template <class T>
void BM_unpack(benchmark::State& state) {
  const unsigned width = unsigned(state.range(0));
  const std::size_t words = quarn_encoding::packed_words<T>(width);
  const std::vector<T> packed = random_values<T>(kChunks<T> * words);
  std::vector<T> values(kChunks<T> * ELEMS_PER_CHUNK);
  measure<T>(state, [&] {
    for (std::size_t c = 0; c < kChunks<T>; ++c) {
      const auto done = quarn_encoding::unpack_chunk(
          width, std::span(packed).subspan(c * words, words),
          std::span(values).subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK));
      benchmark::DoNotOptimize(done);
    }
  });
}

// A narrow, a straddling, a middle and the full width of each value width.
template <class T>
void widths(benchmark::internal::Benchmark* b) {
  b->ArgName("W");
  for (unsigned w : {1u, 3u, kBits<T> / 2 + 1, kBits<T>}) b->Arg(w);
}

#define QUARN_BITPACK_BENCH(T)                      \
  BENCHMARK_TEMPLATE(BM_memcpy, T);                 \
  BENCHMARK_TEMPLATE(BM_pack, T)->Apply(widths<T>); \
  BENCHMARK_TEMPLATE(BM_unpack, T)->Apply(widths<T>)

QUARN_BITPACK_BENCH(std::uint8_t);
QUARN_BITPACK_BENCH(std::uint16_t);
QUARN_BITPACK_BENCH(std::uint32_t);
QUARN_BITPACK_BENCH(std::uint64_t);

#undef QUARN_BITPACK_BENCH

}  // namespace

BENCHMARK_MAIN();
