/*
 * Builds small pages in memory, reads them back through the scheduler, the decoder and a list of
 * drains, and checks values, levels and the I/O requests made. zip writes a page, open puts a
 * scheduler and an in-memory adapter over it, and read runs both phases and decodes every drain.
 * The cases cover fixed strides, nulls, lists found through the repetition index and
 * variable-width strings. The last one checks at which step a bad page or range is refused.
 */
#include "quarn-encoding/primitive_fullzip_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/structural_page_testing.h"

namespace quarn_encoding {
namespace {

// A page as stored: `buffers` holds positions and sizes within `bytes`, the data first and then
// the index if there is one.
struct ZipPage {
  std::string bytes;
  std::vector<BufferSpan> buffers;
  pb::FullZipLayout layout;
  uint64_t rows = 0;
};

// Zips the slots of `levels` with `values` (one per visible item; for strings, "\0" marks a
// null) behind one lead byte, so every buffer sits at alignment 1.
ZipPage zip(const PageLevels& levels, uint64_t slots, const std::vector<std::string>& values,
            bool variable, bool with_index) {
  ZipPage page;
  ControlWordWriter writer(levels, slots);
  std::vector<uint8_t> data, starts;
  std::vector<uint64_t> row_starts;
  size_t next = 0;
  while (true) {
    // Taken before the control word is written, so a row start points at the word and not at the
    // value behind it.
    size_t at = data.size();
    auto flags = writer.write_next(data);
    if (!flags) break;
    if (flags->starts_row) row_starts.push_back(at);
    // An invisible slot, such as an empty list, is a control word alone and uses up no entry of
    // `values`.
    if (!flags->is_visible) continue;
    const std::string& value = values.at(next++);
    if (variable) {
      // A null string has no length and no bytes, though its entry in `values` has been used up. A
      // fixed-width null does write its bytes, which keeps the stride constant.
      if (!flags->item_is_valid) continue;
      uint32_t length = uint32_t(value.size());
      // Lowest byte first, so a length of 300 is stored as 2C 01 00 00.
      for (int b = 0; b < 4; ++b) data.push_back(uint8_t(length >> (8 * b)));
    }
    data.insert(data.end(), value.begin(), value.end());
  }
  page.rows = row_starts.size();
  // The closing entry: the end of the last row, which makes the index one longer than the rows.
  row_starts.push_back(data.size());
  page.bytes = "\xEE";
  page.buffers.push_back({page.bytes.size(), data.size()});
  page.bytes.append(data.begin(), data.end());
  if (with_index) {
    std::string index;
    // Entries are two bytes, low byte first, so the data of an indexed page must stay below 65536
    // bytes.
    for (uint64_t offset : row_starts) index.append({char(offset), char(offset >> 8)});
    page.buffers.push_back({page.bytes.size(), index.size()});
    page.bytes += index;
  }
  page.layout.set_bits_rep(writer.bits_rep());
  page.layout.set_bits_def(writer.bits_def());
  if (variable) {
    page.layout.set_bits_per_offset(32);
    page.layout.mutable_value_compression()->mutable_variable()->set_bits_per_offset(32);
  } else {
    // Fixed-width pages are declared as 32 bits, so their values must be exactly 4 bytes, as u32
    // makes them.
    page.layout.set_bits_per_value(32);
    page.layout.mutable_value_compression()->mutable_flat()->set_bits_per_value(32);
  }
  for (LayerKind kind : levels.def_meaning) {
    page.layout.add_layers(pb::RepdefLayer(layer_kind_to_stored(kind)));
  }
  return page;
}

std::string u32(uint32_t v) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &v, 4);
  return out;
}

struct Opened {
  std::shared_ptr<const FullZipScheduler> scheduler;
  std::shared_ptr<MemoryEncodingsIo> io;
};

// Priority 3 is what the first test expects to see on its request. The adapter is owned by a
// shared_ptr, so the wait can hold on to it.
Opened open(const ZipPage& page) {
  auto scheduler = FullZipScheduler::create(page.layout, page.buffers, page.rows, 3, 1,
                                            CoreDecompressorStrategy());
  EXPECT_TRUE(scheduler.has_value()) << scheduler.error();
  return {*scheduler, std::make_shared<MemoryEncodingsIo>(page.bytes)};
}

// On failure the result is empty, so a caller's check of the page count stops the test before it
// indexes into it.
std::vector<DecodedPage> read(Opened& o, const std::vector<U64Range>& ranges,
                              const std::vector<uint64_t>& drains) {
  std::vector<DecodedPage> out;
  auto wait = o.scheduler->schedule_ranges(ranges, *o.io);
  EXPECT_TRUE(wait.has_value()) << wait.error();
  if (!wait) return out;
  auto decoder = (*wait)();
  EXPECT_TRUE(decoder.has_value()) << decoder.error();
  if (!decoder) return out;
  return decode_drains(**decoder, drains);
}

