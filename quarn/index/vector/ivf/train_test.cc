/*
 * Trains centroids over small tables written by the fixture and checks the model, the error texts
 * and the log lines. The fixture fixes the training seed before each test and releases it
 * afterwards, so the sample and k-means draw the same numbers on each run. The tests cover
 * supplied centroids, cosine data, byte vectors and the limits on rows and dimension.
 */
#include "quarn/index/vector/ivf/train.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "platform/objstore/store_testing.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn/builder.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

using columnar::DataType;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// A one-column table "vec" of the rows of `values` (`dim` values each, of `element`).
class IvfTrainingTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    set_training_seed_for_testing(7);
  }
  // The seed outlives the fixture object, so it is released here; otherwise later trainings in
  // this process would stay fixed too.
  void TearDown() override {
    set_training_seed_for_testing(std::nullopt);
    IndexTable::TearDown();
  }

  // Cuts the flat values into rows of `dim`: 32 values of dimension 4 make a table of 8 rows.
  DatasetPtr vectors(const columnar::ArrayRef& values, int32_t dim) {
    auto list = *columnar::FixedSizeListArray::make(values, dim);
    auto schema = columnar::Schema::make({columnar::Field::make("vec", list->type())});
    return write(schema, {*columnar::RecordBatch::make(schema, {list}, list->length())});
  }
  DatasetPtr floats(const std::vector<float>& values, int32_t dim) {
    return vectors(columnar::Float32Array::from(std::vector<float>(values)), dim);
  }
};

// Vector i of `rows` is (i, i % 5, 1, 2).
std::vector<float> numbered(uint32_t rows) {
  std::vector<float> values;
  // The first value alone makes each row distinct, so k-means has as many different vectors as
  // there are rows. Row 7 is (7, 2, 1, 2).
  for (uint32_t i = 0; i < rows; ++i) values.insert(values.end(), {float(i), float(i % 5), 1, 2});
  return values;
}

// Shows that supplied centroids come back untouched and cost no store request, then that a wrong
// number of values is refused.
TEST_F(IvfTrainingTest, SuppliedCentroidsAreUsedWithoutReadingTheTable) {
  // The returned dataset is dropped: the table is opened again below through a store that counts
  // its requests.
  floats(numbered(8), 4);
  std::shared_ptr<objstore::testing::CountingStore> counting;
  quarn_io::ObjectStoreParams params;
  // Called while the dataset loads. It keeps a second pointer to the wrapper, through which the
  // test reads the counts later.
  params.store_wrapper = [&](std::shared_ptr<objstore::ObjectStore> inner) {
    counting = std::make_shared<objstore::testing::CountingStore>(std::move(inner));
    return counting;
  };
  auto opened = DatasetBuilder::from_uri(dir_.string()).with_store_params(params).load();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto dataset = std::make_shared<const Dataset>(std::move(*opened));
  ASSERT_NE(counting, nullptr);
  // Not unit length: a cosine build still takes them as they are.
  std::vector<float> rows = {3, 0, 0, 0, 0, 4, 0, 0, 1, 1, 1, 1, 9, 9, 9, 9};
  auto centroids = *columnar::FixedSizeListArray::make(columnar::Float32Array::from(rows), 4);
  IvfBuildParams build;
  build.num_partitions = 4;
  build.centroids = centroids;
  // Opening the table has already made requests; from here on only those of the training count.
  counting->reset();
  base::LogCapture capture(base::LevelFilter::Info);
  auto model = train_ivf_centroids(dataset, "vec", 4, DistanceType::Cosine, build);
  ASSERT_TRUE(model.has_value()) << model.error();
  // The same array object, not just equal values: nothing was copied or normalised, although the
  // distance is cosine.
  EXPECT_EQ(model->centroids->values().get(), centroids->values().get());
  EXPECT_TRUE(model->offsets.empty());
  EXPECT_TRUE(model->lengths.empty());
  EXPECT_EQ(counting->total(), 0u);
  EXPECT_TRUE(capture.contains("Pre-computed IVF centroids is provided, skip IVF training"));

  // One row short: the first number is the supplied value count.
  build.centroids = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>(rows.begin(), rows.end() - 4)), 4);
  // Three rows of 4 give 12 values, where 4 partitions of 4 need 16.
  auto short_one = train_ivf_centroids(dataset, "vec", 4, DistanceType::L2, build);
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(short_one.error().text(), "IVF centroids length mismatch: 12 != 16");
}

