// A nearest-vector search, k = 12 under L2, of one 768-float query over 10,000 and 100,000
// rows of 768 Float32 values in a temporary table folder, run through the database layer
// (`vector_search`, `vector_query_execute`: planning through the table's dataset holder,
// the result stream wrapped) beside the same search set up on the engine's scanner and
// run directly (`scanner_stream`). The gap is the database layer's own cost: the holder's
// read access, the parameter copies and the stream wrapping. Both read the same files on
// the same threads (the compute thread setting).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/dataset/write/insert.h"
#include "quarndb/query_builder.h"

namespace {

constexpr int32_t kDim = 768;
constexpr uint64_t kK = 12;
constexpr int64_t kWriteBatch = 10'000;

float next_value(uint64_t& state) {
  state ^= state << 13, state ^= state >> 7, state ^= state << 17;
  return static_cast<float>(state >> 40) * 0x1p-24f - 0.5f;
}

struct Table {
  explicit Table(int64_t rows) {
    dir = std::filesystem::temp_directory_path() /
          ("quarndb-query-bench-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir);
    auto schema = columnar::Schema::make(
        {columnar::Field::make("id", columnar::DataType::int32(), false),
         columnar::Field::make("embedding", columnar::DataType::fixed_size_list(
                                                columnar::DataType::float32(), kDim))});
    uint64_t state = 88172645463325252ull;
    std::vector<columnar::RecordBatchRef> batches;
    for (int64_t first = 0; first < rows; first += kWriteBatch) {
      std::vector<int32_t> ids;
      std::vector<float> values;
      for (int64_t i = first; i < first + kWriteBatch; ++i) {
        ids.push_back(int32_t(i));
        for (int32_t d = 0; d < kDim; ++d) values.push_back(next_value(state));
      }
      auto emb = *columnar::FixedSizeListArray::make(
          columnar::Float32Array::from(std::move(values)), kDim);
      batches.push_back(
          *columnar::RecordBatch::make(schema, {columnar::Int32Array::from(std::move(ids)), emb}));
    }
    for (int32_t d = 0; d < kDim; ++d) query.push_back(next_value(state));
    quarn::WriteSettings settings;
    quarn::InsertBuilder builder{dir.string(), &settings};
    auto written = quarn::insert_builder_execute(
        builder, *quarn_core::schema_from_arrow(*schema),
        quarn::WriteStream{schema, quarn_sql::BatchStream::from_values(std::move(batches))});
    if (!written) std::abort();
    dataset = std::make_shared<const quarn::Dataset>(*written);
    table = quarndb::NativeTable::from_dataset("bench", dir.string(), std::move(*written),
                                               std::nullopt);
  }
  ~Table() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  std::vector<float> query;
  quarn::DatasetPtr dataset;
  std::shared_ptr<quarndb::NativeTable> table;
};

Table& table_of(int64_t rows) {
  // Kept until exit; pool work of an abandoned stream may still read it.
  static std::map<int64_t, std::unique_ptr<Table>>& tables =
      *new std::map<int64_t, std::unique_ptr<Table>>();
  auto& slot = tables[rows];
  if (!slot) slot = std::make_unique<Table>(rows);
  return *slot;
}

void BM_VectorQueryExecute(benchmark::State& state) {
  Table& t = table_of(state.range(0));
  for (auto _ : state) {
    quarndb::VectorQueryBuilder builder =
        quarndb::vector_search(quarndb::new_query_builder(t.table), t.query).limit(kK);
    auto stream = quarndb::vector_query_execute(builder);
    if (!stream) std::abort();
    int64_t rows = 0;
    while (auto item = stream->next()) {
      if (!item->has_value()) std::abort();
      rows += (**item)->num_rows();
    }
    if (rows != int64_t(kK)) std::abort();
  }
}

void BM_ScannerDirect(benchmark::State& state) {
  Table& t = table_of(state.range(0));
  const auto query = columnar::Float32Array::from(std::span<const float>(t.query));
  for (auto _ : state) {
    auto scanner = quarn::new_dataset_scanner(t.dataset);
    if (!scanner) std::abort();
    if (!quarn::scanner_nearest(*scanner, "embedding", query, kK)) std::abort();
    scanner->nearest->nprobes = 20;
    scanner->set_prefilter(true);
    scanner->set_batch_size(quarndb::kDefaultMaxRowsPerBatch);
    if (!quarn::scanner_limit(*scanner, int64_t(kK), std::nullopt)) std::abort();
    auto stream = quarn::scanner_stream(*scanner);
    if (!stream) std::abort();
    int64_t rows = 0;
    while (auto item = stream->batches.next()) {
      if (!item->has_value()) std::abort();
      rows += (**item)->num_rows();
    }
    if (rows != int64_t(kK)) std::abort();
  }
}

}  // namespace

BENCHMARK(BM_VectorQueryExecute)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScannerDirect)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
