/*
 * Checks the types and values that Decimal128 arithmetic produces. Inputs are given as unscaled
 * integers through dec, passed to kernels such as add and divide, and rendered by texts, so that
 * successes and failures can both be compared as lists of strings. The first test covers the
 * derivation of result types alone; the second covers values, rounding, null rows and errors.
 */
#include "platform/columnar/compute/decimal.h"

#include <gtest/gtest.h>

#include "platform/columnar/builder.h"
#include "platform/columnar/compute/test_arrays.h"
#include "platform/columnar/pretty.h"

namespace columnar::compute {
namespace {

using namespace testing;

// Builds a Decimal128 array from raw integers, so 150 with scale 2 is 1.50; nullopt appends a
// null.
ArrayRef dec(std::vector<std::optional<int128_t>> raw, uint8_t precision, int8_t scale) {
  Decimal128Builder b(DataType::decimal128(precision, scale), static_cast<int64_t>(raw.size()));
  for (const auto& v : raw) {
    if (v) {
      b.append(*v);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

// Returns the type's text followed by one string per slot, or the error message as the only
// element. One vector comparison thus checks type, values and nulls together, and an unexpected
// error shows its message in the failure.
std::vector<std::string> texts(const Result<ArrayRef>& a) {
  if (!a) return {a.error().to_string()};
  std::vector<std::string> out{(*a)->type().to_string()};
  for (int64_t i = 0; i < (*a)->length(); ++i)
    out.push_back((*a)->is_null(i) ? "null" : value_to_string(**a, i));
  return out;
}

TEST(DecimalTest, ResultTypesFollowTheRulesAndStayWithin38Digits) {
  using AO = ArithmeticOp;
  // The wanted text is either a type or an error message. For (3, 2) / (3, 2) the scale is max(6,
  // 2 + 3 + 1) = 6 and the precision 3 - 2 + 2 + 6 = 9.
  struct Case {
    AO op;
    DataType l, r;
    std::string want;
  } cases[] = {
      {AO::Add, DataType::decimal128(10, 2), DataType::decimal128(5, 4), "Decimal128(13, 4)"},
      {AO::Subtract, DataType::decimal128(3, 0), DataType::decimal128(3, 0), "Decimal128(4, 0)"},
      {AO::Multiply, DataType::decimal128(10, 2), DataType::decimal128(5, 4), "Decimal128(16, 6)"},
      {AO::Divide, DataType::decimal128(10, 2), DataType::decimal128(5, 4), "Decimal128(20, 8)"},
      {AO::Divide, DataType::decimal128(3, 2), DataType::decimal128(3, 2), "Decimal128(9, 6)"},
      {AO::Remainder, DataType::decimal128(10, 2), DataType::decimal128(5, 4), "Decimal128(5, 4)"},
      // Past 38 digits the scale gives way, down to 6 digits.
      {AO::Add, DataType::decimal128(38, 10), DataType::decimal128(38, 10), "Decimal128(38, 9)"},
      {AO::Multiply, DataType::decimal128(38, 10), DataType::decimal128(38, 10),
       "Decimal128(38, 6)"},
      {AO::Multiply, DataType::decimal128(20, 2), DataType::decimal128(10, 1), "Decimal128(31, 3)"},
      {AO::Divide, DataType::decimal128(38, 0), DataType::decimal128(38, 0), "Decimal128(38, 6)"},
      {AO::Add, DataType::decimal128(10, 2), DataType::int32(),
       "Invalid argument error: Invalid arithmetic operation: Decimal128(10, 2) + Int32"},
  };
  for (const auto& c : cases) {
    auto t = decimal_arithmetic_type(c.op, c.l, c.r);
    // Either outcome is turned into text, so the row that expects an error needs no separate
    // branch.
    EXPECT_EQ(t ? t->to_string() : t.error().to_string(), c.want)
        << c.l.to_string() << " " << static_cast<int>(c.op) << " " << c.r.to_string();
  }
}

TEST(DecimalTest, KernelsAreExactAndRoundHalfAwayFromZero) {
  // 1.50, -2.25, null, 0.05 as Decimal128(5, 2); 0.4, -0.4, 0.0, 2.0 as Decimal128(3, 1).
  auto a = dec({150, -225, std::nullopt, 5}, 5, 2);
  // The 0 in slot 2 lies opposite the null of a, so that row is null whatever b holds.
  auto b = dec({4, -4, 0, 20}, 3, 1);
  int128_t nines = 0;  // the largest Decimal128(38, 0)
  // Built digit by digit because no integer literal can be this large.
  for (int i = 0; i < 38; ++i) nines = nines * 10 + 9;
  // The kernels run while the table is being initialized, and the loop below only compares. In the
  // 1 / 128 row, 1000000 / 128 is 7812 with remainder 64; twice 64 reaches 128, so the raw result
  // is 7813, or 0.007813.
  struct Case {
    Result<ArrayRef> got;
    std::vector<std::string> want;
  } cases[] = {
      {add(*a, *b), {"Decimal128(6, 2)", "1.90", "-2.65", "null", "2.05"}},
      {subtract(*a, *b), {"Decimal128(6, 2)", "1.10", "-1.85", "null", "-1.95"}},
      {multiply(*a, *b), {"Decimal128(9, 3)", "0.600", "0.900", "null", "0.100"}},
      // 1.5 / 0.4 = 3.75; -2.25 / -0.4 = 5.625; 0.05 / 2 = 0.025, all exact at scale 6.
      {divide(*a, *dec({4, -4, 1, 20}, 3, 1)),
       {"Decimal128(10, 6)", "3.750000", "5.625000", "null", "0.025000"}},
      // 2 / 3 and -2 / 3 at six digits: the last digit rounds away from zero.
      {divide(*dec({2, -2}, 1, 0), *dec({3, 3}, 1, 0)),
       {"Decimal128(7, 6)", "0.666667", "-0.666667"}},
      // 1 / 128 = 0.0078125: the half at the seventh digit goes away from zero.
      {divide(*dec({1, -1}, 3, 0), *dec({128, 128}, 3, 0)),
       {"Decimal128(9, 6)", "0.007813", "-0.007813"}},
      {remainder(*a, *dec({4, 4, 1, 20}, 3, 1)),
       {"Decimal128(4, 2)", "0.30", "-0.25", "null", "0.05"}},
      {add(*a, Scalar(dec({1}, 1, 0))), {"Decimal128(6, 2)", "2.50", "-1.25", "null", "1.05"}},
      {negate(*a), {"Decimal128(5, 2)", "-1.50", "2.25", "null", "-0.05"}},
      // A value beyond the result's precision fails; it never wraps.
      {multiply(*dec({int128_t{10'000'000'000} * 10'000'000'000, 1}, 38, 0),
                *dec({10'000'000'000'000'000'000u, 1}, 38, 0)),
       {"Arithmetic overflow: Overflow happened on: 100000000000000000000 * "
        "10000000000000000000"}},
      {add(*dec({nines, 1}, 38, 0), *dec({1, 1}, 38, 0)),
       {"Arithmetic overflow: Overflow happened on: " + std::string(38, '9') + " + 1"}},
      {divide(*a, *dec({4, 0, 1, 1}, 3, 1)), {"Divide by zero error"}},
      // The divisor of a null row is never looked at.
      {divide(*dec({1, std::nullopt}, 3, 0), *dec({1, 0}, 3, 0)),
       {"Decimal128(9, 6)", "1.000000", "null"}},
  };
  // The index printed on failure is the row's position in the table, as the rows have no names.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(texts(cases[i].got), cases[i].want) << i;
}

}  // namespace
}  // namespace columnar::compute
