// Read access to a table's dataset through its holder (`get`: the freshness check with
// no interval, then a read guard of the runtime's read-write lock), from 1 and 8 threads,
// beside the same access through a bare std::shared_mutex over the same dataset handle
// measured in the same run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "platform/base/uuid.h"
#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"
#include "quarndb/dataset_wrapper.h"

namespace {

// A one-row table in a temporary folder, removed at exit.
struct Table {
  Table() {
    dir = std::filesystem::temp_directory_path() /
          ("quarndb-bench-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir);
    const std::vector<std::optional<int32_t>> one = {1};
    auto batch = *columnar::RecordBatch::make(
        columnar::Schema::make({columnar::Field::make("value", columnar::DataType::int32())}),
        {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(one))});
    quarn::WriteSettings settings;
    quarn::InsertBuilder builder{dir.string(), &settings};
    auto written = quarn::insert_builder_execute(
        builder, *quarn_core::schema_from_arrow(*batch->schema()),
        quarn::WriteStream{batch->schema(), quarn_sql::BatchStream::from_values({batch})});
    if (!written) std::abort();
    dataset = std::make_shared<const quarn::Dataset>(std::move(*written));
  }
  ~Table() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  quarn::DatasetPtr dataset;
};

Table& table() {
  static Table instance;
  return instance;
}

quarndb::DatasetConsistencyWrapper& wrapper() {
  static quarndb::DatasetConsistencyWrapper instance =
      quarndb::DatasetConsistencyWrapper::new_latest(*table().dataset, std::nullopt);
  return instance;
}

void BM_DatasetWrapperGet(benchmark::State& state) {
  quarndb::DatasetConsistencyWrapper& held = wrapper();
  for (auto _ : state) {
    auto guard = held.get();
    benchmark::DoNotOptimize(guard->dataset().get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatasetWrapperGet)->Threads(1)->Threads(8)->UseRealTime();

std::shared_mutex bare_mutex;

void BM_SharedMutexGet(benchmark::State& state) {
  const quarn::DatasetPtr& dataset = table().dataset;
  for (auto _ : state) {
    std::shared_lock lock(bare_mutex);
    benchmark::DoNotOptimize(dataset.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
