// Reads of a table of 1,000 fragments on a memory store, each one current-layout data file
// of 1,000 rows (argument 1000; 4 MB in all) or 10 rows (argument 10) and four Int32
// columns:
// - BM_FullScan: every fragment opened and read whole in batches of 8,192 rows, four
//   fragments in flight, beside the raw bound of fetching every data file's bytes from the
//   same store with the same parallelism (`vs_raw` = raw seconds / scan seconds);
// - BM_Take100: 100 random rows by row address, grouped per fragment, each fragment opened
//   and its rows taken, beside fetching the touched files whole from the same store (a
//   file of 1,000 rows is 16 kB: its tail and pages); `vs_raw` as above.
// Both open their files on one I/O scheduler per run, as a scan does.
// The session is shared across iterations, as a process's readers share it; its file-metadata
// cache holds 256 entries by default, fewer than the 1,000 files, so every pass opens most
// files' metadata afresh, as a scan of a table of that many fragments does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "bench/fragment_rows.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/dataset/fragment.h"

namespace {

using quarn::Dataset;
using quarn::DatasetFragment;

constexpr uint32_t kFragments = 1000;
constexpr size_t kInFlight = 4;
constexpr uint32_t kBatchSize = 8192;

quarn_core::Schema table_schema() {
  columnar::Fields fields;
  for (const char* name : {"a", "b", "c", "d"}) {
    fields.push_back(columnar::Field::make(name, columnar::DataType::int32()));
  }
  return *quarn_core::schema_from_arrow(*columnar::Schema::make(std::move(fields)));
}

struct Table {
  Dataset dataset;
  std::vector<std::string> files;
  uint32_t rows_per_fragment = 0;
};

Table make_table(uint32_t rows_per_fragment) {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = quarn_io::new_memory_store();
  store->scheme = "memory";
  const quarn_io::Path base = quarn_io::Path::from("bench");
  const quarn_core::Schema schema = table_schema();
  const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(schema);
  std::vector<quarn_table::Fragment> fragments;
  std::vector<std::string> files;
  for (uint32_t f = 0; f < kFragments; ++f) {
    std::vector<columnar::ArrayRef> columns;
    for (int32_t scale : {1, 10, 100, 1000}) {
      std::vector<int32_t> values(rows_per_fragment);
      for (uint32_t i = 0; i < rows_per_fragment; ++i)
        values[i] = int32_t(f * rows_per_fragment + i) * scale;
      columns.push_back(columnar::Int32Array::from(std::move(values)));
    }
    const std::vector<columnar::RecordBatchRef> batch{
        *columnar::RecordBatch::make(arrow, std::move(columns), rows_per_fragment)};
    auto writer = quarn_table::open_data_file_writer(*store, schema, base,
                                                     quarn_table::QuarnFileVersion::V2_0);
    if (!writer || !(*writer)->write(batch)) std::abort();
    auto finished = (*writer)->finish();
    if (!finished) std::abort();
    files.push_back(finished->second.path);
    fragments.push_back(quarn_table::Fragment{f, {finished->second}, {}, {}, rows_per_fragment});
  }
  auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(fragments)),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
  Dataset dataset = quarn::make_dataset_from_manifest(
      store, base, "memory://bench", manifest, base.child("_versions").child("1.manifest"),
      quarn::new_session(), nullptr, quarn_table::ManifestNamingScheme::V2);
  return Table{std::move(dataset), std::move(files), rows_per_fragment};
}

