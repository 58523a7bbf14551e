/*
 * Checks distances and normalisation over columnar arrays against small inputs worked out by hand.
 * The tests build a column with fsl, marking null rows with validity, call one function and read
 * the result through slots, where a null becomes nullopt. Batch tests score one query against the
 * rows of a fixed-size list; multivector tests score a query of one or more vectors against rows
 * that are lists of vectors. Refused inputs are checked by error kind, mostly with the exact
 * message too.
 */
#include "quarn-linalg/distance_arrow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quarn-linalg/distance.h"

namespace quarn_linalg {
namespace {

using columnar::Bitmap;
using columnar::FixedSizeListArray;
using columnar::Float32Array;
using columnar::Float64Array;
using columnar::UInt8Array;

// Row i of the column is elements [i·size, (i+1)·size) of the flat values. The Result is unwrapped
// at once, so this suits inputs that make accepts; failures under test come from the call made
// afterwards.
std::shared_ptr<const FixedSizeListArray> fsl(columnar::ArrayRef values, int32_t size,
                                              std::optional<Bitmap> nulls = std::nullopt) {
  return FixedSizeListArray::make(std::move(values), size, std::move(nulls)).value();
}

// True marks a valid row and false a null one. An initializer_list stores its bools contiguously,
// which a span needs and a std::vector<bool> cannot offer.
Bitmap validity(std::initializer_list<bool> bits) {
  return Bitmap::from_bools(std::span<const bool>(bits.begin(), bits.size()));
}

// Turning each slot into an optional lets one EXPECT_EQ check the values and the null positions
// together.
std::vector<std::optional<float>> slots(const Float32Array& a) {
  std::vector<std::optional<float>> out;
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.get(i));
  return out;
}

TEST(ArrowBatch, OneDistancePerRowUnderTheColumnsValidity) {
  // The rows are (0,0), (1,0), (0,1), (3,4) and (1,1), with rows 1 and 3 null. L2 is the squared
  // distance, so from the origin they give 0, 1, 1, 25 and 2.
  const auto batch = fsl(Float32Array::from({0, 0, 1, 0, 0, 1, 3, 4, 1, 1}), 2,
                         validity({true, false, true, false, true}));
  const auto query = Float32Array::from({0, 0});
  const auto l2 = l2_distance_batch(*query, *batch).value();
  EXPECT_EQ(slots(*l2), (std::vector<std::optional<float>>{0, std::nullopt, 1, std::nullopt, 2}));
  // A null row still holds its computed value.
  EXPECT_EQ(l2->value(3), 25.0f);

  // A slice of the column gives the slice's rows only.
  const auto sliced = std::static_pointer_cast<const FixedSizeListArray>(batch->slice(2, 2));
  // The slice starts at row 2, so it holds the valid (0,1) and the null (3,4). Ignoring the slice
  // offset would put row 0's distance, 0, first.
  const auto part = l2_distance_batch(*query, *sliced).value();
  EXPECT_EQ(slots(*part), (std::vector<std::optional<float>>{1, std::nullopt}));
}

TEST(ArrowBatch, HalfAndDoubleColumns) {
  const auto half = [](std::initializer_list<float> values) {
    std::vector<uint16_t> bits;
    for (float v : values) bits.push_back(Half::from_float(v).bits);
    return columnar::Float16Array::from(std::move(bits));
  };
  // The rows (3,4) and (1,1) lie 9 + 16 = 25 and 1 + 1 = 2 from the origin, small integers that
  // half precision holds exactly.
  const auto halves = fsl(half({3, 4, 1, 1}), 2);
  EXPECT_EQ(slots(*l2_distance_batch(*half({0, 0}), *halves).value()),
            (std::vector<std::optional<float>>{25, 2}));
  const auto doubles = fsl(Float64Array::from({3, 4, 1, 1}), 2);
  // Dot distance is 1 minus the dot product: 1 − 3 = −2 for (3,4) and 1 − 1 = 0 for (1,1). Results
  // are single precision even for a double column.
  EXPECT_EQ(slots(*dot_distance_batch(*Float64Array::from({1, 0}), *doubles).value()),
            (std::vector<std::optional<float>>{-2, 0}));
}

TEST(ArrowBatch, TableFollowsTheOrdinals) {
  const auto batch = fsl(Float32Array::from({1, 0, 0, 1}), 2);
  const auto query = Float32Array::from({1, 0});
  // From (1,0), row 1 is (0,1): squared L2 is 1 + 1 = 2, and cosine distance is 1 because the two
  // are orthogonal. Row 0 equals the query, so its dot distance is 1 − 1 = 0.
  EXPECT_EQ(arrow_batch_func(DistanceType::L2)(*query, *batch).value()->value(1), 2.0f);
  EXPECT_EQ(arrow_batch_func(DistanceType::Dot)(*query, *batch).value()->value(0), 0.0f);
  EXPECT_NEAR(arrow_batch_func(DistanceType::Cosine)(*query, *batch).value()->value(1), 1.0f, 1e-6);
  // Against a zero byte the distance is the number of set bits: 8 in 0xff and 4 in 0x0f.
  const auto bytes = fsl(UInt8Array::from({0xff, 0x0f}), 1);
  const auto byte_query = UInt8Array::from({0x00});
  const auto hamming = arrow_batch_func(DistanceType::Hamming)(*byte_query, *bytes).value();
  EXPECT_EQ(slots(*hamming), (std::vector<std::optional<float>>{8, 4}));
}

TEST(ArrowBatch, TypeErrorsCarryTheirMessages) {
  const auto f32_query = Float32Array::from({1, 0});
  const auto f64_batch = fsl(Float64Array::from({1, 0}), 2);
  const auto i32_query = columnar::Int32Array::from({1, 0});
  const auto f32_batch = fsl(Float32Array::from({1, 0}), 2);
  // The calls run while the array is being initialised, and the loop below only inspects their
  // results. Kinds and wording differ by metric: L2 reports Compute where the others report
  // InvalidArgument, and the cosine messages have no colon. An Int32 query against a Float32
  // column is reported as unsupported, not as a mismatch.
  const struct {
    Result<Float32ArrayRef> result;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {l2_distance_batch(*f32_query, *f64_batch), ErrorKind::Compute,
       "Cannot downcast to the same type: float32 != Float64"},
      {l2_distance_batch(*i32_query, *f32_batch), ErrorKind::Compute,
       "Unsupported data type: Int32"},
      {dot_distance_batch(*f32_query, *f64_batch), ErrorKind::InvalidArgument,
       "Invalid type: expect Float32 got Float64"},
      {dot_distance_batch(*i32_query, *f32_batch), ErrorKind::InvalidArgument,
       "Unsupported data type: Int32"},
      {cosine_distance_batch(*f32_query, *f64_batch), ErrorKind::InvalidArgument,
       "Unsupported data type Float64"},
      {cosine_distance_batch(*i32_query, *f32_batch), ErrorKind::InvalidArgument,
       "Unsupported data type Int32"},
      {hamming_distance_batch(*f32_query, *f32_batch), ErrorKind::InvalidArgument,
       "Unsupported data type: Float32"},
      {hamming_distance_batch(*UInt8Array::from({1, 0}), *f32_batch), ErrorKind::InvalidArgument,
       "Invalid type: expect UInt8 got Float32"},
  };
  for (const auto& c : cases) {
    // The error is read only after the result is known to hold one; the streamed message tells
    // which case failed.
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.message;
    EXPECT_EQ(c.result.error().message, c.message);
  }
}

TEST(ArrowBatch, RefusesAQueryOfAnotherLength) {
  // Eight values in lists of 4 make two rows. The query length 2 divides 4 evenly, so the lengths
  // must be compared directly for the mismatch to show.
  const auto batch = fsl(Float32Array::from({1, 0, 0, 1, 1, 1, 2, 2}), 4);
  const auto result = l2_distance_batch(*Float32Array::from({1, 0}), *batch);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(result.error().message, "query has 2 values but the vectors have dimension 4");

  // Hamming compares with chunks of the list size: a 4-byte query against 8-byte vectors is
  // refused rather than compared with half vectors.
  const auto bytes = fsl(UInt8Array::from(std::vector<uint8_t>(16, 0xff)), 8);
  const auto half = hamming_distance_batch(*UInt8Array::from({0, 0, 0, 0}), *bytes);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind, ErrorKind::InvalidInput);
  // Each row has 8 bytes of 0xff, so every one of its 8 · 8 = 64 bits differs from the zero query.
  const auto full = hamming_distance_batch(*UInt8Array::from(std::vector<uint8_t>(8, 0)), *bytes);
  EXPECT_EQ(slots(*full.value()), (std::vector<std::optional<float>>{64, 64}));
}

