// Rewriting one Int32 column of a 100,000-row fragment through the fragment updater (read
// the column with its row addresses, hand each batch back with new values, restore the
// deleted rows, write one new data file) beside a raw read and write of the same column:
// the fragment's reader read whole in the updater's batch size and its batches written
// straight into a new data file, on the same memory store in the same run. The fragment has
// 1% of its rows deleted, so the updater also puts blanks back. The summary gives both times
// and their ratio.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <numeric>
#include <vector>

#include "bench/peer_report.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/data_file_writer.h"
#include "quarn-table/deletion.h"
#include "quarn/dataset/updater.h"

namespace {

constexpr uint32_t kRows = 100000;
constexpr uint32_t kBatchRows = 1024;

struct Table {
  quarn::DatasetFragment fragment;
  quarn_core::Schema column;  // the rewritten column "b"
};

quarn_core::Schema two_columns() {
  return *quarn_core::schema_from_arrow(
      *columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                               columnar::Field::make("b", columnar::DataType::int32())}));
}

columnar::RecordBatchRef rows(const quarn_core::Schema& schema) {
  std::vector<columnar::ArrayRef> columns;
  for (size_t c = 0; c < schema.fields.size(); ++c) {
    std::vector<int32_t> values(kRows);
    std::iota(values.begin(), values.end(), int32_t(c * kRows));
    columns.push_back(columnar::Int32Array::from(std::move(values)));
  }
  return *columnar::RecordBatch::make(quarn_core::schema_to_arrow(schema), std::move(columns));
}

const Table& table() {
  static const Table made = [] {
    auto store = std::make_shared<quarn_io::ObjectStore>();
    store->inner = quarn_io::new_memory_store();
    store->scheme = "memory";
    const quarn_io::Path base = quarn_io::Path::from("bench");
    const quarn_core::Schema schema = two_columns();
    auto writer = quarn_table::open_data_file_writer(*store, schema, base,
                                                     quarn_table::QuarnFileVersion::V2_0);
    if (!writer) std::abort();
    const columnar::RecordBatchRef batch = rows(schema);
    if (!(*writer)->write(std::span(&batch, 1))) std::abort();
    auto finished = (*writer)->finish();
    if (!finished) std::abort();
    quarn_table::Fragment fragment;
    fragment.files.push_back(finished->second);
    fragment.physical_rows = kRows;
    quarn_core::DeletionVector deleted;
    std::vector<uint32_t> offsets;
    for (uint32_t i = 50; i < kRows; i += 100) offsets.push_back(i);
    deleted.extend(offsets);
    auto deletion = quarn_table::write_deletion_file(base, 0, 1, deleted, *store);
    if (!deletion || !*deletion) std::abort();
    fragment.deletion_file = **deletion;
    auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
        schema, std::make_shared<const std::vector<quarn_table::Fragment>>(1, fragment),
        quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
    auto dataset = std::make_shared<const quarn::Dataset>(quarn::make_dataset_from_manifest(
        store, base, "memory://bench", manifest, base.child("_versions").child("1.manifest"),
        quarn::new_session(), nullptr, quarn_table::ManifestNamingScheme::V2));
    return Table{quarn::DatasetFragment{fragment, dataset},
                 quarn_core::schema_project_by_ids(schema, {1}, true)};
  }();
  return made;
}

// b + 1, as a new batch of column "b".
columnar::RecordBatchRef bumped(const columnar::RecordBatch& batch) {
  auto old = std::static_pointer_cast<const columnar::Int32Array>(batch.column_by_name("b"));
  std::vector<int32_t> values(old->values().begin(), old->values().end());
  for (int32_t& v : values) ++v;
  return *columnar::RecordBatch::make(quarn_core::schema_to_arrow(table().column),
                                      {columnar::Int32Array::from(std::move(values))});
}

void BM_UpdaterRewrite(benchmark::State& state) {
  for (auto _ : state) {
    auto updater = quarn::open_fragment_updater(
        table().fragment, std::vector<std::string>{"b", "_rowaddr"}, std::nullopt, kBatchRows);
    if (!updater) {
      state.SkipWithError(updater.error().to_string().c_str());
      return;
    }
    while (true) {
      auto batch = quarn::fragment_updater_next(*updater);
      if (!batch) {
        state.SkipWithError(batch.error().to_string().c_str());
        return;
      }
      if (!*batch) break;
      if (!quarn::fragment_updater_apply(*updater, bumped(***batch))) {
        state.SkipWithError("apply failed");
        return;
      }
    }
    auto finished = quarn::fragment_updater_finish(*updater);
    if (!finished || finished->files.size() != 2) state.SkipWithError("finish failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

// The peer: the same column read and written, with no row addresses and no blanks.
void BM_RawReadWrite(benchmark::State& state) {
  const quarn::Dataset& dataset = *table().fragment.dataset;
  for (auto _ : state) {
    auto reader = table().fragment.open(table().column, quarn::FragmentReadConfig{});
    if (!reader) {
      state.SkipWithError(reader.error().to_string().c_str());
      return;
    }
    auto tasks = reader->read_all(kBatchRows);
    auto writer = quarn_table::open_data_file_writer(
        *dataset.object_store, table().column, dataset.base, quarn_table::QuarnFileVersion::V2_0);
    if (!tasks || !writer) {
      state.SkipWithError("open failed");
      return;
    }
    while (auto task = (*tasks)->next()) {
      auto batch = task->task();
      if (!batch || !(*writer)->write(std::span(&*batch, 1))) {
        state.SkipWithError("read or write failed");
        return;
      }
    }
    if (!(*writer)->finish()) state.SkipWithError("finish failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

BENCHMARK(BM_UpdaterRewrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nrewriting one Int32 column of a {}-row fragment beside a raw read and write:\n",
             kRows);
  bench::ratio_line(reporter, "updater rewrite (ms)", "BM_UpdaterRewrite/real_time",
                    "BM_RawReadWrite/real_time", 1e3);
  benchmark::Shutdown();
  return 0;
}
