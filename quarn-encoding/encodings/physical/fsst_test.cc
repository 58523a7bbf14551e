/*
 * Round-trip and refusal tests for FSST over 2.0 pages, mini-block chunks and per-value data. The
 * helpers turn a `Values` list into a block with 32-bit offsets, encode it into an in-memory page,
 * build a reader from the page's own description and turn the decoded block back into `Values` for
 * comparison. The tests move outward from raw blocks in each layout to Arrow strings with nulls
 * and then to a whole column going through the encoding strategy and the decode stream. The last
 * test damages descriptions, tables and offsets on purpose and expects errors.
 */
#include "quarn-encoding/encodings/physical/fsst.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/encodings/physical/basic.h"
#include "quarn-encoding/encodings/physical/binary.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/encodings/physical/value.h"
#include "quarn-encoding/fsst/corpus_testing.h"
#include "quarn-encoding/fsst/fsst.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"
#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using fsst::testing::Values;
using quarn_core::QuarnErrorKind;

std::string error_text(const quarn_core::QuarnError& error) {
  return quarn_core::quarn_error_to_string(error);
}

// Copies both buffers, so `values` stays whole for the later comparison. The offsets are one entry
// longer than the value count: "a", "bc", "defg", "", "hij" give {0, 1, 3, 7, 7, 10} for five
// values, the empty one being two equal neighbours.
VariableWidthBlock block_of(const Values& values) {
  VariableWidthBlock block;
  block.data = QuarnBuffer::owned(values.bytes);
  block.offsets = QuarnBuffer::buffer_from_vec(std::vector<int32_t>(values.offsets));
  block.bits_per_offset = 32;
  block.num_values = values.size();
  return block;
}

// The values of a decoded block, whatever its offsets start at.
Values values_of(const VariableWidthBlock& block) {
  Values out;
  const auto* offsets = reinterpret_cast<const int32_t*>(block.offsets.data());
  // Adding the values one at a time builds new offsets from 0, which `expect_same` needs because
  // it compares offsets exactly: decoded offsets {4, 6, 9} become {0, 2, 5}.
  for (uint64_t i = 0; i < block.num_values; ++i)
    out.add(std::string_view(reinterpret_cast<const char*>(block.data.data()) + offsets[i],
                             size_t(offsets[i + 1] - offsets[i])));
  return out;
}

// The ASSERT macros return from this helper only, so the calling test goes on after a mismatch;
// `what` tells which read failed. The bytes are compared inside ASSERT_TRUE because a failing
// ASSERT_EQ would print them, and some cases hold megabytes.
void expect_same(const Values& got, const Values& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  ASSERT_EQ(got.offsets, want.offsets) << what;
  ASSERT_TRUE(got.bytes == want.bytes) << what;
}

Values repeated(std::string_view value, size_t count) {
  Values out;
  for (size_t i = 0; i < count; ++i) out.add(value);
  return out;
}

// Bytes that are no text: arbitrary bytes, 0xFF (the escape code) and NUL among them.
Values arbitrary_bytes(size_t total) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  Values out;
  std::string value;
  // Lengths run from 0 to 39, so empty values occur too, and the result passes `total` by at most
  // 38 bytes.
  while (out.bytes.size() < total) {
    value.resize(random() % 40);
    // About a quarter of the bytes are 0xFF, far more than the 1 in 256 that even chance would
    // give, so the escape path is used heavily.
    for (char& c : value) c = char(random() % 4 == 0 ? 0xFF : random() % 256);
    out.add(value);
  }
  return out;
}

// Passages of the word list with one value longer than 32 KiB among them.
Values passages_with_a_long_value() {
  Values out = fsst::testing::word_list_passages();
  out.add(std::string_view(fsst::testing::word_list_text()).substr(1000, 60000));
  return out;
}

// One input for the round trip. `name` goes into SCOPED_TRACE, so a failure inside the loop says
// which case it came from.
struct Case {
  const char* name;
  Values values;
  // Whether the codec learns a table (4 MiB and more of compressible data); none: either,
  // as the random sample decides.
  std::optional<bool> compressed;
};