// The values of a variable-width block as strings.
std::vector<std::string> strings_of(const DataBlock& block) {
  const auto* var = block.get_if<VariableWidthBlock>();
  EXPECT_NE(var, nullptr);
  std::vector<std::string> out;
  if (!var) return out;
  // Value i lies between offsets i and i + 1. The first offset need not be 0, since drains share
  // the bytes of the whole load.
  for (uint64_t i = 0; i < var->num_values; ++i) {
    uint32_t a, b;
    std::memcpy(&a, var->offsets.data() + 4 * i, 4);
    std::memcpy(&b, var->offsets.data() + 4 * i + 4, 4);
    out.emplace_back(reinterpret_cast<const char*>(var->data.data()) + a, b - a);
  }
  return out;
}

TEST(FullZipDecoder, FixedRowsAtAStrideAcrossLoadedBuffers) {
  PageLevels levels;
  levels.def_meaning = {LayerKind::AllValidItem};
  std::vector<std::string> values;
  for (uint32_t v = 0; v < 100; ++v) values.push_back(u32(v));
  ZipPage page = zip(levels, 100, values, false, false);
  Opened o = open(page);
  EXPECT_FALSE(o.scheduler->rep_index().has_value());
  // Each range loads as its own buffer. The first drain takes 3 of the 5 rows in the first buffer;
  // the second takes the 2 left there and both rows of the next.
  auto pages = read(o, {{5, 10}, {50, 52}}, {3, 4});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(u32_values(pages[1].data), (std::vector<uint32_t>{8, 9, 50, 51}));
  auto requests = o.io->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The data starts at byte 1 and rows are 4 bytes apart, so row 5 is at 1 + 5 * 4. One request is
  // enough, as no index has to be read first.
  EXPECT_EQ(requests[0].ranges, (std::vector<U64Range>{{1 + 20, 1 + 40}, {1 + 200, 1 + 208}}));
  EXPECT_EQ(requests[0].priority, 3u);
}

TEST(FullZipDecoder, NullableFixedValuesKeepTheirDefinitionLevels) {
  PageLevels levels;
  levels.def_levels = std::vector<uint16_t>{0, 1, 0};
  levels.def_meaning = {LayerKind::NullableItem};
  // The middle value is filler for a null. It comes back as an ordinary 0, and only the definition
  // levels tell that it is null.
  ZipPage page = zip(levels, 3, {u32(7), u32(0), u32(9)}, false, false);
  EXPECT_EQ(page.layout.bits_def(), 1u);
  Opened o = open(page);
  auto pages = read(o, {{0, 3}}, {3});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{7, 0, 9}));
  CompositeLevelUnraveler unraveler({std::move(pages[0].repdef)});
  auto validity = unraveler.pop_validity(3);
  ASSERT_TRUE(validity.has_value() && validity->has_value());
  EXPECT_EQ(**validity, (LevelBitmap{true, false, true}));
}

TEST(FullZipDecoder, ListRowsThroughTheRepetitionIndex) {
  // [1, 2], [], [3]
  PageLevels levels;
  // Level 1 starts a row and 0 continues it, so four slots make three rows.
  levels.rep_levels = std::vector<uint16_t>{1, 0, 1, 1};
  levels.def_levels = std::vector<uint16_t>{0, 0, 1, 0};
  levels.def_meaning = {LayerKind::AllValidItem, LayerKind::EmptyableList};
  // The empty list's definition level of 1 is above this limit, which makes its slot invisible:
  // four slots, but only three values are passed to zip.
  levels.max_visible_level = 0;
  ZipPage page = zip(levels, 4, {u32(1), u32(2), u32(3)}, false, true);
  ASSERT_EQ(page.rows, 3u);
  Opened o = open(page);
  ASSERT_TRUE(o.scheduler->rep_index().has_value());
  EXPECT_EQ(o.scheduler->rep_index()->bytes_per_value, 2u);

  // Two ranges: one request of four index entries, then one of two data ranges.
  auto pages = read(o, {{0, 1}, {2, 3}}, {2});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{1, 2, 3}));
  auto requests = o.io->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].ranges.size(), 4u);
  EXPECT_EQ(requests[1].ranges.size(), 2u);
  CompositeLevelUnraveler unraveler({std::move(pages[0].repdef)});
  // Layers are popped in the order of def_meaning, so the item layer has to go before the list
  // offsets can be read.
  ASSERT_TRUE(unraveler.pop_validity(3).has_value());
  auto lists = unraveler.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  // Only the requested rows appear: a list of two, then a list of one, without the empty list
  // between them.
  EXPECT_EQ(lists->offsets, (std::vector<int64_t>{0, 2, 3}));

  // Every drain ends before a row start; the empty list is a row of its own.
  pages = read(o, {{0, 3}}, {1, 1, 1});
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(u32_values(pages[0].data), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(u32_values(pages[1].data), (std::vector<uint32_t>{}));
  EXPECT_EQ(u32_values(pages[2].data), (std::vector<uint32_t>{3}));
}

