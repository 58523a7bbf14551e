// Write and full scan of 100,000 rows of the image table's stored columns (Utf8 `id`,
// `path` and `name`, Boolean `idxed`, nullable Utf8 `desc`, nullable fixed-size list of 768
// Float32 `embedding`) as a data file on a local file, in the 2.0 layout (argument 0) and
// the 2.1 layout (argument 1), beside the raw bound on the same number of bytes: one
// pwrite(2) pass of the file's size, and a pread pass over it in 1 MiB requests. Each
// benchmark reports bytes per second of file, rows per second and `vs_raw`, its rate over
// the raw pass's in the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/file/file_reads.h"
#include "bench/image_rows.h"
#include "platform/columnar/array.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/object_store.h"

namespace {

using namespace quarn_file::v2;

constexpr int64_t kRows = 100000;

QuarnFileVersion version_of(const benchmark::State& state) {
  return state.range(0) == 0 ? QuarnFileVersion::V2_0 : QuarnFileVersion::V2_1;
}

struct Paths {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quarn-bench-file-" + std::to_string(::getpid()));
  Paths() { std::filesystem::create_directories(dir); }
  ~Paths() { std::filesystem::remove_all(dir); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double raw_pread_seconds(const std::string& path) {
  std::vector<char> block(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  bench::pread_whole_file(path, block);
  return seconds_since(start);
}

uint64_t write_file(const quarn_io::ResolvedStore& local,
                    const std::vector<columnar::RecordBatchRef>& batches,
                    QuarnFileVersion version) {
  auto schema = quarn_core::schema_from_arrow(*batches[0]->schema()).value();
  return write_file_from_batches(*local.store, local.path, std::move(schema), batches,
                                 {.file_version = version})
      .value();
}

void BM_WriteFile(benchmark::State& state) {
  Paths paths;
  const auto batches = bench::image_table_batches(kRows);
  const std::string file = (paths.dir / "w.quarn").string();
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  double file_seconds = 0, raw_seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write_file(local, batches, version_of(state));
    file_seconds += seconds_since(start);
    bytes = std::filesystem::file_size(file);
    raw_seconds += bench::raw_write_seconds((paths.dir / "raw").string(), bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
  state.SetLabel(std::string(version_of(state).display()));
  state.counters["vs_raw"] = raw_seconds / file_seconds;
}

void BM_ScanFile(benchmark::State& state) {
  Paths paths;
  const std::string file = (paths.dir / "r.quarn").string();
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  write_file(local, bench::image_table_batches(kRows), version_of(state));
  const size_t bytes = std::filesystem::file_size(file);
  auto scan = quarn_io::ScanScheduler::create(local.store, 256 << 20).value();
  double file_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int64_t rows = bench::read_file_rows(*scan, local.path, 1024);
    file_seconds += seconds_since(start);
    if (rows != kRows) state.SkipWithError("the scan lost rows");
    raw_seconds += raw_pread_seconds(file);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
  state.SetLabel(std::string(version_of(state).display()));
  state.counters["vs_raw"] = raw_seconds / file_seconds;
}

BENCHMARK(BM_WriteFile)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_ScanFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
