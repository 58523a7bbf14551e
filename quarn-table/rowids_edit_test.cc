/*
 * Exercises masking, joining, rechunking, windows and id sets on row-id sequences. Small fixed
 * cases pin the exact form and values that an edit must produce. A random test takes the ids
 * walked one at a time from a segment as the truth, then holds lookups, skips, sets, masks and
 * windows of the same segment to it; masks are also compared with a plain rebuild from the kept
 * ids. Stored ranges far too long to visit id by id run under a memory limit, so code that expands
 * them fails there. Masks edit their sequence in place, so the tests build a separate one for each
 * mask.
 */
#include "quarn-table/rowids_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarn-table/rowids_testing.h"

namespace quarn_table {
namespace {

using Seg = U64Segment;

using testing::passes_within;
using testing::ranges;

// The forms as the mask's rule states them, built from the kept ids one by one.
Seg reference_form(const std::vector<uint64_t>& kept) {
  // An emptied segment is dropped by the mask, so the random test checks that case without coming
  // here; this return only keeps front() and back() off an empty vector.
  if (kept.empty()) return Seg{Seg::Range{0, 0}};
  const uint64_t first = kept.front(), last = kept.back(), count = kept.size();
  // The span runs from the first to the last kept id, not over the old range, so ids removed at
  // either end cost no holes. `kept` must be ascending and unique for this, and for the equality
  // below to mean that nothing is missing in between.
  const uint64_t span = last + 1 - first;
  if (span == count) return Seg{Seg::Range{first, last + 1}};
  // Keeping 0, 10, ... 90 gives span 91 and count 10: holes 81 * 4 + 24 = 348, bitmap 12 + 24 =
  // 36, sorted 10 * 2 + 24 = 44, so the bitmap is taken.
  const uint64_t holes = (span - count) * 4 + 24, bitmap = (span + 7) / 8 + 24,
                 sorted = count * 2 + 24;
  // The order of the checks and the `<=` carry the tie rule: holes are tried first and win when
  // equal, then the bitmap against the sorted list.
  if (holes <= bitmap && holes <= sorted) {
    std::vector<uint64_t> missing;
    for (uint64_t v = first; v <= last; ++v) {
      if (!std::binary_search(kept.begin(), kept.end(), v)) missing.push_back(v);
    }
    return Seg{Seg::RangeWithHoles{first, last + 1, encoded_u64_array_from_values(missing)}};
  }
  if (bitmap <= sorted) {
    std::vector<uint8_t> bits((span + 7) / 8, 0);
    // Bit 0 of byte 0 stands for `first`, and bits fill each byte from the lowest up. With first =
    // 3, id 12 has offset 9 and sets bit 1 of byte 1.
    for (uint64_t v : kept) bits[(v - first) / 8] |= uint8_t(1u << ((v - first) % 8));
    return Seg{Seg::RangeWithBitmap{first, last + 1, std::move(bits)}};
  }
  return Seg{Seg::SortedArray{encoded_u64_array_from_values(kept)}};
}

// Every id by single steps from the front.
std::vector<uint64_t> walked(const Seg& s) {
  std::vector<uint64_t> out;
  // Uses only next(), so the result can serve as the yardstick for skip(), next_back(), positions
  // and slices.
  RowIdSegmentIter it(s);
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// A segment of `kind` over up to 300 values near `start`, some of them left out.
Seg random_segment(std::mt19937_64& rng, size_t kind, uint64_t start) {
  const uint64_t span = 1 + rng() % 300;
  const uint64_t density = 1 + rng() % 100;  // percent of values kept
  std::vector<uint64_t> kept, missing;
  // Up to two spare zero bytes follow the needed ones, so bitmaps longer than their range are
  // covered too.
  std::vector<uint8_t> bits((span + 7) / 8 + rng() % 3, 0);
  for (uint64_t i = 0; i < span; ++i) {
    if (rng() % 100 < density) {
      kept.push_back(start + i);
      // Both `bits` and `missing` are relative to the untrimmed range, so a segment may begin or
      // end with values it leaves out. A mask that removes something has to trim those as well.
      bits[i / 8] |= uint8_t(1u << (i % 8));
    } else {
      missing.push_back(start + i);
    }
  }
  switch (kind) {
    // A plain range ignores the density and holds the whole span. The other kinds can come out
    // empty when no value was kept.
    case 0:
      return Seg{Seg::Range{start, start + span}};
    case 1:
      return Seg{Seg::RangeWithHoles{start, start + span, encoded_u64_array_from_values(missing)}};
    case 2:
      return Seg{Seg::RangeWithBitmap{start, start + span, std::move(bits)}};
    default:
      return Seg{Seg::SortedArray{encoded_u64_array_from_values(kept)}};
  }
}

// Each case is sized so that one form is clearly the smallest; equal estimates have their own
// test.
TEST(RowIdEdit, MaskChoosesTheSmallestForm) {
  RowIdSequence a = ranges({{0, 10}});
  // The removed ids are the first two, so the start moves up and the result is still a plain
  // range.
  mask_row_id_sequence(a, std::vector<uint32_t>{0, 1});
  EXPECT_EQ(a, ranges({{2, 10}}));

  RowIdSequence holes = ranges({{0, 100}});
  // One missing id: holes 4 + 24 = 28, bitmap 13 + 24 = 37, sorted 198 + 24 = 222.
  mask_row_id_sequence(holes, std::vector<uint32_t>{50});
  ASSERT_EQ(holes.segments.size(), 1u);
  auto& h = std::get<Seg::RangeWithHoles>(holes.segments[0].kind);
  EXPECT_EQ(h.start, 0u);
  EXPECT_EQ(h.end, 100u);
  EXPECT_EQ(h.holes.values(), (std::vector<uint64_t>{50}));

  RowIdSequence odd = ranges({{0, 100}});
  std::vector<uint32_t> odds;
  for (uint32_t i = 1; i < 100; i += 2) odds.push_back(i);
  // The 50 even ids 0 to 98 remain, span 99: holes 49 * 4 + 24 = 220, bitmap 13 + 24 = 37, sorted
  // 100 + 24 = 124. The end drops to 99 because 99 itself was removed.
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
  // Three ids over a span of 1000: sorted 6 + 24 = 30 beats bitmap 125 + 24 = 149 and holes 997 *
  // 4 + 24 = 4012.
  mask_row_id_sequence(sparse, drop);
  auto& sorted = std::get<Seg::SortedArray>(sparse.segments.at(0).kind);
  // Alternative 0 holds 16-bit offsets, enough for a spread of 999.
  EXPECT_EQ(sorted.array.array.index(), 0u);
  EXPECT_EQ(sorted.array.values(), (std::vector<uint64_t>{0, 500, 999}));

  RowIdSequence whole = ranges({{0, 2}, {10, 12}});
  // Positions count across segments: 0 and 1 use up the first one, which disappears, and 9 lies
  // beyond the four ids.
  mask_row_id_sequence(whole, std::vector<uint32_t>{0, 1, 9});
  EXPECT_EQ(whole, ranges({{10, 12}}));

  RowIdSequence arr{
      {Seg{Seg::Array{encoded_u64_array_from_values(std::vector<uint64_t>{9, 4, 7})}}}};
  // An `Array` keeps its kind and its order, since 9 before 7 could not be expressed by any of the
  // sorted forms.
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
  // Positions 0 and 9 are the two ends, so both bounds move inward and no hole is needed.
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
  // Only 0 and 999 stay: sorted 4 + 24 = 28 against 149 for a bitmap.
  mask_row_id_sequence(ends, middle);
  auto& sorted = std::get<Seg::SortedArray>(ends.segments.at(0).kind);
  EXPECT_EQ(sorted.array.values(), (std::vector<uint64_t>{0, 999}));
}

// Equal estimates: holes win over a bitmap, and a bitmap over a sorted list.
TEST(RowIdEdit, MaskTiesGoToTheEarlierForm) {
  // Range 0..32 less position 5: holes 4 + 24 = 28, bitmap 4 + 24 = 28, sorted 62 + 24.
  RowIdSequence one_hole = ranges({{0, 32}});
  mask_row_id_sequence(one_hole, std::vector<uint32_t>{5});
  ASSERT_EQ(one_hole.segments.size(), 1u);
  const auto& holes = std::get<Seg::RangeWithHoles>(one_hole.segments[0].kind);
  EXPECT_EQ(holes.holes.values(), (std::vector<uint64_t>{5}));

  // Range 0..32 keeping positions 0 and 31: holes 120 + 24, bitmap 4 + 24 = 28, sorted
  // 4 + 24 = 28.
  RowIdSequence ends = ranges({{0, 32}});
  std::vector<uint32_t> middle;
  for (uint32_t i = 1; i < 31; ++i) middle.push_back(i);
  mask_row_id_sequence(ends, middle);
  ASSERT_EQ(ends.segments.size(), 1u);
  const auto& bitmap = std::get<Seg::RangeWithBitmap>(ends.segments[0].kind);
  EXPECT_EQ(bitmap.end, 32u);
  // Id 31 is bit 7 of byte 3, hence 0x80 in the last byte.
  EXPECT_EQ(bitmap.bitmap, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x80}));