const Table& table(int64_t rows_per_fragment) {
  static const Table large = make_table(1000);
  static const Table small = make_table(10);
  return rows_per_fragment == 10 ? small : large;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<quarn_io::ScanScheduler> scheduler(const Table& t) {
  auto budget = quarn_io::default_io_buffer_size(t.dataset.object_store->io_parallelism);
  if (!budget) std::abort();
  auto made = quarn_io::ScanScheduler::create(t.dataset.object_store, *budget);
  if (!made) std::abort();
  return *made;
}

// Fetches the data files of the fragments `which` (every one when empty) whole.
double raw_fetch_seconds(const Table& t, const std::vector<uint32_t>& which = {}) {
  const auto start = std::chrono::steady_clock::now();
  const size_t count = which.empty() ? t.files.size() : which.size();
  auto sizes = quarn_io::read_in_order<uint64_t>(
      count, kInFlight, [&t, &which](size_t i) -> quarn_core::Result<uint64_t> {
        const std::string& file = t.files[which.empty() ? i : which[i]];
        auto bytes = quarn_io::read_one_all(*t.dataset.object_store,
                                            t.dataset.base.child(quarn::kDataDir).child(file));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return uint64_t(bytes->size());
      });
  if (!sizes) std::abort();
  return seconds_since(start);
}

void BM_FullScan(benchmark::State& state) {
  const Table& t = table(state.range(0));
  const uint32_t rows_per_fragment = t.rows_per_fragment;
  const auto fragments =
      std::make_shared<const std::vector<DatasetFragment>>(quarn::dataset_fragments(t.dataset));
  const auto projection = std::make_shared<const quarn_core::Schema>(t.dataset.manifest->schema);
  double scan_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // One scheduler for the whole scan, as the scan node opens its fragments.
    quarn::FragmentReadConfig config;
    config.scan_scheduler = scheduler(t);
    auto rows = quarn_io::read_in_order<uint64_t>(
        fragments->size(), kInFlight,
        [fragments, projection, config](size_t i) -> quarn_core::Result<uint64_t> {
          return bench::read_fragment_rows((*fragments)[i], *projection, config, kBatchSize);
        });
    scan_seconds += seconds_since(start);
    uint64_t total = 0;
    for (uint64_t n : *rows) total += n;
    if (total != uint64_t(kFragments) * rows_per_fragment)
      state.SkipWithError("the scan lost rows");
    raw_seconds += raw_fetch_seconds(t);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFragments * rows_per_fragment);
  state.counters["vs_raw"] = raw_seconds / scan_seconds;
}

void BM_Take100(benchmark::State& state) {
  const Table& t = table(state.range(0));
  const uint32_t rows_per_fragment = t.rows_per_fragment;
  const std::vector<DatasetFragment> fragments = quarn::dataset_fragments(t.dataset);
  const quarn_core::Schema& projection = t.dataset.manifest->schema;
  std::mt19937_64 random(42);
  std::uniform_int_distribution<uint64_t> pick(0, uint64_t(kFragments) * rows_per_fragment - 1);
  double take_seconds = 0;
  double raw_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    quarn::FragmentReadConfig config;
    config.scan_scheduler = scheduler(t);
    std::map<uint32_t, std::vector<uint32_t>> wanted;
    for (int i = 0; i < 100; ++i) {
      const uint64_t row = pick(random);
      wanted[uint32_t(row / rows_per_fragment)].push_back(uint32_t(row % rows_per_fragment));
    }
    uint64_t rows = 0;
    for (auto& [fragment, offsets] : wanted) {
      std::sort(offsets.begin(), offsets.end());
      auto reader = fragments[fragment].open(projection, config);
      if (!reader) state.SkipWithError("open failed");
      auto batch = reader->take_as_batch(offsets);
      if (!batch) state.SkipWithError("take failed");
      rows += uint64_t((*batch)->num_rows());
    }
    take_seconds += seconds_since(start);
    if (rows != 100) state.SkipWithError("the take lost rows");
    std::vector<uint32_t> touched;
    for (const auto& entry : wanted) touched.push_back(entry.first);
    raw_seconds += raw_fetch_seconds(t, touched);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100);
  state.counters["vs_raw"] = raw_seconds / take_seconds;
}

BENCHMARK(BM_FullScan)
    ->Arg(1000)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Take100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
