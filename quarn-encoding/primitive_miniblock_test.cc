/*
 * Follows a mini-block page through its reading steps: chunk metadata and chunk bodies are parsed,
 * the repetition index is written and read back, wanted rows are planned into chunk instructions
 * and drained, and rows are mapped to item and level ranges. The tests share no state; they build
 * their bytes, levels or blocks by hand and compare exact results. Beside the good cases stand
 * damaged or out-of-range inputs, which must come back as error results.
 */
#include "quarn-encoding/primitive_miniblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace quarn_encoding {
namespace {

using P = PreambleAction;

// Puts the low byte first, so a test can state its table as 16-bit words: 0x0102 becomes the bytes
// 02 01.
std::vector<uint8_t> u16_bytes(std::initializer_list<uint16_t> words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(uint8_t(w));
    out.push_back(uint8_t(w >> 8));
  }
  return out;
}

// Same low-byte-first order for the 64-bit words of the repetition index, which takes two words
// per chunk.
std::vector<uint8_t> u64_bytes(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> out;
  for (uint64_t w : words) {
    for (int b = 0; b < 8; ++b) out.push_back(uint8_t(w >> (8 * b)));
  }
  return out;
}

TEST(MiniBlockMetadata, LastChunkHoldsTheRest) {
  // 5000 values in chunks of 4096: chunk 1 holds 904 whatever its low bits say.
  auto meta = u16_bytes({chunk_metadata_word(16384, 12), chunk_metadata_word(3616, 12)});
  // The third argument is the position of the first chunk. The second chunk follows directly, at
  // 1000 + 16384 = 17384, and its count is 5000 - 4096 = 904.
  auto chunks = parse_chunk_metadata(meta, 5000, 1000);
  ASSERT_TRUE(chunks.has_value()) << chunks.error();
  EXPECT_EQ(*chunks, (std::vector<ChunkMeta>{{4096, 16384, 1000}, {904, 3616, 17384}}));

  // Three bytes are not a whole number of 16-bit metadata words.
  EXPECT_FALSE(parse_chunk_metadata(std::vector<uint8_t>{1, 2, 3}, 5, 0).has_value());
  // Earlier chunks claiming more values than the page has.
  EXPECT_FALSE(parse_chunk_metadata(u16_bytes({12, 0}), 10, 0).has_value());
}

TEST(MiniBlockChunk, SplitsHeaderLevelsAndValues) {
  // No levels: the values start at offset 8.
  std::vector<uint8_t> chunk = u16_bytes({0, 0, 4});
  chunk.insert(chunk.end(), {0, 0, 9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0, 0});
  auto parts = split_chunk(std::span(chunk).first(16));
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(parts->rep.empty() && parts->def.empty());
  EXPECT_EQ(parts->values.data(), chunk.data() + 8);
  EXPECT_EQ(parts->values.size(), 4u);

  // Four bytes of repetition levels (1, 2), then two of definition levels (3), then padding up to
  // 16 bytes.
  std::vector<uint8_t> levels = u16_bytes({4, 2, 0, 1, 2, 3, 0, 0});
  parts = split_chunk(levels);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*read_levels(parts->rep), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(*read_levels(parts->def), (std::vector<uint16_t>{3}));
  EXPECT_TRUE(parts->values.empty());
}

TEST(MiniBlockChunk, DamagedChunksAreRefused) {
  // In turn: too short for the 6-byte header, 4 bytes of repetition levels announced with nothing
  // behind the header, and 8 bytes of values announced where the chunk ends at offset 8.
  for (const std::vector<uint8_t>& chunk :
       {std::vector<uint8_t>{1, 0, 0}, u16_bytes({4, 0, 0}), u16_bytes({0, 0, 8, 0})}) {
    EXPECT_FALSE(split_chunk(chunk).has_value());
  }
  EXPECT_FALSE(read_levels(std::vector<uint8_t>{1, 2, 3}).has_value());
}

TEST(MiniBlockChunk, UnalignedValuesAreCopiedToAlignedMemory) {
  std::vector<uint8_t> storage(64 + 17, 0);
  auto chunk = QuarnBuffer::owned(std::vector<uint8_t>(storage.begin() + 1, storage.end()));
  // Offset 3 cannot be a multiple of 8 when the buffer itself starts on one, so these bytes need a
  // copy before they can be read as 8-byte values.
  std::span<const uint8_t> bytes = chunk.bytes().subspan(3, 8);
  QuarnBuffer values = aligned_chunk_values(chunk, bytes, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % 8, 0u);
  EXPECT_EQ(values.size(), 8u);
  QuarnBuffer whole = aligned_chunk_values(chunk, chunk.bytes().first(8), 8);
  EXPECT_EQ(whole.size(), 8u);
  EXPECT_EQ(std::memcmp(whole.data(), chunk.data(), 8), 0);
}

