/*
 * Checks fixed-size binary pages end to end: strings are encoded, laid out as a page in memory,
 * then scheduled and decoded through the description kept with that page. One helper builds the
 * page the first two tests share, and another turns its description back into a scheduler for a
 * chosen type. The remaining cases cover refusals: a wrong type or a zero width when reading, and
 * values of uneven width when writing.
 */
#include "quarn-encoding/encodings/physical/fixed_size_binary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using quarn_core::QuarnErrorKind;

// `info` holds the description and the buffer positions, `io` the bytes those positions point
// into, so both must come from the same assembler.
struct Page {
  PageInfo info;
  std::shared_ptr<MemoryEncodingsIo> io;
};

// Five-byte strings; row 2 is null and spans no bytes.
Page write_page() {
  std::vector<std::optional<std::string_view>> values = {"abcde", "fghij", std::nullopt, "klmno"};
  auto array = columnar::StringArray::from(values);
  auto block = block_from_array(array);
  EXPECT_TRUE(block.has_value());
  // The basic encoder takes the validity off first, so the fixed-size encoder inside it sees plain
  // variable-width values.
  auto encoder = make_basic_encoder(make_fixed_size_binary_encoder(make_value_encoder(), 5));
  uint32_t counter = 0;
  auto encoded = encoder->encode(std::move(*block), DataType::utf8(), counter);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(counter, 2u);  // validity, then the bytes
  PageAssembler assembler;
  Page page;
  page.info = assembler.add_page(std::move(*encoded));
  page.io = std::make_shared<MemoryEncodingsIo>(assembler.bytes());
  return page;
}

// Works from the stored description and buffer positions alone. The type is the caller's choice,
// which lets one page be read with 32-bit or 64-bit offsets.
Result<std::unique_ptr<PageScheduler>> scheduler_for(const Page& page, const DataType& type) {
  BufferLocations buffers;
  buffers.page_buffers = *page.info.buffer_offsets_and_sizes;
  return decoder_from_array_encoding(*page.info.encoding.as_legacy().value(), buffers, type);
}

// `T` must match the block's `bits_per_offset`, since the count is the byte size over `sizeof(T)`:
// 16 bytes are four int32_t offsets, which bound three values.
template <class T>
std::vector<T> offsets_of(const VariableWidthBlock& block) {
  const auto* p = reinterpret_cast<const T*>(block.offsets.data());
  return std::vector<T>(p, p + block.offsets.size() / sizeof(T));
}

TEST(FixedSizeBinary, ValuesKeepTheirPlacesAndOffsetsFollowTheType) {
  const auto page = write_page();
  const auto& description = **page.info.encoding.as_legacy();
  ASSERT_TRUE(description.nullable().has_some_nulls());
  EXPECT_EQ(description.nullable().some_nulls().values().fixed_size_binary().byte_width(), 5u);
  // The null row takes its five bytes, so later rows stay at i * 5.
  EXPECT_EQ((*page.info.buffer_offsets_and_sizes)[1].second, 20u);

  auto small = scheduler_for(page, DataType::utf8());
  ASSERT_TRUE(small.has_value()) << small.error();
  // The range {1, 4} takes rows 1 to 3 of the page, and `decode(0, 3)` then counts from the first
  // scheduled row, not from the start of the page.
  auto decoder = (*small)->schedule_ranges({{1, 4}}, *page.io, 0)();
  ASSERT_TRUE(decoder.has_value());
  auto block = (*decoder)->decode(0, 3);
  ASSERT_TRUE(block.has_value()) << block.error();
  const auto& values = *block->get_if<NullableDataBlock>()->data->get_if<VariableWidthBlock>();
  EXPECT_EQ(values.bits_per_offset, 32);
  EXPECT_EQ(offsets_of<int32_t>(values), (std::vector<int32_t>{0, 5, 10, 15}));
  // "klmno" starts at byte 10 because the null row before it still spans bytes 5 to 10.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(values.data.data()) + 10, 5), "klmno");

  auto large = scheduler_for(page, DataType::large_utf8());
  ASSERT_TRUE(large.has_value());
  auto wide = (*(*large)->schedule_ranges({{0, 2}}, *page.io, 0)())->decode(0, 2);
  ASSERT_TRUE(wide.has_value());
  const auto& wide_values = *wide->get_if<NullableDataBlock>()->data->get_if<VariableWidthBlock>();
  EXPECT_EQ(wide_values.bits_per_offset, 64);
  EXPECT_EQ(offsets_of<int64_t>(wide_values), (std::vector<int64_t>{0, 5, 10}));
}

TEST(FixedSizeBinary, DescriptionsOutsideItsTypesAreRefused) {
  const auto page = write_page();
  auto ints = scheduler_for(page, DataType::int32());
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(ints.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(quarn_core::quarn_error_to_string(ints.error())
                .find("FixedSizeBinary only supports binary and utf8 types"),
            std::string::npos);

  // A description built by hand, with a width of 0 over a buffer of ten bytes; it must be refused
  // when the scheduler is made, before any row is asked for.
  pb::ArrayEncoding zero;
  zero.mutable_fixed_size_binary()->set_byte_width(0);
  *zero.mutable_fixed_size_binary()->mutable_bytes() =
      flat_encoding_with_compression(8, 0, std::nullopt);
  BufferLocations buffers;
  buffers.page_buffers = {{0, 10}};
  auto refused = decoder_from_array_encoding(zero, buffers, DataType::binary());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
}

TEST(FixedSizeBinary, ValuesOfAnotherWidthAreAnError) {
  // Three and four bytes against a width of 3. The validity is stripped by hand because no basic
  // encoder wraps this one.
  auto array = columnar::StringArray::from({"abc", "abcd"});
  auto encoder = make_fixed_size_binary_encoder(make_value_encoder(), 3);
  uint32_t counter = 0;
  auto encoded = encoder->encode(std::move(*block_from_array(array)).strip_validity(),
                                 DataType::utf8(), counter);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), QuarnErrorKind::Internal);
}

}  // namespace
}  // namespace quarn_encoding
