/*
 * Tests the scalar quantizer, which maps a float linearly from a range start..end onto a byte code
 * 0..255. The cases go from single values to whole vector columns, then to training the range from
 * a sample, and last to the metadata JSON that carries dimension, bit count and bounds. Error
 * kinds and texts are compared as well as results, so rewording a message breaks a test here.
 */
#include "quarn-index/vector/sq/scalar_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn-index/vector/test_batches.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using testing::floats;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The code is (value − start) / (end − start) · 255, rounded and held to 0..255. A range of width
// 0 gives code 0 even for a value above it, as 5 in 3..3 shows, and NaN gives 0 too. The values
// ±1e300 need the clamp to come before the narrowing, because converting an out-of-range double to
// a byte is undefined in C++.
TEST(SqEncode, RoundsHalvesAwayFromZeroAndClampsBeforeTheByte) {
  struct Case {
    double value;
    ScalarQuantizer::Bounds bounds;
    std::uint8_t code;
  };
  const Case cases[] = {
      {2.5, {0, 255}, 3},
      {1.5, {0, 255}, 2},
      {0.49, {0, 255}, 0},
      {-1.0, {-1, 1}, 0},
      {1.0, {-1, 1}, 255},
      {0.0, {-1, 1}, 128},  // 127.5 → 128
      {-7.0, {-1, 1}, 0},
      {9.0, {-1, 1}, 255},
      {kNaN, {-1, 1}, 0},
      {5.0, {3, 3}, 0},
      {-1e300, {-1, 1}, 0},
      {1e300, {-1, 1}, 255},
      // An untrained range (start above end) gives NaN arithmetic, never a wild byte.
      {0.0, {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sq_encode_value(c.value, c.bounds), c.code)
        << c.value << " in " << c.bounds.start << ".." << c.bounds.end;
  }
}

// Two rows of two values keep their list size and yield four codes in row order. In −1..1 the
// value 0.5 lies three quarters along, and 0.75 · 255 = 191.25 rounds to 191.
TEST(SqEncode, EncodesEveryFloatWidthElementByElement) {
  const ScalarQuantizer sq{8, 2, {-1, 1}};
  const auto f32 = floats({-1, 1, 0, 0.5}, 2);
  auto codes = sq_encode_column(sq, *f32);
  ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
  EXPECT_EQ((*codes)->list_size(), 2);
  const auto bytes = columnar::as<columnar::UInt8Array>(*(*codes)->values())->values();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{0, 255, 128, 191}));

  const auto f64 =
      fixed_size_list_from_values(columnar::Float64Array::from({0.5, -1.0}), 2).value();
  auto wide = sq_encode_column(sq, *f64);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(columnar::as<columnar::UInt8Array>(*(*wide)->values())->value(0), 191);

  // A bare Float32 array fails on the list check; the Int32 list below passes that check and fails
  // on its element type.
  auto not_list = sq_encode_column(sq, *columnar::Float32Array::from({1.0f}));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(not_list.error().text(),
            "Expect to be a FixedSizeList<float> vector array, got: Float32 array");
  const auto ints = fixed_size_list_from_values(columnar::Int32Array::from({1, 2}), 2).value();
  EXPECT_EQ(sq_encode_column(sq, *ints).error().text(),
            "unsupported data type Int32 for scalar quantizer");
}

// Minimum and maximum are taken over the whole sample, not per dimension: −3 and 2 come from
// different rows, and the two NaN values leave them alone.
TEST(SqTrain, FoldsTheRangeIgnoringNaN) {
  const auto sample = floats({1.0f, std::nanf(""), -3.0f, 2.0f, std::nanf(""), 0.5f}, 3);
  auto sq = sq_train_bounds({256, 8}, *sample);
  ASSERT_TRUE(sq.has_value());
  EXPECT_EQ(sq->dim, 3u);
  EXPECT_EQ(sq->num_bits, 8);
  EXPECT_EQ(sq->bounds.start, -3.0);
  EXPECT_EQ(sq->bounds.end, 2.0);

  EXPECT_EQ(sq_train_bounds({}, *columnar::Float32Array::from({1.0f})).error().text(),
            "SQ builder: input is not a FixedSizeList: Float32");
  const auto ints = fixed_size_list_from_values(columnar::Int32Array::from({1, 2}), 2).value();
  EXPECT_EQ(sq_train_bounds({}, *ints).error().text(), "SQ builder: unsupported data type: Int32");
}

