#pragma once

// IEEE 754 binary16 values as the distance kernels see them: stored bits, widened exactly to
// single precision before any arithmetic, and narrowed back with round-to-nearest-even where
// a result must be half precision again (normalisation). Kept local to this library until
// the platform's shared half type takes its place.

#include <bit>
#include <cmath>
#include <cstdint>

namespace quarn_linalg {

// One half-precision value, by its bits (layout-compatible with a uint16_t buffer).
struct Half {
  std::uint16_t bits = 0;
  friend bool operator==(Half, Half) = default;
};

namespace internal {

// Exact: every binary16 value is representable in binary32.
inline float widen(Half h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h.bits & 0x8000u) << 16;
  const std::uint32_t exponent = (h.bits >> 10) & 0x1fu;
  const std::uint32_t mantissa = h.bits & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2⁻²⁴, exact in single precision.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign ? -magnitude : magnitude;
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Round to nearest, ties to even; overflow goes to infinity, NaN stays a quiet NaN.
inline Half narrow(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) {
    return Half{static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu))};
  }
  if (magnitude >= 0x477ff000u) return Half{static_cast<std::uint16_t>(sign | 0x7c00u)};
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half: count units of 2⁻²⁴ (the scaling is exact).
    const float units = std::nearbyint(std::bit_cast<float>(magnitude) * 0x1p24f);
    return Half{static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(units))};
  }
  const std::uint32_t rounded = magnitude + 0xfffu + ((magnitude >> 13) & 1u);
  return Half{static_cast<std::uint16_t>(sign | ((rounded >> 13) - (112u << 10)))};
}

}  // namespace internal
}  // namespace quarn_linalg
