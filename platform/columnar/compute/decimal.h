#pragma once

// Exact arithmetic on Decimal128. A decimal is its unscaled integer: value = raw / 10^scale,
// |raw| < 10^precision. The operands may differ in precision and scale; the result type
// follows the usual rules of SQL for exact numbers (p and s the operands' precision and
// scale):
//   + and -  scale max(s1, s2), precision max(p1 - s1, p2 - s2) + scale + 1
//   *        scale s1 + s2, precision p1 + p2 + 1
//   /        scale max(6, s1 + p2 + 1), precision p1 - s1 + s2 + scale
//   %        scale max(s1, s2), precision min(p1 - s1, p2 - s2) + scale
// A precision above 38 is cut to 38, taking digits from the scale but keeping at least
// min(scale, 6) of them, so that the digits before the point survive. Where the result
// has fewer fractional digits than the exact value (a quotient, a product with its scale
// cut) it is rounded half away from zero. A result that its precision cannot hold fails
// with ArithmeticOverflow "Overflow happened on: <a> <op> <b>"; a zero divisor with
// DivideByZero. Null slots never fail.

#include <string>

#include "platform/columnar/array.h"
#include "platform/columnar/compute/arithmetic.h"
#include "platform/columnar/error.h"

namespace columnar::compute {

// The result type of `left op right` on two Decimal128 types; InvalidArgument for any
// other types or for shifts.
Result<DataType> decimal_arithmetic_type(ArithmeticOp op, const DataType& left,
                                         const DataType& right);

namespace internal {

// An operator as error messages show it ("+"); the integer kernels define it.
std::string_view op_text(ArithmeticOp op);

int128_t pow10_128(int n);
bool fits_precision(int128_t raw, const DataType& to);
// The value as text with `scale` fractional digits ("-1.50").
std::string decimal_text(int128_t raw, int scale);
// raw scaled from `from_scale` to `to_scale`: exact when scaling up (false on overflow),
// rounded half away from zero when scaling down.
bool rescale(int128_t raw, int from_scale, int to_scale, int128_t& out);

// The kernel behind `arithmetic` for two Decimal128 operands (`right` a one-slot scalar
// array when `scalar`); `nulls` is the result's validity.
Result<ArrayRef> decimal_arithmetic(const ArrayData& left, const ArrayData& right, bool scalar,
                                    ArithmeticOp op, std::optional<Buffer> nulls);
// -x of a Decimal128 array, same type.
Result<ArrayRef> decimal_negate(const ArrayData& in);

}  // namespace internal
}  // namespace columnar::compute
