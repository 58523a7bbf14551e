/*
 * Exercises training, the single assignment and update passes, the spread score and the row draw
 * of k-means on small inputs. Training tests wrap flat values with fsl and take their settings
 * from params; where the outcome depends on the rows drawn, they pass a fixed generator. The
 * single-pass tests skip training and hand over centroids or memberships written out here, so each
 * expected value follows by arithmetic. Iteration counts and convergence show only in log
 * messages, so those tests open a capture before the call they observe.
 */
#include "quarn-linalg/kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/base/log.h"

namespace quarn_linalg {
namespace {

using columnar::FixedSizeListArray;
using columnar::Float32Array;

// value() throws when the list cannot be built, so a misshapen fixture stops the test before it
// reaches training.
std::shared_ptr<const FixedSizeListArray> fsl(columnar::ArrayRef values, int32_t size) {
  return FixedSizeListArray::make(std::move(values), size).value();
}

// `per_blob` points around 100·eᵢ for i < blobs, in `dimension` dimensions, interleaved.
std::vector<float> blobs(std::size_t blobs, std::size_t per_blob, std::size_t dimension) {
  // The seed fixes the generator, but the standard leaves the algorithm of normal_distribution
  // open, so the points may differ between standard libraries; the tests therefore compare
  // centroids within a margin.
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out;
  for (std::size_t p = 0; p < per_blob; ++p) {
    // Row r belongs to blob r % blobs, because each outer round emits one point of every blob.
    for (std::size_t b = 0; b < blobs; ++b) {
      // Needs blobs <= dimension: a blob with b >= dimension would get no coordinate of 100 and
      // would sit at the origin.
      for (std::size_t e = 0; e < dimension; ++e)
        out.push_back((e == b ? 100.0f : 0.0f) + noise(gen));
    }
  }
  return out;
}

// The tolerance stays at its default of 0.0001 and the initialisation at Random.
KMeansParams params(std::uint32_t max_iters, std::size_t redos = 1,
                    DistanceType type = DistanceType::L2) {
  KMeansParams p;
  p.max_iters = max_iters;
  p.redos = redos;
  p.distance_type = type;
  return p;
}

TEST(KMeans, RecoversFourSeparatedBlobs) {
  constexpr std::size_t kDim = 8;
  const auto data = fsl(Float32Array::from(blobs(4, 100, kDim)), kDim);
  // The draw of initial rows is fixed: Lloyd's iterations from two rows of one blob can
  // settle in a local optimum, which is the algorithm's nature, not a fault.
  const auto model = kmeans_train(*data, 4, params(50), base::Random(1)).value();
  ASSERT_EQ(model.dimension, kDim);
  const auto& centroids = *columnar::as<Float32Array>(*model.centroids);
  ASSERT_EQ(centroids.length(), 4 * static_cast<int64_t>(kDim));
  std::set<std::size_t> found;
  // The mean of 100 points with unit noise strays by about 0.1 per element, so the margin of 0.5
  // leaves five standard deviations.
  for (std::size_t j = 0; j < 4; ++j) {
    const auto c = centroids.values().subspan(j * kDim, kDim);
    // The centres have a single coordinate of 100 and zeros elsewhere, so the position of the
    // largest element names the blob.
    const auto blob = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
    found.insert(blob);
    for (std::size_t e = 0; e < kDim; ++e) {
      EXPECT_NEAR(c[e], e == blob ? 100.0f : 0.0f, 0.5f) << "centroid " << j << " element " << e;
    }
  }
  // Four different blobs among four centroids means that no two centroids share a blob and none is
  // left out.
  EXPECT_EQ(found.size(), 4u);
}

// The rows are (0,0), (0,1), (50,50) and (50,51), small integers that half precision holds
// exactly. The drawn rows are not fixed here, so only type and shape are checked, never centroid
// values.
TEST(KMeans, EveryFloatTypeTrainsInItsOwnType) {
  const std::vector<double> values = {0, 0, 0, 1, 50, 50, 50, 51};
  std::vector<std::uint16_t> halves;
  for (double v : values) halves.push_back(Half::from_double(v).bits);
  const std::vector<std::shared_ptr<const FixedSizeListArray>> inputs = {
      fsl(columnar::Float16Array::from(std::move(halves)), 2),
      fsl(Float32Array::from(std::vector<float>(values.begin(), values.end())), 2),
      fsl(columnar::Float64Array::from(std::vector<double>(values)), 2),
  };
  for (const auto& input : inputs) {
    for (const auto type : {DistanceType::L2, DistanceType::Dot}) {
      const auto model = kmeans_train(*input, 2, params(10, 1, type));
      ASSERT_TRUE(model.has_value()) << to_string(model.error());
      EXPECT_EQ(model->centroids->type(), input->value_field()->type());
      // Two centroids of two dimensions give four values.
      EXPECT_EQ(model->centroids->length(), 4);
      EXPECT_EQ(model->distance_type, type);
    }
  }
}

TEST(KMeans, RefusedInputs) {
  // Twenty values in lists of two make ten rows, enough for every case but k = 16.
  const auto ten = fsl(Float32Array::from(std::vector<float>(20, 1.0f)), 2);
  const auto bytes = fsl(columnar::UInt8Array::from({1, 2, 3, 4}), 2);
  // Every distance from a NaN row is NaN, which never compares as smaller, so no row finds a
  // nearest centroid. The four rows exceed k = 2, which keeps the row-count check from answering
  // first.
  std::vector<float> nan_values(8, std::nanf(""));
  const auto nans = fsl(Float32Array::from(std::move(nan_values)), 2);
  struct Case {
    // Not owned: the arrays above must outlive the table.
    const FixedSizeListArray* data;
    std::size_t k;
    KMeansParams params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ten.get(), 16, params(5),
       "KMeans: training does not have sufficient data points: n(10) is smaller than k(16)"},
      {bytes.get(), 1, params(5), "KMeans: can not train data type UInt8 with distance type: l2"},
      {ten.get(), 2, params(5, 1, DistanceType::Hamming),
       "KMeans: can not train data type Float32 with distance type: hamming"},
      {ten.get(), 2, params(0), "KMeans: max_iters must be at least 1"},
      {ten.get(), 2, params(5, 0), "KMeans: redos must be at least 1"},
      {ten.get(), 0, params(5), "KMeans: k must be at least 1"},
      {nans.get(), 2, params(5),
       "KMeans: no training row was assigned to a cluster (every distance is infinite or not a "
       "number)"},
  };
  for (const auto& c : cases) {
    const auto result = kmeans_train(*c.data, c.k, c.params);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(result.error().message, c.message);
  }
}

// With k equal to the row count the initial centroids are the five rows themselves, so every
// distance and the loss are 0. From the second iteration on, the convergence ratio is |0 − 0| / 0,
// a NaN, and no comparison with NaN holds.
TEST(KMeans, KEqualToNRunsEveryIterationAndLogsEveryTenth) {
  const auto data = fsl(Float32Array::from({0, 0, 1, 0, 0, 1, 5, 5, 9, 2}), 2);
  base::LogCapture capture(base::LevelFilter::Info);
  const auto model = kmeans_train(*data, 5, params(25)).value();
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    // Other code may log at the same level, so only the trainer's target counts.
    if (r.target == "quarn_linalg::kmeans") lines.push_back(r.message);
  }
  // A loss of 0 never passes the tolerance test, so no run converges early.
  EXPECT_EQ(lines, (std::vector<std::string>{"KMeans training: iteration 10 / 25, redo=1",
                                             "KMeans training: iteration 20 / 25, redo=1"}));
  // Every row became a centroid.
  const auto values = columnar::as<Float32Array>(*model.centroids)->values();
  // Centroids come in the order drawn, not in row order, hence the comparison as multisets.
  std::multiset<std::pair<float, float>> rows, centroids;
  const auto input = columnar::as<Float32Array>(*data->values())->values();
  for (std::size_t i = 0; i < 5; ++i) {
    rows.insert({input[2 * i], input[2 * i + 1]});
    centroids.insert({values[2 * i], values[2 * i + 1]});
  }
  EXPECT_EQ(rows, centroids);
}

