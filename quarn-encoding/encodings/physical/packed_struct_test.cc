/*
 * Checks packed structs from array to bytes and back. The lower-level tests encode a struct array
 * by hand, move the result into a page that starts after some padding, build a scheduler from the
 * stored description and decode chosen rows, so that both the bytes and the read requests can be
 * compared with worked numbers. Two further tests go through the default strategy and the column
 * encoder with whole record batches. Nulls must be refused while encoding, so those tests never
 * reach a page. Encoding moves into the page, so checks on the encoded bytes have to come before
 * `write_page`.
 */
#include "quarn-encoding/encodings/physical/packed_struct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/fixed_size_list.h"
#include "quarn-encoding/encodings/physical/fixed_values_testing.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using quarn_core::QuarnErrorKind;

// Encodes one fixed-width field. The basic encoder wraps the value encoder, which is why a stored
// field description is unwrapped as nullable, no_nulls, values, flat in the first test.
std::unique_ptr<ArrayEncoder> values() {
  return make_basic_encoder(make_value_encoder());
}

// Gives every field the same plain value encoder, so it suits only structs without list fields.
// `fields` must equal the struct's field count, since inner encoders are matched to fields by
// position.
std::unique_ptr<ArrayEncoder> packed_of(size_t fields) {
  std::vector<std::unique_ptr<ArrayEncoder>> inner;
  for (size_t i = 0; i < fields; ++i) inner.push_back(values());
  return make_packed_struct_encoder(std::move(inner));
}

// Each value follows from its row number, so a misplaced row or field shows up: row 2 is 12, -2000
// and 1.0. A row takes 1 + 4 + 8 = 13 bytes, and the mixed widths leave the wider fields
// unaligned. `a` stays below 256 up to 246 rows; beyond that it would wrap.
std::shared_ptr<const columnar::StructArray> three_fields(uint8_t rows) {
  std::vector<uint8_t> a;
  std::vector<int32_t> b;
  std::vector<double> c;
  for (uint8_t i = 0; i < rows; ++i) {
    a.push_back(uint8_t(10 + i));
    b.push_back(-1000 * i);
    c.push_back(0.5 * i);
  }
  columnar::Fields fields = {Field::make("a", DataType::uint8(), false),
                             Field::make("b", DataType::int32(), false),
                             Field::make("c", DataType::float64(), false)};
  return columnar::StructArray::make(fields, {columnar::UInt8Array::from(std::move(a)),
                                              columnar::Int32Array::from(std::move(b)),
                                              columnar::Float64Array::from(std::move(c))})
      .value();
}

// A written page with the bytes it lives in. `buffer_offset` is where its first buffer starts
// within those bytes, which turns row numbers into expected file positions.
struct Page {
  PageInfo info;
  std::shared_ptr<MemoryEncodingsIo> io;
  uint64_t buffer_offset = 0;
};

// Consumes the encoded block. The offset is taken from the page info, not computed, because the
// assembler decides where the buffer lands after the padding.
Page write_page(EncodedBlock encoded) {
  PageAssembler assembler;
  std::vector<QuarnBuffer> padding;
  padding.push_back(QuarnBuffer::zeroed_bytes(3));
  assembler.add_buffers(std::move(padding));  // the packed page does not start at 0
  Page page;
  page.info = assembler.add_page(std::move(encoded));
  page.buffer_offset = (*page.info.buffer_offsets_and_sizes)[0].first;
  // The bytes are taken after `add_page`; taken earlier they would hold the padding but not the
  // rows.
  page.io = std::make_shared<MemoryEncodingsIo>(assembler.bytes());
  return page;
}

// `counter` goes in and comes out: it hands out buffer numbers, so a test can see how many the
// encoder took. If the array cannot be turned into a block, the encoder is not called and the
// counter keeps its value.
Result<EncodedBlock> encode(const ArrayRef& array, const ArrayEncoder& encoder, uint32_t& counter) {
  QUARN_ASSIGN_OR_RETURN(auto block, block_from_array(array));
  return encoder.encode(std::move(block), array->type(), counter);
}

