#include "platform/base/half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/random.h"

namespace base {
namespace {

TEST(Half, RoundsToNearestEven) {
  struct Case {
    double value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.0, 0x0000},
      {-0.0, 0x8000},
      {1.0, 0x3C00},
      {-2.0, 0xC000},
      {65504.0, 0x7BFF},  // largest finite
      {65519.0, 0x7BFF},  // below the midpoint to infinity
      {65520.0, 0x7C00},  // midpoint: ties to even overflow
      {1e10, 0x7C00},
      {-1e10, 0xFC00},
      {std::ldexp(1.0, -14), 0x0400},  // smallest normal
      {std::ldexp(1.0, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0, -25), 0x0000},  // tie between 0 and 1: even is 0
      {std::ldexp(1.5, -25), 0x0001},
      {std::ldexp(3.0, -25), 0x0002},                         // tie between 1 and 2: even is 2
      {std::ldexp(5.0, -25), 0x0002},                         // tie between 2 and 3: even is 2
      {std::ldexp(1.0, -14) - std::ldexp(1.0, -25), 0x0400},  // rounds up into the normals
      {1.0 + std::ldexp(1.0, -11), 0x3C00},                   // tie: even mantissa
      {1.0 + std::ldexp(3.0, -11), 0x3C02},                   // tie: rounds up to even
      {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -20), 0x3C01},
      {std::ldexp(1.0, -30), 0x0000},
      {-std::ldexp(1.0, -30), 0x8000},
      {std::numeric_limits<double>::infinity(), 0x7C00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(double_to_half_bits(c.value), c.bits) << c.value;
    EXPECT_EQ(float_to_half_bits(static_cast<float>(c.value)), c.bits) << c.value;
  }
  // A double just above a float tie must not be rounded twice.
  EXPECT_EQ(double_to_half_bits(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)), 0x3C01);
  EXPECT_EQ(float_to_half_bits(std::ldexp(1.0f, -149)), 0x0000);  // float subnormal
}

TEST(Half, EveryHalfSurvivesARoundTrip) {
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    auto half = static_cast<std::uint16_t>(bits);
    float widened = half_bits_to_float(half);
    bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0;
    if (nan) {
      ASSERT_TRUE(std::isnan(widened));
      EXPECT_EQ(float_to_half_bits(widened), half | 0x0200) << bits;  // quietened
    } else {
      ASSERT_EQ(float_to_half_bits(widened), half) << bits;
      ASSERT_EQ(double_to_half_bits(widened), half) << bits;
    }
  }
}

TEST(Half, NanKeepsSignAndPayload) {
  float signalling = std::bit_cast<float>(0x7F802000u);  // payload only in the kept bits
  EXPECT_EQ(float_to_half_bits(signalling), 0x7E01);
  float low_payload = std::bit_cast<float>(0xFF800001u);  // payload below the kept bits
  EXPECT_EQ(float_to_half_bits(low_payload), 0xFE00);
  EXPECT_TRUE(std::isnan(half_bits_to_float(float_to_half_bits(low_payload))));
  EXPECT_EQ(double_to_half_bits(std::numeric_limits<double>::quiet_NaN()) & 0x7E00, 0x7E00);
}

TEST(Half, AgreesWithArithmeticRounding) {
  // A half is exact in float, so the nearest half is the nearest of the two neighbours.
  Random random(3);
  for (int i = 0; i < 20000; ++i) {
    float value = std::bit_cast<float>(static_cast<std::uint32_t>(random.next_u64()));
    if (!std::isfinite(value) || std::fabs(value) > 65504.0f) continue;
    std::uint16_t bits = float_to_half_bits(value);
    float rounded = half_bits_to_float(bits);
    std::uint16_t magnitude = bits & 0x7FFF;
    float up = half_bits_to_float(static_cast<std::uint16_t>((bits & 0x8000) | (magnitude + 1)));
    double error = std::fabs(static_cast<double>(rounded) - value);
    ASSERT_LE(error, std::fabs(static_cast<double>(up) - value)) << value;
    if (magnitude > 0) {
      float down =
          half_bits_to_float(static_cast<std::uint16_t>((bits & 0x8000) | (magnitude - 1)));
      ASSERT_LE(error, std::fabs(static_cast<double>(down) - value)) << value;
    }
  }
}

TEST(BFloat16, Conversions) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3F80},
      {-0.0f, 0x8000},
      {std::bit_cast<float>(0x3F808000u), 0x3F80},  // tie: even
      {std::bit_cast<float>(0x3F818000u), 0x3F82},  // tie: up to even
      {std::bit_cast<float>(0x3F808001u), 0x3F81},
      {std::numeric_limits<float>::max(), 0x7F80},  // overflows to infinity
      {std::bit_cast<float>(0x7F7F7FFFu), 0x7F7F},
      {std::numeric_limits<float>::infinity(), 0x7F80},
      {std::bit_cast<float>(0x7F800001u), 0x7FC0},  // signalling NaN stays NaN
      {std::bit_cast<float>(0xFFC12345u), 0xFFC1},
      {std::bit_cast<float>(0x00008000u), 0x0000},  // float subnormal, tie to even
      {std::bit_cast<float>(0x00018000u), 0x0002},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_bfloat16_bits(c.value), c.bits) << std::bit_cast<std::uint32_t>(c.value);
  }
  EXPECT_EQ(bfloat16_bits_to_float(0x3FC0), 1.5f);
  EXPECT_EQ(double_to_bfloat16_bits(1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40)), 0x3F81);
  EXPECT_EQ(BFloat16::from_float(2.5f).to_float(), 2.5f);
  EXPECT_EQ(Half::from_double(0.5).bits, 0x3800);
}

}  // namespace
}  // namespace base