// The cases lie on both sides of the codec's 4 MiB limit, so that blocks stored as they are and
// blocks with a learned table both go through every layout.
std::vector<Case> cases() {
  std::vector<Case> out;
  Values short_values;
  for (const char* v : {"a", "bc", "defg", "", "hij"}) short_values.add(v);
  out.push_back({"short values", short_values, false});
  // Nine values and no bytes: the offsets are ten zeros, so the data buffer is empty while the
  // value count is not.
  out.push_back({"empty values only", repeated("", 9), false});
  out.push_back({"one value", repeated("only", 1), false});
  out.push_back({"words", fsst::testing::word_list_words(), true});
  out.push_back({"long passages and a 60 KB value", passages_with_a_long_value(), true});
  // 25 bytes times 200000 is 5000000, above the limit of 4194304; a shorter string or a lower
  // count could drop the case below it and turn the expected flag to 0.
  out.push_back({"all identical", repeated("the very same value again", 200000), true});
  // 5 << 20 is 5242880 bytes, so size alone does not keep this block from being compressed. The
  // expectation stays open and only the round trip is checked.
  out.push_back({"bytes that are not UTF-8", arbitrary_bytes(5 << 20), std::nullopt});
  return out;
}

// Reads the byte of the stored table that tells whether the codes are compressed: the tests expect
// 1 for a learned table and 0 for values kept as they are. `at` throws on a table shorter than
// four bytes.
uint8_t compressed_flag(const std::string& table) {
  return uint8_t(table.at(3));
}

// The nesting mirrors the description that comes out: FSST on the outside, the binary encoder for
// the code bytes within it, and basic over plain values innermost.
std::unique_ptr<ArrayEncoder> fsst_encoder() {
  return make_fsst_array_encoder(
      make_binary_encoder(make_basic_encoder(make_value_encoder()), std::nullopt));
}

// A written page with what is needed to read it. The scheduler does not hold the bytes:
// `read_rows` passes `io` to it on each read, so the two must come from the same page.
struct Page {
  PageInfo info;
  std::shared_ptr<MemoryEncodingsIo> io;
  std::unique_ptr<PageScheduler> scheduler;
};

// Encodes the block, lays its buffers out in memory and builds the reader from the resulting
// description, as a real reader would, rather than from the encoder's state. The page must be
// added before the assembler's bytes and the buffer positions are taken, since both depend on it.
Result<Page> write_page(DataBlock block, const DataType& type) {
  uint32_t counter = 0;
  QUARN_ASSIGN_OR_RETURN(auto encoded, fsst_encoder()->encode(std::move(block), type, counter));
  PageAssembler assembler;
  Page page;
  page.info = assembler.add_page(std::move(encoded));
  page.io = std::make_shared<MemoryEncodingsIo>(assembler.bytes());
  BufferLocations buffers{{}, {}, *page.info.buffer_offsets_and_sizes};
  QUARN_ASSIGN_OR_RETURN(
      page.scheduler,
      decoder_from_array_encoding(*page.info.encoding.as_legacy().value(), buffers, type));
  return page;
}

// Runs the deferred load at once. `skip` counts from the first scheduled row, not from the start
// of the page: with range {1, 4}, a skip of 1 and 2 rows, the result is page rows 2 and 3.
Result<DataBlock> read_rows(const Page& page, std::vector<U64Range> ranges, uint64_t skip,
                            uint64_t rows) {
  QUARN_ASSIGN_OR_RETURN(auto decoder, page.scheduler->schedule_ranges(ranges, *page.io, 0)());
  return decoder->decode(skip, rows);
}

