/*
 * Checks how pq_quantize turns vectors into code bytes, and how codebook_sub_slice cuts a codebook
 * into blocks. The quantizers are built by hand rather than trained: a function of the centroid
 * number fills each block with the same width-1 centroids, so the expected code of a component can
 * be read off directly. The tests then encode small vector lists and compare code bytes, null rows
 * or whole error texts.
 */
#include "quarn-index/vector/pq/product_quantizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-index/vector/vector_values.h"

namespace quarn_index {
namespace {

using columnar::TypeId;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using quarn_linalg::Half;

// A codebook of sub-vector width 1: centroid c of every block has the value `value(c)`.
template <class T>
std::vector<T> codebook_values(std::size_t m, std::size_t k, float (*value)(std::size_t)) {
  // Values run block by block and, inside a block, centroid by centroid, so value(c) of block i
  // lands at i * k + c.
  std::vector<T> values;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t c = 0; c < k; ++c) {
      if constexpr (std::is_same_v<T, Half>) {
        values.push_back(Half::from_float(value(c)));
      } else {
        values.push_back(static_cast<T>(value(c)));
      }
    }
  }
  return values;
}

// Cuts the converted values into lists of `size`: {2, 2, 3, 1} with size 2 gives the vectors (2,
// 2) and (3, 1).
template <class T>
std::shared_ptr<const columnar::FixedSizeListArray> list_of(std::vector<float> values,
                                                            std::int32_t size) {
  std::vector<T> typed;
  for (const float v : values) {
    if constexpr (std::is_same_v<T, Half>) {
      typed.push_back(Half::from_float(v));
    } else {
      typed.push_back(static_cast<T>(v));
    }
  }
  return fixed_size_list_from_values(array_from_values(std::move(typed)), size).value();
}

// The dimension equals m, so a sub-vector is a single component. For m 16 and 4 bits the codebook
// has 16 * 16 = 256 values, held as lists of 16.
template <class T>
ProductQuantizer scalar_quantizer(std::size_t m, std::uint32_t bits, float (*value)(std::size_t),
                                  DistanceType type = DistanceType::L2) {
  const std::size_t k = std::size_t{1} << bits;
  auto values = codebook_values<T>(m, k, value);
  auto codebook =
      fixed_size_list_from_values(array_from_values(std::move(values)), static_cast<int>(m))
          .value();
  return ProductQuantizer{m, bits, m, std::move(codebook), type};
}

float identity(std::size_t c) {
  return static_cast<float>(c);
}

// Centroids 2 and 5 lie at 1 and 3, the others far away.
float tie_at_two(std::size_t c) {
  // A component of 2 is at distance 1 from both near centroids, while the others start at 100, so
  // only the tie rule can decide between codes 2 and 5.
  return c == 2 ? 1.0f : c == 5 ? 3.0f : 100.0f + static_cast<float>(c);
}

TEST(PqQuantize, FourBitCodesShareBytesLowNibbleFirst) {
  const auto pq = scalar_quantizer<float>(16, 4, identity);
  std::vector<float> vector(16, 0.0f);
  vector[0] = 3.0f;
  vector[1] = 10.0f;
  vector[15] = 15.0f;
  const auto codes = pq_quantize(pq, *list_of<float>(vector, 16));
  ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
  EXPECT_EQ((*codes)->list_size(), 8);
  const auto bytes = primitive_values<std::uint8_t>(*(*codes)->values());
  // Component 0 goes to the low nibble and component 1 to the high one: 3 and 10 make 0xA3.
  // Component 15 is the high nibble of the last byte, with a zero below it, hence 0xF0.
  EXPECT_EQ(bytes[0], 0xA3);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[7], 0xF0);
}

template <class T>
void expect_tie_goes_to_the_first(DistanceType type, std::uint8_t expected) {
  const auto pq = scalar_quantizer<T>(2, 8, tie_at_two, type);
  // The first vector ties in both components. The second, 3 and 1, hits centroids 5 and 2 exactly,
  // which shows that code 5 is given when it is nearer.
  const auto codes = pq_quantize(pq, *list_of<T>({2.0f, 2.0f, 3.0f, 1.0f}, 2));
  ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
  const auto bytes = primitive_values<std::uint8_t>(*(*codes)->values());
  EXPECT_EQ(bytes[0], expected);
  EXPECT_EQ(bytes[1], expected);
  EXPECT_EQ(bytes[2], 5);
  EXPECT_EQ(bytes[3], 2);
}

