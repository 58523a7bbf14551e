// Whole data files of one column each, 200,000 rows (Int32, Int64, Float64, Utf8, Boolean,
// fixed-size list of 32 Float32), read back with the page cache warm, in the 2.0 and the
// 2.1 layout and in batches of 1,024 and 8,192 rows. Arguments: layout (0 = 2.0, 1 = 2.1),
// column, batch size. Each benchmark measures in the same run:
// - the process CPU time of the whole read (every thread of the pools that decode it);
// - the CPU time of pread(2) of the same file in 1 MiB requests (`cpu_vs_pread`, goal 3);
// - memcpy of the decoded column's bytes (`vs_memcpy`, the read's CPU time over memcpy's
//   time; goal 1.5 for the fixed-width and fixed-size-list columns).
// Each line prints the read's own time (`cpu_ms`), both bounds (`pread_ms`, `memcpy_ms`), the
// two ratios and, in its label, the goals that apply to its column.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/file/file_reads.h"
#include "bench/image_rows.h"
#include "platform/columnar/array.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/object_store.h"

namespace {

using namespace quarn_file::v2;

constexpr int64_t kRows = 200000;
constexpr int32_t kDim = 32;
constexpr const char* kColumnNames[] = {"int32", "int64", "float64", "utf8", "bool", "fsl32"};

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Paths {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quarn-bench-whole-file-" + std::to_string(::getpid()));
  Paths() { std::filesystem::create_directories(dir); }
  ~Paths() { std::filesystem::remove_all(dir); }
};

// The column `kind` of 200,000 seeded random rows, as one batch.
columnar::RecordBatchRef column_batch(int64_t kind) {
  std::mt19937_64 random(uint64_t(kind) + 7);
  columnar::ArrayRef array;
  switch (kind) {
    case 0: {
      std::vector<int32_t> v(kRows);
      for (auto& x : v) x = int32_t(random());
      array = columnar::Int32Array::from(std::move(v));
      break;
    }
    case 1: {
      std::vector<int64_t> v(kRows);
      for (auto& x : v) x = int64_t(random());
      array = columnar::Int64Array::from(std::move(v));
      break;
    }
    case 2: {
      std::vector<double> v(kRows);
      for (auto& x : v) x = double(random() % 1000000) / 7;
      array = columnar::Float64Array::from(std::move(v));
      break;
    }
    case 3: {
      std::vector<std::string> v(kRows);
      for (auto& s : v) s = fmt::format("/home/user/Pictures/{:x}.jpg", random() % 100000000);
      array = bench::strings(v, false);
      break;
    }
    case 4: {
      std::vector<char> v(kRows);
      for (auto& b : v) b = char(random() & 1);
      array = columnar::BooleanArray::from(
          std::span<const bool>(reinterpret_cast<const bool*>(v.data()), v.size()));
      break;
    }
    default: {
      std::vector<float> v(size_t(kRows) * kDim);
      for (auto& x : v) x = float(random() % 100000) / 3;
      array = columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(v)), kDim)
                  .value();
      break;
    }
  }
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("c", array->type(), false)});
  return columnar::RecordBatch::make(schema, {array}, kRows).value();
}

// The bytes of the decoded column's buffers (values, offsets and bits).
size_t decoded_bytes(int64_t kind) {
  switch (kind) {
    case 0:
      return kRows * 4;
    case 1:
    case 2:
      return kRows * 8;
    case 3:
      return kRows * (4 + 34);  // offsets and about 34 bytes of text a row
    case 4:
      return kRows / 8;
    default:
      return size_t(kRows) * kDim * 4;
  }
}

double pread_cpu_seconds(const std::string& path) {
  static std::vector<char> block(1 << 20);
  const double start = cpu_seconds();
  bench::pread_whole_file(path, block);
  return cpu_seconds() - start;
}

// The best of ten copies of `bytes` between buffers filled once, so that the bound pays no
// page faults the read's own buffers do not pay either way.
double memcpy_seconds(size_t bytes) {
  static std::vector<char> from, to;
  if (from.size() < bytes) {
    from.assign(bytes, 1);
    to.assign(bytes, 0);
  }
  double best = 1e9;
  for (int i = 0; i < 10; ++i) {
    const double start = cpu_seconds();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

// The file of `kind` in `version`, written once per process so that repetitions (and
// profiles of them) measure reads only.
const std::string& written_file(QuarnFileVersion version, int64_t kind) {
  static Paths paths;
  static std::map<std::pair<int, int64_t>, std::string> files;
  const auto key = std::pair(version == QuarnFileVersion::V2_0 ? 0 : 1, kind);
  if (auto found = files.find(key); found != files.end()) return found->second;
  const std::string file =
      (paths.dir / fmt::format("{}-{}.quarn", key.first, kColumnNames[kind])).string();
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  const std::vector<columnar::RecordBatchRef> batches{column_batch(kind)};
  auto schema = quarn_core::schema_from_arrow(*batches[0]->schema()).value();
  (void)write_file_from_batches(*local.store, local.path, std::move(schema), batches,
                                {.file_version = version})
      .value();
  return files.emplace(key, file).first->second;
}

void BM_ReadWholeFile(benchmark::State& state) {
  const QuarnFileVersion version =
      state.range(0) == 0 ? QuarnFileVersion::V2_0 : QuarnFileVersion::V2_1;
  const int64_t kind = state.range(1);
  const auto batch_size = uint32_t(state.range(2));
  const std::string& file = written_file(version, kind);
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  auto scan = quarn_io::ScanScheduler::create(local.store, 256 << 20).value();
  double read_cpu = 1e9, pread_cpu = 1e9;
  for (auto _ : state) {
    const double start = cpu_seconds();
    const int64_t rows = bench::read_file_rows(*scan, local.path, batch_size);
    read_cpu = std::min(read_cpu, cpu_seconds() - start);
    if (rows != kRows) state.SkipWithError("the read lost rows or failed");
    for (int i = 0; i < 5; ++i) pread_cpu = std::min(pread_cpu, pread_cpu_seconds(file));
  }
  const double memcpy_cpu = memcpy_seconds(decoded_bytes(kind));
  // The memcpy goal holds for the fixed-width columns and the fixed-size list.
  const bool memcpy_goal = kind != 3 && kind != 4;
  state.SetBytesProcessed(int64_t(state.iterations() * decoded_bytes(kind)));
  state.SetLabel(fmt::format("{} {} batch {} (goals: cpu_vs_pread 3{})", version.display(),
                             kColumnNames[kind], batch_size, memcpy_goal ? ", vs_memcpy 1.5" : ""));
  state.counters["cpu_ms"] = read_cpu * 1e3;
  state.counters["pread_ms"] = pread_cpu * 1e3;
  state.counters["memcpy_ms"] = memcpy_cpu * 1e3;
  state.counters["cpu_vs_pread"] = read_cpu / pread_cpu;
  state.counters["vs_memcpy"] = read_cpu / memcpy_cpu;
}

BENCHMARK(BM_ReadWholeFile)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}, {1024, 8192}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
