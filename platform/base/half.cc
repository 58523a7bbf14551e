/*
 * Converts between float or double and two 16-bit formats using integer arithmetic on the bit
 * patterns. All narrowing goes through `narrow`, which takes the source and target layouts as
 * Format values and rounds once, straight from the source. Widening needs no rounding and is
 * written out per format.
 */
#include "platform/base/half.h"

namespace base {
namespace {

struct Format {
  int mantissa_bits;
  int exponent_bits;
  int bias() const { return (1 << (exponent_bits - 1)) - 1; }
  std::uint64_t max_exponent() const { return (std::uint64_t{1} << exponent_bits) - 1; }
};

constexpr Format kDouble{52, 11};
constexpr Format kFloat{23, 8};
constexpr Format kHalf{10, 5};
constexpr Format kBFloat16{7, 8};

// value >> shift, rounded to nearest, ties to even.
std::uint64_t shift_round_even(std::uint64_t value, int shift) {
  // Without this, `half` below would shift by -1, which is undefined.
  if (shift == 0) return value;
  std::uint64_t quotient = value >> shift;
  std::uint64_t remainder = value & ((std::uint64_t{1} << shift) - 1);
  std::uint64_t half = std::uint64_t{1} << (shift - 1);
  // With shift 1, the value 5 is a tie at quotient 2 and stays 2, while 7 is a tie at 3 and goes
  // up to 4.
  if (remainder > half || (remainder == half && (quotient & 1))) ++quotient;
  return quotient;
}

// Narrows an IEEE binary value of format `from` to the 16-bit format `to`.
std::uint16_t narrow(std::uint64_t bits, Format from, Format to) {
  int total = from.mantissa_bits + from.exponent_bits;
  auto sign = static_cast<std::uint16_t>(((bits >> total) & 1) << 15);
  std::uint64_t exponent = (bits >> from.mantissa_bits) & from.max_exponent();
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << from.mantissa_bits) - 1);
  int drop = from.mantissa_bits - to.mantissa_bits;
  std::uint64_t infinity = to.max_exponent() << to.mantissa_bits;

  if (exponent == from.max_exponent()) {
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | infinity);
    // Setting this bit keeps the mantissa nonzero when the kept payload is zero; otherwise the
    // float NaN 0xFF800001 would become the half infinity 0xFC00 instead of 0xFE00.
    std::uint64_t quiet = std::uint64_t{1} << (to.mantissa_bits - 1);
    return static_cast<std::uint16_t>(sign | infinity | quiet | (mantissa >> drop));
  }
  if (exponent == 0 && mantissa == 0) return sign;

  // The significand with its implicit bit, and the target's biased exponent.
  std::uint64_t significand =
      exponent == 0 ? mantissa : (mantissa | (std::uint64_t{1} << from.mantissa_bits));
  std::int64_t target_exponent =
      static_cast<std::int64_t>(exponent == 0 ? 1 : exponent) - from.bias() + to.bias();

  std::uint64_t result;
  if (target_exponent >= 1) {
    // A carry out of the rounded significand moves into the exponent, as it should.
    result = (static_cast<std::uint64_t>(target_exponent - 1) << to.mantissa_bits) +
             shift_round_even(significand, drop);
  } else {
    // Subnormal result: each step below exponent 1 drops one more bit. For 2^-24 from float the
    // target exponent is -9, the shift is 23 and the result is 1. Larger shifts than the limit
    // below leave less than half a unit, so they give 0.
    std::int64_t shift = drop + (1 - target_exponent);
    result =
        shift > from.mantissa_bits + 1 ? 0 : shift_round_even(significand, static_cast<int>(shift));
  }
  // Catches large exponents and rounding carries alike; 65520 rounds up to exactly 0x7C00.
  if (result >= infinity) result = infinity;
  return static_cast<std::uint16_t>(sign | result);
}

}  // namespace

std::uint16_t float_to_half_bits(float value) {
  return narrow(std::bit_cast<std::uint32_t>(value), kFloat, kHalf);
}

std::uint16_t double_to_half_bits(double value) {
  return narrow(std::bit_cast<std::uint64_t>(value), kDouble, kHalf);
}

float half_bits_to_float(std::uint16_t bits) {
  std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  std::uint32_t exponent = (bits >> 10) & 0x1F;
  std::uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0) {
    // Negating, rather than multiplying by a sign, also turns a zero into -0.0.
    float magnitude = static_cast<float>(mantissa) * 0x1p-24f;  // exact
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

std::uint16_t float_to_bfloat16_bits(float value) {
  return narrow(std::bit_cast<std::uint32_t>(value), kFloat, kBFloat16);
}

std::uint16_t double_to_bfloat16_bits(double value) {
  return narrow(std::bit_cast<std::uint64_t>(value), kDouble, kBFloat16);
}

float bfloat16_bits_to_float(std::uint16_t bits) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

}  // namespace base