TEST(ArrowMultivector, ScoresListsOfVectors) {
  // Row 0 holds (1, 0) and (0, 1); row 1 is null; row 2 holds (1, 0).
  const auto vectors = fsl(Float32Array::from({1, 0, 0, 1, 9, 9, 1, 0}), 2);
  // The offsets give row 0 vectors 0 and 1, row 1 vector 2 and row 2 vector 3. The null row still
  // covers (9,9), which must not be scored.
  const auto docs =
      columnar::ListArray::make({0, 2, 3, 4}, vectors, validity({true, false, true})).value();
  const auto one = multivec_distance(*Float32Array::from({1, 0}), *docs, DistanceType::Cosine);
  ASSERT_TRUE(one.has_value());
  EXPECT_NEAR((*one)->value(0), 0.0f, 1e-6);
  EXPECT_TRUE(std::isnan((*one)->value(1)));
  // The query is two vectors, and each finds an exact match in row 0 with similarity 1, so the
  // score is 1 − (1 + 1) = −1.
  const auto two =
      multivec_distance(*Float32Array::from({1, 0, 0, 1}), *docs, DistanceType::Cosine).value();
  EXPECT_NEAR(two->value(0), -1.0f, 1e-6);

  const auto flat = Float32Array::from({1, 0});
  const auto not_lists = multivec_distance(*flat, *flat, DistanceType::L2);
  EXPECT_EQ(not_lists.error().message, "vectors must be a list of fixed size list");
  const auto bad_query =
      multivec_distance(*columnar::Int32Array::from({1, 0}), *docs, DistanceType::L2);
  EXPECT_EQ(bad_query.error().message, "query must be a float array or binary array");
  const auto other_type = multivec_distance(*Float64Array::from({1, 0}), *docs, DistanceType::L2);
  EXPECT_EQ(other_type.error().kind, ErrorKind::InvalidArgument);
  // Three values cannot be cut into vectors of dimension 2.
  const auto partial = multivec_distance(*Float32Array::from({1, 0, 1}), *docs, DistanceType::L2);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().kind, ErrorKind::InvalidInput);
}

