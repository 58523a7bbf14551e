/*
 * Round-trips a five-field table through the column encoders and the decode stream, all in memory,
 * and checks values, page sizes and batch sizes. `make_table` builds the columns whole and as
 * batch copies, `write` encodes the batches, `read` decodes a selection from the resulting bytes,
 * and `expect_rows` compares the outcome with the whole columns. One test sets small page limits
 * so that selections cross page borders; the other keeps the default settings and checks that a
 * null struct row is refused.
 */
#include "quarn-encoding/page_assembler.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/columnar/bitmap.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using quarn_core::QuarnErrorKind;

constexpr int64_t kRows = 2500;
// A vector takes 768 * 4 = 3,072 bytes, so a batch of 1,000 rows holds 3,072,000, enough to pass
// the limits of `small_pages`.
constexpr int32_t kDim = 768;

// The image table's flag and vector columns, with numbers, a struct and a struct without
// children beside them, written in batches of 1,000, 1,000 and 500 rows.
struct Table {
  columnar::SchemaRef schema;
  std::vector<ArrayRef> arrays;
  std::vector<columnar::RecordBatchRef> batches;
};

Table make_table() {
  Table t;
  // `char` and not `bool`, because `std::vector<bool>` packs its elements as bits and has no array
  // of bools to take a span of.
  std::vector<char> flags(kRows);
  std::vector<std::optional<int32_t>> ints(kRows);
  std::vector<int64_t> longs(kRows);
  std::vector<double> doubles(kRows);
  std::vector<float> items(size_t(kRows) * kDim);
  std::vector<bool> valid(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    flags[size_t(i)] = i % 3 == 0;
    if (i % 5 != 0) ints[size_t(i)] = int32_t(i * 11);
    longs[size_t(i)] = i * 1000003;
    doubles[size_t(i)] = double(i) / 8;
    valid[size_t(i)] = i % 4 != 2;
  }
  // 997 and 768 share no factor, so neighbouring vectors differ: row 0 starts at 0, row 1 at 768 /
  // 3, row 2 at 539 / 3. A vector returned in its neighbour's place fails the comparison.
  for (size_t i = 0; i < items.size(); ++i) items[i] = float(i % 997) / 3;
  t.arrays.push_back(columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size())));
  t.arrays.push_back(columnar::Int32Array::from(ints));
  auto list = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), kDim).value();
  // The list array is built without nulls, then rebuilt from its parts with a validity bitmap that
  // makes rows 2, 6, 10 and so on null. The old null count does not fit that bitmap, hence the
  // unknown count.
  columnar::ArrayData parts = list->data();
  std::vector<bool> bits(valid.begin(), valid.end());
  std::unique_ptr<bool[]> plain(new bool[bits.size()]);
  for (size_t i = 0; i < bits.size(); ++i) plain[i] = bits[i];
  parts.nulls = columnar::Bitmap::from_bools({plain.get(), bits.size()}).buffer();
  parts.null_count = columnar::kUnknownNullCount;
  t.arrays.push_back(columnar::make_array(columnar::ArrayData::make(std::move(parts)).value()));
  columnar::Fields members = {Field::make("x", DataType::int64()),
                              Field::make("y", DataType::float64())};
  t.arrays.push_back(
      columnar::StructArray::make(members, {columnar::Int64Array::from(std::move(longs)),
                                            columnar::Float64Array::from(std::move(doubles))})
          .value());
  // Without children there is no array to take the length from, so the row count is passed.
  t.arrays.push_back(columnar::StructArray::make({}, {}, std::nullopt, kRows).value());
  t.schema = std::make_shared<columnar::Schema>(columnar::Fields{
      Field::make("flag", t.arrays[0]->type(), false), Field::make("n", t.arrays[1]->type()),
      Field::make("vector", t.arrays[2]->type()), Field::make("s", t.arrays[3]->type()),
      Field::make("e", t.arrays[4]->type())});
  for (int64_t start : {0, 1000, 2000}) {
    const int64_t rows = start == 2000 ? 500 : 1000;
    std::vector<ArrayRef> columns;
    // Copies, as a writer's batches share no buffers.
    for (const auto& a : t.arrays)
      columns.push_back(columnar::compute::deep_copy(*a->slice(start, rows)).value());
    t.batches.push_back(columnar::RecordBatch::make(t.schema, columns, rows).value());
  }
  return t;
}

Result<EncodedColumns> write(const Table& t, EncoderSettings options) {
  auto strategy = default_encoding_strategy(std::nullopt).value();
  QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*t.schema));
  return encode_batches(schema, t.batches, *strategy, options);
}

// A vector batch (about 3 MB) passes 1 MiB of accumulation at once and is cut into pages
// of at most 1 MiB; the small columns collect until the final flush.
EncoderSettings small_pages() {
  EncoderSettings options;
  options.accumulation_bytes = 1 << 20;
  options.max_page_bytes = 1 << 20;
  return options;
}

std::vector<uint64_t> page_rows(const ColumnInfo& column) {
  std::vector<uint64_t> rows;
  for (const auto& page : *column.page_infos) rows.push_back(page.num_rows);
  return rows;
}

struct Read {
  std::vector<uint32_t> sizes;
  std::vector<columnar::RecordBatchRef> batches;
};

