// Pack and unpack throughput of the bit-packing kernels in values per second, beside memcpy
// of the unpacked values in the same run. Each benchmark walks one million values (1024
// chunks: 1 to 8 MiB unpacked), which stay in the last cache level between passes, and
// BM_unpack_in_cache unpacks them chunk by chunk into one chunk of output (see below);
// `vs_memcpy` is the kernel's value rate in its best pass divided by the rate at which memcpy
// moves the same number of values of that width (best of 500 copies). The unpack benchmarks run
// through the public kernels (the instruction set chosen at run time, printed first) and, at the
// widths the goals name, through each instruction set the processor has.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <span>
#include <vector>

#include "quarn-encoding/bitpack_kernel_sets.h"
#include "quarn-encoding/bitpack_kernels.h"

namespace {

using quarn_encoding::ELEMS_PER_CHUNK;
using quarn_encoding::internal::KernelSet;

constexpr std::size_t kValues = std::size_t{1} << 20;

template <class T>
constexpr std::size_t kChunks = kValues / ELEMS_PER_CHUNK;

template <class T>
constexpr std::size_t kUnpackedBytes = kValues * sizeof(T);

template <class T>
constexpr unsigned kBits = 8 * sizeof(T);

// Buffers start on a 64-byte boundary, as the columnar library allocates them: the widest
// bodies move 64 bytes per load and store, and a buffer that starts 16 bytes past a boundary
// (as large std::vector allocations do) splits every one of them across two cache lines,
// which costs the kernels about half their in-cache speed; memcpy aligns its own copies.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(64)); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};

template <class T>
using Buffer = std::vector<T, CacheLineAllocator<T>>;

template <class T>
Buffer<T> random_values(std::size_t count) {
  std::mt19937_64 random(42);
  Buffer<T> values(count);
  for (T& value : values) value = T(random());
  return values;
}

// The copies a memcpy reference takes its best of: as many as a benchmark's passes, about,
// so that the best of either side is as likely to have run undisturbed.
constexpr int kReferenceCopies = 500;

// Values per second of memcpy over the unpacked bytes of T-bit values, best of the copies.
template <class T>
double memcpy_values_per_second() {
  static const double rate = [] {
    const Buffer<char> from(kUnpackedBytes<T>, 1);
    Buffer<char> to(kUnpackedBytes<T>);
    double best = 0;
    for (int i = 0; i < kReferenceCopies; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), kUnpackedBytes<T>);
      benchmark::ClobberMemory();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, double(kValues) / took.count());
    }
    return best;
  }();
  return rate;
}

// In cache, as a decoder that consumes each chunk before the next: the chunks are unpacked one
// after another into one chunk-sized output, from a packed buffer of kCachedChunks chunks read
// over and over; the memcpy reference moves each chunk's values from an in-cache copy into
// the same output.
constexpr std::size_t kCachedChunks = 16;

template <class T>
double memcpy_in_cache_values_per_second() {
  static const double rate = [] {
    const Buffer<T> from(ELEMS_PER_CHUNK * kCachedChunks, 1);
    Buffer<T> to(ELEMS_PER_CHUNK);
    double best = 0;
    for (int i = 0; i < kReferenceCopies; ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t c = 0; c < kChunks<T>; ++c) {
        std::memcpy(to.data(), from.data() + c % kCachedChunks * ELEMS_PER_CHUNK,
                    ELEMS_PER_CHUNK * sizeof(T));
        benchmark::ClobberMemory();
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, double(kValues) / took.count());
    }
    return best;
  }();
  return rate;
}

// Runs `work` (one pass over all chunks) per iteration and reports values per second and the
// ratio of the best pass's rate to memcpy's (`reference`, values per second, itself the best
// of its copies): the same statistic on both sides, so that a pass that a neighbour on a
// shared machine interrupts counts against neither.
template <class T, class Work>
void measure(benchmark::State& state, Work work, double reference = memcpy_values_per_second<T>()) {
  double best = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work();
    benchmark::ClobberMemory();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = best == 0 ? took.count() : std::min(best, took.count());
  }
  const double values = double(kChunks<T> * ELEMS_PER_CHUNK);
  state.SetItemsProcessed(std::int64_t(values * double(state.iterations())));
  state.counters["vs_memcpy"] = values / best / reference;
}

template <class T>
void BM_memcpy(benchmark::State& state) {
  const Buffer<T> from = random_values<T>(kChunks<T> * ELEMS_PER_CHUNK);
  Buffer<T> to(from.size());
  measure<T>(state, [&] { std::memcpy(to.data(), from.data(), from.size() * sizeof(T)); });
}

