// 2.0 layout write and read of a string column and a list column beside a fixed-width
// column of about the same bytes (Int64, the fixed-width case), each written through the
// default encoding strategy and read back through the decode stream in batches of 1,024.
// Each reports bytes per second of column data and `vs_memcpy`, its rate over memcpy's on
// the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/encoding/memcpy_bound.h"
#include "platform/columnar/array.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"

namespace {

using namespace quarn_encoding;
using columnar::ArrayRef;

constexpr int64_t kRows = 65536;

enum Shape : int64_t { kFixed, kStrings, kLists };

struct Column {
  columnar::SchemaRef schema;
  columnar::RecordBatchRef batch;
  uint64_t bytes = 0;
};

Column make_column(Shape shape) {
  Column c;
  ArrayRef array;
  if (shape == kFixed) {
    std::vector<int64_t> values(kRows);
    for (int64_t i = 0; i < kRows; ++i) values[size_t(i)] = i * 2654435761;
    array = columnar::Int64Array::from(std::move(values));
    c.bytes = kRows * 8;
  } else if (shape == kStrings) {
    // File names of 2 to 14 bytes: about 8 bytes a row, all distinct.
    std::vector<std::string> texts(kRows);
    for (int64_t i = 0; i < kRows; ++i)
      texts[size_t(i)] = std::to_string(i * 7919).substr(0, 2 + i % 13);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    array = columnar::StringArray::from(views);
    for (const auto& t : texts) c.bytes += t.size() + 4;
  } else {
    // Lists of 0 to 3 Int32 items: about 6 bytes of items a row.
    std::vector<int32_t> offsets = {0}, items;
    for (int64_t i = 0; i < kRows; ++i) {
      for (int64_t k = 0; k < i % 4; ++k) items.push_back(int32_t(i + k));
      offsets.push_back(int32_t(items.size()));
    }
    c.bytes = items.size() * 4 + offsets.size() * 4;
    array =
        columnar::ListArray::make(std::move(offsets), columnar::Int32Array::from(items)).value();
  }
  c.schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("v", array->type())});
  c.batch = columnar::RecordBatch::make(c.schema, {array}).value();
  return c;
}

Result<EncodedColumns> write(const Column& c) {
  QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*c.schema));
  QUARN_ASSIGN_OR_RETURN(auto strategy, default_encoding_strategy(std::nullopt));
  EncoderSettings settings;
  settings.accumulation_bytes = 64 * 1024;
  const columnar::RecordBatchRef batches[] = {c.batch};
  return encode_batches(schema, batches, *strategy, settings);
}

void report(benchmark::State& state, const Column& c) {
  const double bound = bench_encoding::memcpy_bytes_per_second(c.bytes);
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes));
  state.counters["vs_memcpy"] =
      benchmark::Counter(double(c.bytes) / bound, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_V2WriteShape(benchmark::State& state) {
  const auto c = make_column(Shape(state.range(0)));
  for (auto _ : state) {
    auto written = write(c);
    if (!written) state.SkipWithError("the column failed to encode");
    benchmark::DoNotOptimize(written);
  }
  report(state, c);
}

void BM_V2ReadShape(benchmark::State& state) {
  const auto c = make_column(Shape(state.range(0)));
  auto written = write(c);
  if (!written) {
    state.SkipWithError("the column failed to encode");
    return;
  }
  auto io = std::make_shared<MemoryEncodingsIo>(written->bytes);
  for (auto _ : state) {
    RowSelection all;
    all.ranges = {{0, uint64_t(kRows)}};
    auto stream = open_decode_stream(written->columns, all, "", written->column_indices(), c.schema,
                                     {io, 1024})
                      .value();
    while (auto item = stream->next()) {
      auto batch = item->task();
      if (!batch) state.SkipWithError("a batch failed to decode");
      benchmark::DoNotOptimize(batch);
    }
  }
  report(state, c);
}

// Arguments: 0 fixed-width (Int64), 1 strings, 2 lists.
BENCHMARK(BM_V2WriteShape)
    ->Arg(kFixed)
    ->Arg(kStrings)
    ->Arg(kLists)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_V2ReadShape)
    ->Arg(kFixed)
    ->Arg(kStrings)
    ->Arg(kLists)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
