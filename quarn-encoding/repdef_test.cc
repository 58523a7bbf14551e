/*
 * Runs the repetition and definition level code in both directions on small hand-written columns.
 * Most tests push layers onto a `LevelBuilder` outermost first, turn it into `PageLevels`, compare
 * the exact levels, then feed them to an unraveler and expect the original validity and offsets
 * back. Reading is stateful: each pop consumes one layer, innermost first, so the order of the
 * pops mirrors the pushes in reverse. Other tests hand damaged levels straight to
 * `LevelUnraveler::create`, or pack levels into control words and unpack one again.
 */
#include "quarn-encoding/repdef.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn_encoding {
namespace {

using K = LayerKind;
using Levels = std::vector<uint16_t>;
using Offsets = std::vector<int64_t>;

LevelBitmap bits(std::initializer_list<int> values) {
  LevelBitmap out;
  for (int v : values) out.push_back(v != 0);
  return out;
}

// Builds a page from a single builder. The check is an EXPECT because gtest's ASSERT macros return
// without a value and cannot be used in a function that returns one.
PageLevels build(const LevelBuilder& builder) {
  auto levels = build_page_levels(std::span(&builder, 1));
  EXPECT_TRUE(levels.has_value()) << levels.error();
  return std::move(*levels);
}

// Wraps one page as a whole decode. `num_items` counts visible items, not slots: the first test
// has 5 slots but passes 3, since its empty and null lists hold no item.
CompositeLevelUnraveler unravel(const PageLevels& levels, uint64_t num_items) {
  auto page =
      LevelUnraveler::create(levels.rep_levels, levels.def_levels, levels.def_meaning, num_items);
  EXPECT_TRUE(page.has_value()) << page.error();
  std::vector<LevelUnraveler> pages;
  pages.push_back(std::move(*page));
  return CompositeLevelUnraveler(std::move(pages));
}

TEST(Levels, WorkedExampleRoundTrips) {
  // [1, null], [], null, [4]
  LevelBuilder builder;
  std::vector<int32_t> offsets{0, 2, 2, 2, 3};
  // False because the null list, index 2, runs from 2 to 2 and so spans no items that would have
  // to be removed first.
  EXPECT_FALSE(builder.push_list_offsets(offsets, bits({1, 1, 0, 1})));
  builder.push_validity(bits({1, 0, 1}));
  PageLevels levels = build(builder);
  EXPECT_EQ(levels.rep_levels, (Levels{1, 0, 1, 1, 1}));
  // Levels count from the innermost layer: 1 is a null item, 2 a null list, 3 an empty list. The
  // empty list at index 1 therefore gives 3 and the null list at index 2 gives 2, each in a slot
  // of its own.
  EXPECT_EQ(levels.def_levels, (Levels{0, 1, 3, 2, 0}));
  EXPECT_EQ(levels.def_meaning, (std::vector<K>{K::NullableItem, K::NullableAndEmptyableList}));
  // Slots up to level 1 have a leaf value, null or not; levels 2 and 3 mark lists with nothing
  // below them.
  EXPECT_EQ(levels.max_visible_level, 1);
  EXPECT_TRUE(levels.dropped_values.empty());

  auto unraveler = unravel(levels, 3);
  auto items = unraveler.pop_validity(3);
  ASSERT_TRUE(items.has_value()) << items.error();
  // Three entries from five slots: the slots of the empty and the null list are skipped at the
  // item layer.
  EXPECT_EQ(*items, bits({1, 0, 1}));
  auto lists = unraveler.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  EXPECT_EQ(lists->offsets, (Offsets{0, 2, 2, 2, 3}));
  EXPECT_EQ(lists->validity, bits({1, 1, 0, 1}));
}

TEST(Levels, PlainColumnsHaveNoLevels) {
  LevelBuilder plain;
  plain.push_all_valid(4);
  plain.push_all_valid(4);
  PageLevels levels = build(plain);
  EXPECT_FALSE(levels.rep_levels || levels.def_levels || levels.max_visible_level);
  EXPECT_EQ(levels.def_meaning, (std::vector<K>{K::AllValidItem, K::AllValidItem}));

  // A bitmap without a null still writes levels, all 0, and needs no control word bits.
  LevelBuilder nullable;
  nullable.push_validity(bits({1, 1, 1}));
  levels = build(nullable);
  EXPECT_EQ(levels.def_levels, (Levels{0, 0, 0}));
  EXPECT_EQ(levels.def_meaning, std::vector<K>{K::NullableItem});
  ControlWordWriter writer(levels, 3);
  EXPECT_EQ(writer.kind(), ControlWordKind::Nil);
  std::vector<uint8_t> out;
  int words = 0;
  while (writer.write_next(out)) ++words;
  EXPECT_EQ(words, 3);
  EXPECT_TRUE(out.empty());
}

TEST(Levels, ListsOfLists) {
  struct Case {
    std::vector<int32_t> outer, inner;
    Levels rep;
    Offsets inner_back, outer_back;
  };
  // [[[1], []], [[2]]]; [[[1]], [[], [2]]]; [[[1]], []] (an empty outer list last).
  for (const Case& c : {Case{{0, 2, 3}, {0, 1, 1, 2}, {2, 1, 2}, {0, 1, 1, 2}, {0, 2, 3}},
                        Case{{0, 1, 3}, {0, 1, 1, 2}, {2, 2, 1}, {0, 1, 1, 2}, {0, 1, 3}},
                        Case{{0, 1, 1}, {0, 1}, {2, 2}, {0, 1}, {0, 1, 1}}}) {
    LevelBuilder builder;
    EXPECT_FALSE(builder.push_list_offsets(c.outer, std::nullopt));
    EXPECT_FALSE(builder.push_list_offsets(c.inner, std::nullopt));
    // The leaf count must equal the last inner offset: 1 for the case whose inner offsets are {0,
    // 1}, otherwise 2.
    builder.push_all_valid(2 - (c.inner.size() == 2));
    PageLevels levels = build(builder);
    // 2 marks a slot where an outer list begins, 1 one where only an inner list begins. In the
    // first case the empty inner list is the middle slot and gets 1. In the last case the second 2
    // is the empty outer list, which adds no inner list, so the inner offsets come back as {0, 1}.
    EXPECT_EQ(levels.rep_levels, c.rep);
    auto unraveler = unravel(levels, c.inner.size() == 2 ? 1 : 2);
    ASSERT_TRUE(unraveler.pop_validity(levels.rep_levels->size()).has_value());
    auto inner = unraveler.pop_list_offsets(64);
    ASSERT_TRUE(inner.has_value()) << inner.error();
    EXPECT_EQ(inner->offsets, c.inner_back);
    auto outer = unraveler.pop_list_offsets(64);
    ASSERT_TRUE(outer.has_value()) << outer.error();
    EXPECT_EQ(outer->offsets, c.outer_back);
    EXPECT_FALSE(outer->validity);
  }
}

TEST(Levels, TwoBuildersContinueOffsetsAndMarks) {
  LevelBuilder a, b;
  std::vector<int32_t> first{0, 2, 2}, second{5, 5};
  EXPECT_FALSE(a.push_list_offsets(first, std::nullopt));
  a.push_all_valid(2);
  // These offsets start at 5, not 0. Only differences count, so this is one null list of length 0
  // that continues after the two lists of `a`.
  EXPECT_FALSE(b.push_list_offsets(second, bits({0})));
  b.push_all_valid(0);
  std::vector<LevelBuilder> builders{a, b};
  auto levels = build_page_levels(builders);
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ(levels->rep_levels, (Levels{1, 0, 1, 1}));
  // The items are all valid and own no level, so a null list is 1 and an empty one 2. The kinds
  // are merged across builders: `a` brings the empty list, `b` the null one.
  EXPECT_EQ(levels->def_levels, (Levels{0, 0, 2, 1}));
  auto unraveler = unravel(*levels, 2);
  ASSERT_TRUE(unraveler.pop_validity(2).has_value());
  auto lists = unraveler.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->offsets, (Offsets{0, 2, 2, 2}));
  EXPECT_EQ(lists->validity, bits({1, 1, 0}));
}

