/*
 * Exercises legacy quantizer training on small tables of 4-float vectors, with a fixed training
 * seed for repeatable results. The cases cover the row count needed for a code count, codebooks
 * supplied by the caller, and what training does under Dot and L2. Captured log lines serve as
 * evidence of which path ran, and codebook values show whether vectors were normalised or reduced
 * to residuals.
 */
#include "quarn/index/vector/pq/train.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/vector/ivf/train.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_index::PQBuildParams;
using quarn_linalg::DistanceType;

constexpr int32_t kDim = 4;

// One nullable column "vec" of 4-float vectors; row i is null where `null_row(i)` holds.
class LegacyPqTest : public testing::IndexTable {
 protected:
  // The seed fixes the sampling and the k-means start, so that each test sees the same codebook on
  // every run.
  void SetUp() override {
    IndexTable::SetUp();
    set_training_seed_for_testing(11);
  }
  void TearDown() override {
    // The override outlives a test unless it is cleared, and would then reach other tests in the
    // process.
    set_training_seed_for_testing(std::nullopt);
    IndexTable::TearDown();
  }

  // Takes flat values, so 800 floats make 200 rows. Without a predicate no validity bitmap is made
  // and no row is null.
  DatasetPtr table(const std::vector<float>& values,
                   const std::function<bool(size_t)>& null_row = nullptr) {
    const size_t rows = values.size() / kDim;
    std::optional<columnar::Bitmap> nulls;
    if (null_row) {
      // A plain bool array is needed because std::vector<bool> packs its bits and cannot be viewed
      // as a span of bool. The predicate names null rows while the bitmap marks valid ones, hence
      // the negation.
      std::unique_ptr<bool[]> valid(new bool[rows]);
      for (size_t i = 0; i < rows; ++i) valid[i] = !null_row(i);
      nulls = columnar::Bitmap::from_bools(std::span<const bool>(valid.get(), rows));
    }
    auto list = *columnar::FixedSizeListArray::make(
        columnar::Float32Array::from(std::vector<float>(values)), kDim, nulls);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", list->type())});
    return write(schema, {*columnar::RecordBatch::make(schema, {list}, list->length())});
  }
};

// Row i: (i % 17, i % 5, i % 3, i / 64), all distinct enough for 256 codes of 2 values.
std::vector<float> spread(size_t rows) {
  // Row 70, for example, is (2, 0, 1, 1).
  std::vector<float> values;
  for (size_t i = 0; i < rows; ++i) {
    values.insert(values.end(), {float(i % 17), float(i % 5), float(i % 3), float(i / 64)});
  }
  return values;
}

// The bit count sets the number of codes: 8 gives 256, 4 gives 16 and 1 gives 2. Multiplied by the
// sample rate of 256, it asks for more vectors than the trained tables here hold.
PQBuildParams params(size_t num_bits) {
  PQBuildParams p;
  p.num_sub_vectors = 2;
  p.num_bits = num_bits;
  p.max_iters = 5;
  p.kmeans_redos = 1;
  p.sample_rate = 256;
  return p;
}

