/*
 * Checks that scalars return what was put in, that readers of an unsuitable type give an empty
 * result, and that nested types work through the same one-element form.
 */
#include "platform/columnar/scalar.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

TEST(ScalarTest, ValuesAndNulls) {
  auto i = Scalar::int32(7);
  EXPECT_EQ(i.type(), DataType::int32());
  EXPECT_EQ(i.value<Int32Type>(), 7);
  // `value` needs the exact class and does not widen, unlike `as_int64` on the next line.
  EXPECT_EQ(i.value<Int64Type>(), std::nullopt);
  EXPECT_EQ(i.as_int64(), 7);
  EXPECT_EQ(i.as_double(), 7.0);
  EXPECT_EQ(i.to_string(), "7");
  auto n = Scalar::null(DataType::utf8());
  EXPECT_TRUE(n.is_null());
  EXPECT_EQ(n.bytes_value(), std::nullopt);
  EXPECT_EQ(n.to_string(), "null");
  EXPECT_EQ(Scalar::utf8("hi").bytes_value(), "hi");
  EXPECT_EQ(Scalar::boolean(true).bool_value(), true);
  EXPECT_EQ(Scalar::uint64(UINT64_MAX).as_int64(), std::nullopt);
  // The type is passed explicitly because the time zone belongs to the type, not to the value 5.
  auto ts = Scalar::primitive<TimestampType>(5, DataType::timestamp(TimeUnit::Second, "UTC"));
  EXPECT_EQ(ts.type().timezone(), "UTC");
  EXPECT_EQ(Scalar::float32(1.0f).to_string(), "1.0");
}

TEST(ScalarTest, RoundTripThroughArraysOfAnyType) {
  // Four floats in lists of two make [1, 2] and [3, 4], so index 1 is the second pair and index 2
  // is out of range.
  auto list = *FixedSizeListArray::make(Float32Array::from({1, 2, 3, 4}), 2);
  auto s = Scalar::from_array(list, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type(), list->type());
  EXPECT_EQ(s->to_string(), "[3.0, 4.0]");
  EXPECT_TRUE(*s->to_array() == *list->slice(1, 1));
  EXPECT_TRUE(*s == *Scalar::from_array(list, 1));
  EXPECT_FALSE(*s == *Scalar::from_array(list, 0));
  EXPECT_FALSE(Scalar::from_array(list, 2));
  auto nested_null = Scalar::null(DataType::struct_({Field::make("a", DataType::int8())}));
  EXPECT_TRUE(nested_null.is_null());
  EXPECT_EQ(nested_null.to_array()->length(), 1);
}

}  // namespace
}  // namespace columnar