// No generator is fixed: whichever rows are drawn, all three runs start from the same ones and
// must end alike.
TEST(KMeans, RedosDrawTheSameRowsAndAgree) {
  const auto data = fsl(Float32Array::from(blobs(3, 40, 4)), 4);
  base::LogCapture capture(base::LevelFilter::Info);
  ASSERT_TRUE(kmeans_train(*data, 3, params(50, 3)).has_value());
  std::vector<std::string> ends;
  for (const auto& r : capture.records()) {
    const auto at = r.message.find(", loss=");
    if (r.message.starts_with("KMeans training: converged") && at != std::string::npos) {
      // Cuts out the text from the redo number up to the loss, the part that differs between runs,
      // and keeps what precedes it and the loss.
      ends.push_back(r.message.substr(0, r.message.find(", redo=")) + r.message.substr(at));
    }
  }
  // Three lines also show that each run converged within its 50 iterations.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0], ends[1]);
  EXPECT_EQ(ends[1], ends[2]);
}

// Row (1,0) is equally far from both centroids and stays with the first. Row (2,1) goes to the
// second, at distance 1; the NaN row gets none and adds nothing to the loss; row (−1,0) goes to
// the first, again at distance 1.
TEST(KMeansMembership, FirstStrictMinimumAndNoneWithoutAFiniteDistance) {
  const std::vector<float> centroids = {0, 0, 2, 0};
  const float nan = std::nanf("");
  const std::vector<float> data = {1, 0, 2, 1, nan, 0, -1, 0};
  const auto result = compute_membership_and_loss(std::span<const float>(centroids),
                                                  std::span<const float>(data), 2, DistanceType::L2)
                          .value();
  EXPECT_EQ(result.membership, (Membership{0u, 1u, std::nullopt, 0u}));
  EXPECT_EQ(result.loss, 1.0 + 1.0 + 1.0);
  const std::vector<std::uint8_t> codes = {0b1111, 0b0000};
  EXPECT_FALSE(compute_membership_and_loss(std::span<const std::uint8_t>(codes),
                                           std::span<const std::uint8_t>(codes), 1,
                                           DistanceType::L2)
                   .has_value());
}

