// Write and full scan of 100,000 rows of the image table's stored columns (Utf8 `id`,
// `path` and `name`, Boolean `idxed`, nullable Utf8 `desc`, nullable fixed-size list of 768
// Float32 `embedding`) as a data file on a local file, in the 2.0 layout (argument 0) and
// the 2.1 layout (argument 1), beside the raw bound on the same number of bytes: one
// write(2) pass of the file's size, and a pread pass over it in 1 MiB requests. Each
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

#include "platform/columnar/array.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/object_store.h"

namespace {

using namespace quarn_file::v2;

constexpr int64_t kRows = 100000;
constexpr int32_t kDim = 768;
constexpr int64_t kBatchRows = 1024;

columnar::ArrayRef strings(const std::vector<std::string>& values, bool with_nulls) {
  std::vector<std::optional<std::string_view>> views;
  views.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    views.push_back(with_nulls && values[i].empty() ? std::nullopt
                                                    : std::optional<std::string_view>(values[i]));
  return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
}

std::vector<columnar::RecordBatchRef> make_batches() {
  static const char* const kWords[] = {"beach", "sunset", "dog",  "mountain", "city",
                                       "night", "family", "snow", "forest",   "river"};
  std::vector<columnar::RecordBatchRef> out;
  for (int64_t start = 0; start < kRows; start += kBatchRows) {
    const int64_t n = std::min(kBatchRows, kRows - start);
    std::vector<std::string> ids, paths, names, descs;
    std::vector<char> flags(static_cast<size_t>(n));
    std::vector<float> items(static_cast<size_t>(n) * kDim);
    std::vector<uint8_t> valid(static_cast<size_t>((n + 7) / 8), 0xff);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t row = start + i;
      ids.push_back(fmt::format("{:016x}", uint64_t(row) * 0x9e3779b97f4a7c15ull));
      names.push_back(fmt::format("IMG_{:05}.jpg", row));
      paths.push_back(fmt::format("/home/user/Pictures/{}/{:02}/{}", 2015 + row % 10, row % 12 + 1,
                                  names.back()));
      // A quarter of the rows have no description yet.
      if (row % 4 != 0)
        descs.push_back(fmt::format("a {} {} by the {}", kWords[row % 10], kWords[(row / 10) % 10],
                                    kWords[(row / 100) % 10]));
      else
        descs.emplace_back();
      flags[size_t(i)] = row % 3 == 0;
    }
    for (size_t i = 0; i < items.size(); ++i) items[i] = float((start * kDim + i) % 1000) / 7;
    valid[0] = 0xfe;  // one vector missing per batch
    auto idxed = columnar::BooleanArray::from(
        std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size()));
    auto list =
        columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), kDim).value();
    columnar::ArrayData parts = list->data();
    parts.nulls = columnar::Buffer::from_vector(std::move(valid));
    parts.null_count = columnar::kUnknownNullCount;
    auto embedding = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
    auto schema = std::make_shared<columnar::Schema>(
        columnar::Fields{columnar::Field::make("id", columnar::DataType::utf8(), false),
                         columnar::Field::make("path", columnar::DataType::utf8(), false),
                         columnar::Field::make("name", columnar::DataType::utf8(), false),
                         columnar::Field::make("idxed", idxed->type(), false),
                         columnar::Field::make("desc", columnar::DataType::utf8(), true),
                         columnar::Field::make("embedding", embedding->type(), true)});
    out.push_back(columnar::RecordBatch::make(
                      schema, {strings(ids, false), strings(paths, false), strings(names, false),
                               idxed, strings(descs, true), embedding})
                      .value());
  }
  return out;
}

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

// One write(2) pass of `bytes` bytes in 1 MiB writes, then fsync-free close.
double raw_write_seconds(const std::string& path, size_t bytes) {
  std::vector<char> block(1 << 20, 7);
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; done < bytes;) {
    const size_t n = std::min(block.size(), bytes - done);
    if (::write(fd, block.data(), n) != ssize_t(n)) break;
    done += n;
  }
  ::close(fd);
  return seconds_since(start);
}

double raw_pread_seconds(const std::string& path, size_t bytes) {
  std::vector<char> block(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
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
  const auto batches = make_batches();
  const std::string file = (paths.dir / "w.quarn").string();
  const auto local = quarn_io::resolve_local_path(file, "file").value();
  double file_seconds = 0, raw_seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    write_file(local, batches, version_of(state));
    file_seconds += seconds_since(start);
    bytes = std::filesystem::file_size(file);
    raw_seconds += raw_write_seconds((paths.dir / "raw").string(), bytes);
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
  write_file(local, make_batches(), version_of(state));
  const size_t bytes = std::filesystem::file_size(file);
  auto scan = quarn_io::ScanScheduler::create(local.store, 256 << 20).value();
  double file_seconds = 0, raw_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reader =
        open_file_reader(scan->open_file(local.path, 0).value(), std::nullopt, nullptr, {}, {})
            .value();
    auto stream =
        reader->read_stream(quarn_core::ReadBatchParams::range_full(), 1024, 16, "").value();
    int64_t rows = 0;
    while (auto item = stream.stream.next()) {
      if (!item->has_value()) {
        state.SkipWithError("a batch failed to decode");
        break;
      }
      rows += (**item)->num_rows();
    }
    file_seconds += seconds_since(start);
    if (rows != kRows) state.SkipWithError("the scan lost rows");
    raw_seconds += raw_pread_seconds(file, bytes);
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
