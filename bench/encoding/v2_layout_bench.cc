// 2.0 layout write and read of the image table's flag and vector columns (Boolean and a
// nullable fixed-size list of 768 Float32), 4,096 rows:
// - BM_V2Write: four record batches of 1,024 rows through the column encoders with the
//   file writer's default settings (arrays collected and copied up to 8 MiB per column,
//   pages encoded in parallel on the compute pool and awaited in order), laid out in
//   memory;
// - BM_V2EncodePages: the array encoders alone on pages of 1,024 rows, on this thread;
// - BM_V2Read: the written columns streamed back in batches of 1,024.
// Each reports bytes per second of column data and `vs_memcpy`, its rate over memcpy's on
// the same bytes in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/encoding/memcpy_bound.h"
#include "platform/columnar/array.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"

namespace {

using namespace quarn_encoding;
using columnar::ArrayRef;
using columnar::DataType;

// Must stay a multiple of kPageRows, because the loops below slice full pages (4,096 / 1,024 = 4),
// and of 8, because the byte count divides it to size the bitmaps.
constexpr int64_t kRows = 4096;
constexpr int32_t kDim = 768;
constexpr int64_t kPageRows = 1024;

// The same rows in two forms: `arrays` holds whole columns, which encode_pages slices itself, and
// `batches` holds them cut into 1,024-row batches for write(). `bytes` is the size that all the
// rates here are based on.
struct ImageTable {
  columnar::SchemaRef schema;
  std::vector<ArrayRef> arrays;
  std::vector<columnar::RecordBatchRef> batches;
  uint64_t bytes = 0;
};

ImageTable make_table() {
  ImageTable t;
  // One char per flag, because std::vector<bool> packs its bits and has no array of bool to point
  // a span at. Only 0 and 1 are stored, so the bytes can be viewed as bool.
  std::vector<char> flags(kRows);
  std::vector<float> items(size_t(kRows) * kDim);
  std::vector<uint8_t> valid((kRows + 7) / 8, 0xff);
  for (int64_t i = 0; i < kRows; ++i) flags[size_t(i)] = i % 3 == 0;
  for (size_t i = 0; i < items.size(); ++i) items[i] = float(i % 1000) / 7;
  valid[0] = 0xfe;  // one null vector
  t.arrays.push_back(columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size())));
  auto list = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), kDim).value();
  // The list is first made from its items alone; its parts are then copied to add the validity
  // bitmap, and the null count is marked unknown because the bitmap has just been replaced.
  columnar::ArrayData parts = list->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(valid));
  parts.null_count = columnar::kUnknownNullCount;
  t.arrays.push_back(columnar::make_array(columnar::ArrayData::make(std::move(parts)).value()));
  t.schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("flag", t.arrays[0]->type()),
                       columnar::Field::make("vector", t.arrays[1]->type())});
  // Flag bits, floats and validity bits: 512 + 12,582,912 + 512 = 12,583,936 bytes. The null
  // vector counts at its full width.
  t.bytes = uint64_t(kRows) / 8 + uint64_t(kRows) * kDim * 4 + uint64_t(kRows) / 8;
  // Batches own their buffers, as a writer's do.
  for (int64_t start = 0; start < kRows; start += kPageRows) {
    std::vector<ArrayRef> columns;
    for (const auto& a : t.arrays)
      columns.push_back(columnar::compute::deep_copy(*a->slice(start, kPageRows)).value());
    t.batches.push_back(columnar::RecordBatch::make(t.schema, columns, kPageRows).value());
  }
  return t;
}

struct Written {
  std::vector<ColumnInfo> columns;
  std::string bytes;
};

