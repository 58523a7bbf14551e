#include "platform/columnar/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace columnar {
namespace {

TEST(HalfTest, EveryHalfRoundTripsThroughFloat) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    float f = half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(half_to_float(float_to_half(f))));
      continue;
    }
    ASSERT_EQ(float_to_half(f), h) << std::hex << h;
  }
}

TEST(HalfTest, RoundsToNearestEvenAndOverflowsToInfinity) {
  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {1.0f, 0x3c00},
      {-2.0f, 0xc000},
      {65504.0f, 0x7bff},  // largest finite
      {65520.0f, 0x7c00},  // halfway to the next: ties to even = inf
      {1e6f, 0x7c00},
      {-1e6f, 0xfc00},
      {1.0f + 1.0f / 2048, 0x3c00},        // exactly halfway: stays even
      {1.0f + 3.0f / 2048, 0x3c02},        // halfway, rounds up to even
      {5.960464477539063e-08f, 0x0001},    // smallest subnormal
      {2.98023223876953125e-08f, 0x0000},  // half of it: ties to even (zero)
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-0.0f, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(float_to_half(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::nanf("")))));
}

}  // namespace
}  // namespace columnar
