// Whole data files of one column each, read back with the page cache warm, in the 2.0 and
// the 2.1 layout and in batches of 1,024 and 8,192 rows. Arguments: layout (0 = 2.0,
// 1 = 2.1), column, batch size. The columns: 200,000 rows of Int32, Int64, Float64, Utf8
// paths (FSST strings in 2.1), Boolean (a 25 KB file) and fixed-size lists of 32 Float32;
// 20,000 fixed-size lists of 768 Float32, the application's vectors, in the layout the writer
// chooses and forced into mini-block pages; 200,000 strings of 50 labels (dictionary pages);
// 8,388,608 Booleans (a file of over 1 MB); 20,000 strings of 300 to 400 bytes (full-zip
// pages in 2.1); 20,000 nullable lists of 768 Float32 with one null in 1,024, as the
// application stores its vectors. Each benchmark measures in the same run:
// - the process CPU time of the whole read (every thread of the pools that decode it);
// - the CPU time of pread(2) of the same file in 1 MiB requests (`cpu_vs_pread`);
// - memcpy of the decoded column's bytes (`vs_memcpy`, the read's CPU time over memcpy's);
// - for the dictionary column at batch 1,024, the same read at batch 8,192 (`vs_batch8192`).
// Each line prints the read's own time (`cpu_ms`), the bounds (`pread_ms`, `memcpy_ms`), the
// ratios and, in its label, the goals that apply to its column.
//
// BM_TakeRows reads 100 seeded rows of each 768-float column (opening the file as a whole
// read does) beside pread(2) of 100 rows of 3,072 bytes at the same row positions.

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
#include "quarn-encoding/encodings/logical/structural_primitive_encoder.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/object_store.h"

namespace {

using namespace quarn_file::v2;

// The pread goal of fixed-width columns, of Booleans of 1 MB and more, of full-zip strings,
// of FSST strings, and of the 2.1 vectors; the memcpy goal of the dictionary column.
enum class Goal { Fixed, None, Memcpy, FullZipStrings, Fsst, Vectors };

struct Column {
  const char* name;
  int64_t rows;
  Goal goal_v20;
  Goal goal_v21;
  bool miniblock = false;  // forces mini-block pages in 2.1
};

enum Kind : int64_t {
  kInt32,
  kInt64,
  kFloat64,
  kUtf8,
  kBool,
  kFsl32,
  kFsl768,
  kFsl768MiniBlock,
  kLabels,
  kBool1M,
  kLongStrings,
  kFsl768Nullable,
};

constexpr Column kColumns[] = {
    {"int32", 200000, Goal::Fixed, Goal::Fixed},
    {"int64", 200000, Goal::Fixed, Goal::Fixed},
    {"float64", 200000, Goal::Fixed, Goal::Fixed},
    {"utf8", 200000, Goal::None, Goal::Fsst},
    {"bool", 200000, Goal::None, Goal::None},
    {"fsl32", 200000, Goal::Fixed, Goal::Fixed},
    {"fsl768", 20000, Goal::Fixed, Goal::Vectors},
    {"fsl768-miniblock", 20000, Goal::Fixed, Goal::Vectors, true},
    {"labels", 200000, Goal::Memcpy, Goal::Memcpy},
    {"bool-1m", int64_t(1) << 23, Goal::Fixed, Goal::Fixed},
    {"strings300", 20000, Goal::None, Goal::FullZipStrings},
    {"fsl768-nullable", 20000, Goal::Fixed, Goal::Vectors},
};
constexpr int64_t kKinds = int64_t(std::size(kColumns));

const char* goal_text(Goal goal) {
  switch (goal) {
    case Goal::Fixed:
      return "cpu_vs_pread 3";
    case Goal::Memcpy:
      return "vs_memcpy 3, vs_batch8192 1.3";
    case Goal::FullZipStrings:
      return "cpu_vs_pread 4";
    case Goal::Fsst:
      return "cpu_vs_pread 8";
    case Goal::Vectors:
      return "cpu_vs_pread 2";
    case Goal::None:
      break;
  }
  return "none";
}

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

columnar::ArrayRef float_lists(std::mt19937_64& random, int64_t rows, int32_t dim) {
  std::vector<float> v(size_t(rows) * size_t(dim));
  for (auto& x : v) x = float(random() % 100000) / 3;
  return columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(v)), dim)
      .value();
}

columnar::ArrayRef booleans(std::mt19937_64& random, int64_t rows) {
  std::vector<char> v(static_cast<size_t>(rows));
  for (auto& b : v) b = char(random() & 1);
  return columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(v.data()), v.size()));
}

const std::vector<std::string>& labels() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> l;
    for (int i = 0; i < 50; ++i) l.push_back(fmt::format("label-{:02}-of-fifty", i));
    return l;
  }();
  return out;
}