  // The same ties from segments that already leave values out: holes 0..64 without 5, less
  // id 11 (holes 32, bitmap 32); a bitmap of 0, 15 and 31, less 15 (bitmap 28, sorted 28).
  RowIdSequence from_holes{
      {Seg{Seg::RangeWithHoles{0, 64, encoded_u64_array_from_values(std::vector<uint64_t>{5})}}}};
  // Positions skip the existing hole: ids 0 to 4 sit at 0 to 4 and id 6 at 5, so position 10 is id
  // 11.
  mask_row_id_sequence(from_holes, std::vector<uint32_t>{10});
  EXPECT_EQ(std::get<Seg::RangeWithHoles>(from_holes.segments.at(0).kind).holes.values(),
            (std::vector<uint64_t>{5, 11}));
  RowIdSequence from_bitmap{{Seg{Seg::RangeWithBitmap{0, 32, {0x01, 0x80, 0x00, 0x80}}}}};
  mask_row_id_sequence(from_bitmap, std::vector<uint32_t>{1});
  EXPECT_EQ(std::get<Seg::RangeWithBitmap>(from_bitmap.segments.at(0).kind).bitmap,
            (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x80}));
}

// Random segments of every range-based kind and sorted arrays: their sets, positions,
// skips, masks and windows agree with the ids walked one by one.
TEST(RowIdEdit, SetsMasksAndWindowsAgreeWithTheWalkedIds) {
  // The fixed seed makes a failing round come up again with the same segment.
  std::mt19937_64 rng(114);
  for (int round = 0; round < 400; ++round) {
    const size_t kind = size_t(round) % 4;
    // The second choice begins 150 below 2^32, so longer spans cross from ids that fit 32 bits to
    // ids that do not.
    const uint64_t start = (rng() % 2 == 0) ? rng() % 1000 : (uint64_t{1} << 32) - 150;
    const Seg segment = random_segment(rng, kind, start);
    SCOPED_TRACE(::testing::Message() << "round " << round << " kind " << kind);
    const std::vector<uint64_t> ids = walked(segment);
    ASSERT_EQ(ids.size(), row_id_segment_len(segment));

    EXPECT_EQ(row_id_tree_map_from_segment(segment), quarn_core::RowIdTreeMap::from_ids(ids));
    for (uint64_t p = 0; p < ids.size(); p += 1 + rng() % 7) {
      EXPECT_EQ(row_id_segment_get(segment, p), ids[p]);
      RowIdSegmentIter it(segment);
      it.skip(p);
      EXPECT_EQ(it.remaining(), ids.size() - p);
      EXPECT_EQ(it.next(), ids[p]);
      // When p is the last position, next() has just taken the final id and nothing is left for
      // next_back().
      if (p + 1 < ids.size()) {
        EXPECT_EQ(it.next_back(), ids.back());
      }
    }
    // An empty segment has no position to pick, and `rng() % ids.size()` below would divide by
    // zero.
    if (ids.empty()) continue;

    std::vector<uint32_t> positions;
    std::vector<uint64_t> kept;
    const uint64_t drop = rng() % 100;
    for (uint32_t p = 0; p < ids.size(); ++p) {
      if (rng() % 100 < drop) {
        positions.push_back(p);
      } else {
        kept.push_back(ids[p]);
      }
    }
    RowIdSequence masked{{segment}};
    mask_row_id_sequence(masked, positions);
    if (kept.empty()) {
      EXPECT_TRUE(masked.segments.empty());
    } else if (positions.empty()) {
      // With nothing to remove the segment must come back as it was. The reference form could
      // differ here, as it trims the bounds and picks a form afresh.
      EXPECT_EQ(masked.segments.at(0), segment);
    } else {
      ASSERT_EQ(masked.segments.size(), 1u);
      // Equality covers form and bounds, not just ids, whatever kind the segment had before.
      EXPECT_EQ(masked.segments[0], reference_form(kept));
    }

    const uint64_t offset = rng() % ids.size();
    // Keeps offset + count within the segment, because a slice requires all its positions to
    // exist.
    const uint64_t count = 1 + rng() % (ids.size() - offset);
    const Seg window = row_id_segment_slice(segment, offset, count);
    EXPECT_EQ(walked(window), std::vector<uint64_t>(ids.begin() + int64_t(offset),
                                                    ids.begin() + int64_t(offset + count)));
  }
}

