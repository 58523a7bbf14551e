#pragma once

// IEEE 754 binary16 ("half", float16) and bfloat16 (the upper half of a binary32).
// Narrowing rounds to nearest with ties to even, overflows to infinity, keeps the sign of
// zero and keeps NaN a NaN (quiet, with as much of the payload as fits). Widening is exact.

#include <bit>
#include <cstdint>

namespace base {

std::uint16_t float_to_half_bits(float value);
std::uint16_t double_to_half_bits(double value);  // one rounding, not two
float half_bits_to_float(std::uint16_t bits);

std::uint16_t float_to_bfloat16_bits(float value);
std::uint16_t double_to_bfloat16_bits(double value);
float bfloat16_bits_to_float(std::uint16_t bits);

// Value types over the bit patterns; `bits` is the stored form (little-endian on disk).
struct Half {
  std::uint16_t bits = 0;
  static Half from_float(float value) { return Half{float_to_half_bits(value)}; }
  static Half from_double(double value) { return Half{double_to_half_bits(value)}; }
  float to_float() const { return half_bits_to_float(bits); }
  bool operator==(const Half&) const = default;  // bitwise
};

struct BFloat16 {
  std::uint16_t bits = 0;
  static BFloat16 from_float(float value) { return BFloat16{float_to_bfloat16_bits(value)}; }
  static BFloat16 from_double(double value) { return BFloat16{double_to_bfloat16_bits(value)}; }
  float to_float() const { return bfloat16_bits_to_float(bits); }
  bool operator==(const BFloat16&) const = default;  // bitwise
};

}  // namespace base
