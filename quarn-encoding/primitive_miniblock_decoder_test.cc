/*
 * Builds mini-block pages in memory and checks that the page decoder returns the stored values,
 * levels and dictionary entries, and that it refuses damaged input. make_page lays encoded chunks
 * out as the page's buffers together with a matching layout; open then parses the layout,
 * metadata, repetition index and dictionary the way a real read would; read schedules row ranges
 * and decodes them drain by drain. A test may change a page's layout between make_page and open,
 * or swap the Reader's io afterwards, to reach one particular case. The drains of one read
 * continue from each other, so their sizes are chosen to start and end inside chunks as well as on
 * chunk borders.
 */
#include "quarn-encoding/primitive_miniblock_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn-encoding/compression_strategy.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/statistics.h"
#include "quarn-encoding/structural_page_testing.h"

namespace quarn_encoding {
namespace {

// One chunk before encoding. Empty rep or def means the chunk carries no levels of that kind, and
// values holds the already compressed value bytes.
struct TestChunk {
  std::vector<uint16_t> rep;
  std::vector<uint16_t> def;
  std::vector<uint8_t> values;
  // The chunk holds 2^log_values values, except that 0 marks the last chunk, whose count is what
  // remains of the page's num_items. With 6 items and a first chunk of log 2, the last chunk holds
  // 6 - 4 = 2.
  uint8_t log_values = 0;
};

// A page as it would lie in a file. The spans in buffers are positions within bytes, so they
// already include the lead, and layout must describe the same buffers in the same order.
struct TestPage {
  std::string bytes;
  std::vector<BufferSpan> buffers;
  pb::MiniBlockLayout layout;
};

// Gives 16-bit flat levels when chunks store them. Otherwise it gives a constant two-byte zero, so
// that a chunk without level bytes still has a level compression, which the page decoder insists
// on.
pb::ArrayEncoding levels_compression(bool present) {
  pb::ArrayEncoding out;
  if (present) {
    out.mutable_flat()->set_bits_per_value(16);
  } else {
    out.mutable_constant()->set_value(std::string(2, '\0'));
  }
  return out;
}

// Copies the values as raw 4-byte words in the host's byte order. The tests use it for chunk
// values and also for the 32-bit offsets of string blocks.
std::vector<uint8_t> u32_bytes(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Lays the page out behind `lead` bytes, so an odd lead puts every chunk at alignment 1.
TestPage make_page(const std::vector<TestChunk>& chunks, std::vector<LayerKind> layers,
                   uint64_t num_items, uint64_t bits_per_value, uint64_t lead = 1,
                   const pb::ArrayEncoding* dictionary_encoding = nullptr,
                   const std::vector<uint8_t>& dictionary = {}) {
  TestPage page;
  // Every later position is taken from the current size of bytes, so the filler shifts the
  // metadata, the chunks and the optional buffers alike.
  page.bytes.assign(lead, '\xEE');
  bool any_rep = false, any_def = false;
  std::vector<uint8_t> meta, data;
  std::vector<std::vector<uint16_t>> reps;
  // Metadata words and chunk bytes are gathered in the same order, since a chunk's place in the
  // data buffer follows from the sizes of the chunks before it.
  for (const TestChunk& c : chunks) {
    any_rep |= !c.rep.empty();
    any_def |= !c.def.empty();
    auto bytes = encode_mini_block_chunk(c.rep, c.def, c.values);
    EXPECT_TRUE(bytes.has_value());
    uint16_t word = chunk_metadata_word(bytes->size(), c.log_values);
    // The metadata word goes out low byte first, two bytes per chunk. This even size is why an odd
    // lead leaves the data buffer at an odd position.
    meta.push_back(uint8_t(word));
    meta.push_back(uint8_t(word >> 8));
    data.insert(data.end(), bytes->begin(), bytes->end());
    // Kept for each chunk, even when empty, so that the repetition index has its entries in step
    // with the chunks.
    reps.push_back(c.rep);
  }
  uint16_t max_rep = 0;
  // Only list layers add a repetition level, so an item layer with one list layer gives 1, and a
  // page of plain items gives 0.
  for (LayerKind kind : layers) max_rep += layer_is_list(kind) ? 1 : 0;
  // Records the span before appending, because the current end of bytes is where the new buffer
  // starts.
  auto put = [&](const std::vector<uint8_t>& bytes) {
    page.buffers.push_back({page.bytes.size(), bytes.size()});
    page.bytes.append(bytes.begin(), bytes.end());
  };
  put(meta);
  put(data);
  // The optional buffers carry no tag of their own: the reader tells them apart by the layout and
  // their position. The dictionary therefore has to go in before the repetition index.
  if (dictionary_encoding) {
    put(dictionary);
    *page.layout.mutable_dictionary() = *dictionary_encoding;
  }
  // One chunk with repetition levels is enough for the whole page to need an index. Without this
  // buffer the depth stays 0 and the reader expects none.
  if (any_rep) {
    std::vector<uint8_t> index;
    for (uint64_t w : write_repetition_index(reps, max_rep)) {
      // Each 64-bit word is written low byte first, whatever the byte order of the host.
      for (int b = 0; b < 8; ++b) index.push_back(uint8_t(w >> (8 * b)));
    }
    put(index);
    page.layout.set_repetition_index_depth(1);
  }
  *page.layout.mutable_rep_compression() = levels_compression(any_rep);
  *page.layout.mutable_def_compression() = levels_compression(any_def);
  // Plain values are the default. Tests whose chunks come from another compressor replace this
  // message before they open the page.
  page.layout.mutable_value_compression()->mutable_flat()->set_bits_per_value(bits_per_value);
  // Layers are listed from the items outwards, so a list page names its item kind first and its
  // list kind second.
  for (LayerKind kind : layers) page.layout.add_layers(pb::RepdefLayer(layer_kind_to_stored(kind)));
  page.layout.set_num_items(num_items);
  return page;
}

// What one opened page needs for reading. The decoding and the state are shared and immutable, so
// several reads can follow each other, while io can be replaced to serve different bytes under the
// same parsed state.
struct Reader {
  std::shared_ptr<const MiniBlockPageDecoding> page;
  std::shared_ptr<const MiniBlockCacheableState> state;
  std::shared_ptr<MemoryEncodingsIo> io;
};

// Runs the steps in the order they depend on each other: the decoding comes from the layout alone,
// it tells which buffers to expect, and only then can those buffers be parsed. One item per row is
// assumed throughout.
Reader open(const TestPage& page) {
  Reader r;
  CoreDecompressorStrategy strategy;
  auto decoding = mini_block_page_decoding(page.layout, strategy, 1);
  EXPECT_TRUE(decoding.has_value()) << decoding.error();
  r.page = *decoding;
  auto buffers = mini_block_page_buffers(*r.page, page.buffers);
  EXPECT_TRUE(buffers.has_value()) << buffers.error();
  auto slice = [&](BufferSpan span) {
    return std::span(reinterpret_cast<const uint8_t*>(page.bytes.data()) + span.first, span.second);
  };
  // Left empty when the page has no index, which tells the parser that there is none, as opposed
  // to one of zero length.
  std::optional<std::span<const uint8_t>> index;
  if (buffers->repetition_index) index = slice(*buffers->repetition_index);
  std::optional<objstore::Bytes> dictionary;
  if (buffers->dictionary) {
    // The parser takes the dictionary as a handle it can keep, unlike the metadata and the index,
    // which it receives as views of the page's bytes.
    dictionary = objstore::Bytes::copy_from(
        std::string_view(page.bytes)
            .substr(buffers->dictionary->first, buffers->dictionary->second));
  }
  auto state = parse_mini_block_state(*r.page, *buffers, slice(buffers->metadata), index,
                                      std::move(dictionary), strategy);
  EXPECT_TRUE(state.has_value()) << state.error();
  r.state = std::make_shared<const MiniBlockCacheableState>(std::move(*state));
  r.io = std::make_shared<MemoryEncodingsIo>(page.bytes);
  return r;
}

// Schedules `ranges` and decodes them in drains of `drains` rows.
std::vector<DecodedPage> read(Reader& r, const std::vector<U64Range>& ranges,
                              const std::vector<uint64_t>& drains) {
  std::vector<DecodedPage> out;
  auto wait = schedule_mini_block_ranges(r.page, r.state, ranges, *r.io, 7);
  EXPECT_TRUE(wait.has_value()) << wait.error();
  // The ASSERT macros need a function that returns void, so a failure is recorded here and an
  // empty result returned. The callers' checks on the number of pages then stop the test.
  if (!wait) return out;
  // Scheduling has only planned and submitted the reads. Calling the wait is what collects the
  // bytes and builds the decoder.
  auto decoder = (*wait)();
  EXPECT_TRUE(decoder.has_value()) << decoder.error();
  if (!decoder) return out;
  return decode_drains(**decoder, drains);
}

// The chunks an encoder made, as the page layout stores them.
std::vector<TestChunk> chunks_of(const MiniBlockOutput& compressed) {
  // The encoder joins its chunks back to back, so each one starts where the sizes before it end.
  // Chunks of 1284 and 1412 bytes lie at 0 to 1284 and 1284 to 2696.
  std::vector<TestChunk> chunks;
  uint64_t at = 0;
  for (const ChunkEntry& entry : compressed.chunks) {
    const uint8_t* p = compressed.data.data() + at;
    chunks.push_back({{}, {}, std::vector<uint8_t>(p, p + entry.size_bytes), entry.log_values});
    at += entry.size_bytes;
  }
  return chunks;
}

// Half open: iota(10, 15) gives 10, 11, 12, 13 and 14, matching the row ranges the tests schedule.
std::vector<uint32_t> iota(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t v = from; v < to; ++v) out.push_back(v);
  return out;
}

TEST(MiniBlockDecoder, ValuesAcrossChunksFromUnalignedBytes) {
  std::vector<uint32_t> values = iota(0, 3000);
  FixedWidthDataBlock block;
  block.data = QuarnBuffer::owned(u32_bytes(values));
  block.bits_per_value = 32;
  block.num_values = values.size();
  auto compressed = compress_value_mini_block(DataBlock(std::move(block)));
  ASSERT_TRUE(compressed.has_value());
  std::vector<TestChunk> chunks = chunks_of(compressed->first);
  TestPage page = make_page(chunks, {LayerKind::AllValidItem}, 3000, 32, /*lead=*/3);
  Reader reader = open(page);
  ASSERT_EQ(reader.state->chunk_meta.size(), 3u);
  // The offset counts from the start of the file: 3 lead bytes and three 2-byte metadata words put
  // the first chunk at 9, so its 32-bit values cannot be read in place.
  EXPECT_EQ(reader.state->chunk_meta[0].offset_bytes % 2, 1u);

  // The ranges hold 10 and 600 rows. The first drain stops after row 14, so the second has to join
  // rows 15 to 19 with 1500 to 2099, across a gap and a chunk border.
  auto pages = read(reader, {{10, 20}, {1500, 2100}}, {5, 605});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(u32_values(pages[0].data), iota(10, 15));
  std::vector<uint32_t> rest = iota(15, 20);
  for (uint32_t v : iota(1500, 2100)) rest.push_back(v);
  EXPECT_EQ(u32_values(pages[1].data), rest);
  // Chunks 0, 1 and 2 in one request at the scheduling priority, as the one range they
  // span together.
  auto requests = reader.io->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& meta = reader.state->chunk_meta;
  EXPECT_EQ(requests[0].ranges,
            (std::vector<U64Range>{
                {meta[0].offset_bytes, meta[2].offset_bytes + meta[2].chunk_size_bytes}}));
  EXPECT_EQ(requests[0].priority, 7u);
  CompositeLevelUnraveler levels({std::move(pages[1].repdef)});
  // The outer result reports failure and the inner optional holds the bitmap. An empty optional
  // means that no value is null, which is what a layer of all-valid items must give.
  auto validity = levels.pop_validity(605);
  ASSERT_TRUE(validity.has_value());
  EXPECT_FALSE(validity->has_value());
}

// Narrow integers go through the compressor the strategy chooses (bit-packing, one width
// per chunk) and come back whole through the page reader; the chunk holding one full-width
// value keeps its own width without widening the others. Each drain unpacks into one output
// of its own, whole chunks in place and parts of chunks through a scratch chunk: every split
// gives the same values, each drain exactly as many bytes as its values.
TEST(MiniBlockDecoder, ChosenBitpackedChunksReadBack) {
  std::vector<uint32_t> values = iota(0, 3000);
  // Lies in the third chunk, rows 2048 to 2999. Without it that chunk would need 12 bits per
  // value, since its largest value would be 2999.
  values[2500] = 0xFFFFFFFFu;
  FixedWidthDataBlock fixed;
  fixed.data = QuarnBuffer::owned(u32_bytes(values));
  fixed.bits_per_value = 32;
  fixed.num_values = values.size();
  DataBlock block(std::move(fixed));
  // Statistics are computed before the compressor is chosen, while the block is still here;
  // compress then consumes the block.
  compute_stat(block);
  auto encoder = choose_mini_block_compressor(block);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  EXPECT_EQ((*encoder)->debug(), "BitpackMiniBlockEncoder");
  auto compressed = (*encoder)->compress(std::move(block));
  ASSERT_TRUE(compressed.has_value()) << compressed.error();
  ASSERT_TRUE(compressed->second.has_bitpack2());
  std::vector<TestChunk> chunks = chunks_of(compressed->first);
  std::vector<uint64_t> sizes;
  for (const ChunkEntry& entry : compressed->first.chunks) sizes.push_back(entry.size_bytes);
  // Widths 10, 11 and 32: a width word and 128 bytes per bit.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{4 + 128 * 10, 4 + 128 * 11, 4 + 128 * 32}));
  // Each list adds up to 3000 rows. In the first, the second drain takes the last 24 values of
  // chunk 0, all 1024 of chunk 1 and the 952 of chunk 2, so it mixes a partial chunk with whole
  // ones.
  for (const std::vector<uint64_t>& drains : {std::vector<uint64_t>{1000, 2000},
                                              {1024, 1024, 952},
                                              {1000, 1048, 952},
                                              {1024, 976, 1000},
                                              {2048, 952},
                                              {3000},
                                              {1, 1023, 1024, 951, 1}}) {
    TestPage page = make_page(chunks, {LayerKind::AllValidItem}, 3000, 32, /*lead=*/3);
    *page.layout.mutable_value_compression() = compressed->second;
    Reader reader = open(page);
    ASSERT_EQ(reader.state->chunk_meta.size(), 3u);
    auto pages = read(reader, {{0, 3000}}, drains);
    ASSERT_EQ(pages.size(), drains.size());
    std::vector<uint32_t> got;
    for (size_t i = 0; i < pages.size(); ++i) {
      const auto* data = pages[i].data.get_if<FixedWidthDataBlock>();
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->num_values, drains[i]);
      // The last chunk is stored as a full block of 1024 values though only 952 are real. An exact
      // size shows that neither its padding nor values outside the drain reach the output.
      EXPECT_EQ(data->data.size(), 4 * drains[i]);
      std::vector<uint32_t> part = u32_values(pages[i].data);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, values) << "drains starting " << drains[0] << ", " << drains.size()
                           << " of them";
  }
}

// Booleans, plain strings and FSST strings decompress straight into one output per drain:
// every split of the page, with drains that start and end inside chunks at any bit or value,
// gives the stored values back, each drain exactly its own values' bytes.
TEST(MiniBlockDecoder, BitAndStringChunksReadBackInEverySplit) {
  constexpr uint32_t kValues = 5000;
  std::vector<bool> bits;
  std::vector<std::string> words;
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> text;
  for (uint32_t i = 0; i < kValues; ++i) {
    // The periods 3 and 7 do not line up with the 8 bits of a byte, so a drain unpacked from the
    // wrong bit shows up as wrong values.
    bits.push_back(i % 3 == 0 || i % 7 == 1);
    // The unsigned product wraps, which is well defined and scatters the numbers. The names share
    // a long prefix and suffix but differ in length.
    words.push_back("/home/user/Pictures/" + std::to_string(i * 2654435761u % 100000) + ".jpg");
    text.insert(text.end(), words.back().begin(), words.back().end());
    offsets.push_back(uint32_t(text.size()));
  }
  // The blocks are made afresh for each case because compress consumes its input.
  auto bit_block = [&] {
    // Bits are packed lowest first: value 10 is bit 2 of byte 1. The checks below read the output
    // the same way.
    std::vector<uint8_t> packed((kValues + 7) / 8, 0);
    for (uint32_t i = 0; i < kValues; ++i)
      if (bits[i]) packed[i / 8] |= uint8_t(1u << (i % 8));
    return DataBlock(
        FixedWidthDataBlock{QuarnBuffer::owned(std::move(packed)), 1, kValues, new_block_info()});
  };
  auto string_block = [&] {
    return DataBlock(VariableWidthBlock{QuarnBuffer::owned(text),
                                        QuarnBuffer::owned(u32_bytes(offsets)), 32, kValues,
                                        new_block_info()});
  };
  struct Case {
    const char* name;
    std::unique_ptr<MiniBlockEncoder> encoder;
    bool strings;
  };
  Case cases[] = {{"bits", value_mini_block_encoder(), false},
                  {"binary", binary_mini_block_encoder(), true},
                  {"fsst", fsst_mini_block_encoder(), true}};
  for (Case& c : cases) {
    DataBlock block = c.strings ? string_block() : bit_block();
    compute_stat(block);
    auto compressed = c.encoder->compress(std::move(block));
    ASSERT_TRUE(compressed.has_value()) << c.name << ": " << compressed.error();
    // More than two chunks are needed so that at least one lies wholly inside the page, with a
    // chunk on either side.
    ASSERT_GT(compressed->first.chunks.size(), 2u) << c.name;
    // Fifteen drains of 333 make 4995, and 5 more complete the 5000. Since 333 is odd, the drains
    // start at changing bits within a byte.
    std::vector<uint64_t> thirds(15, 333);
    thirds.push_back(5);
    for (const std::vector<uint64_t>& drains :
         {std::vector<uint64_t>{kValues}, {1, 2047, 1, 2951}, {7, 2048, 2945}, thirds}) {
      // The width passed here only fills the default value encoding, which the next statement
      // replaces with what the encoder reported.
      TestPage page = make_page(chunks_of(compressed->first), {LayerKind::AllValidItem}, kValues,
                                c.strings ? 8 : 1, /*lead=*/3);
      *page.layout.mutable_value_compression() = compressed->second;
      Reader reader = open(page);
      auto pages = read(reader, {{0, kValues}}, drains);
      ASSERT_EQ(pages.size(), drains.size()) << c.name;
      // Runs on across the drains, so a value lost or repeated at a border misaligns the values
      // after it and the final count.
      uint32_t at = 0;
      for (size_t i = 0; i < pages.size(); ++i) {
        ASSERT_EQ(pages[i].data.num_values(), drains[i]) << c.name;
        if (const auto* fixed = pages[i].data.get_if<FixedWidthDataBlock>()) {
          ASSERT_FALSE(c.strings) << c.name;
          // A drain's first value moves to bit 0 of its own output, whatever bit it had in the
          // chunk. 333 values take (333 + 7) / 8 = 42 bytes.
          EXPECT_EQ(fixed->data.size(), (drains[i] + 7) / 8) << c.name;
          for (uint64_t k = 0; k < drains[i]; ++k, ++at)
            ASSERT_EQ(((fixed->data.data()[k / 8] >> (k % 8)) & 1) != 0, bits[at])
                << c.name << " value " << at;
          continue;
        }
        const auto* variable = pages[i].data.get_if<VariableWidthBlock>();
        ASSERT_NE(variable, nullptr) << c.name;
        ASSERT_TRUE(c.strings) << c.name;
        ASSERT_EQ(variable->offsets.size(), 4 * (drains[i] + 1)) << c.name;
        std::vector<uint32_t> ends(drains[i] + 1);
        std::memcpy(ends.data(), variable->offsets.data(), variable->offsets.size());
        // Offsets are relative to the drain's own text: they start at 0 even when the drain begins
        // inside a chunk, and the last one equals the length of the text.
        EXPECT_EQ(ends.front(), 0u) << c.name;
        EXPECT_EQ(ends.back(), variable->data.size()) << c.name;
        for (uint64_t k = 0; k < drains[i]; ++k, ++at)
          ASSERT_EQ(std::string(reinterpret_cast<const char*>(variable->data.data()) + ends[k],
                                ends[k + 1] - ends[k]),
                    words[at])
              << c.name << " value " << at;
      }
      EXPECT_EQ(at, kValues) << c.name;
    }
  }
}

TEST(MiniBlockDecoder, TheWorkedListExampleRoundTrips) {
  // [1, null], [], null, [4]
  TestChunk chunk{{1, 0, 1, 1, 1}, {0, 1, 3, 2, 0}, u32_bytes({1, 0, 4}), 0};
  // There are five levels but only three items, because the empty and the null list occupy a level
  // and no value. num_items counts the stored values, the null's placeholder 0 included.
  TestPage page =
      make_page({chunk}, {LayerKind::NullableItem, LayerKind::NullableAndEmptyableList}, 3, 32);
  Reader reader = open(page);
  auto pages = read(reader, {{0, 4}}, {4});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{1, 0, 4}));
  CompositeLevelUnraveler levels({std::move(pages[0].repdef)});
  // Layers are popped from the items outwards, so the validity of the items comes before the list
  // offsets.
  auto items = levels.pop_validity(3);
  ASSERT_TRUE(items.has_value() && items->has_value());
  // Definition level 0 is a valid item and 1 a null one. Levels 3 and 2 stand for the empty and
  // the null list, so they add nothing to the items.
  EXPECT_EQ(**items, (LevelBitmap{true, false, true}));
  auto lists = levels.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(lists->offsets, (std::vector<int64_t>{0, 2, 2, 2, 3}));
  // An empty and a null list have equal offsets, here 2 and 2; only the validity tells row 1 from
  // row 2.
  EXPECT_EQ(lists->validity, (LevelBitmap{true, true, false, true}));

  // Rows 1 and 2 (the empty and the null list) have levels but no items.
  pages = read(reader, {{1, 3}}, {2});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].data.num_values(), 0u);
  CompositeLevelUnraveler middle({std::move(pages[0].repdef)});
  // Popped although there are no items, since the list layer lies outside the item layer and is
  // reached after it.
  ASSERT_TRUE(middle.pop_validity(0).has_value());
  lists = middle.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(lists->offsets, (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(lists->validity, (LevelBitmap{true, false}));
}

TEST(MiniBlockDecoder, ARowThatCrossesIntoTheNextChunk) {
  // Rows [1, 2, 3, 4, 5] and [6]; chunk 0 holds 4 values, chunk 1 the rest.
  std::vector<TestChunk> chunks{{{1, 0, 0, 0}, {}, u32_bytes({1, 2, 3, 4}), 2},
                                {{0, 1}, {}, u32_bytes({5, 6}), 0}};
  // Chunk 1 begins with repetition level 0, so its first value, 5, still belongs to the row that
  // chunk 0 opened. The level 1 after it starts the row [6].
  TestPage page = make_page(chunks, {LayerKind::AllValidItem, LayerKind::AllValidList}, 6, 32);
  Reader reader = open(page);
  // Both drains need chunk 1: the first takes its leading value, the second the row that follows.
  // A drain must therefore not give up a chunk it has only partly used.
  auto pages = read(reader, {{0, 2}}, {1, 1});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(u32_values(pages[1].data), (std::vector<uint32_t>{6}));
  CompositeLevelUnraveler first({std::move(pages[0].repdef)});
  ASSERT_TRUE(first.pop_validity(5).has_value());
  auto lists = first.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(lists->offsets, (std::vector<int64_t>{0, 5}));

  // The second row alone: chunk 0 is not read and chunk 1's preamble is skipped.
  reader.io->clear_requests();
  pages = read(reader, {{1, 2}}, {1});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{6}));
  ASSERT_EQ(reader.io->requests().size(), 1u);
  EXPECT_EQ(reader.io->requests()[0].ranges.size(), 1u);
}

