// Bit-packed mini-block chunks: compression of one block of 2^20 values (its per-chunk bit
// widths computed beforehand, as the writer does) and decompression of every chunk it
// made, one chunk per call as the mini-block reader asks. Each reports bytes per second of
// unpacked values and `vs_memcpy`, that rate over memcpy's on the same bytes in the same
// run. Arguments: the value width T and the bit width W of every chunk.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/encoding/memcpy_bound.h"
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/statistics.h"

namespace {

using namespace quarn_encoding;

constexpr uint64_t kValues = uint64_t(1) << 20;

// kValues random values of T bits that need exactly W bits in every chunk.
FixedWidthDataBlock make_block(uint64_t value_bits, uint64_t width) {
  const uint64_t bytes = value_bits / 8;
  std::vector<uint8_t> data(kValues * bytes);
  std::mt19937_64 random(7);
  const uint64_t mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
  for (uint64_t i = 0; i < kValues; ++i) {
    uint64_t v = random() & mask;
    if (i % 1024 == 0) v = mask;  // the chunk's width is W, not less
    std::memcpy(data.data() + i * bytes, &v, bytes);
  }
  FixedWidthDataBlock block;
  block.data = QuarnBuffer::owned(std::move(data));
  block.bits_per_value = value_bits;
  block.num_values = kValues;
  compute_stat(block);
  return block;
}

void report(benchmark::State& state, uint64_t bytes) {
  const double bound = bench_encoding::memcpy_bytes_per_second(bytes);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["vs_memcpy"] =
      benchmark::Counter(double(bytes) / bound, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BitpackMiniBlockCompress(benchmark::State& state) {
  const uint64_t value_bits = uint64_t(state.range(0));
  FixedWidthDataBlock block = make_block(value_bits, uint64_t(state.range(1)));
  for (auto _ : state) {
    auto out = compress_bitpack_mini_block(DataBlock(block.shallow_clone()));
    if (!out) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out);
  }
  report(state, kValues * value_bits / 8);
}

void BM_BitpackMiniBlockDecompress(benchmark::State& state) {
  const uint64_t value_bits = uint64_t(state.range(0));
  auto out =
      compress_bitpack_mini_block(DataBlock(make_block(value_bits, uint64_t(state.range(1)))));
  if (!out) {
    state.SkipWithError("compression failed");
    return;
  }
  // Chunks as the reader hands them over: each one's bytes, shared, at its own position.
  std::vector<QuarnBuffer> chunks;
  uint64_t at = 0;
  for (const ChunkEntry& entry : out->first.chunks) {
    chunks.push_back(out->first.data.slice_bytes(at, entry.size_bytes));
    at += entry.size_bytes;
  }
  auto decompressor = make_bitpack_mini_block_decompressor(value_bits).value();
  for (auto _ : state) {
    for (const QuarnBuffer& chunk : chunks) {
      auto block = decompressor->decompress(chunk.try_clone().value(), 1024);
      if (!block) state.SkipWithError("decompression failed");
      benchmark::DoNotOptimize(block);
    }
  }
  report(state, kValues * value_bits / 8);
}

void widths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"T", "W"});
  for (auto [t, w] : {std::pair{8, 3}, {16, 9}, {32, 3}, {32, 11}, {32, 17}, {32, 32}, {64, 33}})
    b->Args({t, w});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_BitpackMiniBlockCompress)->Apply(widths);
BENCHMARK(BM_BitpackMiniBlockDecompress)->Apply(widths);

}  // namespace

BENCHMARK_MAIN();
