// The scalar-index build entry on the image table's `id` column (random 32-digit
// hexadecimal texts, Utf8, not null) of a local table of 10^4, 10^5 and 10^6 rows in a
// temporary folder:
// - BM_BuildScalarIndex/<rows>: `build_scalar_index` with the B-tree kind: the column and
//   its row ids scanned, sorted in the query engine, cut into pages of 4096 rows and
//   written as `page_data.quarn` and `page_lookup.quarn` into a fresh index folder (removed
//   between iterations, untimed).
// - BM_ScanColumn/<rows>: the peer: a plain scan of the same column through the scanner
//   (projection to `id`, no row ids, no ordering), every batch pulled.
// - BM_BuildScalarIndexInMemory/<rows>: the same trainer over the same column into an index
//   store in memory: the build without the files' writes and syncs.
// - BM_WriteAndSync/<rows>: the bytes of the built `page_data.quarn` and
//   `page_lookup.quarn` written into two fresh files of the index folder with one write
//   each and synced, as the build does before its files are named by a commit: the floor
//   of the build's own writes.
// The operating system's page cache holds the data files in every case. The ratios printed
// at the end are build time over scan time (what sorting and writing the index adds to
// reading the column once), and the build in memory and the bare write over the scan, so
// that the share of the write and the sync can be read off.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "platform/base/uuid.h"
#include "quarn-index/scalar/btree.h"
#include "quarn-index/scalar/flat.h"
#include "quarn-io/object_store.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/scalar_build.h"
#include "quarn/index/training_source.h"

namespace {

constexpr int64_t kRows[] = {10'000, 100'000, 1'000'000};
constexpr int64_t kWriteBatchRows = 65'536;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "scalar build bench: {}\n", what);
  std::abort();
}

template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

columnar::SchemaRef id_schema() {
  return columnar::Schema::make(
      {columnar::Field::make("id", columnar::DataType::utf8(), /*nullable=*/false)});
}

// A table of `rows` random ids, written once per process and size.
struct Table {
  std::filesystem::path dir;
  quarn::DatasetPtr dataset;
};

std::map<int64_t, Table>& tables() {
  static std::map<int64_t, Table> made;
  return made;
}

