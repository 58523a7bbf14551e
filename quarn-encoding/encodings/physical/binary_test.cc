/*
 * These tests run the binary encoding in both directions: arrays are encoded and the stored
 * offsets inspected, then pages are written to an in-memory store, scheduled by row ranges and
 * decoded back for comparison. `write_page` joins encoder, assembler and scheduler, and `decode`
 * turns a decoder's rows into optional strings. The store keeps a list of its requests, so a test
 * can also check which bytes were read. The corruption test skips the encoder and lays out its
 * page by hand.
 */
#include "quarn-encoding/encodings/physical/binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;
using Strings = std::vector<std::optional<std::string_view>>;
using Texts = std::vector<std::optional<std::string>>;

// The basic encoder around the value encoder is what gives the indices the `nullable().no_nulls()`
// layer that the first test walks through.
std::unique_ptr<ArrayEncoder> binary_encoder(std::optional<CompressionConfig> config = {}) {
  return make_binary_encoder(make_basic_encoder(make_value_encoder()), config);
}

// The buffer's size must be a multiple of 8: the vector gets size / 8 values while the copy moves
// all size bytes.
std::vector<uint64_t> u64s(const QuarnBuffer& buffer) {
  std::vector<uint64_t> out(buffer.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), buffer.data(), buffer.size());
  return out;
}

struct Page {
  PageInfo info;
  std::shared_ptr<MemoryEncodingsIo> io;
  std::unique_ptr<PageScheduler> scheduler;
};

// The array is encoded under its own type, while `read_as` is given only to the scheduler, so a
// Utf8 array can be read back as LargeUtf8 or Binary. The checks are `EXPECT_` because gtest's
// `ASSERT_` macros can't be used in a function that returns a value.
Page write_page(const ArrayRef& array, std::optional<CompressionConfig> config = {},
                DataType read_as = DataType::utf8()) {
  auto block = block_from_array(array);
  EXPECT_TRUE(block.has_value());
  uint32_t counter = 0;
  auto encoded = binary_encoder(config)->encode(std::move(*block), array->type(), counter);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  // The encoding takes two buffer numbers, 0 for the indices and 1 for the bytes, which leaves the
  // counter at 2.
  EXPECT_EQ(counter, 2u);
  PageAssembler assembler;
  Page page;
  page.info = assembler.add_page(std::move(*encoded));
  // The bytes are taken after `add_page`, once the page's buffers are in the assembler.
  page.io = std::make_shared<MemoryEncodingsIo>(assembler.bytes());
  BufferLocations buffers{{}, {}, *page.info.buffer_offsets_and_sizes};
  auto scheduler =
      decoder_from_array_encoding(*page.info.encoding.as_legacy().value(), buffers, read_as);
  EXPECT_TRUE(scheduler.has_value()) << scheduler.error();
  page.scheduler = std::move(*scheduler);
  return page;
}

// `skip` counts scheduled rows, not rows of the page: after scheduling 0..1 and 2..3, row 2 of the
// page is found at 1. `type` must be the string type the scheduler was made for, since it picks
// the array class for the downcast. The values are copied into owned strings, so the result
// outlives the array.
Texts decode(const PageValueDecoder& decoder, uint64_t skip, uint64_t rows, DataType type) {
  auto block = decoder.decode(skip, rows);
  EXPECT_TRUE(block.has_value()) << block.error();
  auto data = data_block_into_arrow(std::move(*block), type, true);
  EXPECT_TRUE(data.has_value()) << data.error();
  auto array = columnar::make_array(std::move(*data));
  Texts out;
  for (int64_t i = 0; i < array->length(); ++i) {
    if (array->is_null(i))
      out.push_back(std::nullopt);
    else
      out.push_back(
          type.id() == columnar::TypeId::LargeUtf8
              ? std::string(columnar::downcast<columnar::LargeStringArray>(array)->value(i))
              : std::string(columnar::downcast<columnar::StringArray>(array)->value(i)));
  }
  return out;
}

