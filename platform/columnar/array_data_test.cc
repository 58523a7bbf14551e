/*
 * Feeds hand-assembled ArrayData to ArrayData::make and checks what it refuses, with the exact
 * error text, and what it accepts. The small helpers at the top turn vectors and text into
 * buffers, and most cases spoil a single part so that one check alone can explain the message.
 * Later tests cover the offset and null count kept by slices, the copying of misaligned bytes and
 * the counting of shared memory. The last test joins random parts and reads whatever passes
 * validation, so a wrong acceptance shows up as a bad read.
 */
#include "platform/columnar/array_data.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "platform/columnar/array.h"

namespace columnar {
namespace {

template <class T>
Buffer buf(std::vector<T> v) {
  return Buffer::from_vector(std::move(v));
}

Buffer text(std::string_view s) {
  return Buffer::copy_of(s.data(), static_cast<int64_t>(s.size()));
}

// There is one more offset than there are slots, so {0, 5, 3} gives length 2. The offsets must
// hold at least one entry, or the length would come out as -1. Nothing is validated here, which
// lets callers pass broken offsets on to make.
ArrayData utf8_data(std::vector<int32_t> offsets, std::string_view bytes) {
  ArrayData d;
  d.type = DataType::utf8();
  d.length = static_cast<int64_t>(offsets.size()) - 1;
  d.buffers = {buf(std::move(offsets)), text(bytes)};
  return d;
}

void expect_invalid(Result<ArrayData> r, const std::string& message) {
  // A fatal assertion leaves only this helper, not the calling test. It keeps error() from being
  // asked of a result that holds a value, and the caller goes on to its next case.
  ASSERT_FALSE(r.has_value()) << "expected failure: " << message;
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), message);
}

TEST(ArrayDataTest, ValidationFailuresAreValues) {
  // Slot 1 would run from 5 back to 3. Both offsets lie within the five bytes, so only their order
  // is wrong.
  expect_invalid(ArrayData::make(utf8_data({0, 5, 3}, "hello")),
                 "Offset invariant failure: non-monotonic offset at slot 1: 5 > 3");
  // The bound is the length of the text, 5. The message counts positions among the offsets, where
  // position 2 is the end of slot 1.
  expect_invalid(ArrayData::make(utf8_data({0, 2, 9}, "hello")),
                 "Offset invariant failure: offset at position 2 out of bounds: 9 > 5");
  expect_invalid(ArrayData::make(utf8_data({-1, 2}, "hello")),
                 "Offset invariant failure: offset for slot 0 is negative: -1");
  // The literal is split because a hex escape takes every hex digit that follows it, and b is one.
  // Offsets 0, 1, 3 give string 0 the letter a and string 1 the bad byte, hence index 1.
  expect_invalid(ArrayData::make(utf8_data({0, 1, 3},
                                           "a\xff"
                                           "b")),
                 "Invalid UTF8 sequence at string index 1");
  // A two-byte character split between two values.
  expect_invalid(ArrayData::make(utf8_data({0, 1, 2}, "\xc3\xa9")),
                 "Invalid UTF8 sequence at string index 0");

  // Three Int32 slots need 3 * 4 = 12 bytes, and two values supply 8.
  ArrayData short_values;
  short_values.type = DataType::int32();
  short_values.length = 3;
  short_values.buffers = {buf(std::vector<int32_t>{1, 2})};
  expect_invalid(ArrayData::make(short_values),
                 "Need at least 12 bytes in buffers[0] in array of type Int32, but got 8");

  // Raising the length to 2 calls for three offsets, 12 bytes, while the buffer still holds two.
  ArrayData short_offsets = utf8_data({0, 1}, "ab");
  short_offsets.length = 2;
  expect_invalid(ArrayData::make(short_offsets),
                 "Need at least 12 bytes in buffers[0] in array of type Utf8, but got 8");

  // Nine slots need nine validity bits, which take two bytes. The values buffer is long enough, so
  // the bitmap is the only part at fault.
  ArrayData short_nulls;
  short_nulls.type = DataType::int8();
  short_nulls.length = 9;
  short_nulls.buffers = {Buffer::zeroed(9)};
  short_nulls.nulls = Buffer::copy_of("\xff", 1);
  expect_invalid(ArrayData::make(short_nulls),
                 "Need at least 2 bytes for the validity bitmap in array of type Int8, but got 1");

  // The number of buffers is fixed by the type, so even an array of length 0 must bring its one
  // buffer.
  ArrayData wrong_count;
  wrong_count.type = DataType::int8();
  wrong_count.length = 0;
  expect_invalid(ArrayData::make(wrong_count), "Expected 1 buffers in array of type Int8, got 0");
}

