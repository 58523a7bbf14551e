/*
 * Checks compression and decompression of string values against each other, against the stored
 * layout and against a plain code-by-code decoder. Encoder tests that need particular values put
 * them first and pad with fill_to_threshold, since shorter input is only stored; compress and
 * decompress then size the buffers and report errors. Decoder tests build tables by hand with
 * table_of, so that the expected bytes and failures follow from a few known symbols. The last test
 * runs seeded random codes through the decoding entry points that work on a table read once, and
 * compares them with reference_decode.
 */
#include "quarn-encoding/fsst/fsst.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quarn-encoding/fsst/corpus_testing.h"

namespace fsst {
namespace {

using ::testing::ElementsAreArray;

using testing::Values;
using testing::word_list_text;

const Values& words() {
  return testing::word_list_words();
}
const Values& passages() {
  return testing::word_list_passages();
}

// Filler words from the word list until the values pass the compression threshold.
void fill_to_threshold(Values& values) {
  const Values& all = words();
  for (std::size_t i = 0; values.bytes.size() < FSST_LEAST_INPUT_SIZE; ++i) {
    // The index wraps round the list, which must therefore hold at least one word. The filler goes
    // after what the caller added, so the caller's values keep their indices.
    values.add(all.value(i % all.size()));
  }
}

struct Compressed {
  // Zeroed because the encoder leaves the bytes past the symbols as it finds them; the test of
  // stored input relies on this when it expects zeros after the header.
  std::vector<std::uint8_t> table = std::vector<std::uint8_t>(FSST_SYMBOL_TABLE_SIZE);
  Values codes;
};

Compressed compress(const Values& values) {
  Compressed out;
  // Two bytes for each input byte is the worst case, an escape and its literal every time. On
  // success the call shrinks both buffers to what it used.
  out.codes.bytes.resize(2 * values.bytes.size());
  out.codes.offsets.resize(2 * values.offsets.size());
  const auto result =
      fsst_compress(out.table, values.bytes, values.offsets, out.codes.bytes, out.codes.offsets);
  // EXPECT and not ASSERT, which works only in a function that returns void. The message is
  // evaluated on failure alone, when there is an error to read.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return out;
}

// No symbol is longer than 8 bytes, so a factor of 8 gives room for whatever the codes decode to.
// Stored data needs a factor of 1, which the tests of stored input pass.
Values decompress(const Compressed& in, std::size_t factor = 8) {
  Values out;
  out.bytes.resize(factor * in.codes.bytes.size());
  out.offsets.resize(in.codes.offsets.size());
  const auto result =
      fsst_decompress(in.table, in.codes.bytes, in.codes.offsets, out.bytes, out.offsets);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return out;
}

std::uint64_t header(const std::vector<std::uint8_t>& table) {
  std::uint64_t h;
  // Takes bytes 0 to 7 as one number in the machine's own byte order, as the decoder does. On a
  // little-endian machine byte 0 is the lowest and the magic fills the top four.
  std::memcpy(&h, table.data(), 8);
  return h;
}

// A stored table made by hand: compressed flag set, the given symbols in code order.
std::vector<std::uint8_t> table_of(const std::vector<std::string>& symbols) {
  std::vector<std::uint8_t> table(FSST_SYMBOL_TABLE_SIZE);
  // The count lands in byte 0 and the flag in byte 3, so a table of one symbol starts with
  // 0x4653535401000001. A count above 255 would spill into byte 1.
  const std::uint64_t h = FSST_MAGIC | std::uint64_t{1} << 24 | symbols.size();
  std::memcpy(table.data(), &h, 8);
  for (std::size_t code = 0; code < symbols.size(); ++code) {
    // Each symbol gets a slot of 8 bytes, zero past its length; a longer symbol would run into the
    // next slot. The lengths follow the last used slot: with two symbols they are bytes 24 and 25.
    std::memcpy(table.data() + 8 + 8 * code, symbols[code].data(), symbols[code].size());
    table[8 + 8 * symbols.size() + code] = std::uint8_t(symbols[code].size());
  }
  return table;
}

struct StoredSymbol {
  std::string bytes;
  std::uint8_t code;
};

std::vector<StoredSymbol> symbols_of(const std::vector<std::uint8_t>& table) {
  std::vector<StoredSymbol> symbols;
  // The count is needed first, because the lengths start at 8 + 8 * n. A symbol's position in the
  // table is its code.
  const std::size_t n = table[0];
  for (std::size_t code = 0; code < n; ++code) {
    symbols.push_back({std::string(reinterpret_cast<const char*>(table.data()) + 8 + 8 * code,
                                   table[8 + 8 * n + code]),
                       std::uint8_t(code)});
  }
  return symbols;
}

class CorpusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusTest, RoundTripsAndCompresses) {
  // Any parameter other than "words" selects the passages.
  const Values& values = GetParam() == "words" ? words() : passages();
  // A missing file gives an empty list. Without this check it would show up as a wrong flag below,
  // since input under the threshold is stored with flag 0.
  ASSERT_GE(values.bytes.size(), FSST_LEAST_INPUT_SIZE)
      << testing::kWordListPath << " is missing or short: scripts/install-deps.sh installs it";
  const Compressed compressed = compress(values);
  EXPECT_EQ(compressed.table[3], 1);
  // Masked because the low four bytes vary with the data: they hold the symbol count, the
  // terminator, the count of prefix symbols and the flag.
  EXPECT_EQ(header(compressed.table) & FSST_MAGIC, FSST_MAGIC);
  EXPECT_GT(compressed.table[0], 0);