TEST(BinaryEncoding, WritesEndOffsetsWithNullAdjustment) {
  auto array = columnar::StringArray::from(Strings{"abcd", std::nullopt, "hello"});
  auto block = block_from_array(array);
  uint32_t counter = 0;
  auto encoded = binary_encoder()->encode(std::move(*block), DataType::utf8(), counter);
  ASSERT_TRUE(encoded.has_value());
  const auto& binary = encoded->encoding.binary();
  // The strings hold 9 bytes, so real ends run from 0 to 9 and 10 is the smallest adjustment that
  // can't be mistaken for one.
  EXPECT_EQ(binary.null_adjustment(), 10u);
  EXPECT_EQ(binary.indices().nullable().no_nulls().values().flat().bits_per_value(), 64u);
  EXPECT_EQ(binary.bytes().flat().buffer().buffer_index(), 1u);
  EXPECT_FALSE(binary.bytes().flat().has_compression());
  const auto* data = encoded->data.get_if<VariableWidthBlock>();
  ASSERT_NE(data, nullptr);
  // The null row adds no bytes, so its end stays 4 and is stored as 4 + 10 = 14. The next row
  // continues from 4, not 14, and ends at 9.
  EXPECT_EQ(u64s(data->offsets), (std::vector<uint64_t>{4, 14, 9}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data.data()), data->data.size()),
            "abcdhello");

  // All null: every index 1 and no bytes; no rows: adjustment 0 and an empty index block.
  for (uint64_t n : {3, 0}) {
    counter = 0;
    auto all_null =
        binary_encoder()->encode(DataBlock(AllNullDataBlock{n}), DataType::utf8(), counter);
    ASSERT_TRUE(all_null.has_value());
    EXPECT_EQ(all_null->encoding.binary().null_adjustment(), n == 0 ? 0u : 1u);
    const auto* block = all_null->data.get_if<VariableWidthBlock>();
    // A null row here is end 0 plus adjustment 1. The parentheses matter: they make n copies of 1,
    // where braces would make the two elements n and 1.
    EXPECT_EQ(u64s(block->offsets), std::vector<uint64_t>(n, 1));
    EXPECT_TRUE(block->data.empty());
  }
}