// Twenty clusters: the first holds eight rows of 2.0, `filled` − 1 others one row each.
std::pair<std::vector<float>, Membership> twenty_clusters(std::uint32_t filled) {
  // Eight rows make cluster 0 the largest, so the first split must take it.
  std::vector<float> data(8, 2.0f);
  Membership membership(8, 0u);
  // Ids from `filled` to 19 never occur and are the empty clusters; cluster j has the single value
  // 10 + j as its mean.
  for (std::uint32_t j = 1; j < filled; ++j) {
    data.push_back(static_cast<float>(10 + j));
    membership.push_back(j);
  }
  return {data, membership};
}

TEST(KMeansUpdate, EmptyClustersWarnAboveTenPercentAndAreSplitFromTheLargest) {
  const float s = 1.0f + FLT_EPSILON;
  struct Case {
    std::uint32_t filled;
    bool warns;
    // Centroid 0 and then the empty ones, after the splits: each empty cluster copies the
    // then-largest (the first among equals) scaled up, and that one is scaled down.
    std::vector<float> split;
  };
  // With 17 filled, 3 of 20 are empty (15 %); with 18 it is exactly 10 %, which does not warn. In
  // the first case cluster 17 copies cluster 0 (counts 8 to 4 and 4), cluster 18 copies cluster 0
  // again (2 and 2), and cluster 19 copies cluster 17, which now leads with 4.
  const std::vector<Case> cases = {
      {17, true, {(2 / s) / s, (2 * s) / s, (2 / s) * s, (2 * s) * s}},
      {18, false, {(2 / s) / s, 2 * s, (2 / s) * s}},
  };
  for (const auto& c : cases) {
    const auto [data, membership] = twenty_clusters(c.filled);
    base::LogCapture capture(base::LevelFilter::Warn);
    const auto centroids =
        update_centroids(std::span<const float>(data), 1, 20, membership).value();
    const std::string text = fmt::format(
        "KMeans: more than 10% of clusters are empty: {} of 20.\nHelp: this could mean your "
        "dataset is too small to have a meaningful index (less than 5000 vectors) or has many "
        "duplicate vectors.",
        20 - c.filled);
    EXPECT_EQ(capture.contains(text), c.warns) << c.filled;
    std::vector<float> split = {centroids[0]};
    split.insert(split.end(), centroids.begin() + c.filled, centroids.end());
    // Exact equality holds only if the scalings happen in the same order as in the table, since
    // each one rounds.
    EXPECT_EQ(split, c.split) << c.filled;
    // A cluster of one row is never the largest here, so cluster 1 keeps its mean of 10 + 1.
    EXPECT_EQ(centroids[1], 11.0f);
  }
}

