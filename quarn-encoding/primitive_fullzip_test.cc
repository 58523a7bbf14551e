#include "quarn-encoding/primitive_fullzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_encoding {
namespace {

using K = LayerKind;

// Writes the items of `levels` with the control word writer: fixed values of one byte
// (the item's index) after every visible word.
std::vector<uint8_t> zip_fixed(const PageLevels& levels, uint64_t slots) {
  ControlWordWriter writer(levels, slots);
  std::vector<uint8_t> out;
  uint8_t next = 10;
  while (auto flags = writer.write_next(out)) {
    if (flags->is_visible) out.push_back(next++);
  }
  return out;
}

TEST(FullZip, ControlWordKinds) {
  EXPECT_EQ(control_word_kind(3, 5), ControlWordKind::Both8);
  EXPECT_EQ(control_word_kind(3, 6), ControlWordKind::Both16);
  EXPECT_EQ(control_word_kind(0, 9), ControlWordKind::Def16);
  EXPECT_EQ(control_word_kind(0, 0), ControlWordKind::Nil);
  EXPECT_FALSE(full_zip_items(256, 0, {}).has_value());
}

TEST(FullZip, FixedReadsWithoutIndex) {
  auto items = full_zip_items(0, 1, std::vector<K>{K::NullableItem});
  ASSERT_TRUE(items.has_value());
  std::vector<RowRange64> ranges{{1, 3}, {5, 6}};
  auto bytes = full_zip_fixed_byte_ranges(ranges, 1, *items, 32, 100);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<RowRange64>{{105, 115}, {125, 130}}));
  EXPECT_FALSE(full_zip_fixed_byte_ranges(ranges, 1, *items, 12, 0).has_value());
  EXPECT_FALSE(full_zip_fixed_byte_ranges(ranges, 1, *items, 0, 0).has_value());

  // Plain values: no control words, the decode is the values themselves.
  auto nil = full_zip_items(0, 0, std::vector<K>{K::AllValidItem});
  std::vector<uint8_t> data{1, 2, 3, 4, 5, 6};
  FixedUnzip out;
  auto used = unzip_fixed(data, *nil, 2, 2, out);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, 4u);
  EXPECT_EQ(out.values, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(out.rep.empty() && out.def.empty());
}