TEST(MiniBlockDecoder, DictionaryIndicesBecomeEntries) {
  VariableWidthBlock words;
  // The offsets bound the entries: 0 to 5 is the first word and 5 to 9 the second, so two entries
  // need three offsets.
  words.offsets = QuarnBuffer::owned(u32_bytes({0, 5, 9}));
  words.data =
      QuarnBuffer::owned(std::vector<uint8_t>{'a', 'p', 'p', 'l', 'e', 'k', 'i', 'w', 'i'});
  words.num_values = 2;
  auto dictionary = compress_binary_block(words);
  ASSERT_TRUE(dictionary.has_value());
  pb::ArrayEncoding encoding;
  encoding.mutable_variable()->set_bits_per_offset(32);
  std::vector<uint8_t> dict_bytes(dictionary->data(), dictionary->data() + dictionary->size());
  // Indices take one byte each, hence 8 bits per value; the width of the entries is given by the
  // dictionary's own encoding.
  TestPage page = make_page({{{}, {}, {1, 0, 1}, 0}}, {LayerKind::AllValidItem}, 3, 8, 1, &encoding,
                            dict_bytes);
  Reader reader = open(page);
  ASSERT_NE(reader.state->dictionary, nullptr);
  auto pages = read(reader, {{0, 3}}, {3});
  ASSERT_EQ(pages.size(), 1u);
  const auto* strings = pages[0].data.get_if<VariableWidthBlock>();
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(strings->num_values, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(strings->data.data()), strings->data.size()),
            "kiwiapplekiwi");

  // An index past the dictionary is refused.
  TestPage damaged =
      make_page({{{}, {}, {1, 2}, 0}}, {LayerKind::AllValidItem}, 2, 8, 1, &encoding, dict_bytes);
  Reader bad = open(damaged);
  auto wait = schedule_mini_block_ranges(bad.page, bad.state, {{0, 2}}, *bad.io, 0);
  ASSERT_TRUE(wait.has_value());
  auto decoder = (*wait)();
  ASSERT_TRUE(decoder.has_value());
  auto task = (*decoder)->drain(2);
  ASSERT_TRUE(task.has_value());
  // Indices are looked at only when the task decodes, so scheduling, waiting and draining all
  // succeed on this page before the error appears.
  auto refused = std::move(**task).decode();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(
      refused.error().to_string().find("mini-block page: dictionary index 2 of a dictionary of 2"),
      std::string::npos)
      << refused.error().to_string();
  // A dictionary stored in another encoding is refused when the page is opened.
  pb::MiniBlockLayout other = page.layout;
  other.mutable_dictionary()->mutable_constant();
  EXPECT_FALSE(mini_block_page_decoding(other, CoreDecompressorStrategy(), 1).has_value());
}