TEST_F(LegacyPqTest, SampledVectorsAgainstTheCodeCount) {
  struct Case {
    size_t rows;
    size_t null_rows;  // the first ones
    std::string error;
  };
  // The cases sit around the limit of 256 codes: too few rows, exactly enough, and enough rows of
  // which 10 are null and do not count.
  const std::vector<Case> cases = {
      {200, 0, "Not enough rows to train PQ. Requires 256 rows but only 200 available"},
      {256, 0, ""},
      {256, 10, "Not enough rows to train PQ. Requires 256 rows but only 246 available"},
  };
  for (const Case& c : cases) {
    // The framework has already run SetUp once, so each case first undoes it and then starts with
    // a fresh fixture and a restarted seed. The framework's own TearDown closes the last case.
    TearDown();
    SetUp();
    auto dataset = table(spread(c.rows), [&](size_t i) { return i < c.null_rows; });
    base::LogCapture capture(base::LevelFilter::Info);
    auto pq = train_legacy_pq(dataset, "vec", kDim, DistanceType::L2, params(8), std::nullopt);
    // The closing log line must appear exactly when training succeeds.
    EXPECT_EQ(capture.contains("Trained PQ in: "), c.error.empty()) << c.rows;
    if (!c.error.empty()) {
      ASSERT_FALSE(pq.has_value()) << c.rows;
      EXPECT_EQ(pq.error().kind(), QuarnErrorKind::Index);
      EXPECT_EQ(pq.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(pq.has_value()) << pq.error();
    EXPECT_EQ(pq->num_sub_vectors, 2u);
    EXPECT_EQ(pq->num_bits, 8u);
    EXPECT_EQ(pq->dimension, size_t(kDim));
    // 2 sub-vectors × 256 codes × 2 values are 1024 floats, which make 256 rows of 4.
    EXPECT_EQ(pq->codebook->length(), 256);
    EXPECT_TRUE(
        capture.contains("Start train PQ: params=PQBuildParams {\n    num_sub_vectors: 2,\n"));
  }
}

TEST_F(LegacyPqTest, SuppliedCodebooks) {
  auto dataset = table(spread(4));
  auto with_codebook = [&](columnar::ArrayRef codebook, DistanceType distance) {
    // One bit means 2 codes, so a full codebook is 2 × 2 × 2 = 8 floats, or 2 rows of 4.
    PQBuildParams p = params(1);
    p.codebook = std::move(codebook);
    return train_legacy_pq(dataset, "vec", kDim, distance, p, std::nullopt);
  };
  {
    base::LogCapture capture(base::LevelFilter::Info);
    // The nonzero pairs have lengths 5 and 13, so normalising would visibly change them, for
    // example 3 and 4 to 0.6 and 0.8.
    const std::vector<float> values = {3, 4, 0, 0, 0, 0, 5, 12};
    auto pq = with_codebook(columnar::Float32Array::from(values), DistanceType::Cosine);
    ASSERT_TRUE(pq.has_value()) << pq.error();
    EXPECT_EQ(pq->distance_type, DistanceType::L2);
    EXPECT_TRUE(capture.contains("Normalize training data for PQ training: Cosine"));
    // The missing line shows that no sample was taken from the dataset.
    EXPECT_FALSE(capture.contains("Loading training data"));
    // Taken as given: nothing was normalised.
    const auto kept = quarn_index::vector_values<float>(*pq->codebook);
    EXPECT_EQ(std::vector<float>(kept.begin(), kept.end()), values);
  }
  // Dot stays Dot on this path.
  auto dot =
      with_codebook(columnar::Float32Array::from(std::vector<float>(8, 1)), DistanceType::Dot);
  ASSERT_TRUE(dot.has_value()) << dot.error();
  EXPECT_EQ(dot->distance_type, DistanceType::Dot);
  // Eight values do divide into rows of 4, so the element type is the only reason for this
  // failure.
  auto ints =
      with_codebook(columnar::Int32Array::from(std::vector<int32_t>(8, 1)), DistanceType::L2);
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(ints.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(ints.error().text(), "Wrong codebook data type: Int32");
  // Six values do not divide by 4. The error kind is Arrow because the failure of the cut is
  // passed on unchanged.
  auto ragged =
      with_codebook(columnar::Float32Array::from(std::vector<float>(6, 1)), DistanceType::L2);
  ASSERT_FALSE(ragged.has_value());
  EXPECT_EQ(ragged.error().kind(), QuarnErrorKind::Arrow);
}

// Training labels its result L2 even for Dot, unlike a supplied codebook, which keeps Dot. The 64
// rows are enough for the 16 codes of 4 bits.
TEST_F(LegacyPqTest, DotTrainsRawVectorsIntoAnL2Quantizer) {
  auto dataset = table(spread(64));
  auto pq = train_legacy_pq(dataset, "vec", kDim, DistanceType::Dot, params(4), std::nullopt);
  ASSERT_TRUE(pq.has_value()) << pq.error();
  EXPECT_EQ(pq->distance_type, DistanceType::L2);
}

TEST_F(LegacyPqTest, L2TrainsOnResidualsToTheNearestCentroid) {
  // Two far clusters around ±100 with offsets below 4: residual codebooks stay small, while
  // codebooks trained on the raw vectors would hold values near ±100.
  const std::vector<float> centres = {100, 100, 100, 100, -100, -100, -100, -100};
  std::vector<float> values;
  for (size_t i = 0; i < 128; ++i) {
    const float sign = i % 2 == 0 ? 1.0f : -1.0f;
    // Even rows belong to the positive cluster and odd ones to the negative. Row 3 has offsets 1,
    // 2, 3, 0 and becomes (-99, -98, -97, -100), so its residual to the centre at -100 is those
    // offsets.
    for (int d = 0; d < kDim; ++d) values.push_back(sign * 100 + float((i / 2 + d) % 4));
  }
  auto dataset = table(values);
  quarn_index::IvfModel ivf;
  // The centroids are the only part of the model that training reads.
  ivf.centroids = *columnar::FixedSizeListArray::make(columnar::Float32Array::from(centres), kDim);
  auto pq = train_legacy_pq(dataset, "vec", kDim, DistanceType::L2, params(4), ivf);
  ASSERT_TRUE(pq.has_value()) << pq.error();
  EXPECT_EQ(pq->distance_type, DistanceType::L2);
  // The residuals lie between 0 and 3 and k-means centres are averages of them, so values below 4
  // show that the centroid was subtracted.
  for (float v : quarn_index::vector_values<float>(*pq->codebook)) {
    EXPECT_LT(std::fabs(v), 4.0f);
  }
}

}  // namespace
}  // namespace quarn