TEST(Levels, NullFirstItemKeepsItsList) {
  // [null, 1], [2]
  LevelBuilder builder;
  std::vector<int64_t> offsets{0, 2, 3};
  EXPECT_FALSE(builder.push_list_offsets(offsets, std::nullopt));
  builder.push_validity(bits({0, 1, 1}));
  PageLevels levels = build(builder);
  EXPECT_EQ(levels.def_meaning, (std::vector<K>{K::NullableItem, K::AllValidList}));
  // The null first item still carries repetition level 1, and its definition level 1 is visible,
  // so it counts towards its list's length of 2.
  EXPECT_EQ(levels.rep_levels, (Levels{1, 0, 1}));
  EXPECT_EQ(levels.def_levels, (Levels{1, 0, 0}));
  auto unraveler = unravel(levels, 3);
  EXPECT_EQ(*unraveler.pop_validity(3), bits({0, 1, 1}));
  auto lists = unraveler.pop_list_offsets(32);
  EXPECT_EQ(lists->offsets, (Offsets{0, 2, 3}));
  EXPECT_FALSE(lists->validity);
}

TEST(Levels, FixedSizeListRows) {
  LevelBuilder builder;
  builder.push_fixed_list(bits({1, 0}), 3, 2);
  builder.push_validity(bits({1, 0, 1, 1, 1, 1}));
  PageLevels levels = build(builder);
  // The second row is null, so its level 2 replaces the level of all three of its values, though
  // the leaf bitmap calls them valid. They come back as null below.
  EXPECT_EQ(levels.def_levels, (Levels{0, 1, 0, 2, 2, 2}));
  auto unraveler = unravel(levels, 6);
  EXPECT_EQ(*unraveler.pop_validity(6), bits({1, 0, 1, 0, 0, 0}));
  // Needed before the row validity is popped: it keeps levels 0 and 3 of the six, leaving {0, 2},
  // one for each row of three values.
  ASSERT_TRUE(unraveler.collapse_fixed_list(3).has_value());
  EXPECT_EQ(*unraveler.pop_validity(2), bits({1, 0}));

  LevelBuilder refused;
  std::vector<int32_t> offsets{0, 2};
  EXPECT_FALSE(refused.push_list_offsets(offsets, std::nullopt));
  refused.push_fixed_list(std::nullopt, 2, 2);
  refused.push_all_valid(4);
  auto result = build_page_levels(std::span(&refused, 1));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("List<...FSL<...>> not yet supported"),
            std::string::npos);
}