// Stored ranges far larger than any fragment: what works from the stored bytes finishes
// at once and allocates next to nothing, in a child whose address space may grow 128 MiB.
TEST(RowIdEdit, HugeStoredRangesCostTheirStoredBytes) {
  constexpr uint64_t kLimit = uint64_t{128} << 20;
  // The limit bites: twice its bytes cannot be had.
  EXPECT_FALSE(passes_within(kLimit, 20, [] {
    std::vector<uint8_t> big(2 * kLimit);
    volatile uint8_t* last = &big.back();
    *last = 1;
    return *last == 1;
  }));
  // 0..2^40 with one hole: masking, windows, positions and both walks.
  EXPECT_TRUE(passes_within(kLimit, 20, [] {
    const uint64_t end = uint64_t{1} << 40;
    Seg holes{
        Seg::RangeWithHoles{0, end, encoded_u64_array_from_values(std::vector<uint64_t>{1000})}};
    RowIdSequence masked{{holes}};
    // Position 0 trims the start to 1, position 5 is id 5, and position 4000000000 lies behind the
    // hole at 1000, so it is id 4000000001.
    mask_row_id_sequence(masked, std::vector<uint32_t>{0, 5, 4000000000u});
    if (masked.segments.size() != 1) return false;
    const auto* h = std::get_if<Seg::RangeWithHoles>(&masked.segments[0].kind);
    if (h == nullptr || h->start != 1 ||
        h->holes.values() != std::vector<uint64_t>{5, 1000, 4000000001u})
      return false;
    // One hole leaves end - 1 ids, so the last position is end - 2 and holds id end - 1.
    if (row_id_segment_get(holes, end - 2) != end - 1) return false;
    // Position 999 is id 999, the last before the hole, so the window's next id is 1001.
    const Seg window = row_id_segment_slice(holes, 999, uint64_t{1} << 39);
    if (row_id_segment_len(window) != uint64_t{1} << 39 || row_id_segment_get(window, 1) != 1001u)
      return false;
    RowIdSegmentIter it(holes);
    it.skip(end / 2);
    return it.next() == end / 2 + 1 && it.next_back() == end - 1;
  }));
  // 0..2^62 with a one-byte bitmap: its set, a mask and both walks stay within the byte.
  EXPECT_TRUE(passes_within(kLimit, 20, [] {
    // The set bits are 1, 2, 5 and 7; all ids past the stored byte count as absent.
    Seg bitmap{Seg::RangeWithBitmap{0, uint64_t{1} << 62, {0b10100110}}};
    if (row_id_segment_len(bitmap) != 4) return false;
    RowIdSegmentIter it(bitmap);
    if (it.next_back() != 7u || it.next() != 1u) return false;
    // 7 and 1 are already taken, so the skip passes 2 and next() yields 5. The two ends have then
    // met, and next_back() must report nothing rather than repeat an id.
    it.skip(1);
    if (it.next() != 5u || it.next_back() != std::nullopt) return false;
    if (row_id_tree_map_from_segment(bitmap) !=
        quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{1, 2, 5, 7}))
      return false;
    RowIdSequence masked{{bitmap}};
    mask_row_id_sequence(masked, std::vector<uint32_t>{3});
    return walked(masked.segments.at(0)) == std::vector<uint64_t>{1, 2, 5};
  }));
  // 50M ids with one hole: the set costs what the range's set costs.
  EXPECT_TRUE(passes_within(kLimit, 20, [] {
    Seg holes{Seg::RangeWithHoles{0, 50'000'001,
                                  encoded_u64_array_from_values(std::vector<uint64_t>{123})}};
    // The range is one longer than 50 million to make up for the hole, so 50'000'000 is its last
    // id.
    quarn_core::RowIdTreeMap set = row_id_tree_map_from_segment(holes);
    return set.len() == 50'000'000u && !set.contains(123) && set.contains(50'000'000);
  }));
}

TEST(RowIdEdit, ExtendAndRechunk) {
  RowIdSequence a = ranges({{0, 5}});
  row_id_sequence_extend(a, ranges({{5, 8}, {20, 22}}));
  EXPECT_EQ(a, ranges({{0, 8}, {20, 22}}));
  RowIdSequence b = ranges({{0, 5}});
  // Id 5 is missing between the two ranges, so they must stay separate segments.
  row_id_sequence_extend(b, ranges({{6, 8}}));
  EXPECT_EQ(b.segments.size(), 2u);

  std::vector<uint64_t> four_six{4, 6};
  auto cut = rechunk_row_id_sequences({ranges({{0, 10}})}, four_six);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, (std::vector{ranges({{0, 4}}), ranges({{4, 10}})}));
  // Ten ids against lengths adding up to 9 and to 11: an id left over and an id short must both
  // give an error.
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
  // A chunk that takes ids from two input sequences joins their touching ranges into one segment.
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
  // Positions 3 and 4 finish the first segment of five ids; the remaining two come from the start
  // of the next.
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