// Each case goes through the three layouts in turn, every time from a fresh block, because the
// encoders consume their input.
TEST(FsstEncodings, RoundTripInEveryLayout) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const uint64_t n = c.values.size();

    // 2.0 page, read whole and from the middle, as binary rows.
    auto page = write_page(DataBlock(block_of(c.values)), DataType::binary());
    ASSERT_TRUE(page.has_value()) << page.error();
    const auto& description = page->info.encoding.as_legacy().value()->fsst();
    EXPECT_TRUE(description.binary().has_binary());
    ASSERT_EQ(description.symbol_table().size(), fsst::FSST_SYMBOL_TABLE_SIZE);
    if (c.compressed) {
      EXPECT_EQ(compressed_flag(description.symbol_table()), *c.compressed ? 1 : 0);
    }
    auto whole = read_rows(*page, {{0, n}}, 0, n);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    ASSERT_NE(whole->get_if<VariableWidthBlock>(), nullptr);
    expect_same(values_of(*whole->get_if<VariableWidthBlock>()), c.values, "2.0 page");
    // Leaves off a third of the rows in front and a quarter behind, then skips one more while
    // decoding. For n = 5 this schedules [1, 4) and decodes rows 2 and 3; for n = 1 it schedules
    // [0, 1) and decodes zero rows, which must also work.
    const uint64_t from = n / 3, to = n - n / 4;
    auto middle = read_rows(*page, {{from, to}}, 1, to - from - 1);
    ASSERT_TRUE(middle.has_value()) << middle.error();
    Values want;
    for (uint64_t i = from + 1; i < to; ++i) want.add(c.values.value(i));
    expect_same(values_of(*middle->get_if<VariableWidthBlock>()), want, "2.0 rows");

    // 2.1 mini-block chunks, each decompressed on its own.
    auto chunks = fsst_mini_block_encoder()->compress(DataBlock(block_of(c.values)));
    ASSERT_TRUE(chunks.has_value()) << chunks.error();
    ASSERT_TRUE(chunks->second.fsst().binary().has_variable());
    EXPECT_EQ(chunks->second.fsst().binary().variable().bits_per_offset(), 32u);
    auto mini = CoreDecompressorStrategy().for_mini_block(chunks->second);
    ASSERT_TRUE(mini.has_value()) << mini.error();
    Values from_chunks;
    uint64_t position = 0, done = 0;
    for (size_t k = 0; k < chunks->first.chunks.size(); ++k) {
      const auto& chunk = chunks->first.chunks[k];
      const bool last = k + 1 == chunks->first.chunks.size();
      // Only chunks before the last give their count as a power of two (a `log_values` of 10 means
      // 1024 values). The last one takes whatever remains, so `done` has to be exact by then.
      const uint64_t count = last ? n - done : uint64_t(1) << chunk.log_values;
      auto decoded =
          (*mini)->decompress(chunks->first.data.slice_bytes(position, chunk.size_bytes), count);
      ASSERT_TRUE(decoded.has_value()) << decoded.error() << " chunk " << k;
      Values part = values_of(*decoded->get_if<VariableWidthBlock>());
      for (size_t i = 0; i < part.size(); ++i) from_chunks.add(part.value(i));
      // Chunks lie back to back and carry no position of their own, so each start is the sum of
      // the sizes before it.
      position += chunk.size_bytes;
      done += count;
    }
    expect_same(from_chunks, c.values, "mini-block chunks");

    // 2.1 per-value data.
    auto per_value = fsst_per_value_encoder()->compress(DataBlock(block_of(c.values)));
    ASSERT_TRUE(per_value.has_value()) << per_value.error();
    EXPECT_TRUE(per_value->second.fsst().binary().has_variable());
    auto values = CoreDecompressorStrategy().for_variable_width_values(per_value->second);
    ASSERT_TRUE(values.has_value()) << values.error();
    auto decoded =
        (*values)->decompress(std::get<VariableWidthBlock>(std::move(per_value->first.value)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    expect_same(values_of(*decoded->get_if<VariableWidthBlock>()), c.values, "per-value");
  }
}

// The same strings as Arrow text: nulls, all-null pages, and UTF-8 checked after decoding.
TEST(FsstEncodings, StringPagesKeepNullsAndCheckUtf8) {
  // Rows 3, 10, 17 and so on become null, which makes the block `Nullable` over variable-width
  // values and sends it down the encoder's second accepted shape.
  const Values& words = fsst::testing::word_list_words();
  std::vector<std::optional<std::string_view>> strings;
  for (size_t i = 0; i < words.size(); ++i)
    strings.push_back(i % 7 == 3 ? std::nullopt : std::optional(words.value(i)));
  auto array = columnar::StringArray::from(strings);
  auto block = block_from_array(array);
  ASSERT_TRUE(block.has_value());
  ASSERT_NE(block->get_if<NullableDataBlock>(), nullptr);
  auto page = write_page(std::move(*block), DataType::utf8());
  ASSERT_TRUE(page.has_value()) << page.error();
  // The values left beside the nulls are still enough text for a learned table, so the nulls are
  // tested together with real compression.
  EXPECT_EQ(compressed_flag(page->info.encoding.as_legacy().value()->fsst().symbol_table()), 1);
  const uint64_t n = strings.size();
  auto read = read_rows(*page, {{0, n}}, 0, n);
  ASSERT_TRUE(read.has_value()) << read.error();
  auto data = data_block_into_arrow(std::move(*read), DataType::utf8(), true);
  ASSERT_TRUE(data.has_value()) << data.error();
  EXPECT_TRUE(columnar::array_equal(*columnar::make_array(std::move(*data)), *array));

  // A page of nulls only has no bytes to compress: it is a plain binary page.
  auto nulls = write_page(DataBlock(AllNullDataBlock{5}), DataType::utf8());
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_TRUE(nulls->info.encoding.as_legacy().value()->has_binary());

  // Bytes that are no UTF-8 read back as binary, and are refused as strings once decoded.
  Values bytes = arbitrary_bytes(5 << 20);
  // The page is written as binary, where any bytes are allowed; the text reader below is built
  // over the same description and bytes.
  auto binary = write_page(DataBlock(block_of(bytes)), DataType::binary());
  ASSERT_TRUE(binary.has_value());
  BufferLocations buffers{{}, {}, *binary->info.buffer_offsets_and_sizes};
  auto as_text = decoder_from_array_encoding(*binary->info.encoding.as_legacy().value(), buffers,
                                             DataType::utf8());
  ASSERT_TRUE(as_text.has_value()) << as_text.error();
  // Building the reader and loading the codes both succeed, since the check applies to decoded
  // rows; the error may appear only in `decode`.
  auto decoder = (*as_text)->schedule_ranges({{0, bytes.size()}}, *binary->io, 0)();
  ASSERT_TRUE(decoder.has_value());
  auto refused = (*decoder)->decode(0, bytes.size());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(error_text(refused.error()).find("is not valid UTF-8"), std::string::npos);
}

