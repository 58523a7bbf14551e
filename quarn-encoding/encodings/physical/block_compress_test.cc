/*
 * Tests the compression settings, the compressors and their use by the page decoder. The first two
 * tests call the parsers and compressors directly, with good and bad input. The third writes a
 * zstd frame into an in-memory file, builds a scheduler from a page description naming that frame,
 * and follows it through scheduling and decoding, checking both the bytes requested and the rows
 * returned.
 */
#include "quarn-encoding/encodings/physical/block_compress.h"

#include <gtest/gtest.h>

#include <string>

#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using quarn_core::QuarnErrorKind;

TEST(BlockCompress, LevelAndSchemeTexts) {
  // Covers both ends of the range: one above the 32-bit maximum is refused, while the minimum
  // itself parses. A sign alone, two signs, a leading space and trailing text are refused too.
  const std::vector<std::pair<std::string, std::optional<int32_t>>> levels = {
      {"19", 19},
      {"+3", 3},
      {"-5", -5},
      {"0", 0},
      {"3x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"+-5", std::nullopt},
      {" 3", std::nullopt}};
  for (const auto& [text, level] : levels) EXPECT_EQ(parse_compression_level(text), level) << text;

  EXPECT_EQ(*parse_compression_scheme("none"), CompressionScheme::None);
  EXPECT_EQ(*parse_compression_scheme("zstd"), CompressionScheme::Zstd);
  for (const char* text : {"fsst", "Zstd", "", "lz4"}) {
    auto parsed = parse_compression_scheme(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), QuarnErrorKind::InvalidInput);
    // rfind with position 0 tests for a prefix. The comma closes the scheme text, so the empty
    // text must appear as nothing between the space and the comma.
    EXPECT_EQ(
        quarn_core::quarn_error_to_string(parsed.error())
            .rfind(std::string("Invalid user input: Unknown compression scheme: ") + text + ",", 0),
        0u);
  }
  // Fsst has a text form even though parsing that text is refused above.
  EXPECT_EQ(compression_scheme_text(CompressionScheme::Fsst), "fsst");
}

TEST(BlockCompress, ZstdFramesRoundTripAndBadFramesAreErrors) {
  auto zstd = get_compressor({CompressionScheme::Zstd, 19});
  for (std::string input : {std::string(), std::string(100000, 'q') + "tail"}) {
    std::vector<uint8_t> compressed, back;
    ASSERT_TRUE(
        zstd->compress({reinterpret_cast<const uint8_t*>(input.data()), input.size()}, compressed));
    EXPECT_FALSE(compressed.empty());  // even an empty input makes a frame
    ASSERT_TRUE(zstd->decompress(compressed, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), input);
    // The remaining checks need a frame with real content: the size limit would be 0 for an empty
    // input.
    if (input.empty()) continue;
    // 100004 highly repetitive bytes must shrink below 10000.
    EXPECT_LT(compressed.size(), input.size() / 10);
    std::vector<uint8_t> out;
    // Half a frame must be reported as an error, not returned as a shorter result.
    auto truncated = zstd->decompress(std::span(compressed).first(compressed.size() / 2), out);
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().kind(), QuarnErrorKind::IO);
    // These bytes do not begin with the zstd magic number.
    std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_FALSE(zstd->decompress(garbage, out).has_value());
  }
  std::vector<uint8_t> same;
  const uint8_t bytes[] = {9, 8, 7};
  // A default config has scheme None, so the bytes come back unchanged.
  ASSERT_TRUE(get_compressor({})->compress(bytes, same));
  EXPECT_EQ(same, (std::vector<uint8_t>{9, 8, 7}));
}

// A value page whose buffer is one zstd frame is read whole and decompressed once, whatever
// rows are asked for.
TEST(BlockCompress, CompressedValuePagesReadWhole) {
  std::vector<int32_t> values(1000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int32_t(i * 3);
  std::vector<uint8_t> compressed;
  ASSERT_TRUE(get_compressor({CompressionScheme::Zstd, std::nullopt})
                  ->compress({reinterpret_cast<const uint8_t*>(values.data()), 4000}, compressed));
  // Filler before the frame, so the page does not start at file position 0.
  std::string file(64, '\0');
  file.append(compressed.begin(), compressed.end());
  auto io = std::make_shared<MemoryEncodingsIo>(file);

  // The frame's position and compressed size, which is all the scheduler is told about where the
  // data lies.
  BufferLocations buffers{{}, {}, {{64, compressed.size()}}};
  auto flat = flat_encoding_with_compression(32, 0, CompressionConfigText{"zstd", std::nullopt});
  auto scheduler = decoder_from_array_encoding(flat, buffers, DataType::int32());
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  // Five rows in total: 10, 11, 500, 501 and 502.
  auto decoder = (*scheduler)->schedule_ranges({{10, 12}, {500, 503}}, *io, 7)();
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  ASSERT_EQ(io->requests().size(), 1u);
  // The request spans the entire compressed frame, since single rows have no byte position of
  // their own inside it.
  EXPECT_EQ(io->requests()[0].ranges, (std::vector<U64Range>{{64, 64 + compressed.size()}}));
  // Skips row 10 and takes rows 11, 500 and 501, crossing from one range to the next. Each value
  // is three times its row, hence 33, 1500 and 1503.
  auto block = (*decoder)->decode(1, 3);
  ASSERT_TRUE(block.has_value()) << block.error();
  const auto* fixed = block->get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  std::vector<int32_t> got(3);
  std::memcpy(got.data(), fixed->data.data(), 12);
  EXPECT_EQ(got, (std::vector<int32_t>{33, 1500, 1503}));

  // A scheme text that does not parse makes the description invalid, also for a bitmap.
  for (uint64_t bits : {32, 1}) {
    auto bad = flat_encoding_with_compression(bits, 0, CompressionConfigText{"fsst", std::nullopt});
    auto refused = decoder_from_array_encoding(bad, buffers, DataType::int32());
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(
        quarn_core::quarn_error_to_string(refused.error()).find("Unknown compression scheme: fsst"),
        std::string::npos);
  }
  // A corrupt frame fails the decode and a later decode tries again.
  std::string broken(64, '\0');
  // Keeps only the first 10 bytes of the frame, fewer than the scheduler will ask for.
  broken.append(compressed.begin(), compressed.begin() + 10);
  auto broken_io = std::make_shared<MemoryEncodingsIo>(broken);
  // The scheduler can be reused with another file because the I/O object is passed on each call.
  // Scheduling succeeds here, and the damage appears only on decode.
  auto broken_decoder = (*scheduler)->schedule_ranges({{0, 2}}, *broken_io, 0)();
  ASSERT_TRUE(broken_decoder.has_value());
  EXPECT_FALSE((*broken_decoder)->decode(0, 2).has_value());
  // The second call must fail as well: partial output of the first attempt must not be kept and
  // served as if it were the page.
  EXPECT_FALSE((*broken_decoder)->decode(0, 2).has_value());
}

}  // namespace
}  // namespace quarn_encoding