TEST(RepetitionIndex, WrittenAndParsed) {
  const uint16_t M = 1;
  std::vector<std::vector<uint16_t>> levels{{M, 0, 0, M, 0}, {0, M, 0}};
  std::vector<uint64_t> words = write_repetition_index(levels, M);
  // Each chunk has a pair: rows that end in it, and items of a row left open at its end. The first
  // chunk ends one row and leaves two items open; the second ends that open row and its own, hence
  // 2, 0.
  EXPECT_EQ(words, (std::vector<uint64_t>{1, 2, 2, 0}));
  std::vector<ChunkMeta> chunks{{3, 8, 0}, {2, 8, 8}};
  auto bytes = u64_bytes(words);
  auto blocks = build_repetition_index(std::span<const uint8_t>(bytes), 1, chunks);
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  // A block holds the first row that starts in the chunk, the number of rows starting there (an
  // unfinished one included), and whether it has a preamble and a trailer. Row 1 starts in chunk 0
  // and ends in chunk 1, so chunk 1 counts from row 2.
  EXPECT_EQ(*blocks, (std::vector<RepIndexBlock>{{0, 2, false, true}, {2, 1, true, false}}));

  // A chunk that begins at a row start completes the previous chunk's last row.
  EXPECT_EQ(write_repetition_index(std::vector<std::vector<uint16_t>>{{M, 0}, {M, 0}}, M),
            (std::vector<uint64_t>{1, 0, 1, 0}));

  // No index: one row per value.
  blocks = build_repetition_index(std::nullopt, 0, chunks);
  EXPECT_EQ(*blocks, (std::vector<RepIndexBlock>{{0, 3, false, false}, {3, 2, false, false}}));

  // Twelve bytes are one and a half 64-bit words.
  auto odd = std::vector<uint8_t>(12, 0);
  EXPECT_FALSE(build_repetition_index(std::span<const uint8_t>(odd), 1, chunks).has_value());
  // The last chunk claims 3 items of an open row, but no chunk follows to finish it.
  auto trailer_last = u64_bytes({1, 0, 1, 3});
  EXPECT_FALSE(
      build_repetition_index(std::span<const uint8_t>(trailer_last), 1, chunks).has_value());
  // One pair of words cannot describe two chunks.
  auto short_index = u64_bytes({1, 0});
  EXPECT_FALSE(
      build_repetition_index(std::span<const uint8_t>(short_index), 1, chunks).has_value());
}

TEST(PlanChunkReads, RowSpanningThreeChunks) {
  // Chunk A: rows 0, 1 and the head of row 2; B: the middle of row 2; C: its tail and row 3.
  std::vector<RepIndexBlock> blocks{{0, 3, false, true}, {3, 0, true, true}, {3, 1, true, false}};
  std::vector<RowRange64> ranges{{1, 3}};
  auto plan = plan_chunk_reads(blocks, ranges);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The take count leaves out the trailer. B starts no row but has a trailer, so its count is 0 -
  // 1, which wraps to the largest 64-bit value; draining adds the trailer back and arrives at 0.
  const uint64_t wrapped = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(*plan, (std::vector<ChunkInstructions>{{0, P::Absent, 1, 1, true},
                                                   {1, P::Take, 0, wrapped, true},
                                                   {2, P::Take, 0, 0, false}}));
  EXPECT_EQ(chunks_to_read(*plan), (std::vector<size_t>{0, 1, 2}));

  ChunkDrainer drainer(*plan);
  // Two rows are asked for, yet three chunks come back, because row 2 is complete only with its
  // tail in C.
  auto drained = drainer.drain(2);
  ASSERT_TRUE(drained.has_value()) << drained.error();
  ASSERT_EQ(drained->size(), 3u);
  EXPECT_EQ((*drained)[0].rows_to_take, 2u);
  EXPECT_EQ((*drained)[1].rows_to_take, 0u);  // B is read whole as the row's continuation
  EXPECT_EQ((*drained)[1].preamble_action, P::Take);
  EXPECT_EQ((*drained)[2].rows_to_take, 0u);
  EXPECT_EQ((*drained)[2].preamble_action, P::Take);
  EXPECT_TRUE(drainer.done());
  EXPECT_FALSE(drainer.drain(1).has_value());

  // Starting at row 3 goes straight to C, skipping its preamble; B is not read.
  ranges = {{3, 4}};
  plan = plan_chunk_reads(blocks, ranges);
  EXPECT_EQ(*plan, (std::vector<ChunkInstructions>{{2, P::Skip, 0, 1, false}}));
  // The blocks hold rows 0 to 3, so row 4 is past the end.
  ranges = {{4, 5}};
  EXPECT_FALSE(plan_chunk_reads(blocks, ranges).has_value());
}