Table& table(int64_t rows) {
  auto found = tables().find(rows);
  if (found != tables().end()) return found->second;
  Table made;
  made.dir = std::filesystem::temp_directory_path() /
             fmt::format("quarn-bench-scalar-build-{}-{}", rows, base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(made.dir);
  std::mt19937_64 random{static_cast<uint64_t>(rows)};
  std::vector<columnar::RecordBatchRef> batches;
  for (int64_t start = 0; start < rows; start += kWriteBatchRows) {
    const int64_t n = std::min(kWriteBatchRows, rows - start);
    std::vector<std::string> ids;
    ids.reserve(size_t(n));
    for (int64_t i = 0; i < n; ++i)
      ids.push_back(fmt::format("{:016x}{:016x}", random(), random()));
    std::vector<std::string_view> views(ids.begin(), ids.end());
    batches.push_back(must(
        columnar::RecordBatch::make(id_schema(), {columnar::StringArray::from(views)}), "batch"));
  }
  quarn_core::Schema schema = must(quarn_core::schema_from_arrow(*id_schema()), "schema");
  quarn_core::schema_assign_field_ids(schema);
  quarn::InsertBuilder builder{made.dir.string(), nullptr};
  must(quarn::insert_builder_execute(
           builder, schema, {id_schema(), quarn_sql::BatchStream::from_values(std::move(batches))}),
       "write");
  made.dataset = std::make_shared<const quarn::Dataset>(
      must(quarn::DatasetBuilder::from_uri(made.dir.string()).load(), "open"));
  return tables().emplace(rows, std::move(made)).first->second;
}

void BM_BuildScalarIndex(benchmark::State& state) {
  Table& t = table(state.range(0));
  for (auto _ : state) {
    const std::string uuid = base::Uuid::new_v4().to_string();
    auto details = must(
        quarn::build_scalar_index(t.dataset, "id", uuid, quarn::ScalarIndexKind::BTree), "build");
    benchmark::DoNotOptimize(details);
    state.PauseTiming();
    std::filesystem::remove_all(t.dir / "_indices" / uuid);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BuildScalarIndexInMemory(benchmark::State& state) {
  Table& t = table(state.range(0));
  const columnar::DataType type = columnar::DataType::utf8();
  for (auto _ : state) {
    auto object_store = std::make_shared<quarn_io::ObjectStore>();
    object_store->inner = quarn_io::new_memory_store();
    object_store->scheme = "memory";
    auto store = must(quarn_index::QuarnIndexStore::create(std::move(object_store),
                                                           objstore::Path::from("index")),
                      "memory store");
    quarn::DatasetTrainingSource source("id", t.dataset);
    quarn_index::FlatIndexMetadata pages(type);
    must(quarn_index::btree_train(source, pages, *store, quarn::kScalarTrainingChunkSize),
         "build in memory");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The bytes of one built index, read once per size.
std::vector<std::string> built_files(Table& t) {
  const std::string uuid = base::Uuid::new_v4().to_string();
  must(quarn::build_scalar_index(t.dataset, "id", uuid, quarn::ScalarIndexKind::BTree), "build");
  std::vector<std::string> files;
  for (std::string_view name :
       {quarn_index::kBTreePageDataFile, quarn_index::kBTreePageLookupFile}) {
    std::ifstream in(t.dir / "_indices" / uuid / name, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(t.dir / "_indices" / uuid);
  return files;
}

void write_and_sync(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open for the bare write");
  if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) fail("bare write");
  if (::fsync(fd) != 0) fail("fsync");
  ::close(fd);
}

void BM_WriteAndSync(benchmark::State& state) {
  Table& t = table(state.range(0));
  const std::vector<std::string> files = built_files(t);
  for (auto _ : state) {
    const std::filesystem::path dir = t.dir / "_indices" / base::Uuid::new_v4().to_string();
    std::filesystem::create_directories(dir);
    write_and_sync(dir / quarn_index::kBTreePageDataFile, files[0]);
    write_and_sync(dir / quarn_index::kBTreePageLookupFile, files[1]);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ScanColumn(benchmark::State& state) {
  Table& t = table(state.range(0));
  for (auto _ : state) {
    quarn::Scanner scanner = must(quarn::new_dataset_scanner(t.dataset), "scanner");
    must(quarn::project_by_column_names(scanner, {"id"}), "projection");
    quarn_sql::SqlSchemaStream stream = must(quarn::scanner_stream(scanner), "stream");
    int64_t rows = 0;
    while (auto item = stream.batches.next()) {
      if (!item->has_value()) fail(item->error().to_string());
      rows += (**item)->num_rows();
    }
    if (rows != state.range(0)) fail(fmt::format("scanned {} rows", rows));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

int64_t iterations(int64_t rows) {
  return rows >= 1'000'000 ? 3 : 10;
}

std::string name(const char* function, int64_t rows) {
  return fmt::format("{}/{}/iterations:{}/real_time", function, rows, iterations(rows));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int64_t rows : kRows) {
    benchmark::RegisterBenchmark("BM_BuildScalarIndex", BM_BuildScalarIndex)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations(rows));
    benchmark::RegisterBenchmark("BM_BuildScalarIndexInMemory", BM_BuildScalarIndexInMemory)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations(rows));
    benchmark::RegisterBenchmark("BM_WriteAndSync", BM_WriteAndSync)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations(rows));
    benchmark::RegisterBenchmark("BM_ScanColumn", BM_ScanColumn)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations(rows));
  }
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n(milliseconds; ours = build_scalar_index (B-tree), peer = a plain scan of the "
      "column)\n");
  for (int64_t rows : kRows) {
    const std::string what = fmt::format("id, {} rows", rows);
    bench::ratio_line(reporter, what.c_str(), name("BM_BuildScalarIndex", rows).c_str(),
                      name("BM_ScanColumn", rows).c_str(), 1e3);
  }
  fmt::print("(ours = the same build into a store in memory, no write and no sync)\n");
  for (int64_t rows : kRows) {
    const std::string what = fmt::format("id, {} rows", rows);
    bench::ratio_line(reporter, what.c_str(), name("BM_BuildScalarIndexInMemory", rows).c_str(),
                      name("BM_ScanColumn", rows).c_str(), 1e3);
  }
  fmt::print("(ours = the built files' bytes written with one write each and synced)\n");
  for (int64_t rows : kRows) {
    const std::string what = fmt::format("id, {} rows", rows);
    bench::ratio_line(reporter, what.c_str(), name("BM_WriteAndSync", rows).c_str(),
                      name("BM_ScanColumn", rows).c_str(), 1e3);
  }
  benchmark::Shutdown();
  for (const auto& [rows, made] : tables()) std::filesystem::remove_all(made.dir);
  return 0;
}