TEST_F(IvfTrainingTest, CosineTrainsOnNormalisedVectors) {
  // Two directions at many lengths: only normalised data keeps the centroids within the
  // unit ball.
  std::vector<float> values;
  // Even lengths lie along the first axis and odd ones along the third, 20 rows each. Once
  // normalised, only (1, 0, 0, 0) and (0, 0, 1, 0) are left.
  for (int i = 1; i <= 40; ++i) {
    const float length = float(i);
    if (i % 2 == 0) {
      values.insert(values.end(), {length, 0, 0, 0});
    } else {
      values.insert(values.end(), {0, 0, length, 0});
    }
  }
  auto dataset = floats(values, 4);
  IvfBuildParams build;
  build.num_partitions = 2;
  build.max_iters = 20;
  auto model = train_ivf_centroids(dataset, "vec", 4, DistanceType::Cosine, build);
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->centroids->length(), 2);
  const auto centroids = quarn_index::vector_values<float>(*model->centroids);
  for (int c = 0; c < 2; ++c) {
    float norm = 0;
    // The centroids lie one after the other in a flat array, so value d of centroid c is at 4c +
    // d.
    for (int d = 0; d < 4; ++d) norm += centroids[4 * c + d] * centroids[4 * c + d];
    // A mean of unit vectors; raw vectors (lengths 1 to 40) would give norms near 20.
    EXPECT_LE(std::sqrt(norm), 1.0f + 1e-5f) << c;
    // Even a centroid that mixes both directions equally, (0.5, 0, 0.5, 0), has a norm of about
    // 0.71, so this bound holds however the rows are grouped and rules out a centroid near zero.
    EXPECT_GT(std::sqrt(norm), 0.5f) << c;
  }
}

TEST_F(IvfTrainingTest, ByteVectorsTrainOnlyUnderHamming) {
  std::vector<uint8_t> bytes;
  // Rows of four equal bytes in two alternating patterns that differ in each bit: the Hamming
  // distance is 0 within a pattern and 32 between them.
  for (int i = 0; i < 32; ++i) bytes.insert(bytes.end(), 4, i % 2 == 0 ? 0x0f : 0xf0);
  auto dataset = vectors(columnar::UInt8Array::from(std::move(bytes)), 4);
  IvfBuildParams build;
  build.num_partitions = 2;
  auto hamming = train_ivf_centroids(dataset, "vec", 4, DistanceType::Hamming, build);
  ASSERT_TRUE(hamming.has_value()) << hamming.error();
  // The centroids keep the element type of the column; they are not widened to floats.
  EXPECT_EQ(hamming->centroids->value_field()->type(), DataType::uint8());
  EXPECT_EQ(hamming->centroids->length(), 2);
  for (auto [distance, name] : {std::pair{DistanceType::L2, "l2"}, {DistanceType::Dot, "dot"}}) {
    auto refused = train_ivf_centroids(dataset, "vec", 4, distance, build);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(refused.error().text(),
              std::string("Unsupported data type UInt8 with distance type ") + name);
  }
}

TEST_F(IvfTrainingTest, RowCountsAgainstPartitions) {
  struct Case {
    uint32_t rows;
    uint64_t dim;
    std::string error;  // empty: trains
  };
  // As many rows as partitions is the least that trains, and one row fewer is refused by k-means.
  // In the last case the table is sound and only the `dim` argument is 0, which is refused before
  // any sampling.
  const std::vector<Case> cases = {
      {16, 4, ""},
      {15, 4,
       "KMeans: can not train 16 centroids with 15 vectors, choose a smaller K (< 15) instead"},
      {16, 0, "IVF training: vectors of dimension 0"},
  };
  for (const Case& c : cases) {
    // Each case starts as a test of its own would, with the seed fixed anew. The calls still pair
    // up: the first TearDown closes the framework's SetUp, and the framework's TearDown closes the
    // last SetUp here.
    TearDown();
    SetUp();
    auto dataset = floats(numbered(c.rows), 4);
    IvfBuildParams build;
    build.num_partitions = 16;
    build.max_iters = 5;
    base::LogCapture capture(base::LevelFilter::Info);
    auto model = train_ivf_centroids(dataset, "vec", c.dim, DistanceType::L2, build);
    // This line is logged only after k-means has succeeded and its values are shaped into rows, so
    // it must be missing for each refused case.
    EXPECT_EQ(capture.contains("Trained IVF model in "), c.error.empty()) << c.rows;
    if (!c.error.empty()) {
      ASSERT_FALSE(model.has_value()) << c.rows;
      EXPECT_EQ(model.error().kind(), QuarnErrorKind::Index);
      EXPECT_EQ(model.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(model.has_value()) << model.error();
    EXPECT_EQ(model->centroids->length(), 16);
    EXPECT_EQ(model->centroids->list_size(), 4);
    EXPECT_TRUE(model->offsets.empty());
    EXPECT_TRUE(model->lengths.empty());
    // Training on no more rows than partitions must not log a line with these words.
    EXPECT_FALSE(capture.contains("to train kmeans of"));
  }
}

}  // namespace
}  // namespace quarn