TEST(BinaryEncoding, ReadsRowRangesAndRequestsOnlyTheirBytes) {
  auto page = write_page(columnar::StringArray::from(Strings{"abcd", std::nullopt, "hello"}));
  // Requests are recorded as absolute ranges, so the expected ones are built from where the
  // assembler placed each buffer.
  const uint64_t indices_at = (*page.info.buffer_offsets_and_sizes)[0].first;
  const uint64_t bytes_at = (*page.info.buffer_offsets_and_sizes)[1].first;

  struct Case {
    std::vector<U64Range> rows;
    // A row starts where the one before it ends, so a range also reads the preceding index: rows
    // 1..3 need indices 0..3, 24 bytes. A range from row 0 has no predecessor, and 0..1 reads just
    // 8 bytes.
    std::vector<U64Range> index_bytes;
    // Taken from the ends with the null adjustment removed. For rows 2..3 the preceding index is
    // 14, a null row's, which gives 4, so the bytes are 4..9.
    std::vector<U64Range> value_bytes;
    Texts values;
  };
  const std::vector<Case> cases = {
      {{{1, 3}},
       {{indices_at, indices_at + 24}},
       {{bytes_at + 4, bytes_at + 9}},
       {std::nullopt, "hello"}},
      {{{0, 1}, {2, 3}},
       {{indices_at, indices_at + 8}, {indices_at + 8, indices_at + 24}},
       {{bytes_at, bytes_at + 4}, {bytes_at + 4, bytes_at + 9}},
       {"abcd", "hello"}},
      // Null and empty rows need no bytes.
      {{{1, 2}}, {{indices_at, indices_at + 16}}, {}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    // The cases share one store, so requests of the previous case would otherwise be counted too.
    page.io->clear_requests();
    auto decoder = page.scheduler->schedule_ranges(c.rows, *page.io, 3)();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    const auto requests = page.io->requests();
    // The indices are fetched first, as they tell which bytes to ask for. The second request is
    // made even when it has no ranges, as in the last case.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].ranges, c.index_bytes);
    EXPECT_EQ(requests[1].ranges, c.value_bytes);
    EXPECT_EQ(requests[1].priority, 3u);
    EXPECT_EQ(decode(**decoder, 0, c.values.size(), DataType::utf8()), c.values);
  }
}

TEST(BinaryEncoding, DecodesSkippedRowsLargeOffsetsAndCompressedBytes) {
  Strings values = {"a", "bb", "ccc", "dddd", std::nullopt, "ee", "", "f"};
  // A config with scheme `None` differs from no config: the encoding still records a compression.
  for (auto config : std::vector<std::optional<CompressionConfig>>{
           std::nullopt, CompressionConfig{CompressionScheme::Zstd, 3},
           CompressionConfig{CompressionScheme::None, std::nullopt}}) {
    for (DataType type : {DataType::utf8(), DataType::large_utf8()}) {
      auto page = write_page(columnar::StringArray::from(values), config, type);
      auto encoding = *page.info.encoding.as_legacy().value();
      EXPECT_EQ(encoding.binary().bytes().flat().has_compression(), config.has_value());
      auto decoder = page.scheduler->schedule_ranges({{0, 8}}, *page.io, 0)();
      ASSERT_TRUE(decoder.has_value()) << decoder.error();
      // One decoder serves several overlapping decodes: row 5 is in this one and the next.
      // Skipping three rows means starting at byte 1 + 2 + 3 = 6.
      EXPECT_EQ(decode(**decoder, 3, 3, type), (Texts{"dddd", std::nullopt, "ee"}));
      EXPECT_EQ(decode(**decoder, 5, 3, type), (Texts{"ee", "", "f"}));
      auto block = (*decoder)->decode(0, 2);
      ASSERT_TRUE(block.has_value());
      // No null among the rows: a plain block of the width the read type asks for.
      ASSERT_NE(block->get_if<VariableWidthBlock>(), nullptr);
      EXPECT_EQ(block->get_if<VariableWidthBlock>()->bits_per_offset,
                type == DataType::utf8() ? 32 : 64);
    }
  }
}

// Validity is made only for a page with null rows; the rows of each decode come back with
// their own nulls wherever the nulls fall, around byte and range edges.
TEST(BinaryEncoding, NullRowsReadBackWhereverTheyFall) {
  // 19 rows fill two bytes of a validity bitmap and three bits of a third, so the last byte is
  // partial.
  constexpr uint64_t kRows = 19;
  const std::vector<std::vector<uint64_t>> null_rows = {
      {},
      {0},
      {18},
      {7},
      {8},
      {7, 8, 9},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}};
  // The second schedule starts inside a byte. The third leaves out rows 9..12, so row 12 of the
  // page becomes scheduled row 9 and a null at row 9 isn't seen.
  const std::vector<std::vector<U64Range>> schedules = {
      {{0, kRows}}, {{3, 17}}, {{0, 9}, {12, 19}}};
  for (const auto& nulls : null_rows) {
    Texts all(kRows);
    // Lengths cycle through 0 to 3, so rows 0, 4, 8 and so on are empty strings, which must not
    // come back as null.
    for (uint64_t i = 0; i < kRows; ++i) all[i] = std::string(i % 4, char('a' + i));
    for (uint64_t i : nulls) all[i] = std::nullopt;
    // The views point into `all`, which must stay unchanged until the page is written.
    Strings views;
    for (const auto& v : all)
      views.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
    auto page = write_page(columnar::StringArray::from(views));
    for (const auto& schedule : schedules) {
      Texts scheduled;
      for (const auto& r : schedule)
        for (uint64_t i = r.start; i < r.end; ++i) scheduled.push_back(all[i]);
      auto decoder = page.scheduler->schedule_ranges(schedule, *page.io, 0)();
      ASSERT_TRUE(decoder.has_value()) << decoder.error();
      const uint64_t n = scheduled.size();
      // The schedules give 19, 14 and 16 rows, so each pair stays within the scheduled rows.
      for (auto [skip, take] : std::vector<std::pair<uint64_t, uint64_t>>{
               {0, n}, {1, n - 1}, {0, 8}, {8, n - 8}, {5, 4}}) {
        const Texts want(scheduled.begin() + skip, scheduled.begin() + skip + take);
        EXPECT_EQ(decode(**decoder, skip, take, DataType::utf8()), want)
            << nulls.size() << " nulls, rows " << skip << "+" << take;
        auto block = (*decoder)->decode(skip, take);
        ASSERT_TRUE(block.has_value());
        // Judged on the decoded rows alone: with only row 18 null, decoding the first 8 rows must
        // give a block without `Nullable`.
        const bool any_null = std::find(want.begin(), want.end(), std::nullopt) != want.end();
        EXPECT_EQ(block->get_if<NullableDataBlock>() != nullptr, any_null);
      }
    }
  }
}