// Encodes the columns page by page without a strategy or accumulation. One assembler takes the
// pages of both columns, four of the flags and then four of the vectors, so its bytes can be taken
// only after the last page is added.
Written encode_pages(const ImageTable& t) {
  Written out;
  PageAssembler assembler;
  for (size_t c = 0; c < t.arrays.size(); ++c) {
    // The choice goes by position and relies on make_table putting the flags first; the vectors
    // need the outer encoder for their nulls and the list encoder for their 768 items.
    auto encoder = c == 0 ? make_value_encoder()
                          : make_basic_encoder(make_fsl_encoder(make_value_encoder(), kDim));
    ColumnInfo column;
    column.index = uint32_t(c);
    column.encoding.mutable_values();
    auto pages = std::make_shared<std::vector<PageInfo>>();
    for (int64_t start = 0; start < kRows; start += kPageRows) {
      auto block = block_from_array(t.arrays[c]->slice(start, kPageRows));
      uint32_t counter = 0;
      auto page = encoder->encode(std::move(*block), t.arrays[c]->type(), counter);
      pages->push_back(assembler.add_page(std::move(*page)));
    }
    column.page_infos = std::move(pages);
    out.columns.push_back(std::move(column));
  }
  out.bytes = std::move(assembler).take_bytes();
  return out;
}

// Shared by BM_V2Write and BM_V2Read, so the read benchmark decodes the same layout that the write
// benchmark times.
Written write(const ImageTable& t, const FieldEncodingStrategy& strategy,
              const quarn_core::Schema& schema) {
  auto file = encode_batches(schema, t.batches, strategy, EncoderSettings{}).value();
  return {std::move(file.columns), std::move(file.bytes)};
}

void BM_V2Write(benchmark::State& state) {
  const auto t = make_table();
  const auto strategy = default_encoding_strategy(std::nullopt).value();
  const auto schema = quarn_core::schema_from_arrow(*t.schema).value();
  const double bound = bench_encoding::memcpy_bytes_per_second(t.bytes);
  for (auto _ : state) {
    auto written = write(t, *strategy, schema);
    benchmark::DoNotOptimize(written.bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
  // `bytes / bound` is the time memcpy needs for one table; the counter flag multiplies it by the
  // iterations and divides by the elapsed time. If memcpy takes 1.2 ms and an iteration 12 ms, the
  // result is 0.1.
  state.counters["vs_memcpy"] =
      benchmark::Counter(double(t.bytes) / bound, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_V2EncodePages(benchmark::State& state) {
  const auto t = make_table();
  const double bound = bench_encoding::memcpy_bytes_per_second(t.bytes);
  for (auto _ : state) {
    auto written = encode_pages(t);
    benchmark::DoNotOptimize(written.bytes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
  state.counters["vs_memcpy"] =
      benchmark::Counter(double(t.bytes) / bound, benchmark::Counter::kIsIterationInvariantRate);
}

// The table is written once, before timing starts. Each iteration opens a new stream, since the
// loop drains it until next() returns nothing.
void BM_V2Read(benchmark::State& state) {
  const auto t = make_table();
  const auto written = write(t, *default_encoding_strategy(std::nullopt).value(),
                             quarn_core::schema_from_arrow(*t.schema).value());
  auto io = std::make_shared<MemoryEncodingsIo>(written.bytes);
  const double bound = bench_encoding::memcpy_bytes_per_second(t.bytes);
  for (auto _ : state) {
    RowSelection all;
    // One range over all 4,096 rows, which at 1,024 rows a batch makes four batches.
    all.ranges = {{0, uint64_t(kRows)}};
    auto stream =
        open_decode_stream(written.columns, all, "", {0, 1}, t.schema, {io, 1024}).value();
    while (auto item = stream->next()) {
      auto batch = item->task();
      // A batch that fails marks the benchmark as failed, so a broken read is not reported as a
      // rate.
      if (!batch) state.SkipWithError("a batch failed to decode");
      benchmark::DoNotOptimize(batch);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
  state.counters["vs_memcpy"] =
      benchmark::Counter(double(t.bytes) / bound, benchmark::Counter::kIsIterationInvariantRate);
}

// Wall time is needed because pages are encoded on pool threads, whose work the main thread's CPU
// time would miss.
BENCHMARK(BM_V2Write)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V2EncodePages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_V2Read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
