#include "quarn-table/rowids_edit.h"

#include <gtest/gtest.h>

#include "quarn-table/rowids_testing.h"

namespace quarn_table {
namespace {

using Seg = U64Segment;

using testing::ranges;

TEST(RowIdEdit, MaskChoosesTheSmallestForm) {
  RowIdSequence a = ranges({{0, 10}});
  mask_row_id_sequence(a, std::vector<uint32_t>{0, 1});
  EXPECT_EQ(a, ranges({{2, 10}}));

  RowIdSequence holes = ranges({{0, 100}});
  mask_row_id_sequence(holes, std::vector<uint32_t>{50});
  ASSERT_EQ(holes.segments.size(), 1u);
  auto& h = std::get<Seg::RangeWithHoles>(holes.segments[0].kind);
  EXPECT_EQ(h.start, 0u);
  EXPECT_EQ(h.end, 100u);
  EXPECT_EQ(h.holes.values(), (std::vector<uint64_t>{50}));

  RowIdSequence odd = ranges({{0, 100}});
  std::vector<uint32_t> odds;
  for (uint32_t i = 1; i < 100; i += 2) odds.push_back(i);
  mask_row_id_sequence(odd, odds);
  auto& b = std::get<Seg::RangeWithBitmap>(odd.segments.at(0).kind);
  EXPECT_EQ(b.end, 99u);
  EXPECT_EQ(row_id_segment_len(odd.segments[0]), 50u);
  EXPECT_EQ(row_id_segment_get(odd.segments[0], 49), 98u);

  RowIdSequence sparse = ranges({{0, 1000}});
  std::vector<uint32_t> drop;
  for (uint32_t i = 0; i < 1000; ++i) {
    if (i != 0 && i != 500 && i != 999) drop.push_back(i);
  }
  mask_row_id_sequence(sparse, drop);
  auto& sorted = std::get<Seg::SortedArray>(sparse.segments.at(0).kind);
  EXPECT_EQ(sorted.array.array.index(), 0u);
  EXPECT_EQ(sorted.array.values(), (std::vector<uint64_t>{0, 500, 999}));

  RowIdSequence whole = ranges({{0, 2}, {10, 12}});
  mask_row_id_sequence(whole, std::vector<uint32_t>{0, 1, 9});
  EXPECT_EQ(whole, ranges({{10, 12}}));

  RowIdSequence arr{
      {Seg{Seg::Array{encoded_u64_array_from_values(std::vector<uint64_t>{9, 4, 7})}}}};
  mask_row_id_sequence(arr, std::vector<uint32_t>{1});
  EXPECT_EQ(row_id_segment_values(arr.segments.at(0)), (std::vector<uint64_t>{9, 7}));
  EXPECT_TRUE(std::holds_alternative<Seg::Array>(arr.segments[0].kind));
}

// Sizes: holes 24 + 4 x missing, bitmap 24 + span / 8, sorted 24 + 2 x kept; ties go to
// the earlier form.
TEST(RowIdEdit, MaskEdgeCases) {
  RowIdSequence same = ranges({{100, 110}});
  mask_row_id_sequence(same, std::vector<uint32_t>{});
  EXPECT_EQ(same, ranges({{100, 110}}));

  RowIdSequence trimmed = ranges({{100, 110}});
  mask_row_id_sequence(trimmed, std::vector<uint32_t>{0, 9});
  EXPECT_EQ(trimmed, ranges({{101, 109}}));

  RowIdSequence tens = ranges({{0, 100}});
  std::vector<uint32_t> drop;
  for (uint32_t i = 0; i < 100; ++i) {
    if (i % 10 != 0) drop.push_back(i);
  }
  mask_row_id_sequence(tens, drop);
  auto& bitmap = std::get<Seg::RangeWithBitmap>(tens.segments.at(0).kind);
  EXPECT_EQ(bitmap.start, 0u);
  EXPECT_EQ(bitmap.end, 91u);
  EXPECT_EQ(row_id_segment_values(tens.segments[0]),
            (std::vector<uint64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));

  RowIdSequence ends = ranges({{0, 1000}});
  std::vector<uint32_t> middle;
  for (uint32_t i = 1; i < 999; ++i) middle.push_back(i);
  mask_row_id_sequence(ends, middle);
  auto& sorted = std::get<Seg::SortedArray>(ends.segments.at(0).kind);
  EXPECT_EQ(sorted.array.values(), (std::vector<uint64_t>{0, 999}));
}

TEST(RowIdEdit, ExtendAndRechunk) {
  RowIdSequence a = ranges({{0, 5}});
  row_id_sequence_extend(a, ranges({{5, 8}, {20, 22}}));
  EXPECT_EQ(a, ranges({{0, 8}, {20, 22}}));
  RowIdSequence b = ranges({{0, 5}});
  row_id_sequence_extend(b, ranges({{6, 8}}));
  EXPECT_EQ(b.segments.size(), 2u);

  std::vector<uint64_t> four_six{4, 6};
  auto cut = rechunk_row_id_sequences({ranges({{0, 10}})}, four_six);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, (std::vector{ranges({{0, 4}}), ranges({{4, 10}})}));
  std::vector<uint64_t> few{4, 5}, many{4, 7}, six{6};
  auto too_few = rechunk_row_id_sequences({ranges({{0, 10}})}, few);
  ASSERT_FALSE(too_few.has_value());
  EXPECT_NE(too_few.error().to_string().find("Got too few segments for the provided chunk lengths"),
            std::string::npos);
  auto too_many = rechunk_row_id_sequences({ranges({{0, 10}})}, many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(
      too_many.error().to_string().find("Got too many segments for the provided chunk lengths"),
      std::string::npos);
  auto joined = rechunk_row_id_sequences({ranges({{0, 3}}), ranges({{3, 6}})}, six);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, std::vector{ranges({{0, 6}})});
  // Windows of holes keep exactly the ids at those positions.
  Seg holes{
      Seg::RangeWithHoles{10, 20, encoded_u64_array_from_values(std::vector<uint64_t>{12, 15})}};
  Seg window = row_id_segment_slice(holes, 1, 4);
  EXPECT_EQ(row_id_segment_values(window), (std::vector<uint64_t>{11, 13, 14, 16}));
}

TEST(RowIdEdit, WindowsAndSets) {
  RowIdSequence s = ranges({{100, 105}, {200, 210}});
  EXPECT_EQ(row_id_sequence_slice(s, 3, 4), (std::vector<uint64_t>{103, 104, 200, 201}));
  EXPECT_TRUE(row_id_sequence_slice(s, 3, 0).empty());
  RowIdSequence bits{{Seg{Seg::RangeWithBitmap{10, 14, {0b0101}}}}};
  quarn_core::RowIdTreeMap map = row_id_tree_map_from_sequence(bits);
  EXPECT_TRUE(map.contains(10));
  EXPECT_FALSE(map.contains(11));
  EXPECT_TRUE(map.contains(12));
  EXPECT_FALSE(map.contains(13));
}

}  // namespace
}  // namespace quarn_table
