// Opening the table `img_idx` through a connection (`db_open_table`: the name checked, the
// table URI formed, the store options merged, the dataset loaded, the table handle made)
// beside loading the same dataset from its builder alone, at 10 and 1,000 versions, in
// one run. Local folder in the temporary directory, removed at exit.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <span>

#include "platform/base/uuid.h"
#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"
#include "quarndb/connection.h"

namespace {

namespace fs = std::filesystem;

columnar::RecordBatchRef one_row(int32_t value) {
  const std::vector<std::optional<int32_t>> values = {value};
  return *columnar::RecordBatch::make(
      columnar::Schema::make({columnar::Field::make("value", columnar::DataType::int32())}),
      {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values))});
}

// A database folder holding `img_idx` at `versions` versions: the creation, then appends.
struct Database {
  explicit Database(int versions) {
    dir = fs::temp_directory_path() / ("quarndb-open-bench-" + base::Uuid::new_v4().to_string());
    auto made = quarndb::connect(quarndb::DatabaseConnectRequest{dir.string(), {}, {}, nullptr});
    if (!made) std::abort();
    connection = std::move(*made);
    auto table = connection.database->db_create_table(quarndb::NewTableRequest{
        "img_idx",
        quarndb::InitialTableData{quarndb::InitialTableData::Stream{quarn::WriteStream{
            one_row(0)->schema(), quarn_sql::BatchStream::from_values({one_row(0)})}}},
        quarndb::NewTableMode::create(), std::nullopt});
    if (!table) std::abort();
    for (int v = 1; v < versions; ++v) {
      quarn::WriteSettings settings;
      settings.mode = quarn::TableWriteMode::Append;
      quarn::InsertBuilder builder{(*table)->table_uri(), &settings};
      auto batch = one_row(v);
      auto written = quarn::insert_builder_execute(
          builder, *quarn_core::schema_from_arrow(*batch->schema()),
          quarn::WriteStream{batch->schema(), quarn_sql::BatchStream::from_values({batch})});
      if (!written) std::abort();
    }
    table_uri = (*table)->table_uri();
  }
  ~Database() { fs::remove_all(dir); }
  fs::path dir;
  quarndb::DatabaseConnection connection;
  std::string table_uri;
};

Database& database(int versions) {
  static std::map<int, std::unique_ptr<Database>> made;  // removed at exit
  auto& slot = made[versions];
  if (!slot) slot = std::make_unique<Database>(versions);
  return *slot;
}

void BM_OpenTable(benchmark::State& state) {
  Database& db = database(int(state.range(0)));
  for (auto _ : state) {
    auto table = db.connection.database->db_open_table({"img_idx", std::nullopt});
    if (!table) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_OpenTable)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadDatasetFromBuilder(benchmark::State& state) {
  Database& db = database(int(state.range(0)));
  for (auto _ : state) {
    auto dataset = quarn::DatasetBuilder::from_uri(db.table_uri).load();
    if (!dataset) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(dataset);
  }
}
BENCHMARK(BM_LoadDatasetFromBuilder)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