TEST(Levels, NullStructAboveListRoundTrips) {
  // Struct<List<int>> rows: {[1, 2]}, null over [], null over a null list, null over [3],
  // {[4]}. Every null row is one invisible slot and the 3 under it leaves the page.
  LevelBuilder builder;
  builder.push_validity(bits({1, 0, 0, 0, 1}));
  std::vector<int32_t> offsets{0, 2, 2, 2, 3, 4};
  EXPECT_FALSE(builder.push_list_offsets(offsets, bits({1, 1, 0, 1, 1})));
  builder.push_all_valid(4);
  PageLevels levels = build(builder);
  EXPECT_EQ(levels.def_meaning,
            (std::vector<K>{K::AllValidItem, K::NullableAndEmptyableList, K::NullableItem}));
  EXPECT_EQ(levels.rep_levels, (Levels{1, 0, 1, 1, 1, 1}));
  // The outermost null wins. Level 3 is the null struct and hides the empty list, the null list
  // and the list [3] alike, so levels 1 and 2 of the list layer do not appear.
  EXPECT_EQ(levels.def_levels, (Levels{0, 0, 3, 3, 3, 0}));
  EXPECT_EQ(levels.max_visible_level, 0);
  // Leaf value 2, the 3 under the fourth row. It has no slot, which is why only 3 items are
  // visible below although 4 were pushed.
  EXPECT_EQ(levels.dropped_values, (std::vector<ValueRange>{{2, 3}}));

  auto unraveler = unravel(levels, 3);
  auto items = unraveler.pop_validity(3);
  ASSERT_TRUE(items.has_value());
  EXPECT_FALSE(*items);
  auto lists = unraveler.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  // The fourth list held one item when written and returns with length 0, because that item was
  // dropped.
  EXPECT_EQ(lists->offsets, (Offsets{0, 2, 2, 2, 2, 3}));
  auto rows = unraveler.pop_validity(5);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(*rows, bits({1, 0, 0, 0, 1}));
}

