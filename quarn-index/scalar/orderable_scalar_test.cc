/*
 * Checks the order of scalar keys with three tables of value pairs: pairs where the first is
 * strictly smaller, pairs that are equal, and pairs that have no order. Small helpers build the
 * values, several from raw bits so that a NaN's sign and payload or an interval's fields are set
 * exactly. The tables hold plain scalars, which are wrapped as keys at each check and compared
 * through `compare` and the operators. The last test also uses the keys in a `std::map`, which
 * relies on the order being total.
 */
#include "quarn-index/scalar/orderable_scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace quarn_index {
namespace {

using columnar::DataType;
using query::ScalarValue;

OrderableScalarValue key(ScalarValue v) {
  return OrderableScalarValue(std::move(v));
}

// A one-value scalar of a fixed-width type from its little-endian bytes.
ScalarValue fixed(const DataType& type, const void* bytes, size_t width) {
  // The value goes in as buffer 0 because that is where the comparison reads fixed-width values.
  // `width` has to match the width of `type`, since the comparison takes its byte count from the
  // type and not from this buffer.
  columnar::ArrayData data;
  data.type = type;
  data.length = 1;
  data.null_count = 0;
  data.buffers.push_back(columnar::Buffer::copy_of(bytes, int64_t(width)));
  return ScalarValue(columnar::Scalar(columnar::make_array(std::move(data))));
}

// Days fill the first four bytes and milliseconds the next four, the offsets 0 and 4 at which the
// comparison loads them.
ScalarValue day_time(int32_t days, int32_t millis) {
  int32_t parts[2] = {days, millis};
  return fixed(DataType::interval(columnar::IntervalUnit::DayTime), parts, sizeof(parts));
}

// The three fields are copied to offsets 0, 4 and 8 of a 16-byte value, matching the loads in the
// comparison.
ScalarValue month_day_nano(int32_t months, int32_t days, int64_t nanos) {
  uint8_t bytes[16];
  std::memcpy(bytes, &months, 4);
  std::memcpy(bytes + 4, &days, 4);
  std::memcpy(bytes + 8, &nanos, 8);
  return fixed(DataType::interval(columnar::IntervalUnit::MonthDayNano), bytes, sizeof(bytes));
}

ScalarValue f64(double v) {
  return ScalarValue::float64(v);
}

// Copying the bits keeps the sign and payload of a NaN under the test's control: 0xffc00000 is a
// NaN with the sign bit set.
ScalarValue float_bits(uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, 4);
  return ScalarValue::float32(v);
}

ScalarValue half_bits(uint16_t bits) {
  return fixed(DataType::float16(), &bits, sizeof(bits));
}

// The stored integer is the value times ten to the `scale`, so decimal(7, 38, 2) stands for 0.07.
ScalarValue decimal(__int128 unscaled, uint8_t precision, int8_t scale) {
  return fixed(DataType::decimal128(precision, scale), &unscaled, sizeof(unscaled));
}

