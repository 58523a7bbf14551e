/*
 * Drives the columnar builders through their public calls: values, nulls and nested children are
 * appended, finish() or finish_array() turns them into an array, and the array is checked slot by
 * slot. Many results also go through ArrayData::make, whose Result reports whether the finished
 * buffers form a valid array. Appends that can be refused return a Result, and those refusals are
 * checked by error kind or message. The tests share no state, but several reuse one builder after
 * finish, so they rely on finish leaving it empty.
 */
#include "platform/columnar/builder.h"

#include <gtest/gtest.h>

#include "platform/base/half.h"

namespace columnar {
namespace {

TEST(BuilderTest, PrimitiveWithNullsBulkAndReuse) {
  Int64Builder b(4);
  b.append(1);
  b.append_null();
  int64_t more[] = {3, 4, 5};
  b.append_values(more);
  bool valid[] = {true, false};
  int64_t pair[] = {6, 7};
  // The flags run parallel to the values, so 6 is kept in slot 5 and 7 becomes the null in slot 6.
  b.append_values(pair, valid);
  // The count comes before the value: two slots of 9 take the length from 7 to 9, while swapped
  // arguments would give 16.
  b.append_n(2, 9);
  auto a = b.finish();
  ASSERT_EQ(a->length(), 9);
  EXPECT_EQ(a->null_count(), 2);
  EXPECT_EQ(a->value(0), 1);
  EXPECT_TRUE(a->is_null(6));
  EXPECT_EQ(a->value(8), 9);
  EXPECT_TRUE(a->values_buffer().is_aligned(64));
  EXPECT_TRUE(ArrayData::make(a->data()).has_value());
  // The builder starts over after finish.
  b.append(42);
  auto next = b.finish();
  EXPECT_EQ(next->length(), 1);
  // The two nulls of the first round must not leak into this one; a round without nulls yields an
  // array with no validity buffer at all.
  EXPECT_FALSE(next->data().nulls.has_value());
}

TEST(BuilderTest, ParameterisedTypesKeepTheirParameters) {
  TimestampBuilder ts(DataType::timestamp(TimeUnit::Nanosecond, "UTC"), 0);
  ts.append(5);
  EXPECT_EQ(ts.finish()->type(), DataType::timestamp(TimeUnit::Nanosecond, "UTC"));
  Decimal128Builder dec(DataType::decimal128(10, 2), 0);
  // The builder takes the unscaled integer, so with scale 2 this slot stands for 123.45, and
  // value(0) gives the same raw integer back.
  dec.append(12345);
  auto d = dec.finish();
  EXPECT_EQ(d->type(), DataType::decimal128(10, 2));
  EXPECT_EQ(d->value(0), 12345);
  Float16Builder h;
  // Float16 slots hold raw half-precision bits, so the caller converts in both directions. 1.5 is
  // exactly representable in half precision, which lets the check below use plain equality.
  h.append(base::float_to_half_bits(1.5f));
  EXPECT_EQ(base::half_bits_to_float(h.finish()->value(0)), 1.5f);
}

TEST(BuilderTest, StringsBinaryAndAppendArray) {
  StringBuilder b;
  b.append("hello");
  b.append_null();
  b.append("");
  // Partial appends gather bytes without ending a slot; close_value ends it. These three calls
  // therefore add one slot, "world" at index 3, after "hello", the null and the empty string.
  b.append_partial("wor");
  b.append_partial("ld");
  b.close_value(true);
  auto s = b.finish();
  ASSERT_EQ(s->length(), 4);
  EXPECT_EQ(s->value(0), "hello");
  EXPECT_TRUE(s->is_null(1));
  EXPECT_EQ(s->value(3), "world");
  EXPECT_TRUE(ArrayData::make(s->data()).has_value());

  LargeStringBuilder large;
  // The array type must match the builder exactly, so a StringArray is refused here. The refused
  // call must add nothing, since value(0) is later expected to be "bb".
  ASSERT_TRUE(large.append_array(*StringArray::from({"x"})).has_value() == false);
  auto big = LargeStringArray::from({"a", "bb", "ccc"});
  // slice takes an offset and a length, giving "bb" and "ccc". The ranged call after it adds one
  // slot from index 0, so the result reads "bb", "ccc", "a".
  ASSERT_TRUE(large.append_array(*big->slice(1, 2)));
  ASSERT_TRUE(large.append_array(*big, 0, 1));
  auto out = large.finish();
  EXPECT_EQ(out->value(0), "bb");
  EXPECT_EQ(out->value(2), "a");
  EXPECT_TRUE(ArrayData::make(out->data()).has_value());
}

TEST(BuilderTest, TryFinishChecksUtf8) {
  StringBuilder b;
  b.append("ok");
  // The byte 0xff never occurs in valid UTF-8. append takes it without complaint and the check
  // happens in try_finish, whose index counts strings: the bad byte is at byte 2 but in string 1.
  b.append(std::string_view("\xff", 1));
  auto r = b.try_finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid UTF8 sequence at string index 1");
}

TEST(BuilderTest, FixedSizeBinaryRefusesWrongWidth) {
  FixedSizeBinaryBuilder b(2);
  ASSERT_TRUE(b.append("ab"));
  // A refused value must not use up a slot: after "ab", this failure and one null, the length is
  // 2.
  auto bad = b.append("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
  b.append_null();
  auto a = b.finish();
  EXPECT_EQ(a->length(), 2);
  EXPECT_EQ(a->value_view(0), "ab");
  EXPECT_TRUE(a->is_null(1));
}

TEST(BuilderTest, NestedListOfStructs) {
  auto fields = Fields{Field::make("id", DataType::int32()), Field::make("name", DataType::utf8())};
  auto sb = StructBuilder::make(fields);
  ASSERT_TRUE(sb);
  // The struct builder is moved into the list builder, so from here on it is reached through
  // values_as and no longer through sb.
  ListBuilder lb(std::move(*sb));
  auto& st = lb.values_as<StructBuilder>();
  // Children are filled before their parent slot is closed: one value per field, then st.append()
  // for the struct.
  st.field_builder_as<Int32Builder>(0).append(1);
  st.field_builder_as<StringBuilder>(1).append("a");
  st.append();
  // No field value is appended for the null struct, yet the finished data must still pass
  // ArrayData::make.
  st.append_null();
  // Closing a list takes in the items added since the previous close, here two structs. The last
  // append below has no new items and so makes a list of length 0, which differs from the null
  // list before it.
  lb.append();
  lb.append_null();
  lb.append();  // an empty list
  auto list = lb.finish();
  ASSERT_EQ(list->length(), 3);
  EXPECT_EQ(list->value_length(0), 2);
  EXPECT_TRUE(list->is_null(1));
  EXPECT_EQ(list->value_length(2), 0);
  auto first = downcast<StructArray>(list->value(0));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_null(1));
  EXPECT_EQ(downcast<StringArray>(first->field(1))->value(0), "a");
  auto checked = ArrayData::make(list->data());
  EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
}

TEST(BuilderTest, FixedSizeListOfFloats) {
  FixedSizeListBuilder b(std::make_unique<Float32Builder>(), 3);
  float v[] = {1, 2, 3};
  b.values_as<Float32Builder>().append_values(v);
  b.append();
  // A null list still occupies its full width in the child: 3 appended items plus 3 for the null
  // slot give the 6 checked below.
  b.append_null();
  auto a = b.finish();
  ASSERT_EQ(a->length(), 2);
  EXPECT_EQ(a->values()->length(), 6);
  EXPECT_TRUE(a->is_null(1));
  EXPECT_EQ(a->type(), DataType::fixed_size_list(DataType::float32(), 3));
  // A list with the wrong number of items is reported, not built.
  b.values_as<Float32Builder>().append(1);
  // append() does not check the item count; try_finish compares 1 item with the 3 that one list
  // needs. The counts start from zero because the earlier finish emptied the child builder too.
  b.append();
  auto bad = b.try_finish();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "FixedSizeListBuilder holds 1 items for 1 lists of size 3");
}

TEST(BuilderTest, DictionaryBuilderSharesKeysAndOverflows) {
  auto b = DictionaryBuilder::make(DataType::dictionary(DataType::int8(), DataType::utf8()));
  ASSERT_TRUE(b);
  auto& d = **b;
  // append returns the key of the value, and a repeated value gets its earlier key: "x" is 0, "y"
  // is 1, "x" is 0 again. The null takes a slot but no dictionary entry, hence 4 slots over 2
  // values.
  EXPECT_EQ(*d.append("x"), 0);
  EXPECT_EQ(*d.append("y"), 1);
  EXPECT_EQ(*d.append("x"), 0);
  d.append_null();
  auto arr = d.finish();
  ASSERT_EQ(arr->length(), 4);
  EXPECT_EQ(arr->values()->length(), 2);
  EXPECT_EQ(arr->key(2), 0);
  EXPECT_TRUE(arr->is_null(3));
  EXPECT_TRUE(ArrayData::make(arr->data()).has_value());

  // An int8 key can number 128 distinct values, 0 to 127, so the 129th has no key. All 128 fit
  // only because finish also cleared "x" and "y" from the dictionary, and the failed append leaves
  // the length at 128.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(d.append(std::to_string(i)));
  auto overflow = d.append("one more");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::DictionaryKeyOverflow);
  EXPECT_EQ(overflow.error().to_string(), "Dictionary key bigger than the key type");
  EXPECT_EQ(d.length(), 128);

