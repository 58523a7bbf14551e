/*
 * Exercises the byte buffer mainly by comparing addresses: an equal data() pointer before and
 * after a call shows that bytes were shared or moved, a different one that they were copied.
 * Alongside that, the tests check which of the two variants each call leaves behind, the contents
 * produced by slicing, joining and interleaving, and the errors for refused input. A broken length
 * contract ends the process, so it is checked in a death test.
 */
#include "quarn-encoding/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_encoding {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const QuarnBuffer& buffer) {
  return Bytes(buffer.bytes().begin(), buffer.bytes().end());
}

TEST(QuarnBuffer, TryCloneNeedsABorrowedBufferAndShallowCloneMakesOne) {
  auto buffer = QuarnBuffer::owned({1, 2, 3});
  auto refused = buffer.try_clone();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::Internal);
  EXPECT_EQ(refused.error().text(), "try_clone called on an owned buffer");
  // A refused clone must not convert the buffer as a side effect.
  EXPECT_TRUE(buffer.is_owned());

  // Taken before the conversion, so that the later comparisons prove the vector's allocation was
  // kept and not replaced.
  const uint8_t* before = buffer.data();
  auto shared = buffer.shallow_clone();
  EXPECT_TRUE(buffer.is_borrowed());
  EXPECT_TRUE(shared.is_borrowed());
  EXPECT_EQ(buffer.data(), before);  // no copy
  auto clone = buffer.try_clone();
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(clone->data(), before);
  EXPECT_EQ(bytes_of(*clone), (Bytes{1, 2, 3}));
}

TEST(QuarnBuffer, FromBytesCopiesOnlyMisalignedPowerOfTwoWidths) {
  // 8 bytes starting at an address that is 4 (mod 8).
  std::string storage(24, '\x07');
  // Tries successive offsets until the address is 4 (mod 8). At most seven steps are needed, so
  // start + 8 stays within the 24 bytes.
  size_t start = 0;
  while ((reinterpret_cast<uintptr_t>(storage.data()) + start) % 8 != 4) ++start;
  const objstore::Bytes all(storage);
  const auto bytes = all.slice(start, 8);
  // The offset was worked out from the address of storage, so this stops the test if the slice
  // does not really begin at such an address.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 8, 4u);

  struct Case {
    uint64_t bytes_per_value;
    bool borrowed;
  };
  // The address is a multiple of 4 but not of 8, so width 8 is the one that forces a copy. Widths
  // 12 and 3 are not powers of two and are borrowed without regard to alignment.
  for (const Case& c :
       {Case{8, false}, Case{4, true}, Case{12, true}, Case{3, true}, Case{1, true}}) {
    auto buffer = QuarnBuffer::from_bytes(bytes, c.bytes_per_value);
    EXPECT_EQ(buffer.is_borrowed(), c.borrowed) << c.bytes_per_value;
    EXPECT_EQ(buffer.data() == reinterpret_cast<const uint8_t*>(bytes.data()), c.borrowed);
    EXPECT_EQ(buffer.size(), 8u);
    if (!c.borrowed) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 8, 0u);
    }
  }
}

TEST(QuarnBuffer, TypedViews) {
  // An owned, aligned buffer is shared and becomes borrowed.
  auto owned = QuarnBuffer::owned(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0});
  const uint8_t* before = owned.data();
  auto values = owned.borrow_to_typed_slice<uint64_t>();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 2u);
  EXPECT_TRUE(owned.is_borrowed());
  EXPECT_EQ(values.buffer().data(), before);

  // A misaligned buffer is copied and left as it was.
  auto whole = QuarnBuffer::owned(Bytes{0, 5, 0, 6, 0});
  // Slicing an owned buffer makes a new vector with its own start address, so the odd offset is
  // not carried over; the borrowed slice below keeps it.
  auto misaligned = whole.slice_bytes(1, 4);
  ASSERT_TRUE(misaligned.is_owned());
  auto borrowed =
      QuarnBuffer::borrowed(columnar::Buffer::copy_of(Bytes{0, 5, 0, 6, 0})).slice_bytes(1, 4);
  auto halves = borrowed.borrow_to_typed_slice<uint16_t>();
  // A different address shows that the view reads a copy. Its bytes 5, 0, 6, 0 form the 16-bit
  // values 5 and 6.
  EXPECT_NE(halves.buffer().data(), borrowed.data());
  EXPECT_EQ(halves.size(), 2u);
  EXPECT_EQ(halves[0], 5u);
  EXPECT_EQ(halves[1], 6u);
}

TEST(QuarnBufferDeathTest, TypedViewOfARaggedLengthStops) {
  auto buffer = QuarnBuffer::owned(Bytes(10, 0));
  // Ten bytes leave a remainder of 2 when divided by 4. EXPECT_DEATH runs the call in a child
  // process and matches the text against its standard error.
  EXPECT_DEATH(buffer.borrow_to_typed_slice<uint32_t>(),
               "attempt to borrow_to_typed_slice to data type of size 4 but we have 10 bytes which "
               "isn't evenly divisible");
}

