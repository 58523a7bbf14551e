/*
 * Round-trips string and dictionary arrays through the dictionary encoders, an in-memory page and
 * the page decoders. write encodes one array into a page, and read schedules row ranges of it and
 * decodes a window back to Arrow. The tests compare the result with a slice of the input and,
 * where the layout matters, look at the stored bytes directly. One test alters a stored key to see
 * the decoder refuse it.
 */
#include "quarn-encoding/encodings/physical/dictionary.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/binary.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;
using Strings = std::vector<std::optional<std::string_view>>;

// Indices and string offsets go through plain value encoders, so the tests can find index bytes
// and string bytes unchanged in the page.
std::unique_ptr<ArrayEncoder> dictionary_encoder() {
  return make_dictionary_encoder(
      make_basic_encoder(make_value_encoder()),
      make_binary_encoder(make_basic_encoder(make_value_encoder()), std::nullopt));
}

// What read needs to open the page again: the encoding description, the positions of its buffers
// and the bytes themselves.
struct Written {
  EncodedBlock encoded;
  PageInfo info;
  std::shared_ptr<MemoryEncodingsIo> io;
};

Written write(const ArrayEncoder& encoder, const ArrayRef& array) {
  Written out;
  auto block = block_from_array(array);
  EXPECT_TRUE(block.has_value()) << block.error();
  // Each page is numbered from 0, as it is the only one in its assembler.
  uint32_t counter = 0;
  auto encoded = encoder.encode(std::move(*block), array->type(), counter);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  // Copied before encoded is moved into add_page on the lines below.
  out.encoded.encoding = encoded->encoding;
  PageAssembler assembler;
  out.info = assembler.add_page(std::move(*encoded));
  out.io = std::make_shared<MemoryEncodingsIo>(assembler.bytes());
  return out;
}

// rows are page rows to schedule, while skip and take count within the scheduled rows. With rows
// {1, 5}, skip 1 and take 3 the result is page rows 2 to 4.
ArrayRef read(const Written& page, const DataType& type, std::vector<U64Range> rows, uint64_t skip,
              uint64_t take) {
  BufferLocations buffers{{}, {}, *page.info.buffer_offsets_and_sizes};
  auto scheduler = decoder_from_array_encoding(page.encoded.encoding, buffers, type);
  EXPECT_TRUE(scheduler.has_value()) << scheduler.error();
  // The trailing call runs the deferred step, which decodes the dictionary and builds the page
  // decoder.
  auto decoder = (*scheduler)->schedule_ranges(rows, *page.io, 0)();
  EXPECT_TRUE(decoder.has_value()) << decoder.error();
  auto block = (*decoder)->decode(skip, take);
  EXPECT_TRUE(block.has_value()) << block.error();
  auto data = data_block_into_arrow(std::move(*block), type, true);
  EXPECT_TRUE(data.has_value()) << data.error();
  return columnar::make_array(std::move(*data));
}

TEST(DictionaryEncoding, IndicesInOrderOfFirstOccurrence) {
  auto array = columnar::StringArray::from(Strings{"abc", std::nullopt, "xyz", "abc"});
  auto page = write(*dictionary_encoder(), array);
  const auto& dictionary = page.encoded.encoding.dictionary();
  EXPECT_EQ(dictionary.num_dictionary_items(), 2u);
  EXPECT_TRUE(dictionary.items().has_binary());
  // Indices: one byte each, 0 for the null row.
  const auto& spans = *page.info.buffer_offsets_and_sizes;
  ASSERT_EQ(spans.size(), 3u);
  // The length 4 is given explicitly because the second byte is 0 and would otherwise end the
  // literal. The bytes are the indices of "abc", null, "xyz" and "abc" again.
  EXPECT_EQ(page.io->bytes().view().substr(spans[0].first, 4), std::string("\1\0\2\1", 4));
  // The last buffer holds each distinct string once, in order of first occurrence.
  EXPECT_EQ(page.io->bytes().view().substr(spans[2].first, spans[2].second), "abcxyz");

  // Reading one row still reads the whole dictionary.
  auto one = read(page, DataType::utf8(), {{2, 3}}, 0, 1);
  EXPECT_TRUE(columnar::array_equal(*one, *array->slice(2, 1)));
  EXPECT_TRUE(columnar::array_equal(*read(page, DataType::utf8(), {{0, 4}}, 0, 4), *array));
}

