/*
 * Tests pq_build together with pq_quantize on generated vectors: the shape of codebooks and codes,
 * repeatability under a seed, the bit widths that encode, the refusals and the ready codebook. The
 * vectors come from spread and the settings from params, so a case usually names only m and the
 * bit width. The last test covers the quantizer helpers that a flat quantizer also passes through.
 */
#include "quarn-index/vector/pq/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-index/vector/quantizer.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// `rows` vectors of `dim` values spread over a few hundred distinct values.
std::shared_ptr<const columnar::FixedSizeListArray> spread(std::size_t rows, std::int32_t dim) {
  std::vector<float> values;
  // The start must not be zero: the xorshift steps map zero to zero, and every value would be the
  // same. Being fixed, it gives each run the same vectors.
  std::uint64_t state = 0x2545f4914f6cdd1dull;
  for (std::size_t i = 0; i < rows * static_cast<std::size_t>(dim); ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    // The remainder is 0 to 999, so values run from 0.0 to 99.9 in steps of 0.1.
    values.push_back(static_cast<float>(state % 1000) / 10.0f);
  }
  return fixed_size_list_from_values(columnar::Float32Array::from(std::move(values)), dim).value();
}

// Filled by position: after m and the bits come 2 iterations, 1 redo, no codebook and 256 samples
// per centroid. Reordering the fields of PQBuildParams would change the meaning here. Two
// iterations are enough because no test judges how well the centroids fit.
PQBuildParams params(std::size_t m, std::size_t bits) {
  return PQBuildParams{m, bits, 2, 1, std::nullopt, 256};
}

TEST(PqBuild, TrainsOneBlockPerSubVector) {
  // 300 rows cover the 256 centroids that 8 bits ask for, and 768 / 48 gives sub-vectors of 16
  // values.
  const auto data = spread(300, 768);
  const auto pq = pq_build(*data, params(48, 8));
  ASSERT_TRUE(pq.has_value()) << pq.error().to_string();
  EXPECT_EQ(pq->num_sub_vectors, 48u);
  EXPECT_EQ(pq->dimension, 768u);
  EXPECT_EQ(pq->distance_type, DistanceType::L2);
  EXPECT_EQ(pq->codebook->length(), 256);
  EXPECT_EQ(pq->codebook->list_size(), 768);
  EXPECT_EQ(quantizer_memory_size(QuantizerKind(*pq)),
            static_cast<std::size_t>(pq->codebook->array_memory_size()));

  const auto codes = pq_quantize(*pq, *data->slice(0, 10));
  ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
  EXPECT_EQ((*codes)->length(), 10);
  EXPECT_EQ((*codes)->list_size(), 48);
  // The name and nullability of the child belong to the stored form of the codes, so they are
  // pinned along with the shape.
  EXPECT_EQ((*codes)->value_field()->name(), "item");
  EXPECT_TRUE((*codes)->value_field()->nullable());
}

// A seed gives the same codebook each time, another seed another one.
TEST(PqBuild, ASeedFixesTheCodebook) {
  const auto data = spread(300, 16);
  std::vector<std::vector<float>> codebooks;
  // The first two runs must agree and the third must differ. As sub-vector i takes seed + i, seed
  // 9 uses streams 9 to 12 and seed 10 uses 10 to 13: they overlap, but at shifted positions.
  for (const std::uint64_t seed : {9u, 9u, 10u}) {
    const auto pq = pq_build(*data, params(4, 4), seed);
    ASSERT_TRUE(pq.has_value()) << pq.error().to_string();
    const auto values = columnar::as<columnar::Float32Array>(*pq->codebook->values())->values();
    codebooks.emplace_back(values.begin(), values.end());
  }
  EXPECT_EQ(codebooks[0], codebooks[1]);
  EXPECT_NE(codebooks[0], codebooks[2]);
}

