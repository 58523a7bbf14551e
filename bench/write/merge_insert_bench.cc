// The full-table join of a merge insert, and the whole uncommitted upsert (join, merge,
// new fragment, deletion files): a source of 5 image-table rows (new versions of pictures
// the table holds) joined on `path` with tables of 1,000 and 100,000 rows on a memory store,
// beside a raw read of the same columns: every fragment read whole through its reader, four
// fragments in flight, in the same run. The join reads the whole table, so its cost grows
// with the table; the summary gives each beside the read and their ratio. The same upsert
// on tables with a B-tree on `path` takes the indexed join, which reads only the matching
// rows: its cost should stay flat in the table's size; the summary puts it beside the
// full-table upsert.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/fragment_rows.h"
#include "bench/image_rows.h"
#include "bench/peer_report.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/manifest.h"
#include "quarn/commit.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/dataset/write/merge_insert_join.h"
#include "quarn/dataset/write/write.h"
#include "quarn/index/create.h"
#include "quarn/manifest_builder.h"

namespace {

constexpr size_t kInFlight = 4;
constexpr uint32_t kBatchRows = 8192;
constexpr int64_t kSourceRows = 5;

quarn::DatasetPtr make_table(int64_t rows) {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = quarn_io::new_memory_store();
  store->scheme = "memory";
  const quarn_io::Path base = quarn_io::Path::from("bench");
  const auto batches = bench::image_table_batches(rows);
  const quarn_core::Schema schema = *quarn_core::schema_from_arrow(*batches[0]->schema());
  // Files of 10,000 rows, so that the large table has several fragments to read at once.
  quarn::WriteSettings settings;
  settings.rows_per_file_limit = 10000;
  auto fragments =
      quarn::write_fragments(*store, base, schema, quarn_sql::BatchStream::from_values(batches),
                             std::move(settings), quarn_encoding::QuarnFileVersion::V2_0);
  if (!fragments) std::abort();
  for (size_t i = 0; i < fragments->size(); ++i) (*fragments)[i].id = i;
  auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(*fragments)),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
  // Written as the table's first version, so that an index can be committed over it.
  auto handler = quarn_table::conditional_put_commit_handler();
  auto written = quarn::write_manifest_file(*store, *handler, base, *manifest, nullptr,
                                            quarn::ManifestWriteConfig{},
                                            quarn_table::ManifestNamingScheme::V2);
  if (!written) std::abort();
  return std::make_shared<const quarn::Dataset>(quarn::make_dataset_from_manifest(
      store, base, "memory://bench", manifest, *written, quarn::new_session(), handler,
      quarn_table::ManifestNamingScheme::V2));
}

const quarn::DatasetPtr& table(int64_t rows) {
  static const quarn::DatasetPtr small = make_table(1000);
  static const quarn::DatasetPtr large = make_table(100000);
  return rows == 1000 ? small : large;
}

// The same tables with a B-tree on `path`, covering every fragment.
const quarn::DatasetPtr& indexed_table(int64_t rows) {
  auto make = [](int64_t n) {
    quarn::Dataset dataset = *make_table(n);
    const std::vector<std::string> columns = {"path"};
    auto made = quarn::create_index(dataset, columns, quarn_index::EngineIndexType::BTree,
                                    std::nullopt, quarn::ScalarIndexParams(), false);
    if (!made) {
      fmt::print(stderr, "index build failed: {}\n", made.error().to_string());
      std::abort();
    }
    return std::make_shared<const quarn::Dataset>(std::move(dataset));
  };
  static const quarn::DatasetPtr small = make(1000);
  static const quarn::DatasetPtr large = make(100000);
  return rows == 1000 ? small : large;
}

// The first 5 rows of both tables: new versions of pictures the table holds.
const columnar::RecordBatchRef& source_batch() {
  static const columnar::RecordBatchRef batch =
      *bench::image_table_batches(1024)[0]->slice(0, kSourceRows);
  return batch;
}

quarn::MergeInsertJob upsert_job(quarn::DatasetPtr dataset) {
  quarn::MergeInsertJob job{std::move(dataset), {}};
  job.params.on_keys = {"path"};
  job.params.matched_action.action = quarn::MatchedAction::UpdateAll{};
  job.params.insert_unmatched_source = true;
  return job;
}