TEST(Levels, TwoPagesOneWithoutDefinitionLevels) {
  LevelBuilder valid, nullable;
  std::vector<int32_t> a{0, 1, 3}, b{0, 1, 1};
  EXPECT_FALSE(valid.push_list_offsets(a, std::nullopt));
  valid.push_all_valid(3);
  EXPECT_FALSE(nullable.push_list_offsets(b, bits({1, 0})));
  nullable.push_all_valid(1);
  PageLevels first = build(valid), second = build(nullable);
  EXPECT_FALSE(first.def_levels);
  std::vector<LevelUnraveler> pages;
  pages.push_back(
      *LevelUnraveler::create(first.rep_levels, first.def_levels, first.def_meaning, 3));
  pages.push_back(
      *LevelUnraveler::create(second.rep_levels, second.def_levels, second.def_meaning, 1));
  CompositeLevelUnraveler unraveler(std::move(pages));
  ASSERT_TRUE(unraveler.pop_validity(4).has_value());
  auto lists = unraveler.pop_list_offsets(32);
  ASSERT_TRUE(lists.has_value()) << lists.error();
  // The second page's offsets {0, 1, 1} continue from the first page's end of 3, giving 4 and 4.
  EXPECT_EQ(lists->offsets, (Offsets{0, 1, 3, 4, 4}));
  // The first page has no definition levels, yet it must add a true for each of its two lists once
  // another page has a null.
  EXPECT_EQ(lists->validity, bits({1, 1, 1, 0}));
}

TEST(Levels, DamagedLevelsAreRefused) {
  std::vector<K> meaning{K::NullableItem, K::NullableList};
  struct Case {
    std::optional<Levels> rep, def;
    const char* text;
  };
  // A nullable item and a nullable list own one level each, so 2 is the highest definition level,
  // and one list layer allows repetition levels up to 1.
  for (const Case& c : {Case{Levels{1, 0}, Levels{0}, "rep_levels.len() == def_levels.len()"},
                        Case{Levels{1}, Levels{3}, "definition level 3 is above"},
                        Case{Levels{2}, Levels{0}, "repetition level 2 is above"}}) {
    auto page = LevelUnraveler::create(c.rep, c.def, meaning, 1);
    ASSERT_FALSE(page.has_value());
    EXPECT_NE(page.error().to_string().find(c.text), std::string::npos) << page.error();
  }
  std::vector<LevelUnraveler> pages;
  // Creation accepts a list layer without repetition levels; the error comes only when the list
  // offsets are popped.
  pages.push_back(*LevelUnraveler::create(std::nullopt, Levels{0}, meaning, 1));
  CompositeLevelUnraveler unraveler(std::move(pages));
  ASSERT_TRUE(unraveler.pop_validity(1).has_value());
  auto lists = unraveler.pop_list_offsets(32);
  ASSERT_FALSE(lists.has_value());
  EXPECT_NE(lists.error().to_string().find("Expected repetition level"), std::string::npos);
  EXPECT_FALSE(layer_kind_from_stored(0).has_value());
  EXPECT_FALSE(layer_kind_from_stored(7).has_value());
  EXPECT_EQ(*layer_kind_from_stored(6), K::NullableAndEmptyableList);
}

