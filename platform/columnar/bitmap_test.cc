/*
 * Checks bit order, counting, copying and comparison, mostly on ranges that start off a byte
 * boundary. Fixed-seed random bits go through BitmapBuilder into a bitmap, which is then copied or
 * sliced at chosen offsets and checked against the plain vector they came from. Short hand-written
 * patterns cover bit order and intersection.
 */
#include "platform/columnar/bitmap.h"

#include <gtest/gtest.h>

#include <random>

namespace columnar {
namespace {

// std::mt19937 gives the same sequence for a seed on any conforming library, so a failing bit can
// be reproduced.
std::vector<bool> random_bits(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<bool> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = rng() & 1;
  return out;
}

TEST(BitmapTest, LeastSignificantBitFirst) {
  bool v[] = {true, false, true, true, false, true};
  auto b = Bitmap::from_bools(v);
  // Bits 0, 2, 3 and 5 are set: 1 + 4 + 8 + 32 = 45 = 0x2D.
  EXPECT_EQ(b.data()[0], 0x2D);
  EXPECT_EQ(b.count_set(), 4);
  EXPECT_EQ(b.null_count(), 2);
}

TEST(BitmapBuilderTest, AppendBitRangesAtEveryOffset) {
  auto bits = random_bits(300, 7);
  BitmapBuilder src;
  for (bool b : bits) src.append(b);
  auto source = src.finish_bitmap();
  for (int64_t start : {0, 1, 5, 8, 13, 64, 65}) {
    for (int64_t prefix : {0, 3, 8, 61}) {
      BitmapBuilder out;
      out.append_n(prefix, true);
      int64_t len = 300 - start;
      out.append_bits(source.data(), start, len);
      // One more bit shows that the range left the builder at the right position: with start 5 and
      // prefix 3 it lands at bit 298.
      out.append(false);
      ASSERT_EQ(out.length(), prefix + len + 1);
      for (int64_t i = 0; i < prefix; ++i) ASSERT_TRUE(out.get(i));
      for (int64_t i = 0; i < len; ++i) {
        ASSERT_EQ(out.get(prefix + i), bits[static_cast<size_t>(start + i)])
            << "start " << start << " prefix " << prefix << " bit " << i;
      }
      ASSERT_FALSE(out.get(prefix + len));
    }
  }
}

TEST(BitmapTest, CountsAndEqualityAtOffsets) {
  auto bits = random_bits(200, 3);
  BitmapBuilder b;
  for (bool x : bits) b.append(x);
  auto bm = b.finish_bitmap();
  for (int64_t off : {0, 1, 7, 9, 70}) {
    int64_t expected = 0;
    for (size_t i = static_cast<size_t>(off); i < 150; ++i) expected += bits[i];
    EXPECT_EQ(bm.slice(off, 150 - off).count_set(), expected);
    auto moved = bm.slice(off, 100).to_buffer_at_zero();
    EXPECT_TRUE(Bitmap(moved, 0, 100) == bm.slice(off, 100));
    // Bit 0 of the slice now sits at bit 5, so the view has to start there to compare equal.
    auto shifted = bm.slice(off, 100).to_buffer_at(5);
    EXPECT_TRUE(Bitmap(shifted, 5, 100) == bm.slice(off, 100));
  }
  EXPECT_FALSE(bm.slice(0, 100) == bm.slice(1, 100));
}

TEST(BitmapTest, IntersectAndAll) {
  bool x[] = {true, true, false, true, true};
  bool y[] = {true, false, true, true, true};
  auto r = Bitmap::intersect(Bitmap::from_bools(x), Bitmap::from_bools(y));
  ASSERT_TRUE(r);
  // Positions 0, 3 and 4 are true in both inputs.
  EXPECT_EQ(r->count_set(), 3);
  EXPECT_FALSE(r->get(1));
  EXPECT_FALSE(r->get(2));
  EXPECT_FALSE(Bitmap::intersect(std::nullopt, std::nullopt));
  EXPECT_EQ(Bitmap::all(70, true).count_set(), 70);
  EXPECT_EQ(Bitmap::all(70, false).count_set(), 0);
}

}  // namespace
}  // namespace columnar