TEST(PlanChunkReads, AdjacentRangesMerge) {
  std::vector<RepIndexBlock> blocks{{0, 10, false, false}};
  std::vector<RowRange64> adjacent{{0, 2}, {2, 5}}, apart{{0, 2}, {3, 5}};
  // Ranges that touch become one instruction for 5 rows; with row 2 left out, the same chunk gets
  // two instructions.
  EXPECT_EQ(*plan_chunk_reads(blocks, adjacent),
            (std::vector<ChunkInstructions>{{0, P::Absent, 0, 5, false}}));
  EXPECT_EQ(
      *plan_chunk_reads(blocks, apart),
      (std::vector<ChunkInstructions>{{0, P::Absent, 0, 2, false}, {0, P::Absent, 3, 2, false}}));
}

TEST(MapRowRange, LevelsAndItems) {
  // Rows: [a, b], [] (invisible), [c]; max_rep 1, max_visible 0.
  std::vector<uint16_t> rep{1, 0, 1, 1}, def{0, 0, 1, 0};
  ChunkLevels levels{rep, def, 1, 0, 3};
  struct Case {
    RowRange64 rows;
    PreambleAction preamble;
    ChunkRanges want;
  };
  // The wanted pair is items first, then levels. Slot 2 is invisible, so row 1 covers levels 2..3
  // but the empty item range 2..2, and row 2 has item 2 at level 3.
  for (const Case& c :
       {Case{{0, 1}, P::Absent, {{0, 2}, {0, 2}}},
        Case{{1, 2}, P::Absent, {{2, 2}, {2, 3}}},  // the empty list
        Case{{0, 2}, P::Absent, {{0, 2}, {0, 3}}}, Case{{1, 3}, P::Absent, {{2, 3}, {2, 4}}}}) {
    auto got = map_row_range(c.rows, levels, c.preamble);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.rows.start << ".." << c.rows.end;
  }

  // A preamble with an invisible entry: [x, null-list-tail...] then rows [y], [z].
  std::vector<uint16_t> rep2{0, 0, 1, 1}, def2{0, 1, 0, 0};
  ChunkLevels tail{rep2, def2, 1, 0, 3};
  // Rows are counted from after the preamble. Taking the preamble adds its two levels and its
  // single visible item in front, even for the empty range 0..0; skipping it moves the ranges past
  // them.
  EXPECT_EQ(*map_row_range({0, 0}, tail, P::Take), (ChunkRanges{{0, 1}, {0, 2}}));
  EXPECT_EQ(*map_row_range({0, 1}, tail, P::Take), (ChunkRanges{{0, 2}, {0, 3}}));
  EXPECT_EQ(*map_row_range({1, 2}, tail, P::Skip), (ChunkRanges{{2, 3}, {3, 4}}));

  // Only the middle of a row.
  std::vector<uint16_t> middle{0, 0};
  ChunkLevels mid{middle, std::nullopt, 1, 0, 2};
  EXPECT_EQ(*map_row_range({0, 0}, mid, P::Take), (ChunkRanges{{0, 2}, {0, 2}}));
  // No row starts in this chunk, so nothing is left once its preamble is skipped.
  EXPECT_FALSE(map_row_range({0, 0}, mid, P::Skip).has_value());

  // Without levels, rows are items.
  ChunkLevels flat{std::nullopt, std::nullopt, 0, 0, 4};
  EXPECT_EQ(*map_row_range({1, 3}, flat, P::Absent), (ChunkRanges{{1, 3}, {1, 3}}));
  EXPECT_FALSE(map_row_range({1, 5}, flat, P::Absent).has_value());
}

// Levels of a damaged chunk: a chunk whose header gives it no levels, or definition levels
// of another count than its repetition levels, is refused before any level is read.
TEST(MapRowRange, DamagedLevelsAreRefused) {
  std::vector<uint16_t> none, rep{1, 0, 1}, short_def{0, 0};
  ChunkLevels empty{none, none, 1, 0, 3};
  auto got = map_row_range({0, 1}, empty, P::Absent);
  ASSERT_FALSE(got.has_value());
  // Compares just the first 60 characters, so the rest of the message can change without breaking
  // this test.
  EXPECT_EQ(quarn_core::quarn_error_to_string(got.error()).substr(0, 60),
            "Invalid user input: mini-block page: rows asked of a chunk w");
  ChunkLevels mismatched{rep, short_def, 1, 0, 3};
  EXPECT_FALSE(map_row_range({0, 1}, mismatched, P::Absent).has_value());
  EXPECT_FALSE(map_row_range({1, 2}, mismatched, P::Skip).has_value());
}

}  // namespace
}  // namespace quarn_encoding