// The column `kind` of seeded random rows, as one batch.
columnar::RecordBatchRef column_batch(int64_t kind) {
  std::mt19937_64 random(uint64_t(kind) + 7);
  const int64_t rows = kColumns[kind].rows;
  const auto n = size_t(rows);
  columnar::ArrayRef array;
  switch (kind) {
    case kInt32: {
      std::vector<int32_t> v(n);
      for (auto& x : v) x = int32_t(random());
      array = columnar::Int32Array::from(std::move(v));
      break;
    }
    case kInt64: {
      std::vector<int64_t> v(n);
      for (auto& x : v) x = int64_t(random());
      array = columnar::Int64Array::from(std::move(v));
      break;
    }
    case kFloat64: {
      std::vector<double> v(n);
      for (auto& x : v) x = double(random() % 1000000) / 7;
      array = columnar::Float64Array::from(std::move(v));
      break;
    }
    case kUtf8: {
      std::vector<std::string> v(n);
      for (auto& s : v) s = fmt::format("/home/user/Pictures/{:x}.jpg", random() % 100000000);
      array = bench::strings(v, false);
      break;
    }
    case kBool:
    case kBool1M:
      array = booleans(random, rows);
      break;
    case kFsl32:
      array = float_lists(random, rows, 32);
      break;
    case kFsl768:
    case kFsl768MiniBlock:
      array = float_lists(random, rows, 768);
      break;
    case kFsl768Nullable: {
      // The application's vectors: one missing in every 1,024.
      columnar::ArrayData parts = float_lists(random, rows, 768)->data();
      std::vector<uint8_t> valid((n + 7) / 8, 0xff);
      for (size_t row = 0; row < n; row += 1024) valid[row / 8] &= uint8_t(~(1u << (row % 8)));
      parts.nulls = columnar::Buffer::from_vector(std::move(valid));
      parts.null_count = columnar::kUnknownNullCount;
      array = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
      break;
    }
    case kLabels: {
      std::vector<std::string> v(n);
      for (auto& s : v) s = labels()[random() % labels().size()];
      array = bench::strings(v, false);
      break;
    }
    default: {
      std::vector<std::string> v(n);
      for (auto& s : v) {
        s.resize(300 + random() % 101);
        for (auto& c : s) c = char('a' + random() % 26);
      }
      array = bench::strings(v, false);
      break;
    }
  }
  columnar::Metadata metadata;
  if (kColumns[kind].miniblock)
    metadata.emplace(quarn_encoding::kStructuralEncodingKey, "miniblock");
  auto schema = std::make_shared<columnar::Schema>(columnar::Fields{
      columnar::Field::make("c", array->type(), kind == kFsl768Nullable, std::move(metadata))});
  return columnar::RecordBatch::make(schema, {array}, rows).value();
}

// The bytes of the decoded column's buffers (values, offsets and bits).
size_t decoded_bytes(int64_t kind) {
  const auto rows = size_t(kColumns[kind].rows);
  switch (kind) {
    case kInt32:
      return rows * 4;
    case kInt64:
    case kFloat64:
      return rows * 8;
    case kUtf8:
      return rows * (4 + 34);  // offsets and about 34 bytes of text a row
    case kBool:
    case kBool1M:
      return rows / 8;
    case kFsl32:
      return rows * 32 * 4;
    case kFsl768:
    case kFsl768MiniBlock:
    case kFsl768Nullable:
      return rows * 768 * 4;
    case kLabels:
      return rows * (4 + labels()[0].size());
    case kLongStrings:
      return rows * (4 + 350);
  }
  return 0;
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
      (paths.dir / fmt::format("{}-{}.quarn", key.first, kColumns[kind].name)).string();
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  const std::vector<columnar::RecordBatchRef> batches{column_batch(kind)};
  auto schema = quarn_core::schema_from_arrow(*batches[0]->schema()).value();
  (void)write_file_from_batches(*local.store, local.path, std::move(schema), batches,
                                {.file_version = version})
      .value();
  return files.emplace(key, file).first->second;
}

QuarnFileVersion version_of(const benchmark::State& state) {
  return state.range(0) == 0 ? QuarnFileVersion::V2_0 : QuarnFileVersion::V2_1;
}

// The least CPU time of `runs` whole reads of `file` at `batch_size`; negative when a read
// lost rows or failed.
double read_cpu_seconds(quarn_io::ScanScheduler& scan, const std::string& file, uint32_t batch_size,
                        int64_t rows, int runs) {
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_seconds();
    const int64_t read = bench::read_file_rows(scan, local.path, batch_size);
    best = std::min(best, cpu_seconds() - start);
    if (read != rows) return -1;
  }
  return best;
}