// Runs each decode task before asking for the next batch. Failures are recorded and the test goes
// on: a stream that does not open gives an empty result, and a failed task leaves its size without
// a batch.
Read read(const Table& t, const EncodedColumns& file, RowSelection selection, uint32_t batch_size) {
  Read out;
  auto io = std::make_shared<MemoryEncodingsIo>(file.bytes);
  auto stream = open_decode_stream(file.columns, std::move(selection), "", file.column_indices(),
                                   t.schema, {io, batch_size});
  EXPECT_TRUE(stream.has_value()) << stream.error();
  if (!stream) return out;
  while (auto item = (*stream)->next()) {
    out.sizes.push_back(item->num_rows);
    auto batch = item->task();
    EXPECT_TRUE(batch.has_value()) << batch.error();
    if (batch) out.batches.push_back(std::move(*batch));
  }
  return out;
}

// Compares slices of one row, with `next` running on across batches, so batch borders do not
// matter. A mismatch ends this helper but not the calling test; the final count catches missing
// rows.
void expect_rows(const Table& t, const Read& r, const std::vector<int64_t>& rows) {
  size_t next = 0;
  for (const auto& batch : r.batches)
    for (int64_t i = 0; i < batch->num_rows(); ++i, ++next)
      for (size_t c = 0; c < t.arrays.size(); ++c)
        ASSERT_TRUE(columnar::array_equal(*batch->column(int(c))->slice(i, 1),
                                          *t.arrays[c]->slice(rows[next], 1)))
            << "column " << c << " row " << rows[next];
  EXPECT_EQ(next, rows.size());
}

TEST(EncodeBatches, RoundTripByRangesAndIndices) {
  const auto t = make_table();
  auto file = write(t, small_pages());
  ASSERT_TRUE(file.has_value()) << file.error();
  // flag, n, vector, s (header, x, y), e (header).
  ASSERT_EQ(file->columns.size(), 7u);
  EXPECT_EQ(file->column_indices(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(page_rows(file->columns[0]), (std::vector<uint64_t>{2500}));
  // The 3,072,000 bytes of a 1,000-row batch need three pages of 1 MiB, cut as 334 + 334 + 332
  // rows; the 1,536,000 bytes of the last batch need two, of 250 each.
  EXPECT_EQ(page_rows(file->columns[2]),
            (std::vector<uint64_t>{334, 334, 332, 334, 334, 332, 250, 250}));
  EXPECT_EQ(page_rows(file->columns[3]), (std::vector<uint64_t>{2500}));
  EXPECT_EQ(page_rows(file->columns[6]), (std::vector<uint64_t>{2500}));

  RowSelection all;
  all.ranges = {{0, uint64_t(kRows)}};
  auto whole = read(t, *file, all, 1024);
  EXPECT_EQ(whole.sizes, (std::vector<uint32_t>{1024, 1024, 452}));
  std::vector<int64_t> rows(kRows);
  for (int64_t i = 0; i < kRows; ++i) rows[size_t(i)] = i;
  expect_rows(t, whole, rows);

  RowSelection some;
  // The first range crosses the page border at row 334, the second the batch border at 2000. Their
  // 10 + 5 rows come back as 8 and 7, the second batch joining rows 338 and 339 to the other
  // range.
  some.ranges = {{330, 340}, {1998, 2003}};
  auto ranged = read(t, *file, some, 8);
  EXPECT_EQ(ranged.sizes, (std::vector<uint32_t>{8, 7}));
  expect_rows(t, ranged,
              {330, 331, 332, 333, 334, 335, 336, 337, 338, 339, 1998, 1999, 2000, 2001, 2002});

  RowSelection take;
  take.by_indices = true;
  // Rows 333 and 334, like 2249 and 2250, lie on either side of a page border; 2, 334 and 2250 are
  // null vectors.
  take.indices = {0, 2, 333, 334, 1001, 2249, 2250, 2499};
  auto taken = read(t, *file, take, 5);
  EXPECT_EQ(taken.sizes, (std::vector<uint32_t>{5, 3}));
  expect_rows(t, taken, {0, 2, 333, 334, 1001, 2249, 2250, 2499});
}

TEST(EncodeBatches, DefaultSettingsKeepSmallColumnsInOnePageAndRefuseStructNulls) {
  auto t = make_table();
  auto file = write(t, EncoderSettings{});
  ASSERT_TRUE(file.has_value()) << file.error();
  // About 7.7 MB of vectors stay under 8 MiB of accumulation: one page at the flush.
  EXPECT_EQ(page_rows(file->columns[2]), (std::vector<uint64_t>{2500}));
  RowSelection all;
  all.ranges = {{0, uint64_t(kRows)}};
  auto whole = read(t, *file, all, 1024);
  EXPECT_EQ(whole.sizes, (std::vector<uint32_t>{1024, 1024, 452}));

  // A struct row that is null cannot be stored in this layout.
  const bool bits[] = {true, false};
  auto s = columnar::downcast<columnar::StructArray>(t.arrays[3]->slice(0, 2));
  auto nullable =
      columnar::StructArray::make(s->fields(), s->columns(), columnar::Bitmap::from_bools(bits))
          .value();
  auto columns = t.batches[0]->columns();
  // The other columns are cut to the two rows of the struct, so that all columns match the batch's
  // row count.
  for (auto& c : columns) c = c->slice(0, 2);
  columns[3] = nullable;
  t.batches = {columnar::RecordBatch::make(t.schema, columns, 2).value()};
  auto refused = write(t, EncoderSettings{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
}

}  // namespace
}  // namespace quarn_encoding