// Each row: a < b strictly.
TEST(OrderableScalarValue, OrdersEachTypeByItsRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    ScalarValue a, b;
  };
  // Interval fields are compared one by one and never carried over: 86,400,000 milliseconds is a
  // whole day, yet with 0 days it sorts before 1 day and 0 milliseconds. In the decimal row,
  // -(2^100) has the top byte 0xff, read as -1, and 7 has 0x00, so the top byte alone settles the
  // order.
  const Case cases[] = {
      {"-1 before -0", f64(-1.0), f64(-0.0)},
      {"+inf before +NaN", f64(inf), f64(nan)},
      {"+inf before -NaN", f64(inf), f64(-nan)},
      {"-2 before -1", f64(-2.0), f64(-1.0)},
      {"float32 -0 before the least positive", float_bits(0x80000000u), float_bits(1)},
      {"float32 +inf before -NaN", float_bits(0x7f800000u), float_bits(0xffc00000u)},
      {"float16 +inf before -NaN", half_bits(0x7c00), half_bits(0xfe00)},
      {"float16 -0 before 1", half_bits(0x8000), half_bits(0x3c00)},
      {"empty before a", ScalarValue::utf8(""), ScalarValue::utf8("a")},
      {"a before ab", ScalarValue::utf8("a"), ScalarValue::utf8("ab")},
      {"ab before b, across the text family", ScalarValue::large_utf8("ab"),
       ScalarValue::utf8("b")},
      {"bytes are unsigned", ScalarValue::binary("\x01"), ScalarValue::binary("\xff")},
      {"null Int32 before every value", ScalarValue::null(DataType::int32()),
       ScalarValue::int32(std::numeric_limits<int32_t>::min())},
      {"signed", ScalarValue::int64(-5), ScalarValue::int64(3)},
      {"unsigned", ScalarValue::uint64(3),
       ScalarValue::uint64(std::numeric_limits<uint64_t>::max())},
      {"false before true", ScalarValue::boolean(false), ScalarValue::boolean(true)},
      {"days first", day_time(0, 86'400'000), day_time(1, 0)},
      {"then milliseconds", day_time(1, -5), day_time(1, 0)},
      {"months, days, nanoseconds", month_day_nano(1, 2, -1), month_day_nano(1, 2, 0)},
      {"months before days", month_day_nano(0, 40, 0), month_day_nano(1, 0, 0)},
      {"decimal by the unscaled value", decimal(-(__int128(1) << 100), 38, 2), decimal(7, 38, 2)},
      {"untyped null before a value", ScalarValue(), ScalarValue::int32(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directions are checked, so a rule that ignored which operand came first would fail. The
    // `<` below goes through `<=>`, the path a map takes.
    EXPECT_EQ(compare(key(c.a), key(c.b)), std::weak_ordering::less);
    EXPECT_EQ(compare(key(c.b), key(c.a)), std::weak_ordering::greater);
    EXPECT_TRUE(key(c.a) < key(c.b));
  }
}

TEST(OrderableScalarValue, EqualKeys) {
  // The typed null against the untyped one takes the separate null branch of `compare`, as their
  // types differ. The timestamps differ only in zone.
  const std::pair<ScalarValue, ScalarValue> cases[] = {
      {ScalarValue::utf8("ab"), ScalarValue::large_utf8("ab")},
      {ScalarValue::null(DataType::int32()), ScalarValue::null(DataType::int32())},
      {ScalarValue::null(DataType::int32()), ScalarValue()},
      {ScalarValue(), ScalarValue()},
      {ScalarValue::timestamp(5, columnar::TimeUnit::Millisecond, "UTC"),
       ScalarValue::timestamp(5, columnar::TimeUnit::Millisecond, "Europe/Paris")},
      {f64(std::numeric_limits<double>::quiet_NaN()),
       f64(std::numeric_limits<double>::quiet_NaN())},
      // Floats compare as the rows do: one zero, one NaN.
      {f64(-0.0), f64(0.0)},
      {f64(-std::numeric_limits<double>::quiet_NaN()),
       f64(std::numeric_limits<double>::quiet_NaN())},
      {f64(std::bit_cast<double>(uint64_t{0x7ff0000000000001})),
       f64(std::numeric_limits<double>::quiet_NaN())},
      {float_bits(0x80000000u), float_bits(0)},
      {float_bits(0xffc00000u), float_bits(0x7fc00001u)},
      {half_bits(0x8000), half_bits(0)},
      {half_bits(0xfe00), half_bits(0x7e01)},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(a.data_type().to_string() + " " + a.to_string());
    EXPECT_EQ(compare(key(a), key(b)), std::weak_ordering::equivalent);
    // `==` is defined through `<=>`, so this also shows that a map would treat the two as one key.
    EXPECT_EQ(key(a), key(b));
  }
}

// Pairs without an order are refused as values; the map order stays total and
// deterministic for them.
TEST(OrderableScalarValue, RefusesPairsWithoutAnOrder) {
  auto list = ScalarValue::list(columnar::Int32Array::from({1, 2})).value();
  // A list has no order even against itself: the types match, but the value comparison gives none
  // for nested types. The untyped null does not help either, as it only meets types that have an
  // order.
  const std::pair<ScalarValue, ScalarValue> cases[] = {
      {ScalarValue::int32(1), ScalarValue::int64(1)},
      {ScalarValue::utf8("a"), ScalarValue::binary("a")},
      {ScalarValue::timestamp(1, columnar::TimeUnit::Second),
       ScalarValue::timestamp(1, columnar::TimeUnit::Millisecond)},
      {decimal(1, 10, 2), decimal(1, 10, 3)},
      {list, list},
      {list, ScalarValue()},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(a.data_type().to_string() + " vs " + b.data_type().to_string());
    EXPECT_EQ(compare(key(a), key(b)), std::nullopt);
    auto refused = compare_keys(key(a), key(b));
    // This has to stop the test on failure, because the next line reads an error that exists only
    // when no value was returned.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::Internal);
    EXPECT_EQ((key(a) <=> key(b)), (key(a) <=> key(b)));
    // Swapping the operands must flip the result. For the list against itself the display texts
    // are equal, so both sides are false.
    EXPECT_EQ((key(a) <=> key(b)) < 0, (key(b) <=> key(a)) > 0);
  }
  // A map of one column's keys finds every key between two bounds.
  std::map<OrderableScalarValue, int> keys;
  // Keys go in unsorted and the map holds null, -3, 0, 5, 9. `lower_bound` of 0 lands on 0 and
  // `upper_bound` of 5 on 9, so the walk yields 0 and 5.
  for (int i : {5, -3, 9, 0}) keys.emplace(key(ScalarValue::int32(i)), i);
  keys.emplace(key(ScalarValue::null(DataType::int32())), 100);
  auto it = keys.lower_bound(key(ScalarValue::int32(0)));
  std::vector<int> found;
  for (; it != keys.upper_bound(key(ScalarValue::int32(5))); ++it) found.push_back(it->second);
  EXPECT_EQ(found, (std::vector<int>{0, 5}));
  EXPECT_EQ(keys.begin()->second, 100);
}

}  // namespace
}  // namespace quarn_index
