// The fragment scan node:
// - BM_ScanV2: every row and column of 100,000 image-table rows (2.0 files in a local
//   folder, as `write_fragments` cuts them) read through `QuarnScanExec`, beside
//   BM_Pread: pread(2) of the same files' bytes in 1 MiB requests, in the same run.
// - BM_Range10/N: the rows [0, 10) of a table of N fragments of 1,000 rows on a memory
//   store; the range walk opens only the first fragment, so the time should stay flat from
//   10 to 1,000 fragments.
// - BM_ProviderScan/BM_ScannerScan: the same 100,000 rows with their row ids read as the
//   query engine reads a table (`QuarnTableProvider`, every column and `_rowid`), beside the
//   scanner's own plan of the same columns; and the merge-insert key read (`_rowid`, then
//   `path`) both ways (…/1). The provider should cost next to nothing over the scanner.
// The session is shared across iterations, as a process's readers share it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/file/file_reads.h"
#include "bench/image_rows.h"
#include "bench/peer_report.h"
#include "quarn-io/object_store.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/table_provider.h"
#include "quarn/dataset/write/write.h"
#include "quarn/io/exec/scan.h"

namespace {

constexpr int64_t kImageRows = 100000;
constexpr uint32_t kSmallRows = 1000;

struct Folder {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quarn-bench-scan-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(dir); }
  ~Folder() { std::filesystem::remove_all(dir); }
};

quarn::DatasetPtr make_dataset(quarn_io::ObjectStorePtr store, quarn_io::Path base,
                               const quarn_core::Schema& schema,
                               std::vector<quarn_table::Fragment> fragments) {
  for (size_t i = 0; i < fragments.size(); ++i) fragments[i].id = i;
  auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(fragments)),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
  return std::make_shared<const quarn::Dataset>(quarn::make_dataset_from_manifest(
      std::move(store), base, "bench", manifest, base.child("_versions").child("1.manifest"),
      quarn::new_session(), nullptr, quarn_table::ManifestNamingScheme::V2));
}

struct ImageTable {
  Folder folder;
  quarn::DatasetPtr dataset;
  std::vector<std::string> files;  // local paths of the data files
  size_t bytes = 0;
};

const ImageTable& image_table() {
  static const ImageTable* made = [] {
    auto* t = new ImageTable();
    // The table lives to the end of the process; its folder goes with it.
    std::atexit([] { std::filesystem::remove_all(image_table().folder.dir); });
    const auto dir = t->folder.dir / "t";
    std::filesystem::create_directories(dir);
    const auto local = quarn_io::resolve_local_path(dir.string(), "file").value();
    const auto batches = bench::image_table_batches(kImageRows);
    const auto schema = quarn_core::schema_from_arrow(*batches[0]->schema()).value();
    auto fragments = quarn::write_fragments(
        *local.store, local.path, schema, quarn_sql::BatchStream::from_values(batches),
        quarn::WriteSettings{}, quarn_encoding::QuarnFileVersion::V2_0);
    if (!fragments) std::abort();
    for (const auto& fragment : *fragments) {
      for (const auto& file : fragment.files) {
        t->files.push_back((dir / "data" / file.path).string());
        t->bytes += std::filesystem::file_size(t->files.back());
      }
    }
    t->dataset = make_dataset(local.store, local.path, schema, std::move(*fragments));
    return t;
  }();
  return *made;
}

quarn::DatasetPtr small_table(uint32_t fragments) {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = quarn_io::new_memory_store();
  store->scheme = "memory";
  const quarn_io::Path base = quarn_io::Path::from("bench");
  const columnar::SchemaRef arrow =
      columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32())});
  const quarn_core::Schema schema = quarn_core::schema_from_arrow(*arrow).value();
  std::vector<quarn_table::Fragment> list;
  for (uint32_t f = 0; f < fragments; ++f) {
    std::vector<int32_t> values(kSmallRows, int32_t(f));
    const std::vector<columnar::RecordBatchRef> batch{*columnar::RecordBatch::make(
        arrow, {columnar::Int32Array::from(std::move(values))}, kSmallRows)};
    auto writer = quarn_table::open_data_file_writer(*store, schema, base,
                                                     quarn_table::QuarnFileVersion::V2_0);
    if (!writer || !(*writer)->write(batch)) std::abort();
    auto finished = (*writer)->finish();
    if (!finished) std::abort();
    list.push_back(quarn_table::Fragment{f, {finished->second}, {}, {}, kSmallRows});
  }
  return make_dataset(store, base, schema, std::move(list));
}

