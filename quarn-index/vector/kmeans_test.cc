#include "quarn-index/vector/kmeans.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/base/log.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// Vector i is (i, i % 7) in two dimensions.
std::vector<float> numbered(std::size_t rows) {
  std::vector<float> values;
  for (std::size_t i = 0; i < rows; ++i) {
    values.push_back(static_cast<float>(i));
    values.push_back(static_cast<float>(i % 7));
  }
  return values;
}

bool logged_sample(const base::LogCapture& capture) {
  for (const auto& r : capture.records()) {
    if (r.target == "quarn_index::vector::kmeans") return true;
  }
  return false;
}

TEST(TrainKMeansSampled, SamplesOnlyAboveKTimesTheRate) {
  struct Case {
    std::size_t rows;
    bool samples;
  };
  for (const auto& c : {Case{100'000, true}, Case{1'000, false}, Case{16, false}}) {
    auto values = numbered(c.rows);
    values.push_back(1.0f);  // a trailing partial vector is ignored
    base::Random random(5);
    base::LogCapture capture(base::LevelFilter::Info);
    const auto centroids = train_kmeans_sampled(std::span<const float>(values), 2, 16, 2, 1, random,
                                                DistanceType::L2, 256);
    ASSERT_TRUE(centroids.has_value()) << centroids.error().to_string();
    EXPECT_EQ((*centroids)->type(), columnar::DataType::float32());
    EXPECT_EQ((*centroids)->length(), 32);
    EXPECT_EQ(logged_sample(capture), c.samples) << c.rows;
    if (c.samples) {
      EXPECT_TRUE(
          capture.contains("Sample 4096 out of 100000 to train kmeans of 2 dim, 16 clusters"));
    }
  }
}

TEST(TrainKMeansSampled, SampleHoldsDistinctWholeVectors) {
  const auto values = numbered(100'000);
  base::Random random(9);
  const auto sample = sample_vectors(std::span<const float>(values), 2, 4096, random);
  ASSERT_EQ(sample.size(), 2u * 4096);
  std::set<float> firsts;
  for (std::size_t i = 0; i < 4096; ++i) {
    const float row = sample[2 * i];
    EXPECT_EQ(sample[2 * i + 1], static_cast<float>(static_cast<std::size_t>(row) % 7));
    firsts.insert(row);
  }
  EXPECT_EQ(firsts.size(), 4096u);
}

TEST(TrainKMeansSampled, EveryElementTypeGivesItsOwnType) {
  base::Random random(1);
  const std::vector<Half> halves(40, Half::from_float(1.0f));
  const std::vector<double> doubles(40, 1.0);
  const auto h = train_kmeans_sampled(std::span<const Half>(halves), 4, 2, 3, 1, random,
                                      DistanceType::L2, 256);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  EXPECT_EQ((*h)->type(), columnar::DataType::float16());
  const auto d = train_kmeans_sampled(std::span<const double>(doubles), 4, 2, 3, 1, random,
                                      DistanceType::Dot, 256);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ((*d)->type(), columnar::DataType::float64());
}

TEST(TrainKMeansSampled, Refusals) {
  const auto values = numbered(10);
  base::Random random(1);
  struct Case {
    std::size_t dimension;
    std::uint32_t max_iters;
    std::size_t redos;
    QuarnErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {2, 5, 1, QuarnErrorKind::Index,
       "KMeans: can not train 16 centroids with 10 vectors, choose a smaller K (< 10) instead"},
      {0, 5, 1, QuarnErrorKind::Index, "KMeans: training vectors of dimension 0"},
  };
  for (const auto& c : cases) {
    const auto result = train_kmeans_sampled(std::span<const float>(values), c.dimension, 16,
                                             c.max_iters, c.redos, random, DistanceType::L2, 256);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text);
  }
  // k-means' own refusals arrive as Arrow errors carrying their text.
  const auto redos = train_kmeans_sampled(std::span<const float>(values), 2, 4, 5, 0, random,
                                          DistanceType::L2, 256);
  ASSERT_FALSE(redos.has_value());
  EXPECT_EQ(redos.error().kind(), QuarnErrorKind::Arrow);
  EXPECT_EQ(redos.error().text(), "Invalid argument error: KMeans: redos must be at least 1");
}

}  // namespace
}  // namespace quarn_index
