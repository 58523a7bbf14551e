/*
 * Exercises the path from writable allocation to shared immutable view: alignment, zero padding,
 * who keeps the bytes alive, and when a copy is made. Pointer comparisons tell sharing from
 * copying, and a weak pointer shows when an owner is let go. The reuse test relies on process-wide
 * allocation counts, so it compares them with a baseline taken at its start.
 */
#include "platform/columnar/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/columnar/bitmap.h"

namespace columnar {
namespace {

TEST(BufferTest, AllocationsAreAlignedAndZeroPadded) {
  const uint8_t bytes[] = {1, 2, 3};
  auto b = Buffer::copy_of(bytes, 3);
  EXPECT_TRUE(b.is_aligned(64));
  EXPECT_EQ(b.size(), 3);
  EXPECT_EQ(b.capacity(), 64);
  // Size 3 rounds up to a capacity of 64, so reading bytes 3 to 63 stays inside the allocation.
  for (int i = 3; i < 64; ++i) EXPECT_EQ(b.data()[i], 0) << i;
  auto large = Buffer::copy_of(bytes, 3, kLargeAlignment);
  EXPECT_TRUE(large.is_aligned(128));
  EXPECT_NE(Buffer().data(), nullptr);
}

TEST(BufferTest, SharedZerosAreZeroPaddedAndOutliveALargerRegion) {
  EXPECT_TRUE(Buffer::zeros(0).empty());
  auto is_zero = [](const Buffer& b) {
    for (int64_t i = 0; i < round_up_to_64(b.size()); ++i)
      if (b.data()[i] != 0) return false;
    return true;
  };
  Buffer small = Buffer::zeros(3);
  // Past the first region, so that a larger one replaces it while `small` still views it.
  Buffer large = Buffer::zeros((int64_t{3} << 20) + 5);
  // Served from the region that `large` needed, since a region is replaced only when it is too
  // small.
  Buffer again = Buffer::zeros(100);
  for (const Buffer* b : {&small, &large, &again}) {
    EXPECT_TRUE(b->is_aligned(kLargeAlignment));
    EXPECT_EQ(b->capacity(), b->size());
    EXPECT_TRUE(is_zero(*b)) << b->size();
  }
  EXPECT_EQ(large.size(), (int64_t{3} << 20) + 5);
  EXPECT_EQ(small, Buffer::zeroed(3));
}

TEST(BufferTest, SlicesShareBytesAndKeepOwnerAlive) {
  auto owner = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{9, 8, 7, 6});
  std::weak_ptr<std::vector<uint8_t>> watch = owner;
  Buffer slice;
  {
    auto b = Buffer::wrap(owner->data(), 4, owner);
    // From here only the buffers hold the vector; the slice shares the owner, so the bytes outlive
    // `b`.
    owner.reset();
    slice = b.slice(1, 2);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(slice.data()[0], 8);
  EXPECT_EQ(slice.size(), 2);
  slice = Buffer();
  EXPECT_TRUE(watch.expired());
}

TEST(BufferTest, FromVectorTakesOverWithoutCopy) {
  std::vector<int32_t> v = {1, 2, 3};
  const int32_t* p = v.data();
  auto b = Buffer::from_vector(std::move(v));
  EXPECT_EQ(reinterpret_cast<const int32_t*>(b.data()), p);
  EXPECT_EQ(b.typed<int32_t>().size(), 3u);
  EXPECT_EQ(b.typed<int32_t>()[2], 3);
}

TEST(BufferTest, MisalignedBytesAreCopiedForTypedViews) {
  // Starting at byte 1 of an 8-aligned array breaks 4-byte alignment; the eight bytes from there
  // read as 1 and 2 on a little-endian machine.
  alignas(8) static const uint8_t raw[17] = {0, 1, 0, 0, 0, 2, 0, 0, 0};
  auto b = Buffer::wrap_static(raw + 1, 8);
  EXPECT_FALSE(b.is_aligned(4));
  auto a = b.aligned(4);
  EXPECT_TRUE(a.is_aligned(4));
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(a.typed<int32_t>()[0], 1);
  EXPECT_EQ(a.typed<int32_t>()[1], 2);
  auto same = Buffer::wrap_static(raw, 8).aligned(4);
  EXPECT_EQ(same.data(), raw);
}

TEST(MutableBufferTest, GrowsKeepsZeroTailAndFreezes) {
  MutableBuffer m;
  for (int i = 0; i < 100; ++i) m.append_value<int32_t>(i);
  EXPECT_EQ(m.size(), 400);
  EXPECT_EQ(m.capacity() % 64, 0);
  // Zeroes the dropped bytes 10 to 399, so growing to 12 within the capacity only moves the size.
  m.resize(10);
  m.resize(12);
  EXPECT_EQ(m.data()[10], 0);
  EXPECT_EQ(m.data()[11], 0);
  auto b = m.freeze();
  EXPECT_EQ(b.size(), 12);
  EXPECT_EQ(m.size(), 0);
  EXPECT_TRUE(b.is_aligned(64));
  EXPECT_EQ(b.typed<int32_t>()[1], 1);
}

// Freed buffers are kept for later requests (per thread below 1 MiB, shared above): one
// comes back only for its own size and alignment, with its padding zeroed again, and the
// count of allocated bytes sees only what is in use.
TEST(MutableBufferTest, FreedBuffersComeBackOnlyForTheirSizeAndAlignmentZeroPadded) {
  const int64_t baseline = allocated_bytes();
  // Capacities round up to 128, 4160, 200064 and 1048640: the first three go through the thread's
  // cache, the last through the shared pool. Eight blocks of 200064 exceed the cache's 1 MiB, so
  // it keeps at most five of them.
  for (const int64_t size :
       {int64_t{100}, int64_t{4096} + 3, int64_t{200000} + 7, (int64_t{1} << 20) + 5}) {
    {
      std::vector<MutableBuffer> freed;
      for (int i = 0; i < 8; ++i) {
        freed.push_back(MutableBuffer::for_overwrite(size));
        // Dirties the padding too, so a reused block whose tail was not zeroed again would show.
        std::memset(freed.back().data(), 0xAB, size_t(freed.back().capacity()));
      }
    }
    EXPECT_EQ(allocated_bytes(), baseline) << size;
    std::vector<MutableBuffer> large, plain;
    for (int i = 0; i < 8; ++i) {
      large.push_back(MutableBuffer::for_overwrite(size, kLargeAlignment));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(large.back().data()) % kLargeAlignment, 0u) << size;
      plain.push_back(MutableBuffer::for_overwrite(size));
      for (int64_t j = size; j < plain.back().capacity(); ++j)
        ASSERT_EQ(plain.back().data()[j], 0) << size << " " << j;
    }
    int64_t held = 0;
    // Sums capacities, not pool block sizes: the largest request counts as 1048640 bytes though
    // its block has 1179648.
    for (const auto* list : {&large, &plain})
      for (const MutableBuffer& b : *list) held += b.capacity();
    EXPECT_EQ(allocated_bytes(), baseline + held) << size;
  }
}

TEST(BufferTest, EqualityComparesBytes) {
  const uint8_t x[] = {1, 2, 3};
  EXPECT_EQ(Buffer::copy_of(x, 3), Buffer::wrap_static(x, 3));
  EXPECT_FALSE(Buffer::copy_of(x, 3) == Buffer::copy_of(x, 2));
}

}  // namespace
}  // namespace columnar