  const Values back = decompress(compressed);
  ASSERT_THAT(back.offsets, ElementsAreArray(values.offsets));
  ASSERT_TRUE(back.bytes == values.bytes);

  // Counts the code bytes alone, without the 2312 bytes of the table or the offsets.
  const double ratio = double(values.bytes.size()) / double(compressed.codes.bytes.size());
  RecordProperty("compression_ratio", std::to_string(ratio));
  std::printf("%s: %zu values, %zu bytes -> %zu bytes, ratio %.3f, %u symbols\n",
              GetParam().c_str(), values.size(), values.bytes.size(), compressed.codes.bytes.size(),
              ratio, unsigned(compressed.table[0]));
  // Well below what any sample gives (about 1.8 and 1.58, the passages varying more, as their
  // samples hold few values), so that only a table that does not work fails.
  EXPECT_GT(ratio, GetParam() == "words" ? 1.7 : 1.4);
}

INSTANTIATE_TEST_SUITE_P(WordList, CorpusTest, ::testing::Values("words", "passages"));

TEST(FsstCompress, InputsBelowTheThresholdAreCopiedThrough) {
  Values values;
  values.add(std::string(FSST_LEAST_INPUT_SIZE - 1, 'a'));
  Compressed out = compress(values);
  // The input is one byte short of the threshold, so the header is the magic alone, with count 0
  // and flag 0.
  EXPECT_EQ(header(out.table), 0x4653535400000000u);
  EXPECT_TRUE(std::all_of(out.table.begin() + 8, out.table.end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(out.codes.bytes, values.bytes);
  EXPECT_EQ(out.codes.offsets, values.offsets);
  EXPECT_EQ(decompress(out, 1).bytes, values.bytes);

  // The value grows to 4194304 bytes, the threshold itself. Its end offset has to move too, or the
  // new byte would belong to no value.
  values.bytes.push_back('a');
  values.offsets.back() += 1;
  out = compress(values);
  EXPECT_EQ(out.table[3], 1);
  // To pass, a code must stand for more than four bytes on average, so symbols have to grow well
  // past pairs.
  EXPECT_LT(out.codes.bytes.size(), values.bytes.size() / 4);
  EXPECT_EQ(decompress(out).bytes, values.bytes);
}

TEST(FsstCompress, EmptyValuesRepeatOffsets) {
  Values values;
  values.add("");
  values.add("");
  fill_to_threshold(values);
  // Added after the filler so that an empty value also ends the input; its end must repeat the
  // offset before it.
  values.add("");
  const Compressed out = compress(values);
  EXPECT_EQ(out.codes.offsets[0], 0);
  EXPECT_EQ(out.codes.offsets[1], 0);
  EXPECT_EQ(out.codes.offsets[2], 0);
  EXPECT_EQ(out.codes.offsets.back(), out.codes.offsets[out.codes.offsets.size() - 2]);
  const Values back = decompress(out);
  EXPECT_EQ(back.offsets, values.offsets);
  EXPECT_EQ(back.bytes, values.bytes);
}

// Offsets into a larger buffer (a slice) compress from their first value; the codes' offsets
// start at 0.
TEST(FsstCompress, OffsetsNeedNotStartAtZero) {
  Values values;
  values.add("a prefix that no offset names");
  fill_to_threshold(values);
  // Dropping the first offset makes the slice start at 29, the length of the prefix, while the
  // whole buffer is still passed as input.
  const std::vector<std::int32_t> slice(values.offsets.begin() + 1, values.offsets.end());
  Compressed out;
  out.codes.bytes.resize(2 * values.bytes.size());
  // One entry for each input offset is the least the encoder accepts.
  out.codes.offsets.resize(slice.size());
  ASSERT_TRUE(fsst_compress(out.table, values.bytes, slice, out.codes.bytes, out.codes.offsets));
  EXPECT_EQ(out.codes.offsets.front(), 0);
  const Values back = decompress(out);
  ASSERT_EQ(back.size(), values.size() - 1);
  // The slice leaves out the prefix, so value i of the result is value i + 1 of the input. Only
  // every 997th value is compared; the check after the loop covers the total length.
  for (std::size_t i = 0; i < back.size(); i += 997) EXPECT_EQ(back.value(i), values.value(i + 1));
  EXPECT_EQ(back.offsets.back(), values.offsets.back() - values.offsets[1]);
}

// The codes of a long value are those of its 511-byte pieces compressed as values of their own.
TEST(FsstCompress, LongValuesAreCompressedInPieces) {
  // 1200 bytes make two full pieces and a rest: 511 + 511 + 178. The three values after the whole
  // text are exactly these pieces.
  const std::string text = word_list_text().substr(1000, 1200);
  Values values;
  values.add(text);
  values.add(text.substr(0, 511));
  values.add(text.substr(511, 511));
  values.add(text.substr(1022));
  ASSERT_EQ(values.value(3).size(), 178u);
  fill_to_threshold(values);
  const Compressed out = compress(values);
  // All four values go through one call and share its table, so their codes can be compared.
  // Nothing in the codes marks where a piece ends: the codes of the three pieces, joined, must
  // equal those of the whole text.
  EXPECT_EQ(out.codes.value(0), std::string(out.codes.value(1)) + std::string(out.codes.value(2)) +
                                    std::string(out.codes.value(3)));
  EXPECT_EQ(decompress(out).value(0), text);
}

// Each byte value alone: a 1-byte symbol becomes its code, any other byte an escape.
TEST(FsstCompress, BytesWithoutSymbolsAreEscaped) {
  Values values;
  // Value b is the single byte b, so its codes are found at index b below. A value of one byte
  // leaves no room for a longer symbol to match.
  for (int b = 0; b < 256; ++b) values.add(std::string(1, char(b)));
  fill_to_threshold(values);
  const Compressed out = compress(values);
  // -1 marks a byte without a 1-byte symbol, which must then come out as an escape.
  std::vector<int> code_of(256, -1);
  for (const StoredSymbol& s : symbols_of(out.table)) {
    if (s.bytes.size() == 1) code_of[std::uint8_t(s.bytes[0])] = s.code;
  }
  int escaped = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string codes(out.codes.value(b));
    if (code_of[b] >= 0) {
      EXPECT_EQ(codes, std::string(1, char(code_of[b]))) << b;
    } else {
      // This holds for byte 255 as well, written as 255, 255: the second is a literal and not
      // another escape.
      EXPECT_EQ(codes, std::string({char(FSST_ESCAPE_CODE), char(b)})) << b;
      ++escaped;
    }
  }
  // Makes sure that the escape branch was really taken: at most 155 of the 256 byte values may
  // have a symbol of their own.
  EXPECT_GT(escaped, 100);
  EXPECT_EQ(decompress(out).bytes, values.bytes);
}

// The terminator (stored low byte) is a 1-byte symbol, and no longer symbol holds it; also
// when the most common bytes of the input are small ones.
TEST(FsstCompress, TerminatorIsASymbolOfItsOwn) {
  Values numbers;
  for (std::uint32_t i = 0; numbers.bytes.size() < FSST_LEAST_INPUT_SIZE; ++i) {
    const std::uint32_t value = i % 50000;
    // Takes the first three bytes of the number in memory. On a little-endian machine 300 becomes
    // 0x2C, 0x01, 0x00, and the third byte is 0 throughout, as 49999 fits in two bytes.
    numbers.add(std::string(reinterpret_cast<const char*>(&value), 3));
  }
  for (const Values& values : {words(), numbers}) {
    const Compressed out = compress(values);
    // Byte 1 of the header. It is cast to char to match the symbol bytes, so that values above 127
    // compare equal even where char is signed.
    const char terminator = char(out.table[1]);
    int singles = 0;
    for (const StoredSymbol& s : symbols_of(out.table)) {
      if (s.bytes.size() == 1) {
        singles += s.bytes[0] == terminator;
      } else {
        EXPECT_EQ(s.bytes.find(terminator), std::string::npos);
      }
    }
    EXPECT_EQ(singles, 1);
    EXPECT_EQ(decompress(out).bytes, values.bytes);
  }
}

// Codes are numbered by length class: 2-byte symbols that start a longer symbol, the other
// 2-byte symbols, then 3 to 8 bytes, 1-byte symbols last.
TEST(FsstCompress, StoredCodesFollowLengthClasses) {
  for (const Values* values : {&words(), &passages()}) {
    const Compressed out = compress(*values);
    const std::vector<StoredSymbol> symbols = symbols_of(out.table);
    // Counts the leading run of 2-byte symbols. One that turned up further on would fail the check
    // of the lengths in the last loop.
    std::size_t two = 0;
    while (two < symbols.size() && symbols[two].bytes.size() == 2) ++two;
    ASSERT_GT(two, 0u);
    const auto starts_longer = [&](const std::string& pair) {
      return std::any_of(symbols.begin(), symbols.end(), [&](const StoredSymbol& s) {
        return s.bytes.size() >= 3 && s.bytes.compare(0, 2, pair) == 0;
      });
    };
    // Byte 2 of the header counts the 2-byte symbols that also start a longer one. They come
    // first, so starts_longer must hold below this index and fail from it up to the end of the
    // run.
    const std::size_t prefixes = out.table[2];
    ASSERT_LE(prefixes, two);
    for (std::size_t i = 0; i < two; ++i) {
      EXPECT_EQ(starts_longer(symbols[i].bytes), i < prefixes) << i;
    }
    // Starts one past the first symbol after the run, so that both symbols compared lie outside
    // it.
    for (std::size_t i = two + 1; i < symbols.size(); ++i) {
      const std::size_t before = symbols[i - 1].bytes.size(), now = symbols[i].bytes.size();
      // Lengths may stay or rise until the 1-byte symbols begin, and then only 1 may follow: 3, 3,
      // 5, 8, 1, 1 passes, while 3, 1, 4 fails at the 4.
      EXPECT_TRUE(now == 1 || (before != 1 && before <= now)) << i;
    }
  }
}

// Every byte value common in one long value leaves no byte to terminate pieces, and no
// table saves anything on such a sample: the values are stored, not refused.
TEST(FsstCompress, StoresWhatNoTableCompresses) {
  std::string period;
  for (int b = 0; b < 256; ++b) period += char(b);
  // The explicit length of 8 is needed, as the literal would otherwise end at its first zero byte.
  // The period is then 256 + 8 = 264 bytes.
  period += std::string("x\0\0\0x\0\0\0", 8);
  std::string value;
  // 33000 periods of 264 bytes are 8712000 bytes, above the threshold, so it is not the size that
  // makes the encoder store them.
  for (int i = 0; i < 33000; ++i) value += period;
  Values values;
  values.add(value);
  const Compressed out = compress(values);
  // The same header as for short input: magic, count 0 and flag 0. The decoder then needs room for
  // the input's size only, hence the factor of 1 below.
  EXPECT_EQ(header(out.table), 0x4653535400000000u);
  EXPECT_EQ(out.codes.bytes, values.bytes);
  EXPECT_EQ(decompress(out, 1).bytes, values.bytes);
}

TEST(FsstCompress, RefusesBadBuffers) {
  Values big;
  fill_to_threshold(big);
  struct Case {
    std::size_t table, output, offsets;
    std::string message;
  };
  // Each case spoils one size and keeps the others acceptable, so the message shows which check
  // refused the call. The least room for the output is the input's size, hence the failure at one
  // byte less.
  const std::size_t bytes = big.bytes.size(), offsets = big.offsets.size();
  const Case cases[] = {
      {2311, bytes, offsets, "the symbol table buffer for FSST encoder must have size 2312"},
      {2313, bytes, offsets, "the symbol table buffer for FSST encoder must have size 2312"},
      {2312, bytes - 1, offsets, "output buffer too small for FSST encoder"},
      {2312, bytes, offsets - 1, "output offsets buffer too small for FSST encoder"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> table(c.table), output(c.output);
    std::vector<std::int32_t> output_offsets(c.offsets);
    const auto result = fsst_compress(table, big.bytes, big.offsets, output, output_offsets);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), FsstErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Room for the input's bytes is not room for its escapes: random bytes compress to a little
// more than they are, and the encoder stops at the end of the room it was given.
TEST(FsstCompress, OutputThatFillsUpFails) {
  Values values;
  // The seed is fixed and the standard defines the generator's sequence, so each run compresses
  // the same bytes.
  std::mt19937 random(7);
  std::string value(64, ' ');
  while (values.bytes.size() < FSST_LEAST_INPUT_SIZE) {
    for (char& c : value) c = char(random());
    values.add(value);
  }
  // As much room as the input has bytes gets past the check at the start of the call, so the
  // failure has to come from the encoding itself.
  std::vector<std::uint8_t> table(FSST_SYMBOL_TABLE_SIZE), output(values.bytes.size());
  std::vector<std::int32_t> offsets(values.offsets.size());
  const auto result = fsst_compress(table, values.bytes, values.offsets, output, offsets);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "output buffer too small for FSST encoder");
  // A failed call leaves the buffer at the caller's size, which is also why offsets can be used
  // again below without resizing.
  EXPECT_EQ(output.size(), values.bytes.size());

  output.resize(2 * values.bytes.size());
  ASSERT_TRUE(fsst_compress(table, values.bytes, values.offsets, output, offsets).has_value());
  // The same input succeeds with twice the room and ends up larger than it was, so the failure
  // above was really due to lack of room.
  EXPECT_GT(output.size(), values.bytes.size());
}

TEST(FsstCompress, RefusesBadOffsets) {
  Values big;
  fill_to_threshold(big);
  // One fault each: a value that ends before it starts, an end one byte past the input, and a
  // start before the input. The last still rises from entry to entry, so a check of the order
  // alone would miss it.
  for (const auto& mutate : std::vector<std::function<void(std::vector<std::int32_t>&)>>{
           [](auto& o) { o[5] = o[4] - 1; },
           [](auto& o) { o.back() += 1; },
           [](auto& o) { o[0] = -1; },
       }) {
    // A fresh copy for each round, so that the faults do not add up.
    std::vector<std::int32_t> offsets = big.offsets;
    mutate(offsets);
    std::vector<std::uint8_t> table(FSST_SYMBOL_TABLE_SIZE), output(2 * big.bytes.size());
    std::vector<std::int32_t> output_offsets(offsets.size());
    const auto result = fsst_compress(table, big.bytes, offsets, output, output_offsets);
    ASSERT_FALSE(result.has_value());
    // The encoder blames the caller for bad offsets, whereas the decoder reports the same faults
    // as InvalidData.
    EXPECT_EQ(result.error().kind(), FsstErrorKind::InvalidInput);
  }
}

Result<std::string> decode(const std::vector<std::uint8_t>& table,
                           const std::vector<std::uint8_t>& codes, std::size_t room) {
  // The room is left to the caller, so that tests can sit right at a limit. On success the decoder
  // cuts the buffer to the decoded length, and the returned string holds nothing more.
  std::vector<std::uint8_t> output(room);
  std::vector<std::int32_t> offsets{0, std::int32_t(codes.size())}, output_offsets(2);
  if (auto r = fsst_decompress(table, codes, offsets, output, output_offsets); !r) {
    return std::unexpected(r.error());
  }
  return std::string(output.begin(), output.end());
}

TEST(FsstDecompress, EscapesAndCodesBeyondTheTable) {
  const std::vector<std::uint8_t> table = table_of({"ab", "cde", "x"});
  // With no symbols in the table an escape still yields its literal. The room of 6 is three times
  // the two code bytes, the least that compressed data is accepted with.
  EXPECT_EQ(decode(table_of({}), {255, 0x41}, 6).value(), "A");
  // 0 gives "ab", the escape a zero byte, 1 "cde" and 2 "x": 2 + 1 + 3 + 1 = 7 bytes. The length
  // is spelled out because of the zero byte inside.
  EXPECT_EQ(decode(table, {0, 255, 0x00, 1, 2}, 15).value(), std::string("ab\0cdex", 7));
  // Codes 3 to 254 have no symbol.
  EXPECT_EQ(decode(table, {3, 0, 200, 254, 1, 7}, 18).value(), "abcde");
  EXPECT_EQ(decode(table, {0, 255}, 6).error().message(),
            "an FSST compressed value ends inside an escape");
}

TEST(FsstDecompress, NeedsThreeTimesTheInputWhenCompressed) {
  const std::vector<std::uint8_t> table = table_of({"a"});
  const std::vector<std::uint8_t> codes(10, 0);
  // Ten codes ask for 30 bytes of room up front, so 29 are refused although the values decode to
  // only 10.
  EXPECT_EQ(decode(table, codes, 29).error().message(), "output buffer too small for FSST decoder");
  EXPECT_EQ(decode(table, codes, 30).value(), std::string(10, 'a'));
  // Decoded data past the room fails instead of being written.
  const std::vector<std::uint8_t> long_symbol = table_of({"12345678"});
  // Two codes need just 6 bytes to pass the first check, but they decode to 16, so a room of 15
  // fails once the lengths have been added up.
  EXPECT_EQ(decode(long_symbol, {0, 0}, 15).error().message(),
            "output buffer too small for FSST decoder");
  EXPECT_EQ(decode(long_symbol, {0, 0}, 16).value(), "1234567812345678");
}

TEST(FsstDecompress, RefusesBadTables) {
  struct Case {
    std::vector<std::uint8_t> table;
    FsstErrorKind kind;
    std::string message;
  };
  std::vector<std::uint8_t> no_magic = table_of({"a"});
  // Byte 7 is the top byte of the magic; the rest of the table stays valid.
  no_magic[7] = 0;
  std::vector<std::uint8_t> bad_length = table_of({"a", "b"});
  // Past the 8 bytes of header and two slots of 8 come the lengths, so index 25 is the length of
  // code 1. The longest length allowed is 8.
  bad_length[8 + 16 + 1] = 9;
  // Both still begin with a good header. The decoder checks the magic before the size, so these
  // two report the size, while input too short for a header counts as bad data.
  std::vector<std::uint8_t> short_table = table_of({}), long_table = table_of({});
  short_table.pop_back();
  long_table.push_back(0);
  const Case cases[] = {
      {{}, FsstErrorKind::InvalidData, "the input buffer is not a valid FSST compressed data"},
      {{0x54, 0x53, 0x53},
       FsstErrorKind::InvalidData,
       "the input buffer is not a valid FSST compressed data"},
      {no_magic, FsstErrorKind::InvalidData,
       "the input buffer is not a valid FSST compressed data"},
      {short_table, FsstErrorKind::InvalidInput,
       "the symbol table buffer for FSST decoder must have size 2312"},
      {long_table, FsstErrorKind::InvalidInput,
       "the symbol table buffer for FSST decoder must have size 2312"},
      {bad_length, FsstErrorKind::InvalidData, "the FSST symbol with code 1 has length 9"},
  };
  for (const Case& c : cases) {
    // The table is read before the buffers are looked at, so its error is the one returned.
    const auto result = decode(c.table, {0}, 8);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(FsstDecompress, RefusesBadOffsetsAndSmallOffsetBuffers) {
  const std::vector<std::uint8_t> table = table_of({"a"}), codes{0, 0, 0};
  // 9 bytes are three times the three codes, so the room is sufficient and the offsets alone cause
  // the failures. The buffers can serve all rounds because a failed call keeps their sizes.
  std::vector<std::uint8_t> output(9);
  std::vector<std::int32_t> output_offsets(3);
  for (const std::vector<std::int32_t>& offsets :
       {std::vector<std::int32_t>{0, 2, 1}, {0, 1, 4}, {-1, 1, 2}}) {
    const auto result = fsst_decompress(table, codes, offsets, output, output_offsets);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), FsstErrorKind::InvalidData);
  }
  // Two entries for three input offsets, which are valid themselves this time.
  std::vector<std::int32_t> two(2);
  const auto result =
      fsst_decompress(table, codes, std::vector<std::int32_t>{0, 1, 3}, output, two);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "output offsets buffer too small for FSST decoder");
}

TEST(FsstDecompress, StoredDataIsCopiedThrough) {
  std::vector<std::uint8_t> table(FSST_SYMBOL_TABLE_SIZE);
  // Writes only the magic; byte 3 stays 0, which marks the data as stored.
  std::memcpy(table.data(), &FSST_MAGIC, 8);
  // Read as codes, the first value would be an escape without its literal and would fail. Stored
  // data is copied without being interpreted.
  const std::vector<std::uint8_t> input{255, 1, 2};
  const std::vector<std::int32_t> offsets{0, 1, 3};
  // Stored data needs as much room as the input, 3 bytes here, and not three times that.
  std::vector<std::uint8_t> output(2);
  std::vector<std::int32_t> output_offsets(3);
  EXPECT_EQ(fsst_decompress(table, input, offsets, output, output_offsets).error().message(),
            "output buffer too small for FSST decoder");
  output.resize(3);
  ASSERT_TRUE(fsst_decompress(table, input, offsets, output, output_offsets).has_value());
  EXPECT_EQ(output, input);
  EXPECT_EQ(output_offsets, offsets);
}

// The exact size and the decoding into exactly that room agree with the sized decoder, in
// runs of plain codes long enough for the eight-at-a-time count, with escapes among them and
// at a value's end.
TEST(FsstDecompress, ExactSizeIsWhatDecodingWritesIntoThatRoom) {
  const auto table = read_decode_table(table_of({"ab", "cde", "x", "12345678"})).value();
  struct Case {
    std::vector<std::uint8_t> codes;
    std::vector<std::int32_t> offsets;
    std::string decoded;
  };
  // The second case is one group of eight codes and two left over: 28 + 5 = 33 bytes. The third
  // has an escape inside its first value. In the last, eight codes make 64 bytes and two escapes
  // add one each; the total of 66 is just enough for the decoder to take the first eight at once,
  // which needs 65.
  const Case cases[] = {
      {{}, {0}, ""},
      {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}, {0, 10}, "abcdex12345678abcdex12345678abcde"},
      {{0, 1, 255, 0x41, 2, 2, 2, 2, 2, 2, 1}, {0, 4, 11}, "abcdeAxxxxxxcde"},
      {{3, 3, 3, 3, 3, 3, 3, 3, 255, 0xC3, 255, 0xA9},
       {0, 8, 12},
       "1234567812345678123456781234567812345678123456781234567812345678\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const std::string& expected = c.decoded;
    const std::size_t size = fsst_decompressed_size(table, c.codes, c.offsets).value();
    EXPECT_EQ(size, expected.size());
    // Exactly the decoded size. fsst_decompress would refuse this for the third case, where 11
    // codes need 33 bytes of room up front though they decode to 15.
    std::vector<std::uint8_t> output(size);
    std::vector<std::int32_t> output_offsets(c.offsets.size());
    ASSERT_EQ(fsst_decompress_into(table, c.codes, c.offsets, output, output_offsets).value(),
              size);
    EXPECT_EQ(std::string(output.begin(), output.end()), expected);
    if (!c.offsets.empty()) {
      EXPECT_EQ(std::size_t(output_offsets.back()), size);
    }
  }
  // The escape is the last of eight codes, so the group cannot be counted as a whole; the codes
  // are then read one by one until the escape finds no literal.
  const std::vector<std::uint8_t> ends_in_escape{0, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(fsst_decompressed_size(table, ends_in_escape, std::vector<std::int32_t>{0, 8})
                .error()
                .message(),
            "an FSST compressed value ends inside an escape");
  // The escape ends the first value, and the 2 after it belongs to the second. Read as one run,
  // the codes would seem complete; only the end of each value shows the fault.
  const std::vector<std::uint8_t> escape_at_a_values_end{0, 255, 2};
  const std::vector<std::int32_t> two_values{0, 2, 3};
  std::vector<std::uint8_t> room(16);
  std::vector<std::int32_t> room_offsets(3);
  EXPECT_EQ(fsst_decompress_into(table, escape_at_a_values_end, two_values, room, room_offsets)
                .error()
                .message(),
            "an FSST compressed value ends inside an escape");
}

// Each value decoded on its own, a code at a time: what the fast paths must reproduce.
std::string reference_decode(const std::vector<std::string>& symbols,
                             std::span<const std::uint8_t> codes) {
  std::string out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == FSST_ESCAPE_CODE) {
      // Steps over the literal as well. The codes must not end in an escape, or this would read
      // past them.
      out.push_back(char(codes[++i]));
    } else if (codes[i] < symbols.size()) {
      out += symbols[codes[i]];
    }
  }
  return out;
}

// Seeded values of 0 to 30 codes over symbols of 1 to 8 bytes, with escapes nowhere, rarely
// or often: the offsets and the bytes of both decoding paths (offsets then values, and into
// a room) agree with the reference at every length, the short values at the end of the codes
// included, and a value that ends in an escape fails whichever path reads it.
TEST(FsstDecompress, FastPathsAgreeWithACodeAtATimeDecodeAtEveryValueLength) {
  std::mt19937_64 random(113);
  std::vector<std::string> symbols;
  // 200 symbols leave codes 200 to 254 without one; code 230 below is picked from these.
  for (int i = 0; i < 200; ++i) {
    std::string symbol(1 + random() % 8, ' ');
    for (char& c : symbol) c = char('a' + random() % 26);
    symbols.push_back(symbol);
  }
  const auto table = read_decode_table(table_of(symbols)).value();
  // With 0 percent the offsets come from the pass for codes without escapes. As soon as one escape
  // occurs, the pass that goes value by value takes over.
  for (const unsigned escape_percent : {0u, 3u, 40u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> codes;
      std::vector<std::int32_t> offsets{0};
      std::string expected;
      std::vector<std::int32_t> expected_offsets{0};
      const int values = 1 + int(random() % 60);
      for (int v = 0; v < values; ++v) {
        const std::size_t first = codes.size();
        // Up to 30 picks; an escape adds two bytes, so a value can take up to 60 code bytes.
        const std::size_t n = random() % 31;
        for (std::size_t k = 0; k < n; ++k) {
          if (random() % 100 < escape_percent) {
            codes.push_back(FSST_ESCAPE_CODE);
            codes.push_back(std::uint8_t(random()));
          } else {
            // Now and then a code without a symbol, which decodes to nothing.
            codes.push_back(std::uint8_t(random() % 16 == 0 ? 230 : random() % symbols.size()));
          }
        }
        offsets.push_back(std::int32_t(codes.size()));
        // Only the codes from `first` on belong to this value, so the reference decodes each value
        // apart from its neighbours.
        expected += reference_decode(symbols, std::span(codes).subspan(first));
        expected_offsets.push_back(std::int32_t(expected.size()));
      }
      std::vector<std::int32_t> decoded_offsets(offsets.size());
      ASSERT_EQ(fsst_decoded_offsets(table, codes, offsets, decoded_offsets).value(),
                expected.size());
      EXPECT_EQ(decoded_offsets, expected_offsets);
      // The same codes behind bytes that the offsets skip decode the same.
      std::vector<std::uint8_t> shifted(5 + codes.size(), FSST_ESCAPE_CODE);
      // The five skipped bytes are escape codes, so a decoder that began at the start of the input
      // and not at the first offset would go wrong. The decoded offsets must still start at 0.
      std::copy(codes.begin(), codes.end(), shifted.begin() + 5);
      std::vector<std::int32_t> shifted_offsets(offsets);
      for (std::int32_t& o : shifted_offsets) o += 5;
      std::vector<std::int32_t> shifted_decoded(offsets.size());
      ASSERT_EQ(fsst_decoded_offsets(table, shifted, shifted_offsets, shifted_decoded).value(),
                expected.size());
      EXPECT_EQ(shifted_decoded, expected_offsets);
      // Has to be the exact size, since fsst_decode_values refuses larger room as well as smaller.
      std::vector<std::uint8_t> output(expected.size());
      ASSERT_TRUE(fsst_decode_values(table, codes, offsets, output).has_value());
      EXPECT_EQ(std::string(output.begin(), output.end()), expected);
      // Spare room is allowed here. The buffer is not resized, so the returned count tells how
      // much of it holds decoded data.
      std::vector<std::uint8_t> room(expected.size() + 100);
      std::vector<std::int32_t> room_offsets(offsets.size());
      ASSERT_EQ(fsst_decompress_into(table, codes, offsets, room, room_offsets).value(),
                expected.size());
      EXPECT_EQ(std::string(room.begin(), room.begin() + std::ptrdiff_t(expected.size())),
                expected);
      EXPECT_EQ(room_offsets, expected_offsets);
      // Other room than the exact size fails and writes nothing past it.
      if (!expected.empty()) {
        // The decoder is given all but the last nine bytes, one too few for the values. The final
        // byte keeps its fill unless something is written far past the room.
        std::vector<std::uint8_t> short_room(expected.size() + 8, 0xEE);
        EXPECT_FALSE(fsst_decode_values(table, codes, offsets,
                                        std::span(short_room).first(expected.size() - 1))
                         .has_value());
        EXPECT_EQ(short_room.back(), 0xEE);
      }
      // An escape that ends the first value fails, its literal taken from the next value.
      if (values > 1 && offsets[1] > 0) {
        std::vector<std::uint8_t> broken = codes;
        broken[std::size_t(offsets[1]) - 1] = FSST_ESCAPE_CODE;
        // After another 255 the new byte could be that escape's literal: 255, 0x41 would become
        // 255, 255, which decodes without error. Such values are left out.
        if (offsets[1] < 2 || broken[std::size_t(offsets[1]) - 2] != FSST_ESCAPE_CODE) {
          const auto failed = fsst_decoded_offsets(table, broken, offsets, decoded_offsets);
          ASSERT_FALSE(failed.has_value());
          EXPECT_EQ(failed.error().message(), "an FSST compressed value ends inside an escape");
        }
      }
    }
  }
}

}  // namespace
}  // namespace fsst
