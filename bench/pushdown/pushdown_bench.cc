// The pushdown scan of legacy files beside the plain alternative:
// - BM_Pushdown: `QuarnPushdownScanExec` over a 100,000-row legacy table (10 fragments of
//   10 stored batches of 1,000 rows; a = row number, b = 10 a, c a 40-byte text) with the
//   filter a >= 50000 AND a < 51000 (1 % of the rows), projecting a, b and c.
// - BM_ScanFilter: `QuarnScanExec` reading a, b and c of every row, then the query
//   engine's filter node with the same predicate: the peer.
// Both read a memory store that counts the bytes its reads return ("bytes_read" per
// iteration); the session (and so the files' metadata) is shared across iterations.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/objstore/store_testing.h"
#include "platform/query/operators.h"
#include "quarn-sql/planner.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/io/exec/pushdown_scan.h"
#include "quarn/io/exec/scan.h"

namespace {

// Compares time and bytes read for one selective filter, evaluated inside the scan or in a node
// above it. `table` builds the dataset over a counting store once, and both benchmarks take their
// fragments, projection and predicate from it. Each builds its plan, runs it once untimed, clears
// the shared byte counter, times repeated `run` calls and passes the bytes and row count to
// `report`. The counter has to be cleared after the warm-up and read after the loop, or the
// average would include other reads.
constexpr uint32_t kFragments = 10;
constexpr uint32_t kBatches = 10;
constexpr uint32_t kBatchRows = 1000;
// Matches exactly one stored batch: rows 50000 to 50999 are batch 0 of fragment 5, since (5 * 10 +
// 0) * 1000 = 50000. Changing the table's constants can move this range across batch borders.
constexpr const char* kFilter = "a >= 50000 AND a < 51000";

// Hands the bytes through unchanged and adds up their sizes. The counter is atomic so that
// overlapping reads lose no counts, and `take` reads and clears it in one step for the same
// reason.
class ByteCountingStore final : public objstore::testing::WrappingStore {
 public:
  using WrappingStore::WrappingStore;
  objstore::Result<void> before(objstore::testing::Operation) override { return {}; }
  objstore::Bytes after_bytes(objstore::testing::Operation, objstore::Bytes bytes) override {
    bytes_.fetch_add(bytes.size());
    return bytes;
  }
  uint64_t take() { return bytes_.exchange(0); }

 protected:
  std::string name() const override { return "ByteCountingStore"; }

 private:
  std::atomic<uint64_t> bytes_{0};
};

// Row 50000 becomes a = 50000, b = 500000 and a 39-byte text. The largest b, 999990 for row 99999,
// fits in an int32.
columnar::RecordBatchRef rows(const columnar::SchemaRef& schema, uint32_t first) {
  std::vector<int32_t> a(kBatchRows), b(kBatchRows);
  std::vector<std::string> c(kBatchRows);
  for (uint32_t i = 0; i < kBatchRows; ++i) {
    a[i] = int32_t(first + i);
    b[i] = 10 * a[i];
    c[i] = "row-" + std::to_string(first + i) + std::string(30, 'x');
  }
  // The views borrow the strings in `c`, which must stay unchanged while the views are in use.
  std::vector<std::string_view> views(c.begin(), c.end());
  return *columnar::RecordBatch::make(
      schema,
      {columnar::Int32Array::from(std::move(a)), columnar::Int32Array::from(std::move(b)),
       columnar::StringArray::from(views)},
      kBatchRows);
}

struct Table {
  std::shared_ptr<ByteCountingStore> counting;
  quarn::DatasetPtr dataset;
  std::shared_ptr<const quarn_core::Schema> projection;
  query::LogicalExpr predicate = query::lit(query::ScalarValue::boolean(true));
};

// Built on the first call, which both benchmarks make before their timed loop, and kept until the
// process ends. A failed write aborts, so no figure comes from a partial table.
const Table& table() {
  static const Table* made = [] {
    auto* t = new Table();
    t->counting = std::make_shared<ByteCountingStore>(quarn_io::new_memory_store());
    auto store = std::make_shared<quarn_io::ObjectStore>();
    // The dataset's store and `counting` share one object, so `take` sees the bytes of the
    // dataset's own reads.
    store->inner = t->counting;
    store->scheme = "memory";
    const quarn_io::Path base = quarn_io::Path::from("t");
    auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                         columnar::Field::make("b", columnar::DataType::int32()),
                                         columnar::Field::make("c", columnar::DataType::utf8())});
    quarn_core::Schema schema = quarn_core::schema_from_arrow(*arrow).value();
    std::vector<quarn_table::Fragment> fragments;
    for (uint32_t f = 0; f < kFragments; ++f) {
      auto writer = quarn_table::open_data_file_writer(*store, schema, base,
                                                       quarn_table::QuarnFileVersion::Legacy);
      if (!writer) std::abort();
      for (uint32_t b = 0; b < kBatches; ++b) {
        auto batch = rows(arrow, (f * kBatches + b) * kBatchRows);
        if (!(*writer)->write(std::span(&batch, 1))) std::abort();
      }
      auto finished = (*writer)->finish();
      if (!finished) std::abort();
      fragments.push_back(
          quarn_table::Fragment{f, {finished->second}, {}, {}, uint64_t(kBatches) * kBatchRows});
    }
    auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
        schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(fragments)),
        quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::Legacy)));
    t->dataset = std::make_shared<const quarn::Dataset>(quarn::make_dataset_from_manifest(
        store, base, "bench", manifest, base.child("_versions").child("1.manifest"),
        quarn::new_session(), nullptr, quarn_table::ManifestNamingScheme::V2));
    t->projection = std::make_shared<const quarn_core::Schema>(schema);
    const quarn_sql::Planner planner(arrow);
    t->predicate = planner.simplify_expr(planner.parse_filter(kFilter).value()).value();
    return t;
  }();
  return *made;
}

