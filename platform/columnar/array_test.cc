/*
 * Exercises the typed array classes through their public calls: building them from values,
 * optionals or child arrays, slicing them, casting them and comparing them. A recurring theme is
 * that a slice keeps the parent's buffers and shifts where reading starts, so many checks read a
 * slice by its own slot numbers and then look at the underlying offset. Nested, struct and
 * dictionary arrays are also given parts that do not fit together, to see the factory return an
 * error. Several tests pass the resulting data back through ArrayData::make to confirm that it
 * satisfies the full validation.
 */
#include "platform/columnar/array.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/columnar/builder.h"

namespace columnar {
namespace {

// Taking a vector lets a test write a braced list that mixes text and std::nullopt. The vector
// outlives the call to from, so the span over it stays valid while the array is built.
std::shared_ptr<const StringArray> strings(std::vector<std::optional<std::string_view>> v) {
  return StringArray::from(std::span<const std::optional<std::string_view>>(v));
}

TEST(ArrayTest, PrimitiveFromValuesAndOptionals) {
  std::vector<std::optional<int32_t>> v = {1, std::nullopt, 3};
  auto a = Int32Array::from(std::span<const std::optional<int32_t>>(v));
  EXPECT_EQ(a->length(), 3);
  EXPECT_EQ(a->null_count(), 1);
  EXPECT_EQ(a->get(0), 1);
  EXPECT_EQ(a->get(1), std::nullopt);
  EXPECT_EQ(a->values()[2], 3);
  // The slice covers slots 1 and 2. Its values() begins at slot 1, so index 1 is the 3, and the
  // null is now slot 0.
  auto s = downcast<Int32Array>(a->slice(1, 2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->values()[1], 3);
  EXPECT_TRUE(s->is_null(0));
  EXPECT_EQ(s->null_count(), 1);
  // Plain values have no nulls, so no validity bitmap is attached at all, rather than one with
  // every bit set.
  auto no_nulls = Int32Array::from({4, 5});
  EXPECT_FALSE(no_nulls->data().nulls.has_value());
}

TEST(ArrayTest, PrimitiveMakeChecksTypeAndValidity) {
  // The type is passed in because the C++ class does not settle it: the unit and time zone belong
  // to the type.
  auto ts = TimestampArray::make(DataType::timestamp(TimeUnit::Second, "UTC"), {1, 2});
  ASSERT_TRUE(ts);
  EXPECT_EQ((*ts)->type().timezone(), "UTC");
  auto wrong = Int32Array::make(DataType::int64(), {1});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "PrimitiveArray<Int32> cannot hold values of type Int64");
  // One validity bit for two values is refused, since the bitmap must cover each slot.
  bool valid[] = {true};
  EXPECT_FALSE(Int32Array::make(DataType::int32(), {1, 2}, Bitmap::from_bools(valid)));
}

TEST(ArrayTest, DowncastsMatchTheType) {
  // A plain downcast gives an empty result on a mismatch, while downcast_or_error names both the
  // expected and the actual type.
  ArrayRef a = Int32Array::from({1});
  EXPECT_TRUE(downcast<Int32Array>(a));
  EXPECT_FALSE(downcast<Int64Array>(a));
  EXPECT_TRUE(as<Int32Array>(*a));
  auto r = downcast_or_error<StringArray>(a, "Utf8");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid argument error: Expected Utf8 array, got Int32");
  // Here the array is rebuilt from its bare data, so the class has to be chosen from the runtime
  // type.
  ArrayRef d = make_array(Int32Array::from({1})->data());
  EXPECT_TRUE(downcast<Int32Array>(d));
}

TEST(ArrayTest, StringsWithSlicesAndLargeOffsets) {
  auto a = strings({"ab", std::nullopt, "", "xyz"});
  EXPECT_EQ(a->value(0), "ab");
  EXPECT_TRUE(a->is_null(1));
  EXPECT_EQ(a->value(2), "");
  // The offsets of the whole array are 0, 2, 2, 2, 5, as the null and the empty string take no
  // bytes. The slice sees the last three, one more than its two slots, and they are not rebased:
  // its first offset is still 2.
  auto s = downcast<StringArray>(a->slice(2, 2));
  EXPECT_EQ(s->value(1), "xyz");
  EXPECT_EQ(s->value_offsets().size(), 3u);
  EXPECT_EQ(s->value_offset(0), 2);
  auto big = LargeStringArray::from({"hello", "w"});
  EXPECT_EQ(big->value(1), "w");
  EXPECT_EQ(big->type(), DataType::large_utf8());
  EXPECT_TRUE(ArrayData::make(big->data()).has_value());
}

TEST(ArrayTest, BooleanCounts) {
  // The null counts as neither true nor false, so the two counts add up to 3 for four slots.
  std::vector<std::optional<bool>> v = {true, false, std::nullopt, true};
  auto b = BooleanArray::from(std::span<const std::optional<bool>>(v));
  EXPECT_EQ(b->true_count(), 2);
  EXPECT_EQ(b->false_count(), 1);
  // The slice holds false, null, true.
  auto s = downcast<BooleanArray>(b->slice(1, 3));
  EXPECT_FALSE(s->value(0));
  EXPECT_TRUE(s->value(2));
  EXPECT_EQ(s->true_count(), 1);
}

// Counts with nulls go a word at a time: slices starting and ending inside words agree
// with a count of the slots.
TEST(ArrayTest, BooleanCountsWithNullsOverWordsAtOffsets) {
  std::vector<std::optional<bool>> v;
  // Nulls recur every 7 slots and values every 5, neither of which divides 64, so the pattern
  // shifts from word to word and a misplaced mask changes the counts.
  for (int i = 0; i < 300; ++i)
    v.push_back(i % 7 == 2 ? std::nullopt : std::optional<bool>((i * 37) % 5 < 2));
  auto b = BooleanArray::from(std::span<const std::optional<bool>>(v));
  for (int64_t off : {0, 1, 7, 63, 64, 70}) {
    // The lengths sit on both sides of one 64-bit word. The longest case ends at slot 70 + 229 =
    // 299, within the 300 slots.
    for (int64_t len : {0, 1, 63, 64, 65, 229}) {
      // The expected counts come from the source vector, one slot at a time and without any bitmap
      // code.
      int64_t trues = 0, falses = 0;
      for (int64_t i = off; i < off + len; ++i) {
        if (!v[static_cast<size_t>(i)]) continue;
        (*v[static_cast<size_t>(i)] ? trues : falses) += 1;
      }
      auto s = downcast<BooleanArray>(b->slice(off, len));
      EXPECT_EQ(s->true_count(), trues) << off << " " << len;
      EXPECT_EQ(s->false_count(), falses) << off << " " << len;
    }
  }
}

TEST(ArrayTest, ListsAndSlicesOfLists) {
  auto items = Int32Array::from({1, 2, 3, 4, 5, 6});
  bool valid[] = {true, false, true, true};
  // The offsets give lists of 2, 0, 3 and 1 items, the null slot 1 being empty.
  auto list = ListArray::make({0, 2, 2, 5, 6}, items, Bitmap::from_bools(valid));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(list) << list.error().to_string();
  auto l = *list;
  EXPECT_EQ(l->length(), 4);
  EXPECT_EQ(l->value_length(2), 3);
  // Slot 2 spans items 2 to 4, the values 3, 4, 5.
  auto third = downcast<Int32Array>(l->value(2));
  EXPECT_EQ(third->values()[0], 3);
  // Slicing moves only the window over the offsets. The first offset is still 2, and slot 1 of the
  // slice is the last list, holding just 6.
  auto s = downcast<ListArray>(l->slice(2, 2));
  EXPECT_EQ(s->value_offset(0), 2);
  EXPECT_EQ(downcast<Int32Array>(s->value(1))->value(0), 6);
  EXPECT_EQ(l->type(), DataType::list(DataType::int32()));
  auto bad = ListArray::make({0, 7}, items);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Offset invariant failure: offset at position 1 out of bounds: 7 > 6");
}

TEST(ArrayTest, FixedSizeListsUseTheOffsetTimesSize) {
  auto items = Float32Array::from({1, 2, 3, 4, 5, 6});
  auto fsl = FixedSizeListArray::make(items, 2);
  ASSERT_TRUE(fsl);
  // The length is derived from the items: 6 / 2 = 3.
  EXPECT_EQ((*fsl)->length(), 3);
  // Slot 1 of the slice is slot 2 of the whole, so its items start at 2 * 2 = 4, where the value
  // is 5. The slice's first offset is 1 * 2 = 2.
  auto s = downcast<FixedSizeListArray>((*fsl)->slice(1, 2));
  auto second = downcast<Float32Array>(s->value(1));
  EXPECT_EQ(second->value(0), 5.0f);
  EXPECT_EQ(s->value_offset(0), 2);
  // Six items cannot be divided into lists of four.
  auto bad = FixedSizeListArray::make(items, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
}

TEST(ArrayTest, StructFieldsFollowTheParentSlice) {
  auto a = Int32Array::from({1, 2, 3});
  auto b = strings({"x", "y", "z"});
  auto st = StructArray::make({Field::make("a", a->type()), Field::make("b", b->type())}, {a, b});
  ASSERT_TRUE(st);
  // Fields are seen through the parent's slice, so slot 0 of each field is slot 1 of the original
  // child. An unknown field name gives a null pointer, not an error.
  auto s = downcast<StructArray>((*st)->slice(1, 2));
  EXPECT_EQ(downcast<Int32Array>(s->field(0))->value(0), 2);
  EXPECT_EQ(downcast<StringArray>(s->field_by_name("b"))->value(1), "z");
  EXPECT_EQ(s->field_by_name("c"), nullptr);
  // The last argument states the struct's length, and the one-slot child does not match it.
  auto mismatch =
      StructArray::make({Field::make("a", a->type())}, {Int32Array::from({1})}, std::nullopt, 2);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Incorrect array length for StructArray field \"a\", expected 2 got 1");
  std::vector<std::optional<int32_t>> with_null = {1, std::nullopt};
  auto nn =
      StructArray::make({Field::make("a", DataType::int32(), false)},
                        {Int32Array::from(std::span<const std::optional<int32_t>>(with_null))});
  ASSERT_FALSE(nn);
  EXPECT_EQ(nn.error().message(), "Found unmasked nulls for non-nullable StructArray field \"a\"");
  bool parent_valid[] = {true, false};
  // The child's null at slot 1 is allowed here because the parent is null at that slot too. A
  // non-nullable field only forbids nulls under a valid parent.
  auto masked =
      StructArray::make({Field::make("a", DataType::int32(), false)},
                        {Int32Array::from(std::span<const std::optional<int32_t>>(with_null))},
                        Bitmap::from_bools(parent_valid));
  EXPECT_TRUE(masked) << masked.error().to_string();
  // With no fields there is no child to take a length from, so it must be given.
  auto empty = StructArray::make({}, {}, std::nullopt, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->length(), 5);
}

TEST(ArrayTest, DictionaryKeysValuesAndLogicalNulls) {
  std::vector<std::optional<std::string_view>> vals = {"a", std::nullopt, "c"};
  auto values = strings(vals);
  std::vector<std::optional<int16_t>> keys = {0, 1, std::nullopt, 2, 1};
  auto k = Int16Array::from(std::span<const std::optional<int16_t>>(keys));
  auto dict = DictionaryArray::make(k, values);
  ASSERT_TRUE(dict) << dict.error().to_string();
  auto d = *dict;
  EXPECT_EQ(d->type(), DataType::dictionary(DataType::int16(), DataType::utf8()));
  // This counts only null keys, which here is slot 2. A slot is logically null also when its key
  // selects a null value: keys 0, 1, null, 2, 1 make slots 1, 2 and 4 null, three in all.
  EXPECT_EQ(d->null_count(), 1);
  EXPECT_EQ(d->key(3), 2);
  auto logical = d->logical_nulls();
  ASSERT_TRUE(logical);
  EXPECT_EQ(logical->null_count(), 3);
  EXPECT_TRUE(logical->is_null(1));
  EXPECT_TRUE(logical->is_null(4));
  EXPECT_EQ(d->logical_null_count(), 3);
  // The slice holds keys 2 and 1, and keys() returns the keys of the slice, not those of the whole
  // array.
  auto s = downcast<DictionaryArray>(d->slice(3, 2));
  EXPECT_EQ(s->key(0), 2);
  EXPECT_EQ(downcast<Int16Array>(s->keys())->value(1), 1);
  // Three values allow keys 0 to 2, so key 3 is just out of range.
  auto bad = DictionaryArray::make(Int16Array::from({3}), values);
  ASSERT_FALSE(bad);
  // A null array reports a logical mask in which each of its slots is null.
  EXPECT_EQ(NullArray::make(3)->logical_nulls()->null_count(), 3);
}

TEST(ArrayTest, EmptyAndNullArraysOfEveryType) {
  auto item = Field::make("item", DataType::utf8());
  std::vector<DataType> types = {
      DataType::null(),
      DataType::boolean(),
      DataType::int8(),
      DataType::float16(),
      DataType::decimal128(10, 2),
      DataType::decimal256(40, 2),
      DataType::date32(),
      DataType::time64(TimeUnit::Nanosecond),
      DataType::timestamp(TimeUnit::Second, "UTC"),
      DataType::duration(TimeUnit::Millisecond),
      DataType::binary(),
      DataType::large_binary(),
      DataType::fixed_size_binary(3),
      DataType::utf8(),
      DataType::large_utf8(),
      DataType::list(item),
      DataType::large_list(item),
      DataType::fixed_size_list(item, 4),
      DataType::struct_({item, Field::make("n", DataType::fixed_size_list(DataType::int8(), 2))}),
      DataType::dictionary(DataType::uint8(), DataType::utf8())};
  for (const auto& t : types) {
    auto empty = new_empty_array(t);
    EXPECT_EQ(empty->length(), 0);
    EXPECT_EQ(empty->type(), t);
    // An empty array must still have the buffers, children or dictionary that its type calls for,
    // which the full validation checks.
    EXPECT_TRUE(ArrayData::make(empty->data()).has_value()) << t.debug();
    auto nulls = new_null_array(t, 5);
    EXPECT_EQ(nulls->length(), 5);
    EXPECT_EQ(nulls->null_count(), 5) << t.debug();
    auto checked = ArrayData::make(nulls->data());
    EXPECT_TRUE(checked.has_value()) << t.debug() << ": " << checked.error().to_string();
    // Slicing at 2 also tests that children and buffers are long enough when the offset is not
    // zero.
    EXPECT_TRUE(ArrayData::make(nulls->slice(2, 3)->data()).has_value()) << t.debug();
  }
  auto fsl = downcast<FixedSizeListArray>(new_null_array(DataType::fixed_size_list(item, 4), 5));
  // The child must cover null slots as well: 5 slots of 4 items make 20.
  EXPECT_EQ(fsl->values()->length(), 20);
}

TEST(ArrayTest, ReplacingValidity) {
  auto a = Int32Array::from({1, 2, 3, 4});
  bool v[] = {true, false, true};
  // The new bitmap is numbered from the slice's first slot, not the original array's. The slice
  // holds 2, 3, 4, so clearing bit 1 hides the 3 and leaves the 4 readable at slot 2.
  auto replaced = with_nulls(a->slice(1, 3), Bitmap::from_bools(v));
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)->null_count(), 1);
  EXPECT_TRUE((*replaced)->is_null(1));
  EXPECT_EQ(downcast<Int32Array>(*replaced)->value(2), 4);
  EXPECT_TRUE(ArrayData::make((*replaced)->data()).has_value());
  auto cleared = with_nulls(*replaced, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)->null_count(), 0);
  // The bitmap has three bits and the whole array has four slots, so it is refused. A null array
  // is refused too, even when the request is to drop the bitmap.
  EXPECT_FALSE(with_nulls(a, Bitmap::from_bools(v)));
  EXPECT_FALSE(with_nulls(NullArray::make(1), std::nullopt));
}

