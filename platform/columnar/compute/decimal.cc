/*
 * Derives the result type of Decimal128 arithmetic and computes the raw 128-bit values. The array
 * kernel first asks for the type, whose scale tells the per-slot operation how to align or round
 * the raw integers, and then checks each value against the type's precision. Overflow is therefore
 * caught twice, once when an intermediate leaves int128 and once when the result has too many
 * digits. The scaling and text helpers keep no state.
 */
#include "platform/columnar/compute/decimal.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "platform/columnar/compute/util.h"

namespace columnar::compute {

namespace {

using internal::op_text;

constexpr int kMaxPrecision = 38;
constexpr int kMinDivisionScale = 6;

int128_t magnitude(int128_t v) {
  return v < 0 ? -v : v;
}

// Only the scale pays for digits beyond 38. Adding two Decimal128(38, 10) asks for precision 39
// and scale 10, which is 29 whole digits, so the scale becomes max(38 - 29, min(10, 6)) = 9.
DataType bounded(int precision, int scale) {
  if (precision > kMaxPrecision) {
    const int whole = precision - scale;
    scale = std::max(kMaxPrecision - whole, std::min(scale, kMinDivisionScale));
    precision = kMaxPrecision;
  }
  return DataType::decimal128(static_cast<uint8_t>(std::max(precision, 1)),
                              static_cast<int8_t>(scale));
}

// The quotient a / b rounded half away from zero; b is not zero.
int128_t rounded_quotient(int128_t a, int128_t b) {
  // Division truncates toward zero, so rounding moves q one step away from it. The direction comes
  // from the operands' signs because q itself may be 0: 1 / -2 gives q = 0, r = 1, and becomes -1.
  int128_t q = a / b, r = a % b;
  if (2 * magnitude(r) >= magnitude(b)) q += (a < 0) == (b < 0) ? 1 : -1;
  return q;
}

// Scales of the left operand, the right operand and the result.
struct Operands {
  int s1, s2, rs;
};

// One operation on valid raw values; false when the result does not fit in int128.
bool apply(ArithmeticOp op, int128_t a, int128_t b, const Operands& k, int128_t& out) {
  switch (op) {
    case ArithmeticOp::Add:
    case ArithmeticOp::Subtract:
    case ArithmeticOp::Remainder: {
      int128_t x, y;
      // Raw values can be combined only at one scale: 1.50 + 0.4 becomes 150 + 40 = 190 at scale
      // 2.
      if (!internal::rescale(a, k.s1, k.rs, x) || !internal::rescale(b, k.s2, k.rs, y))
        return false;
      if (op == ArithmeticOp::Remainder) {
        // The sign follows the dividend: -2.25 % 0.4 is -225 % 40 = -25, or -0.25.
        out = x % y;
        return true;
      }
      return op == ArithmeticOp::Add ? !__builtin_add_overflow(x, y, &out)
                                     : !__builtin_sub_overflow(x, y, &out);
    }
    case ArithmeticOp::Multiply: {
      int128_t p;
      if (__builtin_mul_overflow(a, b, &p)) return false;
      // The raw product already has scale s1 + s2, so this changes it only where the result's
      // scale was cut.
      return internal::rescale(p, k.s1 + k.s2, k.rs, out);
    }
    case ArithmeticOp::Divide: {
      // a / 10^s1 / (b / 10^s2) * 10^rs = a * 10^(rs - s1 + s2) / b.
      const int shift = k.rs - k.s1 + k.s2;
      // A negative shift scales the divisor up instead of the dividend down, so that rounding
      // happens once, in the quotient. For 1.50 / 0.4 at scale 6 the shift is 6 - 2 + 1 = 5, and
      // 15000000 / 4 = 3750000, or 3.750000.
      int128_t num = a, den = b;
      if (shift >= 0 ? __builtin_mul_overflow(a, internal::pow10_128(shift), &num)
                     : __builtin_mul_overflow(b, internal::pow10_128(-shift), &den)) {
        return false;
      }
      out = rounded_quotient(num, den);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

Result<DataType> decimal_arithmetic_type(ArithmeticOp op, const DataType& l, const DataType& r) {
  if (l.id() != TypeId::Decimal128 || r.id() != TypeId::Decimal128 ||
      op == ArithmeticOp::ShiftLeft || op == ArithmeticOp::ShiftRight) {
    return invalid_argument(fmt::format("Invalid arithmetic operation: {} {} {}", l.to_string(),
                                        op_text(op), r.to_string()));
  }
  const int p1 = l.precision(), s1 = l.scale(), p2 = r.precision(), s2 = r.scale();
  switch (op) {
    case ArithmeticOp::Add:
    case ArithmeticOp::Subtract: {
      const int s = std::max(s1, s2);
      // The extra digit holds a carry: (10, 2) + (5, 4) needs max(8, 1) + 4 + 1 = 13 digits.
      return bounded(std::max(p1 - s1, p2 - s2) + s + 1, s);
    }
    case ArithmeticOp::Multiply:
      return bounded(p1 + p2 + 1, s1 + s2);
    case ArithmeticOp::Divide: {
      const int s = std::max(kMinDivisionScale, s1 + p2 + 1);
      // The smallest nonzero divisor is 10^-s2, which can add s2 whole digits to the dividend's p1
      // - s1.
      return bounded(p1 - s1 + s2 + s, s);
    }
    // Only Remainder gets here, as shifts were rejected above. Its result is no larger than either
    // operand, so the smaller count of whole digits is enough.
    default: {
      const int s = std::max(s1, s2);
      return bounded(std::min(p1 - s1, p2 - s2) + s, s);
    }
  }
}

namespace internal {

int128_t pow10_128(int n) {
  int128_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

bool fits_precision(int128_t raw, const DataType& to) {
  int128_t limit = pow10_128(to.precision());
  // Comparing with -limit avoids negating raw, which the smallest int128 would not survive.
  return raw < limit && raw > -limit;
}

std::string decimal_text(int128_t raw, int scale) {
  unsigned __int128 u = raw < 0 ? -static_cast<unsigned __int128>(raw) : raw;
  char buf[48];
  int n = 0;
  // The loop runs on past the last nonzero digit until one digit stands before the point. Raw 5 at
  // scale 2 writes 5, 0, point, 0, which reversed reads 0.05.
  do {  // least significant digit first
    if (n == scale && scale > 0) buf[n++] = '.';
    buf[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0 || n <= scale);
  if (raw < 0) buf[n++] = '-';
  return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

bool rescale(int128_t raw, int from_scale, int to_scale, int128_t& out) {
  if (to_scale >= from_scale) {
    return !__builtin_mul_overflow(raw, pow10_128(to_scale - from_scale), &out);
  }
  int128_t div = pow10_128(from_scale - to_scale);
  int128_t q = raw / div, r = raw % div;
  // A tie counts as a round up in magnitude: 25 from scale 2 to 1 gives q = 2, r = 5, and 10 >= 10
  // makes it 3.
  if (2 * (r < 0 ? -r : r) >= div) q += raw < 0 ? -1 : 1;
  out = q;
  return true;
}

Result<ArrayRef> decimal_arithmetic(const ArrayData& l, const ArrayData& r, bool scalar,
                                    ArithmeticOp op, std::optional<Buffer> nulls) {
  auto type = decimal_arithmetic_type(op, l.type, r.type);
  if (!type) return std::unexpected(std::move(type).error());
  const int128_t* a = l.buffers[0].typed<int128_t>().data() + l.offset;
  const int128_t* b = r.buffers[0].typed<int128_t>().data() + r.offset;
  const Operands k{l.type.scale(), r.type.scale(), type->scale()};
  const bool divides = op == ArithmeticOp::Divide || op == ArithmeticOp::Remainder;
  auto out = allocate_typed<int128_t>(l.length);
  const uint8_t* valid = nulls ? nulls->data() : nullptr;
  for (int64_t i = 0; i < l.length; ++i) {
    // Null slots are skipped next, so this leaves them zero rather than uninitialized.
    out.data[i] = 0;
    // Must come before the divisor and overflow checks, as the bits under a null may be anything.
    // The validity is indexed from slot zero, while a and b were advanced by their offsets.
    if (valid && !bit_util::get_bit(valid, i)) continue;
    const int128_t bv = b[scalar ? 0 : i];
    if (divides && bv == 0) [[unlikely]]
      return make_error(ErrorKind::DivideByZero, "");
    // The second check is the narrower one: 38 nines plus 1 still fits in int128 but needs 39
    // digits.
    if (!apply(op, a[i], bv, k, out.data[i]) || !fits_precision(out.data[i], *type)) [[unlikely]] {
      return make_error(ErrorKind::ArithmeticOverflow,
                        fmt::format("Overflow happened on: {} {} {}", decimal_text(a[i], k.s1),
                                    op_text(op), decimal_text(bv, k.s2)));
    }
  }
  return make_array(primitive_data(*type, l.length, std::move(out.buffer), std::move(nulls)));
}

Result<ArrayRef> decimal_negate(const ArrayData& in) {
  const int128_t* a = in.buffers[0].typed<int128_t>().data() + in.offset;
  auto out = allocate_typed<int128_t>(in.length);
  // Negated as unsigned, since a null slot may hold any bits.
  for (int64_t i = 0; i < in.length; ++i)
    out.data[i] = static_cast<int128_t>(-static_cast<unsigned __int128>(a[i]));
  // The output starts at slot zero whatever the input's offset, so its validity has to start there
  // too.
  return make_array(
      primitive_data(in.type, in.length, std::move(out.buffer), validity_at_zero(in)));
}

}  // namespace internal
}  // namespace columnar::compute
