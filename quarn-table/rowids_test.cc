/*
 * Pins how row-id segments are stored and read: the encoded bytes, the choice of array width,
 * search and lookup by position, and walks from both ends. Decoding is tested with bytes from the
 * project's own encoder, with messages filled in through the generated protobuf classes, and with
 * bytes written by hand. The last two produce input that the encoder tests do not, such as a
 * segment with no type or holes outside their range, which decoding must refuse with an error.
 */
#include "quarn-table/rowids.h"

#include <gtest/gtest.h>

#include "quarn/table/rowids.pb.h"

namespace quarn_table {
namespace {

using Seg = U64Segment;

// Only views the string, which must outlive the span. Passing a temporary within a single call
// works, since it lives until the full expression ends.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

EncodedU64Array arr(std::vector<uint64_t> v) {
  return encoded_u64_array_from_values(v);
}

TEST(RowIds, RangeEncodesToKnownBytes) {
  RowIdSequence seq{{Seg{Seg::Range{0, 3}}}};
  std::string bytes = row_id_sequence_to_pb(seq);
  // 0A 04 opens a segment of 4 bytes, 0A 02 a range of 2 bytes, and 10 03 is its field 2, the end,
  // with value 3. The start is 0, a protobuf default, and takes no bytes.
  EXPECT_EQ(bytes, std::string("\x0A\x04\x0A\x02\x10\x03", 6));
  auto back = row_id_sequence_from_pb(as_bytes(bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, seq);
  EXPECT_EQ(row_id_sequence_to_pb(RowIdSequence{}), "");
  auto empty = row_id_sequence_from_pb({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->segments.empty());
}

TEST(RowIds, EveryKindRoundTrips) {
  // Includes an empty range and an empty array, which must survive as segments of their own, and a
  // sorted array whose spread needs 64-bit values.
  RowIdSequence seq{{
      Seg{Seg::Range{5, 5}},
      Seg{Seg::RangeWithHoles{10, 20, arr({12, 15})}},
      Seg{Seg::RangeWithBitmap{30, 38, {0b01001010}}},
      Seg{Seg::SortedArray{arr({1, 70000, 5000000000ull})}},
      Seg{Seg::Array{arr({9, 4, 7})}},
      Seg{Seg::Array{arr({})}},
  }};
  auto back = row_id_sequence_from_pb(as_bytes(row_id_sequence_to_pb(seq)));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, seq);
  // By segment: an empty range, 10 ids less 2 holes, 3 set bits, two arrays of 3, and an empty
  // array.
  EXPECT_EQ(row_id_sequence_len(seq), 0u + 8 + 3 + 3 + 3 + 0);
}

// The width follows the distance from the smallest value: up to 65535 gives alternative 0
// (16-bit), up to 4294967295 gives 1 (32-bit), and beyond that 2 (64-bit). An empty array takes
// the 64-bit one.
TEST(RowIds, ArrayWidthBoundaries) {
  EXPECT_EQ(arr({0, 65535}).array.index(), 0u);
  EXPECT_EQ(arr({0, 65536}).array.index(), 1u);
  EXPECT_EQ(arr({0, 4294967295ull}).array.index(), 1u);
  EXPECT_EQ(arr({0, 4294967296ull}).array.index(), 2u);
  EXPECT_EQ(arr({}).array.index(), 2u);
  // The smallest value becomes the base even when it is not first, so 7, 3, 5 is held as 3 plus 4,
  // 0, 2 and keeps its order.
  auto a = arr({7, 3, 5});
  auto& u16 = std::get<EncodedU64Array::U16Array>(a.array);
  EXPECT_EQ(u16.base, 3u);
  EXPECT_EQ(u16.offsets, (std::vector<uint16_t>{4, 0, 2}));
  EXPECT_EQ(a.values(), (std::vector<uint64_t>{7, 3, 5}));
}

TEST(RowIds, SearchAndSlice) {
  auto a = arr({0, 10, 20});
  // 70000 is more than a 16-bit offset can hold, yet the search must still answer with the end,
  // position 3. On a miss the number is where the value would be inserted.
  EXPECT_EQ(encoded_u64_array_search(a, 70000), (ArraySearch{false, 3}));
  EXPECT_EQ(encoded_u64_array_search(a, 10), (ArraySearch{true, 1}));
  EXPECT_EQ(encoded_u64_array_search(a, 11), (ArraySearch{false, 2}));
  auto based = arr({100, 200});
  // 5 is below the base of 100, so an unsigned subtraction would wrap; the answer must be position
  // 0.
  EXPECT_EQ(encoded_u64_array_search(based, 5), (ArraySearch{false, 0}));
  auto wide = arr({0, 100000, 100005, 100010});
  ASSERT_EQ(wide.array.index(), 1u);
  // The slice picks its width anew: the spread shrinks from 100010 to 10, so 32-bit offsets become
  // 16-bit ones.
  auto window = encoded_u64_array_slice(wide, 1, 3);
  EXPECT_EQ(window.array.index(), 0u);
  EXPECT_EQ(window.values(), (std::vector<uint64_t>{100000, 100005, 100010}));
}

TEST(RowIds, GetAndWalkBothWays) {
  Seg holes{Seg::RangeWithHoles{10, 20, arr({12})}};
  EXPECT_EQ(row_id_segment_get(holes, 0), 10u);
  EXPECT_EQ(row_id_segment_get(holes, 1), 11u);
  EXPECT_EQ(row_id_segment_get(holes, 2), 13u);
  // Ten values less one hole leave positions 0 to 8, so 9 is just past the end.
  EXPECT_EQ(row_id_segment_get(holes, 9), std::nullopt);
  Seg bitmap{Seg::RangeWithBitmap{0, 8, {0b01001010}}};
  EXPECT_EQ(row_id_segment_values(bitmap), (std::vector<uint64_t>{1, 3, 6}));
  for (const Seg& s : {holes, bitmap, Seg{Seg::Range{3, 7}}, Seg{Seg::Array{arr({9, 4, 7})}}}) {
    std::vector<uint64_t> forward = row_id_segment_values(s);
    RowIdSegmentIter it(s);
    // Each id goes in at the front, so a correct backward walk ends up in forward order.
    std::vector<uint64_t> backward;
    while (auto v = it.next_back()) backward.insert(backward.begin(), *v);
    EXPECT_EQ(forward, backward);
    // Skip, next and next_back on one iterator have to share the same remaining count. Each
    // segment here has at least three ids, so the two ends do not meet.
    RowIdSegmentIter mixed(s);
    mixed.skip(1);
    EXPECT_EQ(mixed.remaining(), forward.size() - 1);
    EXPECT_EQ(mixed.next(), forward[1]);
    EXPECT_EQ(mixed.next_back(), forward.back());
  }
}

TEST(RowIds, DecodeErrors) {
  struct Case {
    std::string name;
    std::function<void(quarn::table::RowIdSequence&)> build;
    std::string text;
  };
  // Calling a `mutable_` accessor is enough to mark that member as present, so the cases can leave
  // out exactly one inner part.
  std::vector<Case> cases = {
      {"no member", [](auto& m) { m.add_segments(); }, "missing segment type"},
      {"no holes", [](auto& m) { m.add_segments()->mutable_range_with_holes()->set_end(3); },
       "missing hole"},
      {"no array member", [](auto& m) { m.add_segments()->mutable_array(); }, "missing array type"},
      {"odd u16",
       [](auto& m) { m.add_segments()->mutable_array()->mutable_u16_array()->set_offsets("abc"); },
       "Must have even number of bytes to store u16 array"},
      {"u32 of 6",
       [](auto& m) {
         // Six bytes are an even number but make one and a half 4-byte offsets.
         m.add_segments()->mutable_array()->mutable_u32_array()->set_offsets("abcdef");
       },
       "Must have even number of bytes to store u32 array"},
      {"u64 of 4",
       [](auto& m) {
         // Four bytes are half of one 8-byte value.
         m.add_segments()->mutable_sorted_array()->mutable_u64_array()->set_values("abcd");
       },
       "Must have even number of bytes to store u64 array"},
  };
  for (const Case& c : cases) {
    quarn::table::RowIdSequence m;
    c.build(m);
    auto r = row_id_sequence_from_pb(as_bytes(m.SerializeAsString()));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), quarn_core::QuarnErrorKind::InvalidInput) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  // The segment announces 4 bytes and only one follows. This fails in protobuf parsing itself,
  // hence `IO` instead of the `InvalidInput` given for well-formed messages with bad content.
  auto truncated = row_id_sequence_from_pb(as_bytes(std::string("\x0A\x04\x0A", 3)));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind(), quarn_core::QuarnErrorKind::IO);
}

TEST(RowIds, U64ArrayFieldOneIsSkipped) {
  // U64Array with an unknown field 1 (varint 7) before its values (field 2).
  std::string inner = std::string("\x08\x07\x12\x08", 4) + std::string("\x05\0\0\0\0\0\0\0", 8);
  // Each wrapper is a tag, a length and the content. The contents are 12, 14 and 16 bytes, all
  // below 128, so one byte is enough for each length.
  std::string array = "\x1A" + std::string(1, static_cast<char>(inner.size())) + inner;
  std::string segment = "\x2A" + std::string(1, static_cast<char>(array.size())) + array;
  std::string seq = "\x0A" + std::string(1, static_cast<char>(segment.size())) + segment;
  auto r = row_id_sequence_from_pb(as_bytes(seq));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(row_id_segment_values(r->segments.at(0)), (std::vector<uint64_t>{5}));
}

TEST(RowIds, UnsoundStoredSegmentsAreRefused) {
  // Holes outside the range would make the length disagree with the walk.
  quarn::table::RowIdSequence m;
  auto* h = m.add_segments()->mutable_range_with_holes();
  h->set_start(0);
  h->set_end(4);
  // One little-endian offset of 9 on an unset base of 0 puts the hole at 9, outside 0..4. Counting
  // would give 3 ids while a walk finds 4.
  h->mutable_holes()->mutable_u16_array()->set_offsets(std::string("\x09\x00", 2));
  EXPECT_FALSE(row_id_sequence_from_pb(as_bytes(m.SerializeAsString())).has_value());
  quarn::table::RowIdSequence r;
  // The end stays at its default of 0, so the range would end before it starts.
  r.add_segments()->mutable_range()->set_start(9);
  EXPECT_FALSE(row_id_sequence_from_pb(as_bytes(r.SerializeAsString())).has_value());
  // A sorted array out of order or with a repeated value.
  for (std::string offsets :
       {std::string("\x05\x00\x03\x00", 4), std::string("\x04\x00\x04\x00", 4)}) {
    quarn::table::RowIdSequence sorted;
    sorted.add_segments()->mutable_sorted_array()->mutable_u16_array()->set_offsets(offsets);
    auto refused = row_id_sequence_from_pb(as_bytes(sorted.SerializeAsString()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(
        refused.error().to_string().find("row-id sorted array values must be ascending and unique"),
        std::string::npos);
  }
  // A short bitmap reads its missing bits as clear.
  Seg short_bitmap{Seg::RangeWithBitmap{0, 64, {0xFF}}};
  // Built in memory, not decoded: one byte for 64 values gives ids 0 to 7, and count and walk must
  // agree on that.
  EXPECT_EQ(row_id_segment_len(short_bitmap), 8u);
  EXPECT_EQ(row_id_segment_values(short_bitmap).size(), 8u);
}

}  // namespace
}  // namespace quarn_table