// A strategy made for 2.1 writes large string pages through FSST; the decode stream reads
// them back, whole and by row indices.
TEST(FsstEncodings, ColumnsWrittenAndStreamedBack) {
  const Values& words = fsst::testing::word_list_words();
  std::vector<std::optional<std::string_view>> strings;
  for (size_t i = 0; i < words.size(); ++i)
    strings.push_back(i % 11 == 5 ? std::nullopt : std::optional(words.value(i)));
  auto column = columnar::StringArray::from(strings);
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("words", DataType::utf8())});
  auto batch = columnar::RecordBatch::make(schema, {column}).value();
  auto engine_schema = quarn_core::schema_from_arrow(*schema);
  ASSERT_TRUE(engine_schema.has_value());
  CoreFieldEncodingStrategy strategy(
      std::make_shared<CoreArrayEncodingStrategy>(QuarnFileVersion::V2_1), QuarnFileVersion::V2_1);
  auto encoded = encode_batches(*engine_schema, {&batch, 1}, strategy, EncoderSettings{});
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  const auto& pages = *encoded->columns[0].page_infos;
  // With a single page, the check on `pages[0]` below speaks for the whole column.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].encoding.as_legacy().value()->has_fsst());

  auto io = std::make_shared<MemoryEncodingsIo>(encoded->bytes);
  // Drains the stream, running each batch's task in turn, and joins the parts, so the comparison
  // does not depend on where batches end.
  auto read = [&](RowSelection selection) -> Result<columnar::ArrayRef> {
    QUARN_ASSIGN_OR_RETURN(auto stream,
                           open_decode_stream(encoded->columns, std::move(selection), "",
                                              encoded->column_indices(), schema, {io, 100000}));
    std::vector<columnar::ArrayRef> parts;
    while (auto item = stream->next()) {
      QUARN_ASSIGN_OR_RETURN(auto got, item->task());
      parts.push_back(got->column(0));
    }
    return columnar::compute::concat(parts).value();
  };
  RowSelection all;
  all.ranges = {{0, strings.size()}};
  auto whole = read(all);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_TRUE(columnar::array_equal(**whole, *column));
  RowSelection some;
  some.by_indices = true;
  // Row 5 is null (5 % 11 == 5), while 77 and 100001 are multiples of 11 and hold text. The list
  // is ascending and needs more than 100002 words to stay so.
  some.indices = {0, 5, 77, 100001, strings.size() - 1};
  auto picked = read(some);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  ASSERT_EQ((*picked)->length(), 5);
  for (int64_t i = 0; i < 5; ++i)
    EXPECT_TRUE(columnar::array_equal(*(*picked)->slice(i, 1),
                                      *column->slice(int64_t(some.indices[size_t(i)]), 1)));
}