TEST(FullZipDecoder, VariableValuesWithNullsAndEmptyValues) {
  PageLevels levels;
  levels.def_levels = std::vector<uint16_t>{0, 1, 0, 0};
  levels.def_meaning = {LayerKind::NullableItem};
  // The null in slot 1 and the empty string in slot 2 are the same text here. The definition
  // levels alone set them apart, in the page and again in the validity below.
  ZipPage page = zip(levels, 4, {"ab", "", "", "xyz"}, true, true);
  Opened o = open(page);
  auto pages = read(o, {{0, 4}}, {4});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(strings_of(pages[0].data), (std::vector<std::string>{"ab", "", "", "xyz"}));
  CompositeLevelUnraveler unraveler({std::move(pages[0].repdef)});
  auto validity = unraveler.pop_validity(4);
  ASSERT_TRUE(validity.has_value() && validity->has_value());
  EXPECT_EQ(**validity, (LevelBitmap{true, false, true, true}));

  // A load that starts past the first row: the first drain is just the null, and the second must
  // begin at the offset where the null ended.
  pages = read(o, {{1, 4}}, {1, 2});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(strings_of(pages[0].data), (std::vector<std::string>{""}));
  EXPECT_EQ(strings_of(pages[1].data), (std::vector<std::string>{"", "xyz"}));

  // Only nulls: no value bytes, offsets all 0.
  levels.def_levels = std::vector<uint16_t>{1, 1};
  ZipPage nulls = zip(levels, 2, {"", ""}, true, true);
  Opened n = open(nulls);
  pages = read(n, {{0, 2}}, {2});
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(strings_of(pages[0].data), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(pages[0].data.get_if<VariableWidthBlock>()->data.size(), 0u);
}

TEST(FullZipDecoder, InvalidPagesAreRefused) {
  PageLevels levels;
  levels.def_meaning = {LayerKind::AllValidItem};
  // The items are 4 + 2 and 4 + 1 bytes long, so the data takes 11 bytes from position 1 and the
  // index follows at 12.
  ZipPage page = zip(levels, 2, {"ab", "c"}, true, true);
  CoreDecompressorStrategy strategy;
  auto create = [&](const pb::FullZipLayout& layout, std::vector<BufferSpan> buffers) {
    return FullZipScheduler::create(layout, buffers, page.rows, 0, 1, strategy);
  };
  pb::FullZipLayout no_details = page.layout;
  // The value compression stays in place, so the missing details are the only thing wrong with
  // this layout.
  no_details.clear_details();
  auto refused = create(no_details, page.buffers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Full-zip layout must have a `details` field"),
            std::string::npos);
  // An index of 10 bytes for 3 entries (3 bytes each); a variable-width page without an index.
  auto bad_width = create(page.layout, {page.buffers[0], {page.buffers[1].first, 10}});
  ASSERT_FALSE(bad_width.has_value());
  EXPECT_NE(bad_width.error().to_string().find("Invalid size"), std::string::npos);
  EXPECT_FALSE(create(page.layout, {page.buffers[0]}).has_value());
  pb::FullZipLayout wide = page.layout;
  wide.set_bits_rep(256);
  EXPECT_FALSE(create(wide, page.buffers).has_value());

  // A file cut short inside the values; rows past the page.
  Opened o = open(page);
  // Six bytes are the lead byte, the first length and the "a". The index at 12 is cut off too, so
  // scheduling still succeeds and the failure shows only in the wait.
  o.io = std::make_shared<MemoryEncodingsIo>(page.bytes.substr(0, 6));
  auto wait = o.scheduler->schedule_ranges({{0, 2}}, *o.io);
  ASSERT_TRUE(wait.has_value());
  EXPECT_FALSE((*wait)().has_value());
  // The page has two rows, so this range is refused by the call itself, before anything is
  // requested.
  EXPECT_FALSE(o.scheduler->schedule_ranges({{0, 3}}, *o.io).has_value());
}

}  // namespace
}  // namespace quarn_encoding
