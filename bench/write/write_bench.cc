// `write_fragments` of 100,000 image-table rows (about 300 MB) into a local table folder, in
// the 2.0 layout, beside the raw bound: pwrite(2) of as many bytes as the data files hold,
// in 1 MiB requests, in the same run. The summary gives both times and their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/image_rows.h"
#include "bench/peer_report.h"
#include "quarn-io/object_store.h"
#include "quarn/dataset/write/write.h"

namespace {

constexpr int64_t kRows = 100000;

// Both benchmarks run in one process and so get the same path, which works as long as one Folder
// is gone before the next is made: the destructor removes the whole tree, whoever filled it. The
// process id keeps two runs of the program apart.
struct Folder {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quarn-bench-write-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(dir); }
  ~Folder() { std::filesystem::remove_all(dir); }
};

// Built at the first call and kept for the process. BM_WriteFragments first calls it for the
// schema, before its loop, so making the rows is not timed.
const std::vector<columnar::RecordBatchRef>& batches() {
  static const std::vector<columnar::RecordBatchRef> rows = bench::image_table_batches(kRows);
  return rows;
}

size_t folder_bytes(const std::filesystem::path& dir) {
  size_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// Carries the size of the data files from BM_WriteFragments to BM_Pwrite, so the write must be
// registered and run first. With a filter that picks BM_Pwrite alone it stays 0 and that benchmark
// is skipped.
size_t g_written_bytes = 0;

void BM_WriteFragments(benchmark::State& state) {
  Folder folder;
  const auto table = (folder.dir / "t").string();
  std::filesystem::create_directories(table);
  const auto local = quarn_io::resolve_local_path(table, "file").value();
  const auto schema = quarn_core::schema_from_arrow(*batches()[0]->schema()).value();
  for (auto _ : state) {
    state.PauseTiming();
    // The data files of the previous iteration go, untimed, so that after the loop the folder
    // holds those of one write; left in place, three iterations would make g_written_bytes about
    // three times too large.
    std::filesystem::remove_all(folder.dir / "t" / "data");
    state.ResumeTiming();
    auto fragments = quarn::write_fragments(
        *local.store, local.path, schema, quarn_sql::BatchStream::from_values(batches()),
        quarn::WriteSettings{}, quarn_encoding::QuarnFileVersion::V2_0);
    if (!fragments) {
      state.SkipWithError(fragments.error().to_string().c_str());
      break;
    }
  }
  g_written_bytes = folder_bytes(folder.dir / "t" / "data");
  state.SetBytesProcessed(int64_t(state.iterations() * g_written_bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_Pwrite(benchmark::State& state) {
  Folder folder;
  if (g_written_bytes == 0) {
    state.SkipWithError("the fragment write did not run");
    return;
  }
  const std::string file = (folder.dir / "raw").string();
  for (auto _ : state) {
    // Under manual time the loop's own clock is ignored: the seconds returned here are what is
    // reported.
    state.SetIterationTime(bench::raw_write_seconds(file, g_written_bytes));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * g_written_bytes));
}

BENCHMARK(BM_WriteFragments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Pwrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nwrite_fragments of {} image-table rows beside pwrite of the same bytes:\n", kRows);
  bench::ratio_line(reporter, "write (ms)", "BM_WriteFragments", "BM_Pwrite", 1e3);
  benchmark::Shutdown();
  return 0;
}