int64_t drain(const query::ExecutionPlan& node, benchmark::State& state,
              std::shared_ptr<query::TaskContext> ctx = nullptr) {
  auto stream = node.execute(0, std::move(ctx));
  if (!stream) {
    state.SkipWithError(stream.error().to_string().c_str());
    return 0;
  }
  int64_t rows = 0;
  while (auto item = stream->next()) {
    if (!item->has_value()) {
      state.SkipWithError(item->error().to_string().c_str());
      return rows;
    }
    rows += (**item)->num_rows();
  }
  return rows;
}

std::shared_ptr<const quarn::QuarnScanExec> scan_node(const quarn::DatasetPtr& dataset,
                                                      std::optional<quarn::RowRange> range) {
  quarn::QuarnScanConfig config;
  config.ordered_output = true;
  return quarn::QuarnScanExec::make(
      dataset, dataset->manifest->fragments, range,
      std::make_shared<const quarn_core::Schema>(dataset->manifest->schema), config);
}

void BM_ScanV2(benchmark::State& state) {
  const ImageTable& t = image_table();
  auto node = scan_node(t.dataset, std::nullopt);
  for (auto _ : state) {
    if (drain(*node, state) != kImageRows) {
      state.SkipWithError("rows missing");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * kImageRows);
}

void BM_Pread(benchmark::State& state) {
  const ImageTable& t = image_table();
  std::vector<char> block(1 << 20);
  for (auto _ : state) {
    for (const std::string& file : t.files) bench::pread_whole_file(file, block);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
}

void BM_Range10(benchmark::State& state) {
  const quarn::DatasetPtr dataset = small_table(uint32_t(state.range(0)));
  auto node = scan_node(dataset, quarn::RowRange{0, 10});
  for (auto _ : state) {
    if (drain(*node, state) != 10) {
      state.SkipWithError("wrong row count");
      break;
    }
  }
}

// Plans with `plan_of` and reads every row of the image table, once per iteration; the
// planning is timed too, as each query plans anew.
template <class PlanOf>
void read_image_rows(benchmark::State& state, PlanOf plan_of) {
  for (auto _ : state) {
    auto plan = plan_of();
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      break;
    }
    if (drain(**plan, state, *quarn_sql::shared_session_context({})) != kImageRows) {
      state.SkipWithError("rows missing");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kImageRows);
}

// Arg 0: every column and `_rowid`; arg 1: `_rowid` and `path`.
void BM_ProviderScan(benchmark::State& state) {
  auto provider = quarn::QuarnTableProvider::try_new(image_table().dataset, false).value();
  const std::optional<std::vector<int>> projection =
      state.range(0) == 0 ? std::nullopt
                          : std::optional<std::vector<int>>({provider->row_id_idx(), 1});
  read_image_rows(state, [&] { return provider->scan(nullptr, projection, {}, std::nullopt); });
}

void BM_ScannerScan(benchmark::State& state) {
  read_image_rows(state, [&] {
    quarn::Scanner scanner = quarn::new_dataset_scanner(image_table().dataset).value();
    scanner.set_with_row_id();
    if (state.range(0) == 1 && !quarn::project_by_column_names(scanner, {"path"})) std::abort();
    return quarn::scanner_create_plan(scanner);
  });
}

BENCHMARK(BM_ProviderScan)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_ScannerScan)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_ScanV2)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Pread)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Range10)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nA v2 scan of {} image-table rows beside pread of the same files:\n", kImageRows);
  bench::ratio_line(reporter, "full scan (ms)", "BM_ScanV2", "BM_Pread", 1e3);
  fmt::print("The same rows through the table provider beside the scanner alone (goal 1.0):\n");
  bench::ratio_line(reporter, "every column, _rowid (ms)", "BM_ProviderScan/0/repeats:3/real_time",
                    "BM_ScannerScan/0/repeats:3/real_time", 1e3);
  bench::ratio_line(reporter, "_rowid, path (ms)", "BM_ProviderScan/1/repeats:3/real_time",
                    "BM_ScannerScan/1/repeats:3/real_time", 1e3);
  fmt::print("The range [0, 10) over 1,000 fragments beside 10 (flat is 1.0):\n");
  bench::ratio_line(reporter, "range [0, 10) (us)", "BM_Range10/1000/real_time",
                    "BM_Range10/10/real_time", 1e6);
  benchmark::Shutdown();
  return 0;
}