template <class T>
void BM_pack(benchmark::State& state) {
  const unsigned width = unsigned(state.range(0));
  const std::size_t words = quarn_encoding::packed_words<T>(width);
  const Buffer<T> values = random_values<T>(kChunks<T> * ELEMS_PER_CHUNK);
  Buffer<T> packed(kChunks<T> * words);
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
  const Buffer<T> packed = random_values<T>(kChunks<T> * words);
  Buffer<T> values(kChunks<T> * ELEMS_PER_CHUNK);
  measure<T>(state, [&] {
    for (std::size_t c = 0; c < kChunks<T>; ++c) {
      const auto done = quarn_encoding::unpack_chunk(
          width, std::span(packed).subspan(c * words, words),
          std::span(values).subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK));
      benchmark::DoNotOptimize(done);
    }
  });
}

template <class T>
void BM_unpack_in_cache(benchmark::State& state) {
  const unsigned width = unsigned(state.range(0));
  const std::size_t words = quarn_encoding::packed_words<T>(width);
  const Buffer<T> packed = random_values<T>(kCachedChunks * words);
  Buffer<T> values(ELEMS_PER_CHUNK);
  measure<T>(
      state,
      [&] {
        for (std::size_t c = 0; c < kChunks<T>; ++c) {
          const auto done = quarn_encoding::unpack_chunk(
              width, std::span(packed).subspan(c % kCachedChunks * words, words), values);
          benchmark::DoNotOptimize(done);
        }
      },
      memcpy_in_cache_values_per_second<T>());
}

// Unpack through the bodies of one instruction set, forced: the per-chunk work of the public
// kernels without their checks.
template <class T>
void BM_unpack_set(benchmark::State& state) {
  const auto set = KernelSet(state.range(0));
  const unsigned width = unsigned(state.range(1));
  if (!quarn_encoding::internal::kernel_set_supported(set)) {
    state.SkipWithError("the processor lacks this instruction set");
    return;
  }
  const auto body = quarn_encoding::internal::bodies<T>(quarn_encoding::internal::kernel_table(set))
                        .unpack[width - 1];
  const std::size_t words = quarn_encoding::packed_words<T>(width);
  const Buffer<T> packed = random_values<T>(kChunks<T> * words);
  Buffer<T> values(kChunks<T> * ELEMS_PER_CHUNK);
  measure<T>(state, [&] {
    for (std::size_t c = 0; c < kChunks<T>; ++c) {
      body(packed.data() + c * words, values.data() + c * ELEMS_PER_CHUNK);
    }
  });
  state.SetLabel(quarn_encoding::internal::kernel_set_name(set));
}

// The widths the goals name: narrow, straddling and near-full widths of each value width.
template <class T>
std::vector<unsigned> goal_widths() {
  if constexpr (sizeof(T) == 1) return {1, 3, 7, 8};
  if constexpr (sizeof(T) == 2) return {1, 3, 9, 15, 16};
  if constexpr (sizeof(T) == 4) return {1, 3, 7, 11, 17, 31, 32};
  return {1, 33, 63, 64};
}

template <class T>
void widths(benchmark::internal::Benchmark* b) {
  b->ArgName("W");
  for (unsigned w : goal_widths<T>()) b->Arg(w);
}

template <class T>
void sets_and_widths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"set", "W"});
  for (KernelSet set : quarn_encoding::internal::kKernelSets) {
    for (unsigned w : goal_widths<T>()) b->Args({int(set), w});
  }
}

#define QUARN_BITPACK_BENCH(T)                                 \
  BENCHMARK_TEMPLATE(BM_memcpy, T);                            \
  BENCHMARK_TEMPLATE(BM_pack, T)->Apply(widths<T>);            \
  BENCHMARK_TEMPLATE(BM_unpack, T)->Apply(widths<T>);          \
  BENCHMARK_TEMPLATE(BM_unpack_in_cache, T)->Apply(widths<T>); \
  BENCHMARK_TEMPLATE(BM_unpack_set, T)->Apply(sets_and_widths<T>)

QUARN_BITPACK_BENCH(std::uint8_t);
QUARN_BITPACK_BENCH(std::uint16_t);
QUARN_BITPACK_BENCH(std::uint32_t);
QUARN_BITPACK_BENCH(std::uint64_t);

#undef QUARN_BITPACK_BENCH

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext(
      "bitpack_kernel_set",
      quarn_encoding::internal::kernel_set_name(quarn_encoding::internal::selected_kernel_set()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