TEST(ControlWords, PackBothLevels) {
  LevelBuilder builder;
  std::vector<int32_t> offsets{0, 2, 2, 2, 3};
  EXPECT_FALSE(builder.push_list_offsets(offsets, bits({1, 1, 0, 1})));
  builder.push_validity(bits({1, 0, 1}));
  PageLevels levels = build(builder);
  // The count of 0 is not used here, because the page has level lists and they give the five
  // items.
  ControlWordWriter writer(levels, 0);
  EXPECT_EQ(writer.kind(), ControlWordKind::Both8);
  EXPECT_EQ(writer.bits_rep(), 1u);
  EXPECT_EQ(writer.bits_def(), 2u);
  std::vector<uint8_t> out;
  std::vector<ControlWordFlags> flags;
  while (auto f = writer.write_next(out)) flags.push_back(*f);
  // Each byte is the repetition level shifted left by the 2 definition bits, plus the definition
  // level: (1, 3) gives 4 + 3 = 7 and (1, 2) gives 6.
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 1, 7, 6, 4}));
  ASSERT_EQ(flags.size(), 5u);
  EXPECT_EQ(flags[1], (ControlWordFlags{false, true, false}));
  EXPECT_EQ(flags[2], (ControlWordFlags{true, false, false}));
  ControlWord word = read_control_word(writer.kind(), writer.bits_def(), &out[3]);
  EXPECT_EQ(word.rep, 1);
  EXPECT_EQ(word.def, 2);
  // The summed width picks the word size: 9 bits no longer fit in 8, and 10 + 10 = 20 need 32.
  EXPECT_EQ(control_word_kind(9, 0), ControlWordKind::Rep16);
  EXPECT_EQ(control_word_kind(10, 10), ControlWordKind::Both32);
  EXPECT_EQ(control_word_bytes(ControlWordKind::Def32), 4u);
}

// Stored levels above what the layers can have are refused, naming the first one at fault
// (not the largest).
TEST(Levels, LevelsAboveTheLayersAreRefused) {
  using K = LayerKind;
  struct Case {
    std::optional<std::vector<uint16_t>> rep;
    std::optional<std::vector<uint16_t>> def;
    std::vector<LayerKind> layers;
    const char* refused;  // none: accepted
  };
  const Case cases[] = {
      {std::nullopt, std::vector<uint16_t>{0, 1, 1}, {K::NullableItem}, nullptr},
      {std::nullopt,
       std::vector<uint16_t>{0, 3, 5, 1},
       {K::NullableItem},
       "definition level 3 is above the page's highest level 1"},
      {std::vector<uint16_t>{1, 0, 1},
       std::vector<uint16_t>{0, 0, 1},
       {K::NullableItem, K::NullableList},
       nullptr},
      {std::vector<uint16_t>{1, 2, 4},
       std::vector<uint16_t>{0, 0, 0},
       {K::NullableItem, K::NullableList},
       "repetition level 2 is above the page's 1 list layers"},
  };
  // Past sixteen levels the largest is found sixteen at a time.
  std::vector<uint16_t> many(40, 1);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({std::nullopt, many, {K::NullableItem}, nullptr});
  // The 3 and the 5 fall in different groups of sixteen, and the larger comes later, so the
  // message must name the 3 and not the maximum.
  many[20] = 3;
  many[35] = 5;
  all.push_back({std::nullopt,
                 many,
                 {K::NullableItem},
                 "definition level 3 is above the page's highest level 1"});
  for (const Case& c : all) {
    auto unraveler = LevelUnraveler::create(c.rep, c.def, c.layers, 3);
    if (!c.refused) {
      EXPECT_TRUE(unraveler.has_value()) << unraveler.error();
      continue;
    }
    ASSERT_FALSE(unraveler.has_value()) << c.refused;
    EXPECT_NE(unraveler.error().to_string().find(c.refused), std::string::npos)
        << unraveler.error().to_string();
  }
}

}  // namespace
}  // namespace quarn_encoding