TEST(KMeansUpdate, HalfMeansRoundEachStepToHalf) {
  const std::vector<Half> data = {Half::from_float(1.0f), Half::from_float(2.0f),
                                  Half::from_float(2.0f)};
  const auto centroids =
      update_centroids(std::span<const Half>(data), 1, 1, Membership{0u, 0u, 0u}).value();
  // The sum 5 is exact in half and only the division rounds, to 1707/1024. Multiplying by a
  // rounded reciprocal instead, 5 · 1365/4096, would round to 1706/1024 and fail.
  EXPECT_EQ(centroids[0], Half::from_float(5.0f / 3.0f));
}

TEST(KMeansUpdate, BitMajorityIsStrictAndEmptyClustersAreNull) {
  const std::vector<std::uint8_t> data = {0b011, 0b011, 0b010, 0b000};
  const auto centroids =
      update_centroids(std::span<const std::uint8_t>(data), 1, 2, Membership{0u, 0u, 0u, 0u})
          .value();
  ASSERT_EQ(centroids->length(), 2);
  // Bit 0 is set in 2 of 4 rows (a tie: clear), bit 1 in 3 of 4 (set).
  EXPECT_EQ(centroids->get(0), std::optional<std::uint8_t>(0b010));
  // Null tells a cluster without rows from one whose majority is all clear bits.
  EXPECT_EQ(centroids->get(1), std::nullopt);
}

TEST(KMeans, BitVectorsTrainUnderHamming) {
  // Around 0x00 lie 0x01 and 0x02, around 0xff lie 0xfe and 0xfd. In either group a low bit
  // departs from the centre in one row of three, so the majority restores 0x00 and 0xff.
  const auto data = fsl(columnar::UInt8Array::from({0x00, 0x01, 0xff, 0xfe, 0x02, 0xfd}), 1);
  const auto model =
      kmeans_train(*data, 2, params(10, 1, DistanceType::Hamming), base::Random(1)).value();
  EXPECT_EQ(model.distance_type, DistanceType::Hamming);
  EXPECT_EQ(model.centroids->type(), columnar::DataType::uint8());
  const auto values = columnar::as<columnar::UInt8Array>(*model.centroids)->values();
  EXPECT_EQ(std::multiset<std::uint8_t>(values.begin(), values.end()),
            (std::multiset<std::uint8_t>{0x00, 0xff}));
}

TEST(KMeans, SpreadScore) {
  // Counts 3 and 1 against an even share of 2 give (1 + 1) / 4 = 0.5 under the root.
  EXPECT_FLOAT_EQ(spread_score(2, Membership{0u, 0u, 0u, 1u}), std::sqrt(0.5f));
  EXPECT_EQ(spread_score(2, Membership{0u, 1u, 1u, 0u}), 0.0f);
}

TEST(KMeans, ChooseDistinctDrawsDistinctRowsInRange) {
  base::Random random(3);
  // The pair {10, 10} is the limit count == n, where every number must be drawn exactly once.
  for (const auto& [n, count] : {std::pair<std::size_t, std::size_t>{100000, 4096}, {10, 10}}) {
    const auto rows = choose_distinct(random, n, count);
    ASSERT_EQ(rows.size(), count);
    const std::set<std::size_t> distinct(rows.begin(), rows.end());
    EXPECT_EQ(distinct.size(), count);
    // The set is sorted, so its last element bounds all the others.
    EXPECT_LT(*distinct.rbegin(), n);
  }
}

}  // namespace
}  // namespace quarn_linalg
