/*
 * Checks centroid training and its sampling step from outside: when sampling starts, what a sample
 * contains, which element type comes back and how refusals are reported. Most inputs come from
 * `numbered`, whose vectors carry their own row number, so a sampled vector can be traced to its
 * source row. Whether sampling took place is read from the captured log. Generators have fixed
 * seeds, yet the assertions rest on properties that hold for any draw, not on particular centroid
 * values.
 */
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
  // The second value follows from the first, which shows up a vector that was split or mixed with
  // another. Row numbers up to 100000 are exact in a float.
  std::vector<float> values;
  for (std::size_t i = 0; i < rows; ++i) {
    values.push_back(static_cast<float>(i));
    values.push_back(static_cast<float>(i % 7));
  }
  return values;
}

// Training logs under this target only when it samples, so a single record is proof enough.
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
  // The limit is 16 × 256 = 4096 vectors: one case lies above it, one below, and the last has just
  // as many vectors as centroids, the fewest allowed.
  for (const auto& c : {Case{100'000, true}, Case{1'000, false}, Case{16, false}}) {
    auto values = numbered(c.rows);
    values.push_back(1.0f);  // a trailing partial vector is ignored
    base::Random random(5);
    // Has to exist before the training call, whose message is logged at Info.
    base::LogCapture capture(base::LevelFilter::Info);
    const auto centroids = train_kmeans_sampled(std::span<const float>(values), 2, 16, 2, 1, random,
                                                DistanceType::L2, 256);
    ASSERT_TRUE(centroids.has_value()) << centroids.error().to_string();
    EXPECT_EQ((*centroids)->type(), columnar::DataType::float32());
    // The length counts single values, not vectors: 16 centroids × 2 dimensions.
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
    // Recomputes the second value from the row number in the first, so a copy starting at a wrong
    // offset fails.
    EXPECT_EQ(sample[2 * i + 1], static_cast<float>(static_cast<std::size_t>(row) % 7));
    firsts.insert(row);
  }
  // The set drops repeats, so the full count means that no row was drawn twice.
  EXPECT_EQ(firsts.size(), 4096u);
}

TEST(TrainKMeansSampled, ReservoirKeepsSlotOrder) {
  // With one vector more than the sample, each slot holds its own vector or the last one.
  const auto values = numbered(4097);
  base::Random random(3);
  const auto sample = sample_vectors(std::span<const float>(values), 2, 4096, random);
  ASSERT_EQ(sample.size(), 2u * 4096);
  std::size_t replaced = 0;
  // Only row 4096 comes after the fill, with one draw from 0 to 4096. A draw of 4096 leaves every
  // slot alone, and any other replaces exactly one.
  for (std::size_t i = 0; i < 4096; ++i) {
    if (sample[2 * i] == 4096.0f) {
      ++replaced;
    } else {
      EXPECT_EQ(sample[2 * i], static_cast<float>(i));
    }
  }
  EXPECT_LE(replaced, 1u);
}

TEST(TrainKMeansSampled, ByteVectorsTrainUnderHamming) {
  // Two clusters of 4-byte vectors, all bits clear and all bits set.
  std::vector<std::uint8_t> bytes;
  // Even vectors are clear and odd ones set, ten of each. Twenty vectors are below the limit of 2
  // × 256, so all are used.
  for (int i = 0; i < 20; ++i) bytes.insert(bytes.end(), 4, i % 2 == 0 ? 0x00 : 0xff);
  base::Random random(2);
  const auto trained = train_kmeans_sampled(std::span<const std::uint8_t>(bytes), 4, 2, 10, 1,
                                            random, DistanceType::Hamming, 256);
  ASSERT_TRUE(trained.has_value()) << trained.error().to_string();
  ASSERT_EQ((*trained)->type(), columnar::DataType::uint8());
  const auto& centroids = static_cast<const columnar::UInt8Array&>(**trained);
  // Two centroids of 4 bytes each.
  ASSERT_EQ(centroids.length(), 8);
  // Each centroid is a strict bit majority of its cluster: one of the two patterns (or null
  // bytes for a cluster that the drawn initial rows left empty).
  for (std::int64_t i = 0; i < 8; ++i) {
    // A null slot has no meaningful value, so validity is tested before the byte is read.
    if (centroids.is_valid(i)) {
      EXPECT_TRUE(centroids.value(i) == 0x00 || centroids.value(i) == 0xff);
    }
  }
  // k-means refuses byte vectors under L2, as an Arrow error.
  const auto l2 = train_kmeans_sampled(std::span<const std::uint8_t>(bytes), 4, 2, 10, 1, random,
                                       DistanceType::L2, 256);
  ASSERT_FALSE(l2.has_value());
  EXPECT_EQ(l2.error().kind(), QuarnErrorKind::Arrow);
}

TEST(TrainKMeansSampled, EveryElementTypeGivesItsOwnType) {
  base::Random random(1);
  // Forty values of dimension 4 make 10 vectors, enough for 2 centroids and too few to sample.
  // They are all equal, as only the type of the result matters here.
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
  // `numbered(10)` has 10 vectors at dimension 2, short of the 16 centroids asked for. The
  // dimension of 0 must be refused before the rows are counted, or the division would fail.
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
  // Ten vectors are enough for 4 centroids, so the call passes the checks in `train` and the zero
  // `redos` is left for the library to refuse.
  ASSERT_FALSE(redos.has_value());
  EXPECT_EQ(redos.error().kind(), QuarnErrorKind::Arrow);
  // The prefix before "KMeans:" comes from the library's display text, which the error conversion
  // keeps.
  EXPECT_EQ(redos.error().text(), "Invalid argument error: KMeans: redos must be at least 1");
}

}  // namespace
}  // namespace quarn_index