// Entries of every length from 0 to 22 bytes, gathered in one drain and in two, and entries
// of 16 bytes; the output is each index's entry, back to back.
TEST(MiniBlockDecoder, DictionaryEntriesOfEveryLengthAreGathered) {
  std::vector<std::string> words;
  std::vector<uint32_t> ends{0};
  std::vector<uint8_t> text;
  for (int k = 0; k < 40; ++k) {
    // Lengths run from 0 to 22 and start again at 0 for k = 23, so the empty entries 0 and 23 are
    // included, and entries of equal length still differ in their letter.
    words.emplace_back(size_t(k % 23), char('a' + k % 26));
    text.insert(text.end(), words.back().begin(), words.back().end());
    ends.push_back(uint32_t(text.size()));
  }
  std::vector<uint8_t> indices;
  // 7 and 40 share no factor, so any 40 indices in a row visit each entry once. Even the shorter
  // drain of 123 therefore gathers each length.
  for (int i = 0; i < 500; ++i) indices.push_back(uint8_t((i * 7 + 3) % 40));
  VariableWidthBlock block;
  block.offsets = QuarnBuffer::owned(u32_bytes(ends));
  block.data = QuarnBuffer::owned(text);
  block.num_values = words.size();
  auto stored = compress_binary_block(block);
  ASSERT_TRUE(stored.has_value());
  pb::ArrayEncoding strings;
  strings.mutable_variable()->set_bits_per_offset(32);
  TestPage page = make_page({{{}, {}, indices, 0}}, {LayerKind::AllValidItem}, 500, 8, 1, &strings,
                            std::vector<uint8_t>(stored->data(), stored->data() + stored->size()));
  for (const std::vector<uint64_t>& drains : {std::vector<uint64_t>{500}, {123, 377}}) {
    Reader reader = open(page);
    auto pages = read(reader, {{0, 500}}, drains);
    ASSERT_EQ(pages.size(), drains.size());
    uint64_t row = 0;
    for (const DecodedPage& decoded : pages) {
      const auto* out = decoded.data.get_if<VariableWidthBlock>();
      ASSERT_NE(out, nullptr);
      std::string expected;
      std::vector<uint32_t> expected_ends{0};
      for (uint64_t i = 0; i < out->num_values; ++i) {
        expected += words[indices[row + i]];
        expected_ends.push_back(uint32_t(expected.size()));
      }
      // Moves the start of the expected indices past this drain; the offsets of the next drain
      // begin at 0 again.
      row += out->num_values;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data.data()), out->data.size()),
                expected);
      EXPECT_EQ(out->offsets.size(), 4 * expected_ends.size());
      EXPECT_EQ(std::memcmp(out->offsets.data(), expected_ends.data(), out->offsets.size()), 0);
    }
    EXPECT_EQ(row, 500u);
  }

  std::vector<uint8_t> wide;
  // Each byte holds its own position, so entry n is the bytes 16n to 16n + 15 and a copy from a
  // wrong place is visible.
  for (int k = 0; k < 5 * 16; ++k) wide.push_back(uint8_t(k));
  pb::ArrayEncoding values;
  values.mutable_flat()->set_bits_per_value(128);
  TestPage fixed =
      make_page({{{}, {}, {4, 0, 2, 4}, 0}}, {LayerKind::AllValidItem}, 4, 8, 1, &values, wide);
  Reader reader = open(fixed);
  auto pages = read(reader, {{0, 4}}, {4});
  ASSERT_EQ(pages.size(), 1u);
  const auto* out = pages[0].data.get_if<FixedWidthDataBlock>();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->bits_per_value, 128u);
  EXPECT_EQ(out->num_values, 4u);
  std::vector<uint8_t> expected;
  for (int index : {4, 0, 2, 4})
    expected.insert(expected.end(), wide.begin() + 16 * index, wide.begin() + 16 * index + 16);
  EXPECT_EQ(std::vector<uint8_t>(out->data.data(), out->data.data() + out->data.size()), expected);
}