TEST(ArrayDataTest, DictionaryKeysMustLieInTheDictionary) {
  auto values = StringArray::from({"a", "b"});
  ArrayData d;
  d.type = DataType::dictionary(DataType::int8(), DataType::utf8());
  d.length = 3;
  // The dictionary has two values, so keys may be 0 or 1. Key 2 is one past the end, and the -1
  // below tests the lower bound.
  d.buffers = {buf(std::vector<int8_t>{0, 2, 1})};
  d.dictionary = std::make_shared<const ArrayData>(values->data());
  expect_invalid(ArrayData::make(d), "Value at position 1 out of bounds: 2 (should be in [0, 1])");
  d.buffers = {buf(std::vector<int8_t>{0, -1, 1})};
  expect_invalid(ArrayData::make(d), "Value at position 1 out of bounds: -1 (should be in [0, 1])");
  // A null slot may hold any key.
  d.nulls = Buffer::copy_of("\x05", 1);
  // 0x05 sets bits 0 and 2, so slot 1, which holds key -1, is null and its key is not held against
  // the array.
  EXPECT_TRUE(ArrayData::make(d).has_value());
  // The keys and nulls have just been accepted, so the missing dictionary is the only reason left
  // to refuse.
  d.dictionary = nullptr;
  expect_invalid(ArrayData::make(d), "Array of type Dictionary(Int8, Utf8) has no dictionary");
}

TEST(ArrayDataTest, ChildrenAreChecked) {
  auto items = Int32Array::from({1, 2, 3});
  ArrayData list;
  list.type = DataType::list(DataType::int32());
  list.length = 2;
  // For a list the offsets count child slots, not bytes: the last offset is 4 and the child has 3
  // items.
  list.buffers = {buf(std::vector<int32_t>{0, 2, 4})};
  list.children = {items->data()};
  expect_invalid(ArrayData::make(list),
                 "Offset invariant failure: offset at position 2 out of bounds: 4 > 3");

  // Two slots of two items each need four child slots, and there are only three.
  ArrayData fsl;
  fsl.type = DataType::fixed_size_list(DataType::int32(), 2);
  fsl.length = 2;
  fsl.children = {items->data()};
  expect_invalid(ArrayData::make(fsl),
                 "FixedSizeList child array of length 3 is shorter than the 4 slots its parent "
                 "requires");

  // The child is longer than the parent needs, so its type is what fails: the field declares Int64
  // and the data is Int32.
  ArrayData st;
  st.type = DataType::struct_({Field::make("a", DataType::int64())});
  st.length = 1;
  st.children = {items->data()};
  auto r = ArrayData::make(st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Child type mismatch for Struct. Expected Int64 but child data had Int32");

  // Invalid UTF-8 deep inside a list is found.
  ArrayData inner_list;
  inner_list.type = DataType::list(DataType::utf8());
  inner_list.length = 1;
  inner_list.buffers = {buf(std::vector<int32_t>{0, 1})};
  // The child has to skip validation, since make would refuse it before it could be placed in the
  // list. The byte 0xff never occurs in UTF-8.
  inner_list.children = {ArrayData::make_unchecked(utf8_data({0, 1}, "\xff"))};
  EXPECT_FALSE(ArrayData::make(inner_list));
}

TEST(ArrayDataTest, UnsupportedTypesAreRefused) {
  ArrayData d;
  d.type = DataType::utf8_view();
  auto r = ArrayData::make(d);
  ASSERT_FALSE(r);
  // The error kind differs from that of malformed data, so a caller can tell an unsupported type
  // from bad input.
  EXPECT_EQ(r.error().kind(), ErrorKind::NotImplemented);
}

TEST(ArrayDataTest, SlicingAdjustsOffsetAndNullCount) {
  BitmapBuilder valid;
  for (int i = 0; i < 10; ++i) valid.append(i % 3 != 0);  // nulls at 0, 3, 6, 9
  ArrayData d;
  d.type = DataType::int32();
  d.length = 10;
  d.nulls = valid.finish();
  d.buffers = {buf(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})};
  auto data = ArrayData::make(d);
  ASSERT_TRUE(data);
  // No count was supplied, so the 4 comes from the bitmap.
  EXPECT_EQ(data->null_count, 4);
  // The slice covers slots 2 to 6, with nulls at 3 and 6. Its slot 1 is slot 3 of the whole, and
  // values() starts at the slice's own first slot.
  auto s = data->slice(2, 5);
  EXPECT_EQ(s.offset, 2);
  EXPECT_EQ(s.null_count, 2);
  EXPECT_TRUE(s.is_null(1));
  EXPECT_EQ(s.values<int32_t>(0)[0], 2);
  // Offsets add up across nested slices: 2 + 1 = 3. The result must still pass full validation,
  // including the check of its null count.
  auto ss = s.slice(1, 3);
  EXPECT_EQ(ss.offset, 3);
  EXPECT_EQ(ss.values<int32_t>(0)[0], 3);
  EXPECT_TRUE(ArrayData::make(ss).has_value());
}