// Executes partition 0 afresh on each call and drains the stream, so the whole result is produced
// within the timed call. An empty item ends the loop; an error aborts instead of giving a short
// count.
int64_t run(const query::PlanRef& plan) {
  auto stream = plan->execute(0, nullptr);
  if (!stream) std::abort();
  int64_t n = 0;
  while (auto item = stream->next()) {
    if (!item->has_value()) std::abort();
    n += (**item)->num_rows();
  }
  return n;
}

// Readahead and ordering match the settings in `BM_ScanFilter`; change them together to keep the
// comparison even.
quarn::ScanConfig pushdown_config() {
  quarn::ScanConfig config;
  config.batch_readahead = 4;
  config.ordered_output = true;
  return config;
}

// `bytes` is the total over all iterations and is divided by their number: 5,000,000 bytes over 10
// iterations show as 500,000. `rows` comes from the last run alone, so it is reported undivided.
void report(benchmark::State& state, uint64_t bytes, int64_t rows) {
  state.counters["bytes_read"] =
      benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
  state.counters["rows"] = double(rows);
}

void BM_Pushdown(benchmark::State& state) {
  const Table& t = table();
  auto node = quarn::QuarnPushdownScanExec::try_new(t.dataset, t.dataset->manifest->fragments,
                                                    t.projection, t.predicate, pushdown_config())
                  .value();
  run(node);  // warm the metadata cache
  t.counting->take();
  uint64_t bytes = 0;
  int64_t rows = 0;
  for (auto _ : state) rows = run(node);
  bytes = t.counting->take();
  report(state, bytes, rows);
}
BENCHMARK(BM_Pushdown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanFilter(benchmark::State& state) {
  const Table& t = table();
  quarn::QuarnScanConfig config;
  config.batch_readahead = 4;
  config.ordered_output = true;
  auto scan = quarn::QuarnScanExec::make(t.dataset, t.dataset->manifest->fragments, std::nullopt,
                                         t.projection, config);
  // Planned against the scan's output schema, because the filter node evaluates the predicate on
  // the batches the scan emits.
  const quarn_sql::Planner planner(scan->schema());
  auto predicate = planner.create_physical_expr(t.predicate).value();
  auto plan = query::filter_exec(predicate, scan).value();
  run(plan);
  t.counting->take();
  int64_t rows = 0;
  for (auto _ : state) rows = run(plan);
  report(state, t.counting->take(), rows);
}
BENCHMARK(BM_ScanFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
