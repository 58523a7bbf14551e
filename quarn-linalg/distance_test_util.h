#pragma once

// Small helpers shared by the distance tests.

#include <bit>
#include <cstdint>

#include "quarn-linalg/distance.h"

namespace quarn_linalg::testing_util {

inline float widen(Half h) {
  return h.to_float();
}
inline Half narrow(float f) {
  return Half::from_float(f);
}
// Bit patterns, so that results compare exactly (NaN included).
inline std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

}  // namespace quarn_linalg::testing_util
