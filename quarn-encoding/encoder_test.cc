/*
 * These tests pin down the building blocks of the write side: how collected arrays are cut into
 * pages, how columns are numbered, where page-less buffers land, and when a column's pending data
 * becomes a page. The accumulator is checked both through its results and through the log lines it
 * emits. The last two tests go through the default strategy, first for the column layout of whole
 * schemas, then for one primitive column taken through accept, await and finish. Thresholds are
 * derived from the measured size of the arrays, so no test depends on how much memory an array
 * takes.
 */
#include "quarn-encoding/encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/log.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnErrorKind;

// Gives one entry per page, summing the arrays inside it, so a page of two ten-row arrays shows as
// 20 and not as 10, 10.
std::vector<int64_t> page_rows(const std::vector<std::vector<columnar::ArrayRef>>& pages) {
  std::vector<int64_t> rows;
  for (const auto& page : pages) {
    int64_t n = 0;
    for (const auto& a : page) n += a->length();
    rows.push_back(n);
  }
  return rows;
}

TEST(CutPages, SingleArraysAreCutByBytesSeveralStayOnePage) {
  // Ten rows in four parts: the rows per part round up, so the last part is short.
  std::vector<int64_t> values(10, 7);
  auto ints = columnar::Int64Array::from(values);
  auto bytes = uint64_t(ints->buffer_memory_size());
  struct Case {
    uint64_t max_page_bytes;
    std::vector<int64_t> rows;
  };
  // A limit equal to the array's size gives one slice. A quarter of the size, rounded up, gives
  // four slices of ceil(10 / 4) = 3 rows with 1 left over. A limit of 1 byte would ask for more
  // slices than there are rows, so the count is capped at ten slices of one row.
  for (const auto& c : std::vector<Case>{
           {bytes, {10}}, {(bytes + 3) / 4, {3, 3, 3, 1}}, {1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}}) {
    auto pages = cut_pages({ints}, c.max_page_bytes);
    ASSERT_TRUE(pages.has_value());
    EXPECT_EQ(page_rows(*pages), c.rows) << c.max_page_bytes;
  }
  // The 1-byte limit that split a single array into ten pages has no effect once there are two
  // arrays.
  auto together = cut_pages({ints, ints}, 1);
  EXPECT_EQ(page_rows(*together), (std::vector<int64_t>{20}));

  auto zero = cut_pages({ints}, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), QuarnErrorKind::InvalidInput);
}

// Field 7 asks twice and gets two different columns, 0 and 2: numbers follow the requests, and a
// field id may own several columns.
TEST(ColumnIndexAllocator, NumbersAreDenseInRequestOrder) {
  ColumnIndexAllocator allocator;
  EXPECT_EQ(allocator.next_index(7), 0u);
  EXPECT_EQ(allocator.next_index(9), 1u);
  EXPECT_EQ(allocator.next_index(7), 2u);
  EXPECT_EQ(allocator.assignments(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{7, 0}, {9, 1}, {7, 2}}));
}

TEST(ExternalBuffers, PositionsArePaddedToTheAlignment) {
  ExternalBuffers external(1024, 64);
  // The first buffer ends at 1034, which is padded to the next multiple of 64, 1088. The second
  // ends at 1152, already a multiple, so no padding follows it.
  EXPECT_EQ(external.write_external(QuarnBuffer::zeroed_bytes(10)), 1024u);
  EXPECT_EQ(external.write_external(QuarnBuffer::zeroed_bytes(64)), 1088u);
  EXPECT_EQ(external.position(), 1152u);
  auto buffers = external.take_buffers();
  ASSERT_EQ(buffers.size(), 2u);
  // The collected buffers keep their own sizes; the padding exists only in the positions, so
  // whoever writes them must add the zero bytes.
  EXPECT_EQ(buffers[0].size(), 10u);
  EXPECT_EQ(buffers[1].size(), 64u);

  // Alignment 0 acts as 1, so the odd start 5 is kept and the next position is simply 5 + 3 = 8.
  ExternalBuffers unpadded(5, 0);
  EXPECT_EQ(unpadded.write_external(QuarnBuffer::zeroed_bytes(3)), 5u);
  EXPECT_EQ(unpadded.position(), 8u);
}