TEST(ArrayTest, EqualityIsLogical) {
  // Values under nulls and buffer offsets do not matter.
  std::vector<std::optional<int32_t>> v1 = {9, 1, std::nullopt, 3};
  // Slicing off the 9 leaves 1, null, 3 at a nonzero offset, to be compared with a freshly built
  // array.
  auto a = Int32Array::from(std::span<const std::optional<int32_t>>(v1))->slice(1, 3);
  Int32Builder b;
  b.append(1);
  b.append_null();
  b.append(3);
  auto built = b.finish();
  EXPECT_TRUE(*a == *built);
  Int32Builder c;
  c.append(1);
  // A valid 0 differs from a null, whatever bytes may lie under the null.
  c.append(0);
  c.append(3);
  EXPECT_FALSE(*a == *c.finish());
  EXPECT_FALSE(*a == *Int64Array::from({1, 0, 3}));

  // Two NaN values count as equal here, unlike under the == operator on doubles.
  auto nan = Float64Array::from({std::nan(""), 1.0});
  EXPECT_TRUE(*nan == *Float64Array::from({std::nan(""), 1.0}));

  // Lists with different offsets into different item arrays.
  auto l1 = *ListArray::make({0, 2, 3}, Int32Array::from({1, 2, 3}));
  // Both sides read as [1, 2], [3], since this one's offsets skip the leading 7.
  auto l2 = *ListArray::make({1, 3, 4}, Int32Array::from({7, 1, 2, 3}));
  EXPECT_TRUE(*l1 == *l2);
  // The items are the same but the boundaries differ, giving [1], [2, 3].
  auto l3 = *ListArray::make({0, 1, 3}, Int32Array::from({1, 2, 3}));
  EXPECT_FALSE(*l1 == *l3);

  // Dictionaries compare by the values their keys select.
  auto d1 = *DictionaryArray::make(Int8Array::from({0, 1, 0}), StringArray::from({"x", "y"}));
  // With the values swapped and the keys swapped to match, both sides read x, y, x.
  auto d2 = *DictionaryArray::make(Int8Array::from({1, 0, 1}), StringArray::from({"y", "x"}));
  EXPECT_TRUE(*d1 == *d2);
  auto d3 = *DictionaryArray::make(Int8Array::from({1, 1, 1}), StringArray::from({"y", "x"}));
  EXPECT_FALSE(*d1 == *d3);

  auto s1 =
      *StructArray::make({Field::make("a", DataType::int32())}, {Int32Array::from({5, 6, 7})});
  auto s2 = *StructArray::make({Field::make("a", DataType::int32())}, {Int32Array::from({6, 7})});
  // The slice starts at the struct's second slot, so its field reads 6, 7 like the other side.
  EXPECT_TRUE(*s1->slice(1, 2) == *s2);
  EXPECT_FALSE(*s1->slice(0, 2) == *s2);
}

TEST(ArrayTest, TrySliceRefusesOutOfRange) {
  auto a = Int32Array::from({1, 2});
  // An empty slice may start at the very end of the array. The next one, from 1 for 2 slots, would
  // end at 3 and is refused.
  EXPECT_TRUE(a->try_slice(2, 0));
  auto r = a->try_slice(1, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Slice [1, 3) is out of range for an array of length 2");
}

TEST(ArrayTest, Decimal256Text) {
  // The sign has to be carried from 128 bits into the upper limbs, or this would print as a huge
  // positive number.
  EXPECT_EQ(Int256::from_int128(-12345).to_string(), "-12345");
  Int256 big;
  // Limbs are 64 bits wide with the least significant first, so limb 2 has the weight 2^(2 * 64).
  // The other limbs are relied on to start at zero.
  big.limbs[2] = 1;  // 2^128
  EXPECT_EQ(big.to_string(), "340282366920938463463374607431768211456");
}

}  // namespace
}  // namespace columnar