  auto prim = DictionaryBuilder::make(DataType::dictionary(DataType::uint16(), DataType::int64()));
  ASSERT_TRUE(prim);
  // Appending a plain array runs its values through the same lookup, so 5, 6, 5 leaves only 5 and
  // 6 in the dictionary.
  ASSERT_TRUE((*prim)->append_array(*Int64Array::from({5, 6, 5})));
  auto p = (*prim)->finish();
  EXPECT_EQ(p->values()->length(), 2);
  EXPECT_EQ(downcast<Int64Array>(p->values())->value(1), 6);
}

TEST(BuilderTest, MakeBuilderCoversEveryType) {
  auto item = Field::make("item", DataType::int16());
  std::vector<DataType> types = {DataType::null(),
                                 DataType::boolean(),
                                 DataType::uint8(),
                                 DataType::float64(),
                                 DataType::decimal256(50, 3),
                                 DataType::date64(),
                                 DataType::time32(TimeUnit::Second),
                                 DataType::duration(TimeUnit::Second),
                                 DataType::binary(),
                                 DataType::large_utf8(),
                                 DataType::fixed_size_binary(4),
                                 DataType::list(item),
                                 DataType::large_list(item),
                                 DataType::fixed_size_list(item, 2),
                                 DataType::struct_({item}),
                                 DataType::dictionary(DataType::int32(), DataType::large_binary())};
  for (const auto& t : types) {
    auto b = make_builder(t);
    ASSERT_TRUE(b) << t.debug();
    (*b)->append_nulls(3);
    // Three nulls are enough to test each layout, because children, offsets and keys must still be
    // consistent for the check below to pass.
    auto a = (*b)->finish_array();
    EXPECT_EQ(a->type(), t) << t.debug();
    EXPECT_EQ(a->length(), 3);
    auto checked = ArrayData::make(a->data());
    EXPECT_TRUE(checked.has_value()) << t.debug() << ": " << checked.error().to_string();
  }
  auto none = make_builder(DataType::utf8_view());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotImplemented);
}