// Each call allocates a new array with equal contents, which lets the tests below tell a kept
// buffer from a copied one by its address.
columnar::ArrayRef ints(int64_t n) {
  return columnar::Int64Array::from(std::vector<int64_t>(n, 3));
}

TEST(PageAccumulator, FlushesWhenThresholdIsPassedAndCopiesWhatItKeeps) {
  const auto a = ints(1000);
  const auto size = uint64_t(a->array_memory_size());

  // One array above the threshold is a page at once; the accumulator is empty again.
  PageAccumulator big(size - 1, false, 0);
  auto page = big.add(a, 40, 1000);
  ASSERT_TRUE(page.has_value() && page->has_value());
  EXPECT_EQ((*page)->row_number, 40u);
  EXPECT_EQ((*page)->num_rows, 1000u);
  // The same array object comes back although copying is on, because an array that passes the
  // threshold is never buffered.
  EXPECT_EQ((*page)->arrays[0].get(), a.get());
  EXPECT_TRUE(big.empty());
  EXPECT_FALSE(big.first_row().has_value());
  EXPECT_EQ(big.pending_bytes(), 0u);

  // Three arrays: the third passes 2.5 arrays' worth and ends the page of all three.
  for (bool keep : {false, true}) {
    // Two arrays make 2.0 sizes, which does not pass 2.5, while the third makes 3.0 and does.
    PageAccumulator acc(size * 5 / 2, keep, 0);
    const auto b = ints(1000);
    const auto c = ints(1000);
    EXPECT_FALSE(acc.add(a, 0, 1000)->has_value());
    EXPECT_FALSE(acc.add(b, 1000, 1000)->has_value());
    EXPECT_EQ(acc.first_row(), std::optional<uint64_t>(0));
    auto three = acc.add(c, 2000, 1000);
    ASSERT_TRUE(three->has_value());
    const auto& arrays = (*three)->arrays;
    ASSERT_EQ(arrays.size(), 3u);
    EXPECT_EQ((*three)->row_number, 0u);
    EXPECT_EQ((*three)->num_rows, 3000u);
    // The data addresses match exactly when input arrays are kept; with copying on, the buffered
    // arrays must live in memory of their own.
    EXPECT_EQ(arrays[0]->data().buffers[0].data() == a->data().buffers[0].data(), keep);
    EXPECT_EQ(arrays[1]->data().buffers[0].data() == b->data().buffers[0].data(), keep);
    EXPECT_EQ(arrays[2].get(), c.get());  // the array that ends a page is never copied
    EXPECT_TRUE(columnar::array_equal(*arrays[0], *a));
  }

  // The threshold of ten arrays is never reached here, so only `flush` can produce the page, and
  // it yields nothing while the accumulator is empty.
  PageAccumulator rest(size * 10, true, 0);
  EXPECT_FALSE(rest.flush().has_value());
  EXPECT_FALSE(rest.add(a, 5, 1000)->has_value());
  auto last = rest.flush();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->row_number, 5u);
  EXPECT_TRUE(rest.empty());
}

TEST(PageAccumulator, LogsEachStepUnderTheEncoderTarget) {
  const auto a = ints(1000);
  const auto size = uint64_t(a->array_memory_size());
  base::LogCapture capture;
  // With a threshold of 1.5 sizes, the first array is buffered and the second, at 2 sizes, ends
  // the page. The flush that follows finds nothing, and the third array starts again from zero, so
  // its message reports one size and not three.
  PageAccumulator acc(size * 3 / 2, true, 7);
  EXPECT_FALSE(acc.add(a, 0, 1000)->has_value());
  EXPECT_TRUE(acc.add(a, 1000, 1000)->has_value());
  EXPECT_FALSE(acc.flush().has_value());
  EXPECT_FALSE(acc.add(a, 2000, 1000)->has_value());
  EXPECT_TRUE(acc.flush().has_value());
  std::vector<std::pair<base::LogLevel, std::string>> got;
  // Records of other targets are dropped, so logging elsewhere in the process cannot disturb the
  // comparison of levels, texts and order.
  for (const auto& record : capture.records())
    if (record.target == "quarn_encoding::encoder") got.emplace_back(record.level, record.message);
  const std::vector<std::pair<base::LogLevel, std::string>> want = {
      {base::LogLevel::Trace,
       fmt::format("Accumulating data for column 7.  Now at {} bytes", size)},
      {base::LogLevel::Debug,
       fmt::format("Flushing column 7 page of size {} bytes (unencoded)", 2 * size)},
      {base::LogLevel::Trace, "No final flush since no data at column 7"},
      {base::LogLevel::Trace,
       fmt::format("Accumulating data for column 7.  Now at {} bytes", size)},
      {base::LogLevel::Trace, fmt::format("Final flush of column 7 which has {} bytes", size)},
  };
  EXPECT_EQ(got, want);
}