TEST(QuarnBuffer, SlicesShareBorrowedBytesAndCopyOwnedOnes) {
  auto borrowed = QuarnBuffer::borrowed(columnar::Buffer::copy_of(Bytes{1, 2, 3, 4}));
  auto part = borrowed.slice_bytes(1, 2);
  EXPECT_TRUE(part.is_borrowed());
  EXPECT_EQ(part.data(), borrowed.data() + 1);
  EXPECT_EQ(bytes_of(part), (Bytes{2, 3}));

  auto owned = QuarnBuffer::owned({1, 2, 3, 4});
  auto copy = owned.slice_bytes(2, 2);
  EXPECT_TRUE(copy.is_owned());
  EXPECT_EQ(bytes_of(copy), (Bytes{3, 4}));

  // One byte remains after offset 3 of 4, so a length of 2 passes the end.
  auto past = owned.try_slice_bytes(3, 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
}

TEST(QuarnBuffer, ConcatOrKeep) {
  std::vector<QuarnBuffer> one;
  one.push_back(QuarnBuffer::borrowed(columnar::Buffer::copy_of(Bytes{9})));
  // Recorded before the list is moved away; the same address afterwards shows that a lone buffer
  // is passed through without copying.
  const uint8_t* kept = one.front().data();
  auto single = QuarnBuffer::concat_or_keep(std::move(one));
  EXPECT_TRUE(single.is_borrowed());
  EXPECT_EQ(single.data(), kept);

  std::vector<QuarnBuffer> two;
  two.push_back(QuarnBuffer::borrowed(columnar::Buffer::copy_of(Bytes{1, 2})));
  // Mixing a borrowed and an owned buffer shows that joining accepts both and that the result is
  // owned.
  two.push_back(QuarnBuffer::owned({3}));
  auto joined = QuarnBuffer::concat_or_keep(std::move(two));
  EXPECT_TRUE(joined.is_owned());
  EXPECT_EQ(bytes_of(joined), (Bytes{1, 2, 3}));
}

TEST(QuarnBuffer, ZipIntoOneInterleavesRows) {
  std::vector<std::pair<QuarnBuffer, uint64_t>> columns;
  columns.emplace_back(QuarnBuffer::owned({0x01, 0x02}), 8);
  // Row 0 takes 0x01 and then 0x0A 0x00, row 1 takes 0x02 and then 0x0B 0x00, so the 16-bit
  // column's bytes stay together.
  columns.emplace_back(QuarnBuffer::owned({0x0A, 0x00, 0x0B, 0x00}), 16);
  auto zipped = QuarnBuffer::zip_into_one(std::move(columns), 2);
  ASSERT_TRUE(zipped.has_value());
  EXPECT_TRUE(zipped->is_owned());
  EXPECT_EQ(bytes_of(*zipped), (Bytes{0x01, 0x0A, 0x00, 0x02, 0x0B, 0x00}));
}

TEST(QuarnBuffer, ZipIntoOneRefusesPartialBytesAndShortColumns) {
  std::vector<std::pair<QuarnBuffer, uint64_t>> bits;
  bits.emplace_back(QuarnBuffer::owned({0xFF}), 1);
  auto refused = QuarnBuffer::zip_into_one(std::move(bits), 8);
  ASSERT_FALSE(refused.has_value());
  // The text is read from the error's cause, not from the error itself.
  EXPECT_EQ(refused.error().cause()->display(),
            "QuarnBuffer::zip_into_one only supports full-byte buffers currently "
            "and received a buffer with 1 bits per value");

  std::vector<std::pair<QuarnBuffer, uint64_t>> short_column;
  // Three bytes hold one whole 16-bit value, one fewer than the two rows requested.
  short_column.emplace_back(QuarnBuffer::owned({1, 2, 3}), 16);
  auto too_short = QuarnBuffer::zip_into_one(std::move(short_column), 2);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
}

TEST(QuarnBuffer, DebugText) {
  EXPECT_EQ(QuarnBuffer::owned({0x01, 0x02, 0xFF}).debug(),
            "QuarnBuffer::Owned(bytes=0x0102FF #bytes=3)");
  // Two bytes more than debug() prints, so the dots appear while the count still says 12.
  Bytes twelve = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(QuarnBuffer::borrowed(columnar::Buffer::copy_of(twelve)).debug(),
            "QuarnBuffer::Borrowed(bytes=0xAB010203040506070809... #bytes=12)");
  EXPECT_EQ(QuarnBuffer::zeroed_bytes(0).debug(), "QuarnBuffer::Owned(bytes=0x #bytes=0)");
}

TEST(QuarnBuffer, VectorsAndArrowBuffersMoveWithoutCopies) {
  std::vector<uint32_t> offsets = {0, 3, 7};
  // The address must be saved before the move, after which offsets no longer owns the storage.
  // Three 4-byte values make the 12 bytes expected below.
  const auto* storage = reinterpret_cast<const uint8_t*>(offsets.data());
  auto buffer = QuarnBuffer::buffer_from_vec(std::move(offsets));
  EXPECT_TRUE(buffer.is_borrowed());
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.size(), 12u);

  auto owned = QuarnBuffer::owned({4, 5});
  const uint8_t* bytes = owned.data();
  auto arrow = std::move(owned).to_arrow_buffer();
  EXPECT_EQ(arrow.data(), bytes);
}

}  // namespace
}  // namespace quarn_encoding