TEST(PqBuild, EveryBitWidthTrainsButOnlyFourAndEightEncode) {
  // 80 rows cover the largest codebook here, 2^6 = 64 centroids, and 12 is divisible by 3, 6 and
  // 4, so all three cases get through training and differ only in encoding.
  const auto data = spread(80, 12);
  struct Case {
    std::size_t m;
    std::size_t bits;
    std::string encode_error;  // empty: encodes
  };
  const Case cases[] = {
      {3, 4, "PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got 3"},
      {6, 6, "ProductQuantization: num_bits 6 not supported"},
      {4, 4, ""},
  };
  for (const auto& c : cases) {
    const auto pq = pq_build(*data, params(c.m, c.bits));
    ASSERT_TRUE(pq.has_value()) << pq.error().to_string();
    EXPECT_EQ(pq->codebook->length(), std::int64_t{1} << c.bits);
    const auto codes = pq_quantize(*pq, *data);
    if (c.encode_error.empty()) {
      ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
      // Two 4-bit codes share a byte, so m = 4 gives 2 bytes per row.
      EXPECT_EQ((*codes)->list_size(), static_cast<std::int32_t>(c.m / 2));
    } else {
      ASSERT_FALSE(codes.has_value());
      EXPECT_EQ(codes.error().kind(), QuarnErrorKind::Index);
      EXPECT_EQ(codes.error().text(), c.encode_error);
    }
  }
}

TEST(PqBuild, RefusesWhatCannotBeTrained) {
  // Ten rows do not matter to the cases refused by the argument checks. The 48 × 8 case passes
  // those checks and fails inside k-means, which shows that the error of a training reaches the
  // caller.
  const auto data = spread(10, 768);
  struct Case {
    columnar::ArrayRef column;
    PQBuildParams params;
    QuarnErrorKind kind;
    std::string text;  // the start of the message
  };
  const Case cases[] = {
      {data, params(100, 8), QuarnErrorKind::InvalidInput,
       "num_sub_vectors must divide vector dimension 768, but got 100"},
      {data, params(0, 8), QuarnErrorKind::InvalidInput,
       "num_sub_vectors must divide vector dimension 768, but got 0"},
      {data, params(48, 8), QuarnErrorKind::Index,
       "KMeans: can not train 256 centroids with 10 vectors, choose a smaller K (< 10) instead"},
      {columnar::Float32Array::from({1.0f}), params(1, 8), QuarnErrorKind::Index,
       "PQ builder: input is not a FixedSizeList: Float32"},
      {fixed_size_list_from_values(columnar::Int32Array::from({1, 2}), 2).value(), params(1, 8),
       QuarnErrorKind::Index, "PQ builder: unsupported data type: Int32"},
  };
  for (const auto& c : cases) {
    const auto pq = pq_build(*c.column, c.params);
    ASSERT_FALSE(pq.has_value()) << c.text;
    EXPECT_EQ(pq.error().kind(), c.kind) << c.text;
    // The text may stand anywhere in the rendered error, so whatever to_string puts around it does
    // not matter.
    EXPECT_EQ(pq.error().to_string().find(c.text) == std::string::npos, false)
        << pq.error().to_string();
  }
}

TEST(PqBuild, AReadyCodebookIsTakenAsItIs) {
  // Three vectors: fewer than 16 centroids, so any training would fail.
  const auto data = spread(3, 4);
  PQBuildParams p = params(2, 4);
  std::vector<float> values(16 * 4);
  // Every value is different, so a codebook reordered on the way would fail the comparison below.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  p.codebook = columnar::Float32Array::from(values);
  const auto pq = pq_build(*data, p);
  ASSERT_TRUE(pq.has_value()) << pq.error().to_string();
  EXPECT_EQ(pq->dimension, 4u);
  EXPECT_EQ(pq->codebook->length(), 16);
  EXPECT_EQ(*pq->codebook->values(), *columnar::Float32Array::from(values));

  // Two values against the 64 expected, with the other parameters unchanged, so only the size can
  // be the cause.
  p.codebook = columnar::Float32Array::from({1.0f, 2.0f});
  const auto short_codebook = pq_build(*data, p);
  ASSERT_FALSE(short_codebook.has_value());
  EXPECT_EQ(short_codebook.error().kind(), QuarnErrorKind::InvalidInput);
}

// A flat quantizer must be refused with an error where a product quantizer is asked for. It counts
// no memory, whereas a product quantizer counts its codebook, as the first test checks.
TEST(QuantizerKind, ProductMemberOnly) {
  const QuantizerKind flat = FlatQuantizer{8, DistanceType::L2};
  const auto refused = expect_product_quantizer(flat);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(refused.error().text(), "Expect to be a ProductQuantizer");
  EXPECT_EQ(quantizer_memory_size(flat), 0u);
  EXPECT_EQ(to_string(QuantizationType::Product), "PQ");
  EXPECT_EQ(to_string(QuantizationType::Scalar), "SQ");
  EXPECT_EQ(to_string(QuantizationType::Flat), "FLAT");
}

}  // namespace
}  // namespace quarn_index