// Only pages whose decode copies plain values, with no level to unpack and no dictionary
// to look up, say that their decode only copies.
TEST(MiniBlockDecoder, OnlyPlainValueCopiesSayTheyOnlyCopy) {
  pb::ArrayEncoding flat32;
  flat32.mutable_flat()->set_bits_per_value(32);
  pb::ArrayEncoding lists = flat32;
  *lists.mutable_fixed_size_list()->mutable_items() = flat32;
  lists.mutable_fixed_size_list()->set_dimension(4);
  pb::ArrayEncoding bits;
  bits.mutable_flat()->set_bits_per_value(1);
  pb::ArrayEncoding packed;
  packed.mutable_bitpack2()->set_uncompressed_bits_per_value(32);
  pb::ArrayEncoding words;
  words.mutable_variable()->set_bits_per_offset(32);
  struct Case {
    const char* name;
    // A reference, so the encodings above must outlive the table of cases.
    const pb::ArrayEncoding& values;
    std::vector<LayerKind> layers;
    bool dictionary;
    bool copies;
  };
  const Case cases[] = {
      {"plain values", flat32, {LayerKind::AllValidItem}, false, true},
      {"fixed-size lists of plain values", lists, {LayerKind::AllValidItem}, false, true},
      {"nullable values", flat32, {LayerKind::NullableItem}, false, false},
      {"values in lists", flat32, {LayerKind::AllValidItem, LayerKind::AllValidList}, false, false},
      {"dictionary indices", flat32, {LayerKind::AllValidItem}, true, false},
      {"bits", bits, {LayerKind::AllValidItem}, false, false},
      {"bit-packed values", packed, {LayerKind::AllValidItem}, false, false},
      {"strings", words, {LayerKind::AllValidItem}, false, false},
  };
  for (const Case& c : cases) {
    // No chunk is decoded here: the answer must follow from the layout alone. The level
    // compressions are the same for each case, so a nullable or list layer alone is enough to turn
    // it to false.
    pb::MiniBlockLayout layout;
    *layout.mutable_rep_compression() = levels_compression(false);
    *layout.mutable_def_compression() = levels_compression(false);
    *layout.mutable_value_compression() = c.values;
    for (LayerKind kind : c.layers) layout.add_layers(pb::RepdefLayer(layer_kind_to_stored(kind)));
    if (c.dictionary) *layout.mutable_dictionary() = flat32;
    auto decoding = mini_block_page_decoding(layout, CoreDecompressorStrategy(), 1);
    ASSERT_TRUE(decoding.has_value()) << c.name << ": " << decoding.error();
    EXPECT_EQ((*decoding)->copies_only, c.copies) << c.name;
  }
}

