/*
 * Checks that a scalar constant keeps its type, survives the trip to and from arrays, and hashes
 * and orders consistently. The cases lean on the type being part of the value: equal numbers of
 * different types must be unequal and have no order. sort_compare is not exercised here.
 */
#include "platform/query/scalar_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "platform/columnar/builder.h"

namespace query {
namespace {

using columnar::DataType;
using columnar::TimeUnit;

TEST(ScalarValue, TypesAndNulls) {
  EXPECT_EQ(ScalarValue().data_type(), DataType::null());
  EXPECT_TRUE(ScalarValue().is_null());
  ScalarValue typed = ScalarValue::null(DataType::int8());
  EXPECT_TRUE(typed.is_null());
  EXPECT_EQ(typed.data_type(), DataType::int8());
  // A typed null differs from the untyped one and from a null of another type.
  EXPECT_NE(typed, ScalarValue());
  // Both sides are null, so the type alone makes them unequal.
  EXPECT_NE(typed, ScalarValue::null(DataType::int16()));
  EXPECT_EQ(typed, ScalarValue::null(DataType::int8()));

  EXPECT_EQ(ScalarValue::int8(3).data_type(), DataType::int8());
  EXPECT_EQ(ScalarValue::uint64(3).data_type(), DataType::uint64());
  EXPECT_EQ(ScalarValue::large_utf8("a").data_type(), DataType::large_utf8());
  EXPECT_EQ(ScalarValue::timestamp(1, TimeUnit::Millisecond, "UTC").data_type(),
            DataType::timestamp(TimeUnit::Millisecond, "UTC"));
  EXPECT_NE(ScalarValue::int32(1), ScalarValue::int64(1));
}

TEST(ScalarValue, ArraysRoundTrip) {
  columnar::Int32Builder b(DataType::int32(), 3);
  b.append(5);
  b.append_null();
  b.append(7);
  columnar::ArrayRef array = b.finish();
  // The array is [5, null, 7], so slot 1 must yield a null that still carries Int32 rather than
  // the untyped null.
  auto second = ScalarValue::from_array(array, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, ScalarValue::null(DataType::int32()));
  auto third = ScalarValue::from_array(array, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, ScalarValue::int32(7));
  EXPECT_EQ(third->to_array()->length(), 1);

  // Index 3 is one past the last slot, the nearest index that must fail.
  auto out_of_range = ScalarValue::from_array(array, 3);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind(), ErrorKind::Arrow);
  EXPECT_TRUE(out_of_range.error().to_string().starts_with("Arrow error: "));

  auto list = ScalarValue::list(array);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->data_type(), DataType::list(DataType::int32()));
  // The three items become one list value, so the array has length 1, not 3.
  EXPECT_EQ(list->to_array()->length(), 1);
  EXPECT_FALSE(list->is_null());

  // An empty list is a valid value, so building it must succeed and it must differ from the list
  // of three items.
  columnar::Int32Builder empty_builder(DataType::int32(), 0);
  auto empty = ScalarValue::list(empty_builder.finish());
  ASSERT_TRUE(empty);
  EXPECT_NE(*empty, *list);
}

TEST(ScalarValue, HashAgreesWithEquality) {
  std::unordered_set<ScalarValue, ScalarValueHash> set;
  set.insert(ScalarValue::int64(1));
  set.insert(ScalarValue::int64(1));
  set.insert(ScalarValue::int32(1));
  set.insert(ScalarValue::utf8("1"));
  set.insert(ScalarValue::null(DataType::int64()));
  set.insert(ScalarValue::null(DataType::int64()));
  set.insert(ScalarValue());
  // Seven inserts leave five values: the second int64 1 and the second Int64 null are duplicates.
  // The int32 1, the text "1" and the untyped null stay separate because their types differ.
  EXPECT_EQ(set.size(), 5u);
  // NaN equals itself under this type's ==, unlike under the float operator, so its hash has to be
  // stable as well.
  EXPECT_EQ(ScalarValue::float64(NAN).hash(), ScalarValue::float64(NAN).hash());
}

TEST(ScalarValue, Ordering) {
  using std::partial_ordering;
  // `order` is the expected result of a.partial_compare(b), with nullopt where the pair has no
  // order. The "\xff" case fails if bytes are compared as signed chars, where 0xff would be -1 and
  // sort before "a".
  struct Case {
    ScalarValue a;
    ScalarValue b;
    std::optional<partial_ordering> order;
  } cases[] = {
      {ScalarValue::int8(-1), ScalarValue::int8(2), partial_ordering::less},
      {ScalarValue::uint64(UINT64_MAX), ScalarValue::uint64(1), partial_ordering::greater},
      {ScalarValue::float32(1.5f), ScalarValue::float32(1.5f), partial_ordering::equivalent},
      {ScalarValue::float64(NAN), ScalarValue::float64(1), std::nullopt},
      {ScalarValue::utf8("abc"), ScalarValue::utf8("abd"), partial_ordering::less},
      {ScalarValue::binary("\xff"), ScalarValue::binary("a"), partial_ordering::greater},
      {ScalarValue::boolean(false), ScalarValue::boolean(true), partial_ordering::less},
      {ScalarValue::date32(10), ScalarValue::date32(-10), partial_ordering::greater},
      {ScalarValue::timestamp(5, TimeUnit::Second), ScalarValue::timestamp(6, TimeUnit::Second),
       partial_ordering::less},
      {ScalarValue::null(DataType::int32()), ScalarValue::int32(-5), partial_ordering::less},
      {ScalarValue::null(DataType::int32()), ScalarValue::null(DataType::int32()),
       partial_ordering::equivalent},
      {ScalarValue::int32(1), ScalarValue::int64(1), std::nullopt},
      {ScalarValue::timestamp(5, TimeUnit::Second),
       ScalarValue::timestamp(5, TimeUnit::Millisecond), std::nullopt},
  };
  for (const Case& c : cases) {
    // The display texts are printed on failure because the loop reports the same source position
    // for every case.
    EXPECT_EQ(c.a.partial_compare(c.b), c.order) << c.a.to_string() << " vs " << c.b.to_string();
  }
}

}  // namespace
}  // namespace query