// Follows six rows from their exact byte layout to the ranges requested for them and on to the
// decoded fields.
TEST(PackedStruct, RowsAreStoredSideBySideAndReadAsByteRanges) {
  const auto array = three_fields(6);
  uint32_t counter = 0;
  auto encoded = encode(array, *packed_of(3), counter);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  // Three inner encoders ran, yet only one buffer number was taken from the shared counter,
  // because the rows end up in a single buffer.
  EXPECT_EQ(counter, 1u);
  const auto& packed = encoded->encoding.packed_struct();
  ASSERT_EQ(packed.inner_size(), 3);
  EXPECT_EQ(packed.buffer().buffer_index(), 0u);
  // Every field numbered its own buffers from 0.
  for (const auto& inner : packed.inner())
    EXPECT_EQ(inner.nullable().no_nulls().values().flat().buffer().buffer_index(), 0u);

  // `fixed`, and `row` below, point into `encoded`, so they may be used only until it is moved
  // into the page.
  const auto* fixed = encoded->data.get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  // No padding is added for alignment: 1 + 4 + 8 = 13 bytes a row, and six rows make 78 bytes.
  EXPECT_EQ(fixed->bits_per_value, 13u * 8);
  ASSERT_EQ(fixed->data.size(), 78u);
  // Row 2 is bytes [26, 39): the UInt8, then the Int32 at 27..30 and the Float64 at 31..38.
  const uint8_t* row = fixed->data.data() + 26;
  int32_t b = 0;
  double c = 0;
  // Copied out with memcpy because bytes 27 and 31 are not aligned for a 4-byte and an 8-byte
  // value.
  std::memcpy(&b, row + 1, 4);
  std::memcpy(&c, row + 5, 8);
  EXPECT_EQ(row[0], 12);
  EXPECT_EQ(b, -2000);
  EXPECT_EQ(c, 1.0);

  const auto page = write_page(std::move(*encoded));
  ASSERT_NE(page.buffer_offset, 0u);
  BufferLocations buffers;
  buffers.page_buffers = *page.info.buffer_offsets_and_sizes;
  auto scheduler =
      decoder_from_array_encoding(**page.info.encoding.as_legacy(), buffers, array->type());
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  // Drops whatever was recorded so far, so that the count below covers `schedule_ranges` alone.
  page.io->clear_requests();
  auto decoder = (*scheduler)->schedule_ranges({{0, 2}, {5, 6}}, *page.io, 7)();
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  const auto requests = page.io->requests();
  ASSERT_EQ(requests.size(), 1u);  // the inner schedulers read nothing
  const uint64_t o = page.buffer_offset;
  // Row ranges times 13, moved by the buffer's start: rows 0..2 are bytes 0..26 and row 5 is bytes
  // 65..78. The gap of rows 2..5 is not read, and both ranges travel in one request.
  EXPECT_EQ(requests[0].ranges, (std::vector<U64Range>{{o, o + 26}, {o + 65, o + 78}}));
  EXPECT_EQ(requests[0].priority, 7u);

  // Loaded rows 1 and 2 are page rows 1 and 5.
  auto block = (*decoder)->decode(1, 2);
  ASSERT_TRUE(block.has_value()) << block.error();
  const auto* rows = block->get_if<StructDataBlock>();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->children.size(), 3u);
  EXPECT_EQ(fixed_values<uint8_t>(rows->children[0]), (std::vector<uint8_t>{11, 15}));
  EXPECT_EQ(fixed_values<int32_t>(rows->children[1]), (std::vector<int32_t>{-1000, -5000}));
  EXPECT_EQ(fixed_values<double>(rows->children[2]), (std::vector<double>{0.5, 2.5}));
  // Past the loaded rows is an error, not a read out of bounds.
  EXPECT_FALSE((*decoder)->decode(2, 2).has_value());
}