TEST(BuilderTest, AppendArrayCopiesSlicesOfNestedArrays) {
  // Appending a sliced nested array re-bases offsets and copies validity at bit offsets.
  auto items = Int32Array::from({1, 2, 3, 4, 5, 6, 7});
  bool valid[] = {true, false, true, true, true};
  // The offsets give the lists [1], null, [2, 3], [4, 5, 6] and [7]; the null spans no items
  // because offsets 1 and 2 are both 1.
  auto list = *ListArray::make({0, 1, 1, 3, 6, 7}, items, Bitmap::from_bools(valid));
  auto b = make_builder(list->type());
  ASSERT_TRUE(b);
  // The slice covers source offsets 1, 1, 3, 6, which have to become 0, 0, 2, 5 in the new array;
  // appending list 0 afterwards adds the end offset 6.
  ASSERT_TRUE((*b)->append_array(*list->slice(1, 3)));
  ASSERT_TRUE((*b)->append_array(*list, 0, 1));
  auto out = downcast<ListArray>((*b)->finish_array());
  ASSERT_EQ(out->length(), 4);
  EXPECT_TRUE(out->is_null(0));
  EXPECT_TRUE(*out->value(1) == *Int32Array::from({2, 3}));
  EXPECT_TRUE(*out->value(2) == *Int32Array::from({4, 5, 6}));
  EXPECT_TRUE(*out->value(3) == *Int32Array::from({1}));
  // Equality goes by content, since the two sides start at different offsets in their buffers.
  EXPECT_TRUE(*out->slice(0, 3) == *list->slice(1, 3));
  EXPECT_FALSE((*b)->append_array(*Int32Array::from({1})));
}

}  // namespace
}  // namespace columnar