TEST(FsstEncodings, RefusalsAndDamagedTables) {
  // Two 32-bit values in 8 bytes: a well-formed block, so its kind is the only reason to refuse
  // it.
  FixedWidthDataBlock fixed;
  fixed.data = QuarnBuffer::owned(std::vector<uint8_t>(8));
  fixed.bits_per_value = 32;
  fixed.num_values = 2;
  auto wrong = fsst_mini_block_encoder()->compress(DataBlock(std::move(fixed)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(error_text(wrong.error())
                .find("Cannot compress a data block of type FixedWidth with FsstEncoder"),
            std::string::npos);

  // Tables of the wrong size are refused when the reader is built, in both layouts.
  auto page = write_page(DataBlock(block_of(fsst::testing::word_list_words())), DataType::binary());
  ASSERT_TRUE(page.has_value());
  pb::ArrayEncoding short_table = *page->info.encoding.as_legacy().value();
  // One byte short. The inner description is left in place, so the size is what both readers must
  // complain about.
  short_table.mutable_fsst()->mutable_symbol_table()->resize(2311);
  BufferLocations buffers{{}, {}, *page->info.buffer_offsets_and_sizes};
  const std::string size_text = "the symbol table buffer for FSST decoder must have size 2312";
  auto refused = decoder_from_array_encoding(short_table, buffers, DataType::binary());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(error_text(refused.error()).find(size_text), std::string::npos);
  auto mini = CoreDecompressorStrategy().for_mini_block(short_table);
  ASSERT_FALSE(mini.has_value());
  EXPECT_NE(error_text(mini.error()).find(size_text), std::string::npos);
  // Now the size is right again, as `resize` appends a NUL, and the missing inner description is
  // the reason for the refusal.
  short_table.mutable_fsst()->clear_binary();
  short_table.mutable_fsst()->mutable_symbol_table()->resize(2312);
  EXPECT_FALSE(decoder_from_array_encoding(short_table, buffers, DataType::binary()).has_value());
  // The undamaged description is refused for large binary, whose offsets are 64 bits wide, while
  // these encodings work with 32-bit ones.
  EXPECT_FALSE(decoder_from_array_encoding(*page->info.encoding.as_legacy().value(), buffers,
                                           DataType::large_binary())
                   .has_value());

  // A table without the magic fails on decoding, as an I/O error holding the codec's text.
  auto per_value =
      fsst_per_value_encoder()->compress(DataBlock(block_of(fsst::testing::word_list_words())));
  ASSERT_TRUE(per_value.has_value());
  (*per_value->second.mutable_fsst()->mutable_symbol_table())[5] = 'X';
  // Building the decompressor succeeds because the table still has its full size; its content is
  // looked at only when decoding.
  auto decompressor = CoreDecompressorStrategy().for_variable_width_values(per_value->second);
  ASSERT_TRUE(decompressor.has_value());
  auto failed =
      (*decompressor)->decompress(std::get<VariableWidthBlock>(std::move(per_value->first.value)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(error_text(failed.error()).find("the input buffer is not a valid FSST compressed data"),
            std::string::npos);

  // Offsets that decrease or pass the codes are refused before the codec sees them.
  Values three;
  for (const char* v : {"ab", "cd", "ef"}) three.add(v);
  VariableWidthBlock bad = block_of(three);
  // All four offsets lie within the 6 code bytes, but the second value would run from 4 to 2, a
  // length of -2.
  bad.offsets = QuarnBuffer::buffer_from_vec(std::vector<int32_t>{0, 4, 2, 6});
  // A table with the magic in its first 8 bytes and zeros after it, under which the codes are the
  // values themselves.
  std::string stored(fsst::FSST_SYMBOL_TABLE_SIZE, '\0');
  const uint64_t magic = fsst::FSST_MAGIC;
  std::memcpy(stored.data(), &magic, 8);
  auto span =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
  auto decreasing = fsst_decompress_block(span, bad);
  ASSERT_FALSE(decreasing.has_value());
  EXPECT_EQ(decreasing.error().kind(), QuarnErrorKind::InvalidInput);
  // These offsets rise, but the last one points one byte past the 6 code bytes.
  bad.offsets = QuarnBuffer::buffer_from_vec(std::vector<int32_t>{0, 2, 4, 7});
  EXPECT_FALSE(fsst_decompress_block(span, bad).has_value());
  // The same table and bytes with sound offsets decode unchanged, which shows that the two
  // refusals above came from the offsets and not from the table.
  bad.offsets = QuarnBuffer::buffer_from_vec(std::vector<int32_t>{0, 2, 4, 6});
  auto through = fsst_decompress_block(span, bad);
  ASSERT_TRUE(through.has_value()) << through.error();
  expect_same(values_of(*through), three, "stored table");
}

}  // namespace
}  // namespace quarn_encoding