// A list field is packed as its items side by side: an Int32 and three floats make 4 + 3 * 4 = 16
// bytes a row.
TEST(PackedStruct, FixedSizeListFieldIsOneRunOfItemsPerRow) {
  std::vector<float> items;
  for (int i = 0; i < 12; ++i) items.push_back(float(i));
  auto vectors =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(items)), 3).value();
  columnar::Fields fields = {Field::make("id", DataType::int32(), false),
                             Field::make("v", vectors->type(), false)};
  auto array =
      columnar::StructArray::make(fields, {columnar::Int32Array::from({1, 2, 3, 4}), vectors})
          .value();
  std::vector<std::unique_ptr<ArrayEncoder>> inner;
  inner.push_back(values());
  // The dimension given here has to match the 3 of the array's list type, as the list encoder
  // groups the flat items by it.
  inner.push_back(make_basic_encoder(make_fsl_encoder(values(), 3)));
  uint32_t counter = 0;
  auto encoded = encode(array, *make_packed_struct_encoder(std::move(inner)), counter);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(encoded->data.get_if<FixedWidthDataBlock>()->bits_per_value, 16u * 8);

  const auto page = write_page(std::move(*encoded));
  BufferLocations buffers;
  buffers.page_buffers = *page.info.buffer_offsets_and_sizes;
  auto scheduler =
      decoder_from_array_encoding(**page.info.encoding.as_legacy(), buffers, array->type());
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  // Starting at row 1 makes a wrong row offset visible: the first list expected is 3, 4, 5 and not
  // 0, 1, 2.
  auto decoder = (*scheduler)->schedule_ranges({{1, 4}}, *page.io, 0)();
  ASSERT_TRUE(decoder.has_value());
  auto block = (*decoder)->decode(0, 3);
  ASSERT_TRUE(block.has_value());
  const auto& children = block->get_if<StructDataBlock>()->children;
  EXPECT_EQ(fixed_values<int32_t>(children[0]), (std::vector<int32_t>{2, 3, 4}));
  // The field must come back as a list block around its items, not as one opaque 12-byte value per
  // row.
  const auto* list = children[1].get_if<FixedSizeListBlock>();
  ASSERT_NE(list, nullptr) << children[1].debug();
  EXPECT_EQ(list->dimension, 3u);
  std::vector<float> expected;
  // Row r holds items 3r to 3r + 2, so rows 1 to 3 hold items 3 to 11.
  for (int i = 3; i < 12; ++i) expected.push_back(float(i));
  EXPECT_EQ(fixed_values<float>(*list->child), expected);
}

// A null can sit in three places: in a field's value, in an item of a list field, or on the struct
// row itself. Each has its own message, so the text is checked as well as the error kind.
TEST(PackedStruct, NullsAreRefusedWithTheirReason) {
  columnar::Fields two = {Field::make("a", DataType::int32()), Field::make("b", DataType::int32())};
  const std::optional<int32_t> with_null[] = {1, std::nullopt, 3};
  auto null_child =
      columnar::StructArray::make(two, {columnar::Int32Array::from({1, 2, 3}),
                                        columnar::Int32Array::from(std::span(with_null))})
          .value();
  const std::optional<float> items[] = {1, 2, std::nullopt, 4};
  auto vectors =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::span(items)), 2).value();
  columnar::Fields list_fields = {Field::make("v", vectors->type())};
  auto null_items = columnar::StructArray::make(list_fields, {vectors}).value();
  // Both children are fully valid here; only the struct's own bitmap marks row 1 as null, so
  // checking the children alone would miss it.
  const bool rows_valid[] = {true, false, true};
  auto null_row =
      columnar::StructArray::make(
          two, {columnar::Int32Array::from({1, 2, 3}), columnar::Int32Array::from({4, 5, 6})},
          columnar::Bitmap::from_bools(rows_valid))
          .value();

  // Each case owns its encoder, which makes `Case` move-only. The cases are therefore pushed one
  // by one, as an initializer list would have to copy them.
  struct Case {
    const char* name;
    ArrayRef array;
    std::unique_ptr<ArrayEncoder> encoder;
    std::string text;
  };
  std::vector<std::unique_ptr<ArrayEncoder>> list_inner;
  list_inner.push_back(make_basic_encoder(make_fsl_encoder(values(), 2)));
  std::vector<Case> cases;
  cases.push_back({"null child value", null_child, packed_of(2),
                   "Packed struct encoder currently only implemented for fixed-width data blocks"});
  cases.push_back({"null list item", null_items, make_packed_struct_encoder(std::move(list_inner)),
                   "Packed struct encoder cannot pack nullable fixed-width data blocks"});
  cases.push_back({"null struct row", null_row, packed_of(2),
                   "Packed struct encoder cannot encode null struct rows"});
  for (const auto& c : cases) {
    uint32_t counter = 0;
    auto refused = encode(c.array, *c.encoder, counter);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput) << c.name;
    EXPECT_NE(quarn_core::quarn_error_to_string(refused.error()).find(c.text), std::string::npos)
        << c.name << ": " << quarn_core::quarn_error_to_string(refused.error());
    // A refused encode must not use up a buffer number, or the numbers of buffers encoded later
    // would be off.
    EXPECT_EQ(counter, 0u) << c.name;
  }
}

