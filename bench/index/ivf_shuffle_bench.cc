// The disk IVF shuffler's sorting and read-back over 10^6 rows of 48-byte codes (1,000
// batches of 1,000 rows, 256 partitions, chunks of 250 batches) at one and two chunk jobs
// at once, every partition gathered through the merge, beside the peer: one plain write
// and one read back of the same bytes to a local file, in the same run. The unsorted
// buffer is written once before timing, as the assignment phase would leave it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/index/shuffle_rows.h"
#include "bench/peer_report.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/writer.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-io/object_store.h"

namespace {

// Times a partition shuffle that starts from a file already on disk, and a plain write and read of
// the same number of bytes as a yardstick. The input file is made once, in a static folder that
// main touches before any benchmark runs. Each shuffle pass sorts that file into streams, merges
// them and gathers the partitions one by one, counting rows as it goes. The closing report finds
// both results by their full benchmark names.
constexpr std::size_t kBatches = 1000;
constexpr std::size_t kRows = 1000;
constexpr std::uint32_t kPartitions = 256;
constexpr std::int32_t kCodeBytes = 48;
// With 1,000 batches this makes 1,000 / 250 = 4 chunks, enough for two concurrent jobs to have
// work side by side.
constexpr std::uint64_t kBatchesPerChunk = 250;
// Row id, partition id and codes.
constexpr std::size_t kRowBytes = 8 + 4 + kCodeBytes;
// 1,000 * 1,000 * 60 = 60,000,000 bytes, used both as the shuffle's throughput figure and as the
// size of the plain file.
constexpr std::size_t kBytes = kBatches * kRows * kRowBytes;

// The folder holding "unsorted.quarn", written on first use.
const quarn_index::TempFolder& unsorted_folder() {
  static const auto folder = [] {
    auto made = quarn_index::TempFolder::create("quarn-bench-ivf-shuffle").value();
    const auto batches = bench::shuffle_rows(kBatches, kRows, kPartitions, kCodeBytes);
    // The file schema comes from the first batch, so all the batches must share it.
    auto schema = quarn_core::schema_from_arrow(*batches.front()->schema()).value();
    auto writer =
        quarn_file::FileWriter::create(
            *quarn_io::local_store(), made->store_path().child("unsorted.quarn"), std::move(schema))
            .value();
    // Batches go in one at a time, and finish must follow the last of them before a shuffle can
    // read the file.
    for (const auto& batch : batches) {
      const columnar::RecordBatchRef one[] = {batch};
      (void)writer->write(one).value();
    }
    (void)writer->finish().value();
    return made;
  }();
  return *folder;
}

void BM_IvfShuffle(benchmark::State& state) {
  const auto& folder = unsorted_folder();
  // Naming the precomputed buffer makes the shuffle start from the prepared file, which is why the
  // call below can pass an empty stream and a null pointer.
  quarn_index::ShuffleIvfOptions options{
      .num_partitions = kPartitions,
      .shuffle_partition_batches = kBatchesPerChunk,
      .shuffle_partition_concurrency = static_cast<std::uint64_t>(state.range(0)),
      .precomputed_shuffle_buffers =
          quarn_index::PrecomputedShuffleBuffers{folder.store_path(), {"unsorted.quarn"}}};
  std::size_t gathered = 0;
  for (auto _ : state) {
    auto streams =
        quarn_index::shuffle_ivf_partitions(quarn_index::BatchStream(), "vec", nullptr, options);
    if (!streams) return state.SkipWithError(streams.error().to_string().c_str());
    // The heap and this vector work as a pair: the merge is opened over these streams, and every
    // gather call needs both, so the vector must stay unchanged until the last partition is done.
    std::vector<quarn_index::PeekableBatchStream> peekable;
    for (auto& stream : *streams) peekable.emplace_back(std::move(stream));
    auto heap = quarn_index::open_shuffled_partition_merge(peekable);
    if (!heap) return state.SkipWithError(heap.error().to_string().c_str());
    gathered = 0;
    // Partitions are requested in ascending order from one heap, each once, with fresh output
    // vectors for each.
    for (std::uint32_t p = 0; p < kPartitions; ++p) {
      std::vector<columnar::ArrayRef> row_ids, codes;
      auto done =
          quarn_index::gather_shuffled_partition(*heap, peekable, p, "__pq_code", row_ids, codes);
      if (!done) return state.SkipWithError(done.error().to_string().c_str());
      for (const auto& ids : row_ids) gathered += static_cast<std::size_t>(ids->length());
    }
  }
  // Expects 1,000,000 rows. The count restarts in each iteration, so this tests the last pass.
  if (gathered != kBatches * kRows) state.SkipWithError("rows lost in the shuffle");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_IvfShuffle)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainWriteRead(benchmark::State& state) {
  // Both buffers are allocated and filled before timing, leaving file work as the main cost in the
  // loop.
  const std::vector<char> bytes(kBytes, 'x');
  std::vector<char> back(kBytes);
  for (auto _ : state) {
    auto folder = quarn_index::TempFolder::create("quarn-bench-write").value();
    const auto path = folder->path() / "plain";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    // Closing flushes the buffered output, so the read handle opened next sees the whole file.
    std::fclose(out);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    const std::size_t read = std::fread(back.data(), 1, back.size(), in);
    std::fclose(in);
    if (read != kBytes) return state.SkipWithError("short read");
    benchmark::DoNotOptimize(back.data());
    // Releasing the folder is kept off the clock, so cleanup does not count against the plain
    // write and read.
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PlainWriteRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The unsorted file is created before the benchmarks run, so its cost stays out of the first
// shuffle's time.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)unsorted_folder();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(10^6 rows of 48-byte codes, 256 partitions, chunks of 250 batches)\n");
  // The name must carry the argument, iteration count and real-time suffix that the registration
  // above produces. Changing Iterations(3) there means changing these strings too.
  bench::ratio_line(reporter, "shuffle, 1 job vs write+read (ms)",
                    "BM_IvfShuffle/1/iterations:3/real_time", "BM_PlainWriteRead", 1e3);
  bench::ratio_line(reporter, "shuffle, 2 jobs vs write+read (ms)",
                    "BM_IvfShuffle/2/iterations:3/real_time", "BM_PlainWriteRead", 1e3);
  benchmark::Shutdown();
  return 0;
}