TEST(SqMetadata, WritesAlphabeticalKeysWithShortestDoubles) {
  EXPECT_EQ(sq_metadata_to_json({8, 768, {-1.0, 1.0}}).dump(),
            R"({"bounds":{"end":1.0,"start":-1.0},"dim":768,"num_bits":8})");
  const ScalarQuantizer odd{8, 4, {0.1, 1.0 / 3.0}};
  const auto text = sq_metadata_to_json(odd).dump();
  EXPECT_EQ(text, R"({"bounds":{"end":0.3333333333333333,"start":0.1},"dim":4,"num_bits":8})");
  // Sixteen digits are enough for 1/3 to read back as the very same double, which the exact
  // comparisons check.
  auto back = sq_metadata_from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bounds.end, 1.0 / 3.0);
  EXPECT_EQ(back->bounds.start, 0.1);
}

TEST(SqMetadata, ReadsObjectsAndArraysAndRefusesRepeatsAndGaps) {
  // Three spellings of one metadata: an object with an unknown key and whole numbers as bounds, an
  // array in the order dim, num_bits, bounds, and the same array with the bounds as a pair.
  for (const char* text :
       {R"({"num_bits":8,"other":[1,{"x":2}],"bounds":{"start":-1,"end":1},"dim":768})",
        R"([768,8,{"start":-1.0,"end":1.0}])", R"([768,8,[-1.0,1.0]])"}) {
    auto metadata = sq_metadata_from_json(text);
    ASSERT_TRUE(metadata.has_value()) << text << ": " << metadata.error().to_string();
    EXPECT_EQ(metadata->dim, 768u);
    EXPECT_EQ(metadata->num_bits, 8);
    EXPECT_EQ(metadata->bounds.start, -1.0);
    EXPECT_EQ(metadata->bounds.end, 1.0);
  }
  const std::pair<const char*, const char*> refused[] = {
      {R"({"dim":768,"dim":769,"num_bits":8,"bounds":{"start":0,"end":1}})",
       "duplicate field `dim`"},
      {R"({"dim":1,"num_bits":8,"bounds":{"start":0,"start":2,"end":1}})",
       "duplicate field `start`"},
      {R"({"dim":1,"bounds":{"start":0,"end":1}})", "missing field `num_bits`"},
      {R"({"dim":1,"num_bits":8,"bounds":{"end":1}})", "missing field `start`"},
      {R"({"dim":1,"num_bits":65536,"bounds":{"start":0,"end":1}})", "65536"},
      {R"({"dim":-1,"num_bits":8,"bounds":{"start":0,"end":1}})", "expected an unsigned"},
      {R"([1,8])", "invalid length 2"},
      {R"({"dim":1)", "parse error"},
  };
  for (const auto& [text, message] : refused) {
    auto metadata = sq_metadata_from_json(text);
    ASSERT_FALSE(metadata.has_value()) << text;
    EXPECT_EQ(metadata.error().kind(), QuarnErrorKind::Arrow) << text;
    // The table holds only a telling fragment of each message, so the parser may put more text
    // around it.
    EXPECT_NE(metadata.error().text().find(message), std::string::npos)
        << text << ": " << metadata.error().text();
  }
}

TEST(SqQuantizerKind, ExpectsTheScalarMember) {
  EXPECT_TRUE(expect_scalar_quantizer(QuantizerKind(ScalarQuantizer{})).has_value());
  auto other = expect_scalar_quantizer(QuantizerKind(FlatQuantizer{}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(other.error().text(), "Expect to be a ScalarQuantizer");
}

}  // namespace
}  // namespace quarn_index