TEST(PqQuantize, EqualDistancesGiveTheLowerCode) {
  expect_tie_goes_to_the_first<Half>(DistanceType::L2, 2);
  expect_tie_goes_to_the_first<float>(DistanceType::L2, 2);
  expect_tie_goes_to_the_first<double>(DistanceType::L2, 2);
  // Cosine quantizers encode by L2.
  expect_tie_goes_to_the_first<float>(DistanceType::Cosine, 2);
}

TEST(PqQuantize, NullVectorsGetNullCodeRows) {
  const auto pq = scalar_quantizer<float>(2, 8, identity);
  const auto values = columnar::Float32Array::from({1.0f, 2.0f, 3.0f, 4.0f});
  // Row 0 is null although the values 1 and 2 lie under it. Row 1 holds 3 and 4, so its second
  // code is 4 with identity centroids.
  columnar::BitmapBuilder valid(2);
  valid.append(false);
  valid.append(true);
  const auto column = columnar::FixedSizeListArray::make(values, 2, valid.finish_bitmap()).value();
  const auto codes = pq_quantize(pq, *column);
  ASSERT_TRUE(codes.has_value()) << codes.error().to_string();
  EXPECT_TRUE((*codes)->is_null(0));
  EXPECT_EQ(primitive_values<std::uint8_t>(*(*codes)->value(1))[1], 4);
}

TEST(PqQuantize, RefusesVectorsItCannotEncode) {
  const auto pq = scalar_quantizer<float>(2, 8, identity);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Copies of the working quantizer with one field changed, so that a case fails for that reason
  // alone.
  ProductQuantizer hamming = pq;
  hamming.distance_type = DistanceType::Hamming;
  ProductQuantizer short_codebook = pq;
  short_codebook.codebook = list_of<float>({1, 2}, 2);
  struct Case {
    ProductQuantizer quantizer;
    columnar::ArrayRef column;
    std::string text;
  };
  const Case cases[] = {
      {pq, columnar::Float32Array::from({1.0f}),
       "Expect to be a FixedSizeList<float> vector array, got: Float32 array"},
      {pq, fixed_size_list_from_values(columnar::Int8Array::from({1, 2}), 2).value(),
       "unsupported data type: Int8"},
      {pq, list_of<float>({1, 2, 3}, 3),
       "PQ: vectors of dimension 3 for a quantizer of dimension 2"},
      {pq, list_of<double>({1, 2}, 2), "PQ: codebook of type Float32 for vectors of type Float64"},
      {pq, list_of<float>({nan, 1}, 2), "PQ: sub-vector 0 of vector 0 has no nearest centroid"},
      {hamming, list_of<float>({1, 2}, 2), "PQ: distance type hamming cannot encode float vectors"},
      {short_codebook, list_of<float>({1, 2}, 2),
       "PQ: codebook of 2 values, expected 2^8 x 2 = 512"},
  };
  for (const auto& c : cases) {
    const auto codes = pq_quantize(c.quantizer, *c.column);
    ASSERT_FALSE(codes.has_value()) << c.text;
    EXPECT_EQ(codes.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(codes.error().text(), c.text);
  }
}

TEST(CodebookSubSlice, BlocksAreBoundedByTheCodebook) {
  // Two blocks of 16 * 4 = 64 values: block 1 starts at 64, and block 2 would start at the end.
  std::vector<float> values(2 * 16 * 4);
  const std::span<const float> all(values);
  // d 8, m 2: blocks of 16 centroids of width 4.
  EXPECT_EQ(codebook_sub_slice(all, 8, 2, 1, 4).data(), values.data() + 64);
  EXPECT_EQ(codebook_sub_slice(all, 8, 2, 1, 4).size(), 64u);
  EXPECT_TRUE(codebook_sub_slice(all, 8, 2, 2, 4).empty());
  // With 70 values, block 1 is cut short to 70 − 64 = 6.
  EXPECT_EQ(codebook_sub_slice(all.first(70), 8, 2, 1, 4).size(), 6u);
  // With m 0 there is no block width to compute; an empty span is expected.
  EXPECT_TRUE(codebook_sub_slice(all, 8, 0, 0, 4).empty());
}

}  // namespace
}  // namespace quarn_index