// The field metadata is what asks for the packed form; the struct type itself is unchanged. The
// field is declared nullable, so a null row passes the schema and has to be caught while encoding.
columnar::SchemaRef packed_schema(const DataType& type) {
  return std::make_shared<columnar::Schema>(
      columnar::Fields{Field::make("s", type, true, columnar::Metadata{{"packed", "true"}})});
}

TEST(PackedStruct, MarkedStructsRoundTripThroughTheDefaultStrategy) {
  const auto array = three_fields(200);
  const auto schema = packed_schema(array->type());
  auto batch = columnar::RecordBatch::make(schema, {array}, array->length()).value();
  auto engine_schema = quarn_core::schema_from_arrow(*schema).value();
  auto strategy = default_encoding_strategy(std::nullopt).value();
  EncoderSettings settings;
  // Two batches of 200 rows at 13 bytes are 5200 bytes, well above this limit, so the reads below
  // have to cross pages.
  settings.accumulation_bytes = 1000;  // several pages
  std::vector<columnar::RecordBatchRef> batches = {batch, batch};
  auto encoded = encode_batches(engine_schema, batches, *strategy, settings);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  ASSERT_EQ(encoded->columns.size(), 1u);  // no header column
  ASSERT_GE(encoded->columns[0].page_infos->size(), 2u);
  EXPECT_TRUE(
      (*encoded->columns[0].page_infos)[0].encoding.as_legacy().value()->has_packed_struct());

  auto io = std::make_shared<MemoryEncodingsIo>(encoded->bytes);
  RowSelection selection;
  // The same batch is written twice, so row 200 + i equals array row i. The middle range crosses
  // from one batch to the other, and the last one takes the final row of the column.
  selection.ranges = {{3, 5}, {190, 260}, {399, 400}};
  auto stream = open_decode_stream(encoded->columns, selection, "", encoded->column_indices(),
                                   schema, {io, 64});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  std::vector<ArrayRef> parts;
  while (auto item = (*stream)->next()) {
    auto got = item->task();
    ASSERT_TRUE(got.has_value()) << got.error();
    // How the rows are split over tasks is left open; the parts are joined before they are
    // compared.
    parts.push_back((*got)->column(0));
  }
  auto got = columnar::compute::concat(parts).value();
  // Rows 190..260 are array rows 190..200 followed by 0..60, and row 399 is array row 199.
  std::vector<ArrayRef> expected_parts = {array->slice(3, 2), array->slice(190, 10),
                                          array->slice(0, 60), array->slice(199, 1)};
  auto expected = columnar::compute::concat(expected_parts).value();
  EXPECT_TRUE(columnar::array_equal(*got, *expected));
}

// The refusal has to come out of `encode_batches` with its kind intact, instead of the null row
// being written as the values beneath it.
TEST(PackedStruct, NullRowsThroughTheColumnEncoderAreAnError) {
  columnar::Fields two = {Field::make("a", DataType::int32()), Field::make("b", DataType::int32())};
  const bool rows_valid[] = {true, false};
  auto array = columnar::StructArray::make(
                   two, {columnar::Int32Array::from({1, 2}), columnar::Int32Array::from({4, 5})},
                   columnar::Bitmap::from_bools(rows_valid))
                   .value();
  const auto schema = packed_schema(array->type());
  auto engine_schema = quarn_core::schema_from_arrow(*schema).value();
  auto strategy = default_encoding_strategy(std::nullopt).value();
  std::vector<columnar::RecordBatchRef> batches = {
      columnar::RecordBatch::make(schema, {array}, array->length()).value()};
  auto encoded = encode_batches(engine_schema, batches, *strategy, EncoderSettings{});
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), QuarnErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quarn_encoding