void BM_ReadWholeFile(benchmark::State& state) {
  const QuarnFileVersion version = version_of(state);
  const int64_t kind = state.range(1);
  const Column& column = kColumns[kind];
  const auto batch_size = uint32_t(state.range(2));
  const std::string& file = written_file(version, kind);
  auto scan = quarn_io::ScanScheduler::create(
                  quarn_io::resolve_local_path(file, "file").value().store, 256 << 20)
                  .value();
  const Goal goal = version == QuarnFileVersion::V2_0 ? column.goal_v20 : column.goal_v21;
  double read_cpu = 1e9, pread_cpu = 1e9, batch8192_cpu = 1e9;
  for (auto _ : state) {
    const double cpu = read_cpu_seconds(*scan, file, batch_size, column.rows, 1);
    if (cpu < 0) state.SkipWithError("the read lost rows or failed");
    read_cpu = std::min(read_cpu, cpu);
    for (int i = 0; i < 5; ++i) pread_cpu = std::min(pread_cpu, pread_cpu_seconds(file));
    if (goal == Goal::Memcpy && batch_size != 8192)
      batch8192_cpu = std::min(batch8192_cpu, read_cpu_seconds(*scan, file, 8192, column.rows, 1));
  }
  const double memcpy_cpu = memcpy_seconds(decoded_bytes(kind));
  state.SetBytesProcessed(int64_t(state.iterations() * decoded_bytes(kind)));
  state.SetLabel(fmt::format("{} {} batch {} (goal: {})", version.display(), column.name,
                             batch_size, goal_text(goal)));
  state.counters["cpu_ms"] = read_cpu * 1e3;
  state.counters["pread_ms"] = pread_cpu * 1e3;
  state.counters["memcpy_ms"] = memcpy_cpu * 1e3;
  state.counters["cpu_vs_pread"] = read_cpu / pread_cpu;
  state.counters["vs_memcpy"] = read_cpu / memcpy_cpu;
  if (goal == Goal::Memcpy && batch_size != 8192) {
    state.counters["batch8192_ms"] = batch8192_cpu * 1e3;
    state.counters["vs_batch8192"] = read_cpu / batch8192_cpu;
  }
}

BENCHMARK(BM_ReadWholeFile)
    ->ArgsProduct({{0, 1}, benchmark::CreateDenseRange(0, kKinds - 1, 1), {1024, 8192}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// 100 distinct rows of the 768-float column, seeded, in ascending order.
std::vector<uint32_t> taken_rows() {
  std::mt19937_64 random(138);
  std::vector<uint32_t> rows(size_t(kColumns[kFsl768].rows));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint32_t(i);
  std::shuffle(rows.begin(), rows.end(), random);
  rows.resize(100);
  std::sort(rows.begin(), rows.end());
  return rows;
}

void BM_TakeRows(benchmark::State& state) {
  const QuarnFileVersion version = version_of(state);
  const int64_t kind = state.range(1);
  const std::string& file = written_file(version, kind);
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  auto scan = quarn_io::ScanScheduler::create(local.store, 256 << 20).value();
  const std::vector<uint32_t> rows = taken_rows();
  const auto params = quarn_core::ReadBatchParams::indices(
      columnar::UInt32Array::from(std::span<const uint32_t>(rows)));
  constexpr size_t kRowBytes = 768 * 4;
  std::vector<char> row(kRowBytes);
  double take_cpu = 1e9, pread_cpu = 1e9;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      double start = cpu_seconds();
      auto reader =
          open_file_reader(scan->open_file(local.path, 0).value(), std::nullopt, nullptr, {}, {})
              .value();
      auto stream = reader->read_stream(params, 1024, 16, "").value();
      int64_t read = 0;
      while (auto item = stream.stream.next()) {
        if (!item->has_value()) break;
        read += (**item)->num_rows();
      }
      take_cpu = std::min(take_cpu, cpu_seconds() - start);
      if (read != int64_t(rows.size())) state.SkipWithError("the take lost rows or failed");
      start = cpu_seconds();
      const int fd = ::open(file.c_str(), O_RDONLY);
      for (uint32_t r : rows) (void)!::pread(fd, row.data(), kRowBytes, off_t(r) * kRowBytes);
      ::close(fd);
      benchmark::DoNotOptimize(row.data());
      pread_cpu = std::min(pread_cpu, cpu_seconds() - start);
    }
  }
  state.SetLabel(fmt::format("{} {} take 100 rows (goal: cpu_vs_pread 3)", version.display(),
                             kColumns[kind].name));
  state.counters["cpu_ms"] = take_cpu * 1e3;
  state.counters["pread_ms"] = pread_cpu * 1e3;
  state.counters["cpu_vs_pread"] = take_cpu / pread_cpu;
}

BENCHMARK(BM_TakeRows)
    ->ArgsProduct({{0, 1}, {kFsl768, kFsl768MiniBlock, kFsl768Nullable}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
