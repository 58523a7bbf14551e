/*
 * Builds an index from per-fragment row-id sequences and looks ids up in it, expecting the
 * fragment number in the upper 32 bits of the result and the row's position in the lower 32. One
 * test mixes several segment kinds in a single fragment, so each expected position adds the
 * lengths of the segments before it. The other covers which inputs the build refuses and which it
 * accepts.
 */
#include "quarn-table/rowid_index.h"

#include <gtest/gtest.h>

#include "quarn-table/rowids_testing.h"

namespace quarn_table {
namespace {

using Seg = U64Segment;

using testing::ranges;

TEST(RowIdIndex, Lookups) {
  RowIdSequence mixed = ranges({{0, 10}, {500, 505}});
  mixed.segments.insert(mixed.segments.begin() + 1, Seg{Seg::Range{7000, 7000}});
  mixed.segments.push_back(Seg{Seg::RangeWithHoles{
      1010, 1020, encoded_u64_array_from_values(std::vector<uint64_t>{1012, 1015})}});
  mixed.segments.push_back(Seg{Seg::RangeWithBitmap{2000, 2008, {0b01001010}}});
  mixed.segments.push_back(
      Seg{Seg::Array{encoded_u64_array_from_values(std::vector<uint64_t>{3009, 3004, 3007})}});
  auto index =
      row_id_index_build({{0, ranges({{100, 200}})}, {1, ranges({{200, 250}})}, {2, mixed}});
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  const uint64_t f1 = uint64_t{1} << 32, f2 = uint64_t{2} << 32;
  EXPECT_EQ(row_id_index_get(*index, 142), 42u);
  EXPECT_EQ(row_id_index_get(*index, 220), f1 + 20);
  EXPECT_EQ(row_id_index_get(*index, 250), std::nullopt);
  // The empty range moves nothing: 502 is position 2 after the first 10 rows.
  EXPECT_EQ(row_id_index_get(*index, 502), f2 + 12);
  // 15 rows come from the two ranges. The kept ids then run 1010, 1011, 1013, 1014, 1016, which
  // puts 1016 at position 4.
  EXPECT_EQ(row_id_index_get(*index, 1016), f2 + 15 + 4);
  EXPECT_EQ(row_id_index_get(*index, 1015), std::nullopt);
  // The holes segment adds 8 rows, giving 23. Bits 1, 3 and 6 are set, so 2006 is the third id.
  EXPECT_EQ(row_id_index_get(*index, 2006), f2 + 23 + 2);
  EXPECT_EQ(row_id_index_get(*index, 2005), std::nullopt);
  EXPECT_EQ(row_id_index_get(*index, 3007), f2 + 26 + 2);
  EXPECT_EQ(row_id_index_get(*index, 3005), std::nullopt);
  EXPECT_EQ(row_id_index_get(*index, 99), std::nullopt);
}

TEST(RowIdIndex, OverlapsAreRefused) {
  auto overlap = row_id_index_build({{0, ranges({{0, 10}})}, {1, ranges({{0, 10}})}});
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().kind(), quarn_core::QuarnErrorKind::NotSupported);
  EXPECT_NE(overlap.error().to_string().find("Overlapping ranges are not yet supported"),
            std::string::npos);
  // The end is exclusive, so ranges that meet at 10 share no id.
  EXPECT_TRUE(row_id_index_build({{0, ranges({{0, 10}})}, {1, ranges({{10, 20}})}}).has_value());
  // Segments without ids add no entry.
  RowIdSequence empties{
      {Seg{Seg::Array{}}, Seg{Seg::RangeWithHoles{5, 5, {}}}, Seg{Seg::RangeWithBitmap{9, 3, {}}}}};
  EXPECT_TRUE(row_id_index_build({{0, empties}, {1, ranges({{0, 10}})}}).has_value());
}

}  // namespace
}  // namespace quarn_table