TEST(MiniBlockDecoder, DamagedPagesGiveErrors) {
  TestPage page = make_page({{{}, {}, u32_bytes({1, 2}), 0}}, {LayerKind::AllValidItem}, 2, 32);
  Reader reader = open(page);
  // A file cut short inside the chunk.
  reader.io = std::make_shared<MemoryEncodingsIo>(page.bytes.substr(0, page.bytes.size() - 4));
  auto wait = schedule_mini_block_ranges(reader.page, reader.state, {{0, 2}}, *reader.io, 0);
  // Planning uses only the parsed metadata, so the missing bytes come to light when the wait is
  // called.
  ASSERT_TRUE(wait.has_value());
  EXPECT_FALSE((*wait)().has_value());
  // More rows than the page has; a drain past the scheduled rows.
  EXPECT_FALSE(
      schedule_mini_block_ranges(reader.page, reader.state, {{0, 3}}, *reader.io, 0).has_value());
  reader.io = std::make_shared<MemoryEncodingsIo>(page.bytes);
  // One row of the two is scheduled, so the drain of 2 below would fit the page but not what was
  // asked for.
  wait = schedule_mini_block_ranges(reader.page, reader.state, {{0, 1}}, *reader.io, 0);
  ASSERT_TRUE(wait.has_value());
  auto decoder = (*wait)();
  ASSERT_TRUE(decoder.has_value());
  EXPECT_FALSE((*decoder)->drain(2).has_value());

  // Non-zero constant levels are not supported; a missing compression is refused.
  pb::MiniBlockLayout layout = page.layout;
  // The length is given because the string contains a zero byte, which would otherwise end it
  // after one character. The two bytes are the 16-bit level 1, low byte first.
  layout.mutable_def_compression()->mutable_constant()->set_value(std::string("\1\0", 2));
  Reader constant = open(TestPage{page.bytes, page.buffers, layout});
  wait = schedule_mini_block_ranges(constant.page, constant.state, {{0, 2}}, *constant.io, 0);
  ASSERT_TRUE(wait.has_value());
  decoder = (*wait)();
  ASSERT_TRUE(decoder.has_value());
  // Opening, scheduling and draining accept the page; the unsupported levels are reported when a
  // chunk's levels are decoded.
  auto task = (*decoder)->drain(2);
  ASSERT_TRUE(task.has_value());
  auto refused = std::move(**task).decode();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(quarn_core::quarn_error_kind_name(refused.error().kind()), "NotSupported");
  // The layout still has the constant level from above, which did not stop it from being opened,
  // so the refusal here is due to the missing value compression.
  layout.clear_value_compression();
  EXPECT_FALSE(mini_block_page_decoding(layout, CoreDecompressorStrategy(), 1).has_value());
}

}  // namespace
}  // namespace quarn_encoding