quarn_core::Schema engine_schema(columnar::Fields fields) {
  return quarn_core::schema_from_arrow(columnar::Schema(std::move(fields))).value();
}

TEST(RecordBatchEncoder, ColumnsAreNumberedDepthFirstWithStructHeadersFirst) {
  using columnar::DataType;
  using columnar::Field;
  const auto schema =
      engine_schema({Field::make("a", DataType::int32()),
                     Field::make("b", DataType::struct_({Field::make("x", DataType::int32()),
                                                         Field::make("y", DataType::boolean())})),
                     Field::make("c", DataType::fixed_size_list(DataType::float32(), 4))});
  auto strategy = default_encoding_strategy(std::nullopt).value();
  auto encoder = RecordBatchEncoder::create(schema, *strategy, EncoderSettings{});
  ASSERT_TRUE(encoder.has_value()) << quarn_core::quarn_error_to_string(encoder.error());
  // One column for `a`, three for `b` (its header, `x` and `y`) and one for `c`, whose fixed-size
  // items need no column of their own. Only the three top-level fields have an encoder in the
  // list.
  EXPECT_EQ(encoder->num_columns(), 5u);
  EXPECT_EQ(encoder->field_encoders().size(), 3u);
  // Field ids in pre-order: a 0, b 1, x 2, y 3, c 4.
  EXPECT_EQ(encoder->column_assignments(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));

  EncoderSettings zero;
  zero.max_page_bytes = 0;
  auto refused = RecordBatchEncoder::create(schema, *strategy, zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);

  auto lists = RecordBatchEncoder::create(
      engine_schema({Field::make("l", DataType::list(DataType::int32()))}), *strategy, {});
  // A list takes its offsets column, then its items'.
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(lists->num_columns(), 2u);

  EXPECT_FALSE(default_encoding_strategy(QuarnFileVersion::Legacy).has_value());
  EXPECT_EQ(strategy->debug(),
            "CoreFieldEncodingStrategy { array_encoding_strategy: CoreArrayEncodingStrategy { "
            "version: V2_0 }, version: V2_0 }");
}

TEST(PrimitiveColumnEncoder, PagesCountValuesFromRowZeroAndFinishGivesOnePlainColumn) {
  const auto schema = engine_schema({columnar::Field::make("n", columnar::DataType::int64())});
  auto strategy = default_encoding_strategy(std::nullopt).value();
  EncoderSettings options;
  // One byte is less than any array here takes up, so the first `accept_array` already passes the
  // threshold and returns a task.
  options.accumulation_bytes = 1;
  auto encoder = RecordBatchEncoder::create(schema, *strategy, options).value();
  auto& column = *encoder.field_encoders()[0];
  ExternalBuffers external(0, 64);
  EXPECT_TRUE(column.flush(external)->empty());
  // The array is announced at file row 500, yet the page below reports first row 0, as 2.0 pages
  // do not carry their position.
  auto tasks = column.accept_array(ints(100), external, LevelBuilder(), 500, 100);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  auto page = (*tasks)[0].get();
  ASSERT_TRUE(page.has_value()) << quarn_core::quarn_error_to_string(page.error());
  EXPECT_EQ(page->num_rows, 100u);
  EXPECT_EQ(page->first_row, 0u);
  EXPECT_EQ(page->column_index, 0u);
  EXPECT_TRUE(page->description.is_legacy());
  EXPECT_EQ(page->buffers.size(), 1u);
  // 100 values of 8 bytes each, in a single buffer.
  EXPECT_EQ(page->buffers[0].size(), 800u);
  auto finished = column.finish(external);
  ASSERT_TRUE(finished.has_value());
  ASSERT_EQ(finished->size(), 1u);
  EXPECT_TRUE((*finished)[0].encoding.has_values());
  EXPECT_TRUE((*finished)[0].trailing_pages.empty());
}

}  // namespace
}  // namespace quarn_encoding