void BM_FullTableJoin(benchmark::State& state) {
  const quarn::DatasetPtr& dataset = table(state.range(0));
  int64_t rows = 0;
  for (auto _ : state) {
    quarn_sql::SqlSchemaStream source{source_batch()->schema(),
                                      quarn_sql::SqlBatchStream::from_values({source_batch()})};
    auto joined = quarn::full_table_join(upsert_job(dataset), std::move(source));
    if (!joined) {
      state.SkipWithError(joined.error().to_string().c_str());
      break;
    }
    rows = 0;
    while (auto item = joined->batches.next()) {
      if (!item->has_value()) {
        state.SkipWithError(item->error().to_string().c_str());
        return;
      }
      rows += (**item)->num_rows();
    }
  }
  // Every target row, and the source rows that have no partner.
  if (rows < state.range(0)) state.SkipWithError("the join lost rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The upsert up to its commit: every iteration writes one new fragment and one deletion
// file to the memory store (the table's manifest stays as it was).
void upsert(benchmark::State& state, const quarn::DatasetPtr& dataset) {
  for (auto _ : state) {
    quarn_sql::SqlSchemaStream source{source_batch()->schema(),
                                      quarn_sql::SqlBatchStream::from_values({source_batch()})};
    auto merged = quarn::merge_insert_join(upsert_job(dataset), std::move(source));
    if (!merged) {
      state.SkipWithError(merged.error().to_string().c_str());
      break;
    }
    if (merged->counts.updated_rows != uint64_t(kSourceRows))
      state.SkipWithError("the upsert did not replace every source row");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Upsert(benchmark::State& state) {
  upsert(state, table(state.range(0)));
}

// The upsert through the index on `path`.
void BM_IndexedUpsert(benchmark::State& state) {
  const quarn::DatasetPtr& dataset = indexed_table(state.range(0));
  auto way = quarn::choose_join_way(upsert_job(dataset));
  if (!way || *way != quarn::MergeJoinWay::Indexed) {
    state.SkipWithError("the upsert does not take the indexed join");
    return;
  }
  upsert(state, dataset);
}

void BM_RawRead(benchmark::State& state) {
  const quarn::DatasetPtr& dataset = table(state.range(0));
  const auto fragments = std::make_shared<const std::vector<quarn::DatasetFragment>>(
      quarn::dataset_fragments(*dataset));
  const auto projection = std::make_shared<const quarn_core::Schema>(dataset->manifest->schema);
  for (auto _ : state) {
    quarn::FragmentReadConfig config;
    auto budget = quarn_io::default_io_buffer_size(dataset->object_store->io_parallelism);
    config.scan_scheduler = *quarn_io::ScanScheduler::create(dataset->object_store, *budget);
    auto rows = quarn_io::read_in_order<uint64_t>(
        fragments->size(), kInFlight,
        [fragments, projection, config](size_t i) -> quarn_core::Result<uint64_t> {
          return bench::read_fragment_rows((*fragments)[i], *projection, config, kBatchRows);
        });
    uint64_t total = 0;
    for (uint64_t n : rows.value_or(std::vector<uint64_t>{})) total += n;
    if (total != uint64_t(state.range(0))) state.SkipWithError("the read lost rows");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The join's target side alone: every live row with `_rowid`, as the join reads it.
void BM_TargetScan(benchmark::State& state) {
  const quarn::DatasetPtr& dataset = table(state.range(0));
  for (auto _ : state) {
    auto scan = quarn::target_rows_stream(dataset, dataset->manifest->schema, false);
    if (!scan) {
      state.SkipWithError(scan.error().to_string().c_str());
      break;
    }
    int64_t rows = 0;
    while (auto item = scan->batches.next()) {
      if (!item->has_value()) {
        state.SkipWithError(item->error().to_string().c_str());
        return;
      }
      rows += (**item)->num_rows();
    }
    if (rows != state.range(0)) state.SkipWithError("the scan lost rows");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_FullTableJoin)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexedUpsert)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TargetScan)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRead)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nfull-table join of {} source rows beside a raw read of the same columns:\n",
             kSourceRows);
  for (const char* rows : {"1000", "100000"}) {
    bench::ratio_line(reporter, (std::string("join, ") + rows + " rows (ms)").c_str(),
                      (std::string("BM_FullTableJoin/") + rows + "/real_time").c_str(),
                      (std::string("BM_RawRead/") + rows + "/real_time").c_str(), 1e3);
    bench::ratio_line(reporter, (std::string("upsert, ") + rows + " rows (ms)").c_str(),
                      (std::string("BM_Upsert/") + rows + "/real_time").c_str(),
                      (std::string("BM_RawRead/") + rows + "/real_time").c_str(), 1e3);
    bench::ratio_line(reporter, (std::string("target scan, ") + rows + " rows (ms)").c_str(),
                      (std::string("BM_TargetScan/") + rows + "/real_time").c_str(),
                      (std::string("BM_RawRead/") + rows + "/real_time").c_str(), 1e3);
  }
  fmt::print("\nupsert through the index on path beside the full-table upsert:\n");
  for (const char* rows : {"1000", "100000"}) {
    bench::ratio_line(reporter, (std::string("indexed upsert, ") + rows + " rows (ms)").c_str(),
                      (std::string("BM_IndexedUpsert/") + rows + "/real_time").c_str(),
                      (std::string("BM_Upsert/") + rows + "/real_time").c_str(), 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