// A decode is light (made on the thread that waits for it) while its UTF-8 check passes over
// few bytes; unchecked binary rows and uncompressed bytes are always light, compressed bytes
// never.
TEST(BinaryEncoding, DecodesAreLightWhileTheirCheckIsSmall) {
  // 60 rows pass over less than the bound, 100 over more.
  const std::string row(kLightDecodeBytes / 64, 'x');
  // All 200 views share `row`. Sixty rows come to about 60/64 of the bound and a hundred to about
  // 100/64.
  Strings values(200, std::string_view(row));
  for (auto config : std::vector<std::optional<CompressionConfig>>{
           std::nullopt, CompressionConfig{CompressionScheme::Zstd, 3}}) {
    for (DataType type : {DataType::utf8(), DataType::binary()}) {
      auto page = write_page(columnar::StringArray::from(values), config, type);
      auto decoder = page.scheduler->schedule_ranges({{0, 200}}, *page.io, 0)();
      ASSERT_TRUE(decoder.has_value()) << decoder.error();
      const bool checked = type == DataType::utf8();
      EXPECT_EQ((*decoder)->is_light(0, 60), !config) << type.to_string();
      // Starting at row 100 shows that the answer depends on the rows decoded. For Binary the same
      // rows stay light, as nothing is checked.
      EXPECT_EQ((*decoder)->is_light(100, 100), !config && !checked) << type.to_string();
      EXPECT_FALSE((*decoder)->is_light(150, 100)) << "rows past the page";
    }
  }
}

// Stored bytes are checked: ends that decrease, bytes shorter than the offsets say, and
// strings that are not UTF-8.
TEST(BinaryEncoding, CorruptPagesAreErrors) {
  // Builds a page with the ends at 0 and the bytes at 256, and returns the first error met in
  // making the scheduler, scheduling or decoding. The ends must fit in 256 bytes, at most 32 rows,
  // because `resize` would cut off more.
  auto bytes_page = [](std::vector<uint64_t> ends, std::string bytes, uint64_t adjustment,
                       DataType type) -> Result<DataBlock> {
    std::string file(reinterpret_cast<const char*>(ends.data()), ends.size() * 8);
    file.resize(256, '\0');
    file += bytes;
    pb::ArrayEncoding encoding;
    auto* binary = encoding.mutable_binary();
    *binary->mutable_indices() = flat_encoding_with_compression(64, 0, std::nullopt);
    *binary->mutable_bytes() = flat_encoding_with_compression(8, 1, std::nullopt);
    binary->set_null_adjustment(adjustment);
    BufferLocations buffers{{}, {}, {{0, ends.size() * 8}, {256, bytes.size()}}};
    auto scheduler = decoder_from_array_encoding(encoding, buffers, type);
    if (!scheduler) return std::unexpected(std::move(scheduler.error()));
    auto io = std::make_shared<MemoryEncodingsIo>(file);
    auto decoder = (*scheduler)->schedule_ranges({{0, ends.size()}}, *io, 0)();
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return (*decoder)->decode(0, ends.size());
  };
  struct Case {
    std::vector<uint64_t> ends;
    std::string bytes;
    DataType type;
    std::string text;
  };
  // In the last two cases a two-byte character is cut by a row end: with ends 2 and 4, row 0 is
  // "a\xc3" and row 1 is "\xa9b". Checking the buffer as a whole would accept that, so each row
  // has to be checked. The literals are split because a hex escape would take in a following "a"
  // or "b" as another digit.
  const std::vector<Case> cases = {
      {{4, 2}, "abcd", DataType::binary(), "the ends of a binary page decrease (2 after 4)"},
      // The declared buffer is the first bound a read meets.
      {{4, 9},
       "abcd",
       DataType::binary(),
       "a page buffer of 4 bytes at 256 is smaller than its encoding needs: it reads bytes "
       "256..265"},
      {{2, 3}, "a\xff\xfe", DataType::utf8(), "row 0 of a string page is not valid UTF-8"},
      // The bytes together are well-formed ("a\u00e9b"), but the rows split the sequence.
      {{2, 4},
       "a\xc3\xa9"
       "b",
       DataType::utf8(),
       "row 0 of a string page is not valid UTF-8"},
      {{1, 2, 4},
       "\xc3\xa9"
       "ab",
       DataType::utf8(),
       "row 0 of a string page is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The adjustment of 100 is above every end used here, so no row reads as null.
    auto result = bytes_page(c.ends, c.bytes, 100, c.type);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_NE(quarn_core::quarn_error_to_string(result.error()).find(c.text), std::string::npos)
        << quarn_core::quarn_error_to_string(result.error());
  }
  // The same bytes and ends that fail as Utf8 are accepted as Binary, so it was the UTF-8 check
  // that refused them.
  EXPECT_TRUE(bytes_page({2, 3}, "a\xff\xfe", 100, DataType::binary()).has_value());
  // The four bytes refused above pass once the first row ends at 3, after the whole character.
  EXPECT_TRUE(bytes_page({3, 4},
                         "a\xc3\xa9"
                         "b",
                         100, DataType::utf8())
                  .has_value());
}

}  // namespace
}  // namespace quarn_encoding
