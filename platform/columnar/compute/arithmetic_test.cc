/*
 * Checks the arithmetic functions from the outside: results slot by slot, null propagation, and
 * the full text of each error. Small helpers build the input arrays from optional values, with
 * nullopt for null. Integer cases cover the checked limits, while the float and shift cases cover
 * inputs that give a defined result instead of an error.
 */
#include "platform/columnar/compute/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/columnar/compute/test_arrays.h"

namespace columnar::compute {
namespace {

using namespace testing;

TEST(ArithmeticTest, IntegersAreChecked) {
  QUARN_EXPECT_ARRAY(must(add(*i32({1, std::nullopt, 3}), *i32({10, 20, 30}))),
                     i32({11, std::nullopt, 33}));
  QUARN_EXPECT_ARRAY(must(subtract(*i32({5, 1}), Scalar::int32(2))), i32({3, -1}));
  QUARN_EXPECT_ARRAY(must(multiply(*i32({-4, 6}), *i32({3, 7}))), i32({-12, 42}));
  // Negative operands pin down the rounding: -7 / 2 is -3 rather than -4, and the remainder below
  // keeps the sign of the dividend, -7 % 3 being -1.
  QUARN_EXPECT_ARRAY(must(divide(*i32({7, -7}), *i32({2, 2}))), i32({3, -3}));
  QUARN_EXPECT_ARRAY(must(remainder(*i32({7, -7}), *i32({3, 3}))), i32({1, -1}));
  QUARN_EXPECT_ARRAY(must(negate(*i32({1, -2, std::nullopt}))), i32({-1, 2, std::nullopt}));

  struct ErrorCase { Result<ArrayRef> result; std::string text; };
  auto u8 = [](std::vector<std::optional<uint8_t>> v) { return opt<UInt8Array>(std::move(v)); };
  std::vector<ErrorCase> errors;
  // For unsigned types a result below zero counts as overflow too.
  errors.push_back({subtract(*u8({1}), *u8({2})), "Arithmetic overflow: Overflow happened on: 1 - 2"});
  errors.push_back({add(*i32({INT32_MAX}), Scalar::int32(1)),
                    "Arithmetic overflow: Overflow happened on: 2147483647 + 1"});
  errors.push_back({divide(*i32({1}), *i32({0})), "Divide by zero error"});
  errors.push_back({remainder(*i32({1}), Scalar::int32(0)), "Divide by zero error"});
  errors.push_back({divide(*i32({INT32_MIN}), *i32({-1})),
                    "Arithmetic overflow: Overflow happened on: -2147483648 / -1"});
  // The first minus is the operator and the second belongs to the value; the positive counterpart,
  // 2147483648, is one above INT32_MAX.
  errors.push_back({negate(*i32({INT32_MIN})), "Arithmetic overflow: Overflow happened on: - -2147483648"});
  errors.push_back({add(*i32({1}), *f32({1})), "Invalid argument error: Invalid arithmetic operation: Int32 + Float32"});
  // Both sides have the same type here, but a shift also needs it to be unsigned.
  errors.push_back({shift_left(*i32({1}), *i32({1})), "Invalid argument error: Invalid arithmetic operation: Int32 << Int32"});
  for (const auto& e : errors) {
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().to_string(), e.text);
  }
  // Null slots never fail, whatever they hold.
  auto hidden = must(with_nulls(i32({0}), Bitmap::all(1, false)));
  // The divisor slot holds 0 under a cleared validity bit, so the result is null and no
  // divide-by-zero error is raised.
  QUARN_EXPECT_ARRAY(must(divide(*i32({1}), *hidden)), i32({std::nullopt}));
}

TEST(ArithmeticTest, FloatsAndShifts) {
  auto q = must(divide(*f64({1, -1, 0}), *f64({0, 0, 0})));
  auto typed = downcast<Float64Array>(q);
  EXPECT_EQ(typed->value(0), INFINITY);
  EXPECT_EQ(typed->value(1), -INFINITY);
  // NaN is unequal even to itself, so this slot needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(typed->value(2)));
  QUARN_EXPECT_ARRAY(must(remainder(*f64({5.5}), *f64({2}))), f64({1.5}));
  auto u = [](std::vector<std::optional<uint32_t>> v) { return opt<UInt32Array>(std::move(v)); };
  // The second shift equals the 32-bit width and gives 0. In the third, 3 << 31 loses its upper
  // bit and leaves 0x80000000, with no overflow error.
  QUARN_EXPECT_ARRAY(must(shift_left(*u({1, 1, 3}), *u({4, 32, 31}))), u({16, 0, 0x80000000u}));
  QUARN_EXPECT_ARRAY(must(shift_right(*u({256, 7}), Scalar::uint32(4))), u({16, 0}));
}

}  // namespace
}  // namespace columnar::compute