TEST(ArrayDataTest, GivenNullCountMustMatch) {
  ArrayData d;
  d.type = DataType::int8();
  d.length = 2;
  d.buffers = {Buffer::zeroed(2)};
  // Bit 0 is set and bit 1 is clear, so one of the two slots is null, against the stated count of
  // 0.
  d.nulls = Buffer::copy_of("\x01", 1);
  d.null_count = 0;
  expect_invalid(ArrayData::make(d),
                 "null_count value (0) doesn't match actual number of nulls in array (1)");
}

TEST(ArrayDataTest, MisalignedForeignBytesAreCopied) {
  auto owner = std::make_shared<std::vector<uint8_t>>(17, 0);
  (*owner)[1] = 7;
  ArrayData d;
  d.type = DataType::int64();
  d.length = 2;
  // The wrapped bytes start one past the vector's beginning, so they are not aligned for Int64.
  // The 7 is then the lowest byte of the first value, which reads as 7 on a little-endian machine.
  d.buffers = {Buffer::wrap(owner->data() + 1, 16, owner)};
  auto data = ArrayData::make(d);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->buffers[0].is_aligned(8));
  EXPECT_EQ(data->values<int64_t>(0)[0], 7);
}

TEST(ArrayDataTest, MemorySizeCountsSharedAllocationsOnce) {
  auto a = Int32Array::from({1, 2, 3, 4});
  int64_t full = a->buffer_memory_size();
  // Four Int32 values use 16 bytes, yet 64 are reported: the figure is the size of the allocation.
  // That is why a slice of two values reports the same amount.
  EXPECT_EQ(full, 64);
  EXPECT_EQ(a->slice(1, 2)->buffer_memory_size(), full);
  ArrayData st;
  st.type =
      DataType::struct_({Field::make("a", DataType::int32()), Field::make("b", DataType::int32())});
  st.length = 4;
  // Both children refer to the same buffer, so the total stays at 64 and does not become 128.
  st.children = {a->data(), a->data()};
  EXPECT_EQ(ArrayData::make_unchecked(st).buffer_memory_size(), 64);
  EXPECT_GT(a->array_memory_size(), full);
}

}  // namespace
}  // namespace columnar

namespace columnar {
namespace {

// Array data assembled from arbitrary numbers, as a reader of stored bytes would, must be
// refused or accepted without ever reading outside its buffers (run under the sanitizers).
TEST(ArrayDataTest, ArbitraryPartsNeverCrashValidation) {
  // The fixed seed repeats the same sequence of arrays, so a failing round can be run again.
  std::mt19937_64 rng(11);
  // Gives a number from 0 to n - 1. n must be above zero, because it is the divisor.
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  auto random_buffer = [&]() {
    std::vector<uint8_t> bytes(static_cast<size_t>(pick(40)));
    // About one byte in six is arbitrary and the rest are 0 to 7. Small bytes are valid ASCII and
    // small Int8 keys, which gives some arrays a chance of being accepted.
    for (auto& b : bytes) b = static_cast<uint8_t>(pick(6) == 0 ? rng() : pick(8));
    return Buffer::from_vector(std::move(bytes));
  };
  auto item = Field::make("item", DataType::utf8());
  const std::vector<DataType> types = {DataType::boolean(),
                                       DataType::int32(),
                                       DataType::utf8(),
                                       DataType::large_binary(),
                                       DataType::fixed_size_binary(3),
                                       DataType::list(item),
                                       DataType::fixed_size_list(item, 2),
                                       DataType::struct_({item}),
                                       DataType::dictionary(DataType::int8(), DataType::utf8())};
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    ArrayData d;
    d.type = types[static_cast<size_t>(pick(static_cast<int64_t>(types.size())))];
    // One length in ten lies within 2 of the largest int64_t, where adding the offset or
    // multiplying by a value width can overflow. Validation has to refuse these without wrapping
    // round to a small size.
    d.length = pick(10) == 0 ? std::numeric_limits<int64_t>::max() - pick(3) : pick(8);
    d.offset = pick(4);
    if (pick(2)) d.nulls = random_buffer();
    for (int64_t i = pick(3); i > 0; --i) d.buffers.push_back(random_buffer());
    if (pick(3)) {
      ArrayData child;
      child.type = DataType::utf8();
      child.length = pick(6);
      child.buffers = {random_buffer(), random_buffer()};
      if (d.type.id() == TypeId::Dictionary) {
        d.dictionary = std::make_shared<const ArrayData>(std::move(child));
      } else {
        // Types that take no children may get one here too, and a third of the rounds add none, so
        // wrong child counts are covered as well.
        d.children.push_back(std::move(child));
      }
    }
    auto r = ArrayData::make(std::move(d));
    if (r) {
      // Accepted arrays are read in full through the typed class, so that a bad offset or key let
      // through by make would be caught here by the sanitizers.
      ++accepted;
      auto array = make_array(*r);
      (void)array->to_string();
      (void)array->logical_null_count();
    }
  }
  // Without an accepted array the reading above would never run and the test would prove little.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace columnar
