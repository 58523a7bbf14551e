/*
 * Checks the residual arithmetic on small hand-worked vectors, then the two transforms that put
 * residuals or product codes into a record batch. Inputs come from the shared batch builders, and
 * a successful result is asserted before its value is read. The refusal checks compare the whole
 * error text, so rewording a message in the implementation breaks them. Column order is checked as
 * well as content, because one transform keeps the vector column's position and the other moves
 * its output to the end.
 */
#include "quarn-index/vector/pq/transform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-index/vector/test_batches.h"
#include "quarn-index/vector/vector_values.h"

namespace quarn_index {
namespace {

using testing::floats;
using testing::make_batch;

using columnar::ArrayRef;
using columnar::Field;
using columnar::RecordBatch;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;
using quarn_linalg::Half;

// Lists the column names in schema order, so that one equality check covers both which columns are
// left and where they stand.
std::vector<std::string> names(const RecordBatch& batch) {
  std::vector<std::string> out;
  for (const auto& field : batch.schema()->fields()) out.push_back(field->name());
  return out;
}

// Feeds one vector and one centroid through the half-precision path and compares the result with a
// separately computed expectation.
TEST(ComputeResidual, HalfIsRoundedBackPerElement) {
  // 1 + 2^-10 minus 2^-11 is 1 + 2^-11 in single precision, which rounds to even: 1.
  const std::vector<float> vector = {1.0f + 0x1p-10f, 4096.0f, -3.5f};
  // The three pairs give a tie near 1, a tie near 4096, and an exact difference: -3.5 - 0.25 =
  // -3.75 needs no rounding.
  const std::vector<float> centroid = {0x1p-11f, 1.0f, 0.25f};
  std::vector<Half> v, c, expected;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    v.push_back(Half::from_float(vector[i]));
    c.push_back(Half::from_float(centroid[i]));
    // Starts from the stored halves, not from the raw floats, because halves are all that the
    // function under test receives. The subtraction runs in single precision and is rounded once.
    expected.push_back(Half::from_float(v.back().to_float() - c.back().to_float()));
  }
  const auto vectors = fixed_size_list_from_values(array_from_values(std::move(v)), 3).value();
  const auto centroids = fixed_size_list_from_values(array_from_values(std::move(c)), 3).value();
  // One id for the one vector. With ids given, the call below needs no distance type.
  const auto ids = columnar::UInt32Array::from({0});
  const auto residual = compute_residual(*centroids, *vectors, std::nullopt, ids.get());
  ASSERT_TRUE(residual.has_value()) << residual.error().to_string();
  const auto got = vector_values<Half>(**residual);
  ASSERT_EQ(got.size(), 3u);
  // Comparing bit patterns is stricter than comparing floats: it would tell -0 from 0.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].bits, expected[i].bits) << i;
  EXPECT_EQ(got[0].to_float(), 1.0f);
  // 4095 lies halfway between the halves 4094 and 4096 and rounds to the even one.
  EXPECT_EQ(got[1].to_float(), 4096.0f);
}

// Each row's values, none for a null row.
std::vector<std::optional<std::vector<float>>> rows_of(const columnar::FixedSizeListArray& list) {
  // The flat view is taken to hold d slots for each row, null rows included, so row r starts at r
  // * d.
  const auto values = vector_values<float>(list);
  const auto d = static_cast<std::size_t>(list.list_size());
  std::vector<std::optional<std::vector<float>>> out;
  for (std::int64_t r = 0; r < list.length(); ++r) {
    if (list.is_null(r)) {
      // An empty optional keeps a null row distinct from a row of zeros.
      out.emplace_back();
      continue;
    }
    const auto row = values.subspan(static_cast<std::size_t>(r) * d, d);
    // Copied into an owning vector, so the result does not depend on how long the list lives.
    out.emplace_back(std::vector<float>(row.begin(), row.end()));
  }
  return out;
}

using Rows = std::vector<std::optional<std::vector<float>>>;

// Runs the same vectors twice, first with fixed ids and then with a nearest-centroid search, to
// show that the ids decide when they are present.
TEST(ComputeResidual, PartitionsGivenOrNearest) {
  const auto centroids = floats({0, 0, 10, 10}, 2);
  const auto vectors = floats({1, 2, 9, 9, 4, 4}, 2);
  // Vector (1, 2) is sent to the farther centroid 1 on purpose: (1, 2) - (10, 10) = (-9, -8). The
  // null id must turn a valid vector into a null row.
  const std::vector<std::optional<std::uint32_t>> given = {1, std::nullopt, 0};
  const auto ids = columnar::UInt32Array::from(std::span(given));
  const auto from_ids = compute_residual(*centroids, *vectors, std::nullopt, ids.get());
  ASSERT_TRUE(from_ids.has_value()) << from_ids.error().to_string();
  EXPECT_EQ(rows_of(**from_ids),
            (Rows{std::vector<float>{-9, -8}, std::nullopt, std::vector<float>{4, 4}}));

  // By squared L2, (9, 9) is 162 from centroid 0 and 2 from centroid 1, so its residual is (-1,
  // -1). (4, 4) is 32 and 72 away and stays with centroid 0.
  const auto nearest = compute_residual(*centroids, *vectors, DistanceType::L2, nullptr);
  ASSERT_TRUE(nearest.has_value()) << nearest.error().to_string();
  EXPECT_EQ(rows_of(**nearest),
            (Rows{std::vector<float>{1, 2}, std::vector<float>{-1, -1}, std::vector<float>{4, 4}}));
}

// Each case spoils one thing about an otherwise fitting call, so the expected error can be tied to
// that one condition.
TEST(ComputeResidual, RefusesWhatDoesNotLineUp) {
  const auto centroids = floats({0, 0, 10, 10}, 2);
  const auto vectors = floats({1, 2, 9, 9}, 2);
  // Two centroids make 0 and 1 the valid ids, so 2 is the first one out of range. It sits at
  // vector 1 to check that the message reports the position too.
  const auto past = columnar::UInt32Array::from({0, 2});
  const auto few = columnar::UInt32Array::from({0});
  const auto three_wide = floats({1, 2, 3}, 3);
  // The width of 2 matches the centroids, which leaves the element type as the only mismatch.
  const auto doubles =
      fixed_size_list_from_values(columnar::Float64Array::from({1.0, 2.0}), 2).value();
  // The pointers do not own anything; the arrays declared above must stay alive until the loop has
  // finished.
  struct Case {
    const columnar::FixedSizeListArray* vectors;
    std::optional<DistanceType> type;
    const columnar::UInt32Array* ids;
    QuarnErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {three_wide.get(), DistanceType::L2, nullptr, QuarnErrorKind::Index,
       "Compute residual vector: centroid and vector length mismatch: centroid: 2, vector: 3"},
      {doubles.get(), DistanceType::L2, nullptr, QuarnErrorKind::Index,
       "Compute residual vector: centroids and vector type mismatch: centroid: Float32, vector: "
       "Float64"},
      {vectors.get(), std::nullopt, past.get(), QuarnErrorKind::Index,
       "Compute residual vector: partition id 2 of vector 1 names none of the 2 centroids"},
      {vectors.get(), std::nullopt, few.get(), QuarnErrorKind::Index,
       "Compute residual vector: 1 partition ids for 2 vectors"},
      {vectors.get(), std::nullopt, nullptr, QuarnErrorKind::Internal,
       "provide either partitions or distance type"},
  };
  for (const auto& c : cases) {
    // The temporaries of the first case live until the end of the full expression.
    const auto residual = compute_residual(*centroids, *c.vectors, c.type, c.ids);
    ASSERT_FALSE(residual.has_value()) << c.text;
    EXPECT_EQ(residual.error().kind(), c.kind);
    EXPECT_EQ(residual.error().text(), c.text);
  }
}

// Uses a column on each side of the vectors, so a replacement that moved the column would show up
// in the names.
TEST(ResidualTransform, ReplacesTheVectorColumnInPlace) {
  const auto batch = make_batch({{"_rowid", columnar::UInt64Array::from({7, 8})},
                                 {"vec", floats({1, 2, 9, 9}, 2)},
                                 {"__ivf_part_id", columnar::UInt32Array::from({0, 1})}});
  const ResidualTransform step(floats({0, 0, 10, 10}, 2), "__ivf_part_id", "vec");
  EXPECT_EQ(step.debug(), "ResidualTransform");
  const auto out = step.transform(batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(names(**out), (std::vector<std::string>{"_rowid", "vec", "__ivf_part_id"}));
  // Row 0 subtracts (0, 0) and stays (1, 2); row 1 has id 1 and becomes (9, 9) - (10, 10) = (-1,
  // -1).
  EXPECT_EQ(*(*out)->column(1), *floats({1, 2, -1, -1}, 2));

  // The vector column is present here, so the missing id column is the only reason to refuse.
  const auto no_ids = step.transform(make_batch({{"vec", floats({1, 2}, 2)}}));
  ASSERT_FALSE(no_ids.has_value());
  EXPECT_EQ(no_ids.error().text(),
            "Compute residual vector: partition id column not found: __ivf_part_id");
}

// Uses a codebook in which a value is its own code, so the expected codes can be read straight off
// the input.
TEST(PqTransformer, CodesReplaceTheVectorsAtTheEnd) {
  // There are 256 entries for each of two sub-vectors, and a sub-vector is a single float.
  std::vector<float> codebook(256 * 2);
  // Entry i of both halves is the value i, so the vector (200, 3) is nearest to entries 200 and 3
  // and is coded as exactly those bytes.
  for (std::size_t i = 0; i < 256; ++i) codebook[256 + i] = codebook[i] = static_cast<float>(i);
  const ProductQuantizer pq{2, 8, 2, floats(codebook, 2), DistanceType::L2};
  const PQTransformer step(pq, "vec", "__pq_code");
  EXPECT_EQ(step.debug(), "PQTransformer(input=vec, output=__pq_code)");
  const auto batch = make_batch({{"_rowid", columnar::UInt64Array::from({7, 8})},
                                 {"vec", floats({1, 2, 200, 3}, 2)},
                                 {"__ivf_part_id", columnar::UInt32Array::from({0, 1})}});
  const auto out = step.transform(batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(names(**out), (std::vector<std::string>{"_rowid", "__ivf_part_id", "__pq_code"}));
  // Index 2 is the appended code column, which must be declared non-nullable.
  EXPECT_FALSE((*out)->schema()->field(2)->nullable());
  const auto codes = fixed_size_list_from_values(columnar::UInt8Array::from({1, 2, 200, 3}), 2);
  EXPECT_EQ(*(*out)->column(2), **codes);

  const auto missing = step.transform(make_batch({{"other", floats({1, 2}, 2)}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "PQ Transform: column vec not found in batch");
  // The name matches this time, so the lookup succeeds and the type check is what refuses the
  // plain Float32 column.
  const auto scalar = step.transform(make_batch({{"vec", columnar::Float32Array::from({1.0f})}}));
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().text(),
            "PQ Transform: column vec is not a fixed size list, got Float32");
}

}  // namespace
}  // namespace quarn_index