// Without repetition a cut is arithmetic over one stride; a partial item at the end of the
// bytes is refused only when the cut needs it, naming the part that passes the buffer.
TEST(FullZip, UnrepeatedCutsStopAtWholeItems) {
  struct Case {
    uint32_t bits_def;  // 0: no words; 1: one-byte words; 9: two-byte words
    size_t bytes;       // of two-byte values behind their words
    uint64_t max_rows;
    uint64_t cut_bytes;  // when refused: 0
    const char* refused;
  };
  const Case cases[] = {
      {0, 8, 3, 6, nullptr},
      {0, 8, 9, 8, nullptr},
      {0, 7, 3, 6, nullptr},  // the partial item lies past the rows wanted
      {0, 7, 9, 0, "an item's value passes its buffer"},
      {1, 9, 2, 6, nullptr},
      {1, 8, 9, 0, "an item's value passes its buffer"},
      {9, 13, 9, 0, "an item's control word passes its buffer"},
      {9, 14, 9, 0, "an item's value passes its buffer"},
      {9, 16, 4, 16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits_def << " " << c.bytes << " " << c.max_rows);
    auto items = full_zip_items(0, c.bits_def, std::vector<K>{K::NullableItem});
    ASSERT_TRUE(items.has_value());
    const uint32_t word = control_word_bytes(items->kind);
    // Item i: definition level i % 2 (its low byte first), then value bytes {i, i + 100}.
    std::vector<uint8_t> data;
    for (uint8_t i = 0; data.size() < c.bytes; ++i) {
      if (word > 0) data.push_back(uint8_t(i % 2));
      if (word > 1) data.push_back(0);
      data.push_back(i);
      data.push_back(uint8_t(i + 100));
    }
    data.resize(c.bytes);
    auto cut = cut_fixed_items(data, *items, 2, c.max_rows);
    FixedUnzip out;
    auto used = unzip_fixed(data, *items, 2, c.max_rows, out);
    if (c.refused) {
      ASSERT_FALSE(cut.has_value());
      EXPECT_EQ(cut.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
      EXPECT_NE(cut.error().to_string().find(std::string("full-zip page: ") + c.refused),
                std::string::npos)
          << cut.error().to_string();
      ASSERT_FALSE(used.has_value());
      EXPECT_EQ(used.error().to_string(), cut.error().to_string());
      continue;
    }
    ASSERT_TRUE(cut.has_value()) << cut.error();
    const uint64_t n = c.cut_bytes / (word + 2);
    EXPECT_EQ(cut->bytes, c.cut_bytes);
    EXPECT_EQ(cut->rows, n);
    EXPECT_EQ(cut->items, n);
    ASSERT_TRUE(used.has_value()) << used.error();
    EXPECT_EQ(*used, c.cut_bytes);
    EXPECT_EQ(out.num_values, n);
    EXPECT_EQ(out.num_rows, n);
    std::vector<uint8_t> values;
    std::vector<uint16_t> defs;
    for (uint8_t i = 0; i < n; ++i) {
      values.insert(values.end(), {i, uint8_t(i + 100)});
      if (word > 0) defs.push_back(i % 2);
    }
    EXPECT_EQ(out.values, values);
    EXPECT_EQ(out.def, defs);
    EXPECT_TRUE(out.rep.empty());
  }
}

TEST(FullZip, FixedRowsWithIndexAndEmptyLists) {
  // [1, null], [], null, [4]
  LevelBuilder builder;
  std::vector<int32_t> offsets{0, 2, 2, 2, 3};
  EXPECT_FALSE(builder.push_list_offsets(offsets, LevelBitmap{true, true, false, true}));
  builder.push_validity(LevelBitmap{true, false, true});
  auto levels = build_page_levels(std::span(&builder, 1));
  ASSERT_TRUE(levels.has_value());
  ControlWordWriter probe(*levels, 0);
  std::vector<uint8_t> data = zip_fixed(*levels, 0);
  // Words 4, 1, 7, 6, 4 with a value byte after the three visible ones.
  EXPECT_EQ(data, (std::vector<uint8_t>{4, 10, 1, 11, 7, 6, 4, 12}));
  auto items = full_zip_items(probe.bits_rep(), probe.bits_def(), levels->def_meaning);
  ASSERT_TRUE(items.has_value());

  FixedUnzip first;
  auto used = unzip_fixed(data, *items, 1, 2, first);  // rows [1, null] and []
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_EQ(*used, 5u);
  EXPECT_EQ(first.rep, (std::vector<uint16_t>{1, 0, 1}));
  EXPECT_EQ(first.def, (std::vector<uint16_t>{0, 1, 3}));
  EXPECT_EQ(first.values, (std::vector<uint8_t>{10, 11}));
  EXPECT_EQ(first.num_rows, 2u);
  FixedUnzip rest;
  ASSERT_TRUE(unzip_fixed(std::span(data).subspan(*used), *items, 1, 10, rest).has_value());
  EXPECT_EQ(rest.num_rows, 2u);
  EXPECT_EQ(rest.values, (std::vector<uint8_t>{12}));

  // The index of the four rows, one byte per entry.
  std::vector<uint8_t> index{0, 4, 5, 6, 8};
  auto width = full_zip_index_width(index.size(), 5);
  ASSERT_TRUE(width.has_value());
  EXPECT_EQ(*unpack_index_entries(index, *width), (std::vector<uint64_t>{0, 4, 5, 6, 8}));
  EXPECT_FALSE(full_zip_index_width(15, 5).has_value());
  EXPECT_FALSE(unzip_fixed(std::span(data).first(7), *items, 1, 10, rest).has_value());
}

TEST(FullZip, VariableUnzip) {
  // Rows "ab", null, "" on a nullable page with definition words.
  auto items = full_zip_items(0, 1, std::vector<K>{K::NullableItem});
  std::vector<uint8_t> page{0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 0, 0};
  std::vector<std::span<const uint8_t>> buffers{page};
  auto out = unzip_variable(buffers, *items);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->data, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(out->offsets, (std::vector<uint32_t>{0, 2, 2, 2}));
  EXPECT_EQ(out->def, (std::vector<uint16_t>{0, 1, 0}));
  EXPECT_EQ(out->visible_item_counts, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(out->data_starts, (std::vector<uint64_t>{0, 2, 2, 2}));

  // Only nulls: no data, all offsets 0.
  std::vector<uint8_t> nulls{1, 1};
  buffers = {nulls};
  out = unzip_variable(buffers, *items);
  EXPECT_TRUE(out->data.empty());
  EXPECT_EQ(out->offsets, (std::vector<uint32_t>{0, 0, 0}));

  std::vector<uint8_t> cut{0, 9, 0, 0, 0, 'a'};
  buffers = {cut};
  EXPECT_FALSE(unzip_variable(buffers, *items).has_value());
}

}  // namespace
}  // namespace quarn_encoding