TEST(DictionaryEncoding, AllNullPagesAndTheByteLimit) {
  auto nulls = columnar::StringArray::from(Strings{std::nullopt, std::nullopt});
  auto page = write(*dictionary_encoder(), nulls);
  // Two null rows still store one entry, the null that stands in for an empty dictionary.
  EXPECT_EQ(page.encoded.encoding.dictionary().num_dictionary_items(), 1u);
  EXPECT_TRUE(columnar::array_equal(*read(page, DataType::utf8(), {{0, 2}}, 0, 2), *nulls));

  // 255 distinct values still fit one-byte indices; the 256th would wrap, so the page is
  // written plainly instead.
  for (int distinct : {255, 256}) {
    std::vector<std::string> texts;
    // 600 rows repeat every value at least twice for both counts, so lookups of known values are
    // covered too. With 256 values the limit is met at row 255, after 255 indices have already
    // been collected.
    for (int i = 0; i < 600; ++i) texts.push_back(std::to_string(i % distinct));
    // The views point into texts, which is complete by now and must not grow afterwards.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto array = columnar::StringArray::from(views);
    auto written = write(*dictionary_encoder(), array);
    EXPECT_EQ(written.encoded.encoding.has_dictionary(), distinct == 255) << distinct;
    EXPECT_EQ(written.encoded.encoding.has_binary(), distinct == 256) << distinct;
    EXPECT_TRUE(
        columnar::array_equal(*read(written, DataType::utf8(), {{0, 600}}, 0, 600), *array));
  }

  // The block is all null and holds no strings, so the refusal can only come from the type.
  uint32_t counter = 0;
  auto refused =
      dictionary_encoder()->encode(DataBlock(AllNullDataBlock{1}), DataType::large_utf8(), counter);
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 matches at the start only, which makes this a prefix test; the text
  // after the comma is left open.
  EXPECT_EQ(quarn_core::quarn_error_to_string(refused.error())
                .rfind("Invalid user input: DictionaryEncoder only supports string arrays but got "
                       "LargeUtf8,",
                       0),
            0u);
}

// Entries from empty to 40 bytes with null rows among them, read whole and in windows that
// start and end inside the page: every row is its own entry, whatever its length.
TEST(DictionaryEncoding, EntriesOfEveryLengthComeBackInEveryWindow) {
  std::vector<std::string> entries;
  // Entry k is k copies of one letter, so a wrong start or length shows up in the comparison:
  // entry 2 is "cc", entry 27 is 27 times "b".
  for (int k = 0; k < 41; ++k) entries.emplace_back(size_t(k), char('a' + k % 26));
  Strings rows;
  for (int i = 0; i < 700; ++i) {
    if (i % 13 == 5) {
      rows.emplace_back(std::nullopt);
    } else {
      // 17 and 41 share no factor, so the rows step through all 41 lengths in a mixed order: rows
      // 1, 2 and 3 take entries 17, 34 and 10.
      rows.emplace_back(entries[size_t(i * 17 % 41)]);
    }
  }
  auto array = columnar::StringArray::from(rows);
  auto page = write(*dictionary_encoder(), array);
  ASSERT_TRUE(page.encoded.encoding.has_dictionary());
  // Covers the whole page, a single row, a window without the first and last rows, and one that
  // ends with the page. Starts such as 1, 3 and 650 are not multiples of 8, so null bits land at
  // other positions than in the input.
  for (auto [skip, take] : {std::pair<uint64_t, uint64_t>{0, 700}, {3, 1}, {1, 698}, {650, 50}}) {
    SCOPED_TRACE(::testing::Message() << skip << " " << take);
    EXPECT_TRUE(columnar::array_equal(*read(page, DataType::utf8(), {{0, 700}}, skip, take),
                                      *array->slice(int64_t(skip), int64_t(take))));
  }
}

TEST(DictionaryEncoding, ArrowDictionariesKeepTheirKeys) {
  auto encoder = make_already_dictionary_encoder(
      make_basic_encoder(make_value_encoder()),
      make_binary_encoder(make_basic_encoder(make_value_encoder()), std::nullopt));
  auto values = columnar::StringArray::from({"red", "green"});
  // Int16 keys take two bytes each, which the byte position changed further down depends on.
  auto keys = columnar::Int16Array::from({1, 0, 0, 1});
  auto array = columnar::DictionaryArray::make(keys, values).value();
  auto page = write(*encoder, array);
  EXPECT_EQ(page.encoded.encoding.dictionary().num_dictionary_items(), 2u);
  auto back = read(page, array->type(), {{0, 4}}, 1, 3);
  // A plain Utf8 page through the dictionary decoder: the indices of a string dictionary.
  auto strings = columnar::StringArray::from(Strings{"b", std::nullopt, "a", "b", "b"});
  auto string_page = write(*dictionary_encoder(), strings);
  EXPECT_TRUE(columnar::array_equal(*read(string_page, DataType::utf8(), {{1, 5}}, 1, 3),
                                    *strings->slice(2, 3)));
  EXPECT_TRUE(columnar::array_equal(*back, *array->slice(1, 3)));
  // Keys past the dictionary are stored-input errors, not reads past it.
  pb::ArrayEncoding encoding = page.encoded.encoding;
  // Overwriting one byte moves nothing, so the buffer positions of the intact page still hold for
  // the altered one.
  auto spans = *page.info.buffer_offsets_and_sizes;
  BufferLocations buffers{{}, {}, spans};
  // The last key (bytes 6 and 7 of the keys) made to point at entry 9 of 2.
  std::string bytes = page.io->bytes().to_string();
  // This is the low byte of the fourth key, which was 1 and now reads as 9.
  bytes[spans[0].first + 6] = 9;
  auto corrupt_io = std::make_shared<MemoryEncodingsIo>(bytes);
  {
    auto scheduler = decoder_from_array_encoding(encoding, buffers, array->type());
    auto decoder = (*scheduler)->schedule_ranges({{0, 4}}, *corrupt_io, 0)();
    // Building the decoder succeeds because only the dictionary is decoded at that point; the bad
    // key is met when rows are decoded.
    ASSERT_TRUE(decoder.has_value());
    auto block = (*decoder)->decode(0, 4);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().kind(), QuarnErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace quarn_encoding
