// String compression throughput and ratio of the FSST codec beside zstd at level 3, on the
// word list of the wamerican-insane package (6.9 MB): once as one value per word, once cut
// into passages of up to 3000 bytes. FSST compresses each value on its own with one learned
// table; zstd compresses the concatenated bytes as one frame. Throughput is of uncompressed
// bytes; `ratio` is uncompressed over compressed size (the 2312-byte table included).

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <vector>

#include "quarn-encoding/fsst/corpus_testing.h"
#include "quarn-encoding/fsst/fsst.h"

namespace {

// Measures how fast each codec packs and unpacks the same corpus, and how small the result gets.
// Every benchmark picks its corpus by `kind`, leaves early if the word list is absent, and passes
// the compressed size to `report` once its loop is done. The decompression benchmarks compress
// once before timing and compare the last output with the input afterwards, so a broken round trip
// ends in an error and not in a figure.
constexpr int kZstdLevel = 3;

using Corpus = fsst::testing::Values;

const Corpus& corpus(int kind) {
  return kind == 0 ? fsst::testing::word_list_words() : fsst::testing::word_list_passages();
}

// After a false return the caller must leave at once, since the run is already marked as failed.
// The codec's least input size doubles as the test for a missing list.
bool have_corpus(benchmark::State& state, const Corpus& c) {
  if (c.bytes.size() >= fsst::FSST_LEAST_INPUT_SIZE) return true;
  state.SkipWithError("the word list is missing: run scripts/install-deps.sh");
  return false;
}

struct FsstOutput {
  std::vector<std::uint8_t> table = std::vector<std::uint8_t>(fsst::FSST_SYMBOL_TABLE_SIZE);
  std::vector<std::uint8_t> bytes;
  std::vector<std::int32_t> offsets;
};

// Makes room for the worst case: FSST writes a byte that no symbol covers as an escape code plus
// the byte itself, so 100 input bytes can take 200. The sizes are set again on each call because
// the codec is relied on to cut `bytes` to what it wrote; `report` is given that length.
bool fsst_compress(const Corpus& c, FsstOutput& out) {
  out.bytes.resize(2 * c.bytes.size());
  out.offsets.resize(2 * c.offsets.size());
  return fsst::fsst_compress(out.table, c.bytes, c.offsets, out.bytes, out.offsets).has_value();
}

// Call it after the timed loop, when `iterations()` stands for the whole run.
void report(benchmark::State& state, const Corpus& c, std::size_t compressed) {
  state.SetBytesProcessed(std::int64_t(state.iterations() * c.bytes.size()));
  state.counters["ratio"] = double(c.bytes.size()) / double(compressed);
}

void BM_FsstCompress(benchmark::State& state, int kind) {
  const Corpus& c = corpus(kind);
  if (!have_corpus(state, c)) return;
  FsstOutput out;
  for (auto _ : state) {
    if (!fsst_compress(c, out)) return state.SkipWithError("fsst_compress failed");
    benchmark::DoNotOptimize(out.bytes.data());
  }
  // The value offsets are not counted, just as the zstd sizes hold none.
  report(state, c, out.bytes.size() + out.table.size());
}

void BM_FsstDecompress(benchmark::State& state, int kind) {
  const Corpus& c = corpus(kind);
  if (!have_corpus(state, c)) return;
  FsstOutput compressed;
  if (!fsst_compress(c, compressed)) return state.SkipWithError("fsst_compress failed");
  std::vector<std::uint8_t> bytes;
  std::vector<std::int32_t> offsets;
  for (auto _ : state) {
    // One FSST code expands to at most 8 bytes, so 100 compressed bytes need room for 800. The
    // comparison after the loop needs the codec to leave `bytes` at its exact decoded length.
    bytes.resize(8 * compressed.bytes.size());
    offsets.resize(compressed.offsets.size());
    if (!fsst::fsst_decompress(compressed.table, compressed.bytes, compressed.offsets, bytes,
                               offsets)) {
      return state.SkipWithError("fsst_decompress failed");
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  if (bytes != c.bytes) return state.SkipWithError("fsst round trip differs");
  report(state, c, compressed.bytes.size() + compressed.table.size());
}

void BM_ZstdCompress(benchmark::State& state, int kind) {
  const Corpus& c = corpus(kind);
  if (!have_corpus(state, c)) return;
  std::vector<std::uint8_t> out(ZSTD_compressBound(c.bytes.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    size = ZSTD_compress(out.data(), out.size(), c.bytes.data(), c.bytes.size(), kZstdLevel);
    // zstd returns either a size or an error code in the same integer, so the value means nothing
    // until it is tested.
    if (ZSTD_isError(size)) return state.SkipWithError(ZSTD_getErrorName(size));
    benchmark::DoNotOptimize(out.data());
  }
  report(state, c, size);
}

void BM_ZstdDecompress(benchmark::State& state, int kind) {
  const Corpus& c = corpus(kind);
  if (!have_corpus(state, c)) return;
  std::vector<std::uint8_t> frame(ZSTD_compressBound(c.bytes.size()));
  const std::size_t size =
      ZSTD_compress(frame.data(), frame.size(), c.bytes.data(), c.bytes.size(), kZstdLevel);
  if (ZSTD_isError(size)) return state.SkipWithError(ZSTD_getErrorName(size));
  // The original length is known, so the buffer is exact; a frame that decodes to more makes zstd
  // return an error.
  std::vector<std::uint8_t> out(c.bytes.size());
  for (auto _ : state) {
    const std::size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), size);
    if (ZSTD_isError(got)) return state.SkipWithError(ZSTD_getErrorName(got));
    benchmark::DoNotOptimize(out.data());
  }
  if (out != c.bytes) return state.SkipWithError("zstd round trip differs");
  report(state, c, size);
}

// The second argument only names the variant; the third is bound to `kind` (0 for words, 1 for
// passages).
BENCHMARK_CAPTURE(BM_FsstCompress, words, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FsstCompress, passages, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZstdCompress, words, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZstdCompress, passages, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FsstDecompress, words, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FsstDecompress, passages, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZstdDecompress, words, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZstdDecompress, passages, 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