TEST(ArrowMultivector, SlicedColumnsKeepTheirRows) {
  const auto vectors = fsl(Float32Array::from({9, 9, 1, 0, 0, 1, 1, 0}), 2);
  const auto docs = columnar::LargeListArray::make({0, 1, 3, 4}, vectors).value();
  // The slice leaves out the document holding (9,9), so its first offset is 1 rather than 0.
  // Reading from vector 0 would let (9,9) give similarity 9 and a score of −8.
  const auto tail = docs->slice(1, 2);  // rows (1, 0) (0, 1) and (1, 0)
  const auto scores =
      multivec_distance(*Float32Array::from({0, 1}), *tail, DistanceType::Dot).value();
  EXPECT_EQ(scores->value(0), 0.0f);  // (0, 1) matches: 1 − similarity 1
  EXPECT_EQ(scores->value(1), 1.0f);  // (1, 0) is orthogonal: 1 − similarity 0
}

TEST(ArrowMultivector, HammingOverBytes) {
  const auto vectors = fsl(UInt8Array::from({0xff, 0b0000'0111}), 1);
  const auto docs = columnar::ListArray::make({0, 2}, vectors).value();
  // The single query byte differs from the two vectors in 8 and 3 bits; the smaller count is the
  // best match.
  const auto scores = multivec_distance(*UInt8Array::from({0x00}), *docs, DistanceType::Hamming);
  EXPECT_EQ(scores.value()->value(0), -2.0f);  // 1 − 3
}

TEST(ArrowNormalize, UnitVectorsWithoutNulls) {
  // The first row has norm √(9 + 16) = 5 and becomes (0.6, 0.8). The null row's zeros are divided
  // by a zero norm, so its slots come out as NaN in a column without nulls.
  const auto vectors = fsl(Float32Array::from({3, 4, 0, 0}), 2, validity({true, false}));
  const auto normalized = normalize_fsl(*vectors).value();
  EXPECT_EQ(normalized->null_count(), 0);
  EXPECT_EQ(normalized->list_size(), 2);
  EXPECT_EQ(normalized->value_field()->name(), "item");
  const auto& values = static_cast<const Float32Array&>(*normalized->values());
  EXPECT_EQ(values.value(0), 0.6f);
  EXPECT_EQ(values.value(1), 0.8f);
  EXPECT_TRUE(std::isnan(values.value(2)));

  const auto ints = fsl(columnar::Int32Array::from({1, 2}), 2);
  const auto refused = normalize_fsl(*ints);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Schema);
  EXPECT_EQ(refused.error().message, "Normalize only supports float array, got: Int32");
}

}  // namespace
}  // namespace quarn_linalg
