/*
 * Tests for distances from one query to many vectors stored back to back, for multivector document
 * scores and for normalisation. The stream tests build a stream from a query, a flat batch and a
 * dimension, then drain it with next, nth, skip or next_many, which share one position in the
 * batch. Random data is compared bit for bit with the pairwise kernels, while small inputs are
 * compared with values worked out by hand. Failures are expected as a Result holding an error kind
 * and, in many cases, an exact message, so rewording a message breaks these tests.
 */
#include "quarn-linalg/distance_batch.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_test_util.h"

namespace quarn_linalg {
namespace {

using testing_util::bits;
using testing_util::narrow;
using testing_util::widen;

// Values lie in [-1, 1) and come from the caller's generator, which moves on with each draw.
// Adding or reordering calls therefore changes the data that later cases see.
std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (float& v : out) v = unit(rng);
  return out;
}

TEST(DistanceStream, YieldsOneDistancePerFullVector) {
  // 10 values of dimension 4: two vectors, the last two values ignored.
  const std::vector<float> query = {1, 0, 0, 0};
  const std::vector<float> batch = {1, 0, 0, 0, 0, 1, 0, 0, 9, 9};
  DistanceStreamPtr stream = l2_distance_iter_new(query, batch, 4).value();
  EXPECT_EQ(stream->remaining(), 2u);
  EXPECT_EQ(stream->next(), 0.0f);
  EXPECT_EQ(stream->remaining(), 1u);
  // (1 − 0)² + (0 − 1)² = 2: the L2 distance is the squared one, with no root taken.
  EXPECT_EQ(stream->next(), 2.0f);
  EXPECT_EQ(stream->remaining(), 0u);
  // Asking again after the end gives an empty optional, although the values 9, 9 are still unread
  // in the batch.
  EXPECT_EQ(stream->next(), std::nullopt);

  EXPECT_EQ(l2_distance_batch(query, batch, 4).value(), (std::vector<float>{0, 2}));
}

TEST(DistanceStream, SkipAndNth) {
  const std::vector<float> query = {0, 0};
  const std::vector<float> batch = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
  DistanceStreamPtr stream = l2_distance_iter_new(query, batch, 2).value();
  // nth counts from zero and consumes what it passes, so three vectors remain after this call.
  EXPECT_EQ(stream->nth(1), 4.0f);  // skips 1, yields 4
  // Drops the distance 9 unseen, leaving 16 and 25.
  stream->skip(1);
  EXPECT_EQ(stream->remaining(), 2u);
  // Asking for more than is left empties the stream instead of leaving the two distances in place.
  EXPECT_EQ(stream->nth(5), std::nullopt);
  EXPECT_EQ(stream->remaining(), 0u);
}

// Every stream over every element type must give the pairwise kernel's bits for each vector,
// including the register forms at dimensions 8 and 16.
template <class T>
void expect_streams_match_kernels(std::size_t dimension, std::mt19937& rng) {
  // The data is drawn as float and converted, so a double run uses values that float can hold
  // exactly.
  std::vector<T> query, batch;
  for (float v : random_floats(dimension, rng)) query.push_back(static_cast<T>(v));
  // 21 vectors: runs of eight and a remainder.
  for (float v : random_floats(dimension * 21, rng)) batch.push_back(static_cast<T>(v));
  const std::span<const T> q(query);
  // The query's norm does not depend on the batch vector, so it is computed once and passed to
  // every cosine call below.
  const float norm = norm_l2(q);
  const auto l2 = l2_distance_batch(q, batch, dimension).value();
  const auto dot = dot_distance_batch(q, batch, dimension).value();
  const auto cosine = cosine_distance_batch(q, batch, dimension).value();
  ASSERT_EQ(l2.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    const std::span<const T> v = std::span<const T>(batch).subspan(i * dimension, dimension);
    float expected_l2 = l2_distance(q, v);
    float expected_cosine = cosine_distance_with_norm(q, norm, v);
    // The fixed forms are called with float spans only, so this branch must be dropped at compile
    // time for double. Dot has no such case: its stream is held to the general kernel at 8 and 16
    // too.
    if constexpr (std::is_same_v<T, float>) {
      if (dimension == 8) {
        expected_l2 = l2_distance_fixed(q.template first<8>(), v.template first<8>());
        expected_cosine = cosine_distance_fixed(q.template first<8>(), norm, v.template first<8>());
      } else if (dimension == 16) {
        expected_l2 = l2_distance_fixed(q.template first<16>(), v.template first<16>());
        expected_cosine =
            cosine_distance_fixed(q.template first<16>(), norm, v.template first<16>());
      }
    }
    // Bit patterns are stricter than float equality: they tell −0 from +0 and let two identical
    // NaNs match.
    EXPECT_EQ(bits(l2[i]), bits(expected_l2)) << dimension;
    EXPECT_EQ(bits(dot[i]), bits(dot_distance(q, v))) << dimension;
    EXPECT_EQ(bits(cosine[i]), bits(expected_cosine)) << dimension;
  }
}

TEST(DistanceStream, MatchesThePairwiseKernels) {
  std::mt19937 rng(1);
  // 8 and 16 select the register forms for float, and 7, 9 and 17 sit just beside them. 70 is one
  // block of 64 and a remainder of 6; 768 is twelve whole blocks.
  for (const std::size_t dimension : {1, 7, 8, 9, 16, 17, 70, 768}) {
    expect_streams_match_kernels<float>(dimension, rng);
    expect_streams_match_kernels<double>(dimension, rng);
  }
  // Half through its own path: widened kernels, same per-vector results.
  std::vector<Half> query, batch;
  for (float v : random_floats(16, rng)) query.push_back(narrow(v));
  for (float v : random_floats(48, rng)) batch.push_back(narrow(v));
  const auto l2 = l2_distance_batch(std::span<const Half>(query), batch, 16).value();
  ASSERT_EQ(l2.size(), 3u);
  // 48 values at dimension 16 make three vectors, so index 2 must match the last 16 values of the
  // batch.
  EXPECT_EQ(bits(l2[2]),
            bits(l2_distance(std::span<const Half>(query), std::span<const Half>(batch).last(16))));
}

// Runs of any length, mixed with single steps, give the values of next() one by one and stop
// at the end of the batch.
TEST(DistanceStream, RunsGiveTheSameDistancesAsSingleSteps) {
  std::mt19937 rng(3);
  using Make = std::function<Result<DistanceStreamPtr>(std::span<const float>,
                                                       std::span<const float>, std::size_t)>;
  const std::vector<Make> makes = {
      [](auto q, auto v, auto d) { return l2_distance_iter_new(q, v, d); },
      [](auto q, auto v, auto d) { return dot_distance_iter_new(q, v, d); },
      [](auto q, auto v, auto d) { return cosine_distance_iter_new(q, v, d); }};
  for (const std::size_t dimension : {8, 16, 17, 128}) {
    const std::vector<float> query = random_floats(dimension, rng);
    // 23 whole vectors and three spare values, which neither way of reading may turn into a
    // distance.
    const std::vector<float> batch = random_floats(dimension * 23 + 3, rng);
    for (const Make& make : makes) {
      SCOPED_TRACE(dimension);
      DistanceStreamPtr single = make(query, batch, dimension).value();
      std::vector<std::uint32_t> expected;
      while (const std::optional<float> d = single->next()) expected.push_back(bits(*d));

      DistanceStreamPtr runs = make(query, batch, dimension).value();
      std::vector<std::uint32_t> got;
      // Sized for the longest run below. It is reused, so entries past the returned count are left
      // over from earlier runs.
      std::vector<float> buffer(10);
      // Each run is followed by one single step, so the first four rounds take 1, 2, 6 and 11
      // distances, 20 in all. The last round asks for 10 and gets the remaining 3, and its single
      // step then finds nothing. The run of length 0 must not move the stream.
      for (const std::size_t run : {0, 1, 5, 10, 10}) {
        const std::size_t n = runs->next_many(std::span<float>(buffer).first(run));
        for (std::size_t i = 0; i < n; ++i) got.push_back(bits(buffer[i]));
        if (const std::optional<float> d = runs->next()) got.push_back(bits(*d));
      }
      EXPECT_EQ(runs->remaining(), 0u);
      // On a finished stream a run returns 0, just as next() returns nothing.
      EXPECT_EQ(runs->next_many(buffer), 0u);
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(DistanceStream, RegisterFormsDifferFromTheGeneralKernel) {
  // At dimension 8 the general L2 kernel sums in index order (all tail); the register form
  // uses the horizontal-sum tree. In index order 2²⁴ + 1 + 1 rounds back to 2²⁴ twice; the
  // tree adds 1 + 1 first and keeps 2²⁴ + 2.
  const std::vector<float> query = {4096, 1, 0, 1, 0, 0, 0, 0};
  // Against zeros the squared differences are the query's own squares: 2²⁴, 1, 0, 1 and four
  // zeros.
  const std::vector<float> zero(8, 0.0f);
  const float stream = l2_distance_batch(query, zero, 8).value()[0];
  EXPECT_EQ(stream, l2_distance_fixed(std::span<const float, 8>(query.data(), 8),
                                      std::span<const float, 8>(zero.data(), 8)));
  // Floats at 2²⁴ are 2 apart, so 2²⁴ + 2 is exact while 2²⁴ + 1 lies halfway and rounds to the
  // even neighbour, 2²⁴.
  EXPECT_EQ(stream, 0x1p24f + 2);
  EXPECT_EQ(l2_distance(query, zero), 0x1p24f);
}

TEST(DistanceStream, RefusesAQueryThatIsNotOneVectorLong) {
  // Serves as both the batch and, through its first n values, the query, so it must be at least as
  // long as the longest query tried, 16.
  const std::vector<float> batch(32, 1.0f);
  const std::vector<std::uint8_t> bytes(32, 0x0f);
  using Make = std::function<Result<DistanceStreamPtr>(std::size_t query_length, std::size_t)>;
  // Wrapping the four constructors in one signature lets the same expectations run on each. The
  // lambdas hold references to the two buffers above, which must outlive them.
  const std::pair<const char*, Make> makers[] = {
      {"l2",
       [&](std::size_t n, std::size_t d) {
         return l2_distance_iter_new(std::span<const float>(batch).first(n), batch, d);
       }},
      {"dot",
       [&](std::size_t n, std::size_t d) {
         return dot_distance_iter_new(std::span<const float>(batch).first(n), batch, d);
       }},
      {"cosine",
       [&](std::size_t n, std::size_t d) {
         return cosine_distance_iter_new(std::span<const float>(batch).first(n), batch, d);
       }},
      {"hamming",
       [&](std::size_t n, std::size_t d) {
         return hamming_distance_iter_new(std::span<const std::uint8_t>(bytes).first(n), bytes, d);
       }},
  };
  for (const auto& [name, make] : makers) {
    const Result<DistanceStreamPtr> shorter = make(4, 8);
    ASSERT_FALSE(shorter.has_value()) << name;
    EXPECT_EQ(shorter.error().kind, ErrorKind::InvalidInput) << name;
    EXPECT_EQ(shorter.error().message, "query has 4 values but the vectors have dimension 8");
    // A query of 16 is two whole vectors of dimension 8, yet it is refused: the length must equal
    // the dimension, not merely be a multiple of it.
    EXPECT_FALSE(make(16, 8).has_value()) << name;
    // Here the query length equals the dimension, so a length comparison alone would pass. The
    // zero dimension has to be caught by its own check, and the message shows that it was.
    const Result<DistanceStreamPtr> no_dimension = make(0, 0);
    ASSERT_FALSE(no_dimension.has_value()) << name;
    EXPECT_EQ(no_dimension.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(no_dimension.error().message, "vector dimension must be greater than 0");
  }
}

TEST(HammingBatch, ChunksByTheVectorSize) {
  // Three 8-byte vectors. A 4-byte query is not one vector: it is refused, not compared with
  // 4-byte pieces.
  const std::vector<std::uint8_t> vectors = {
      0,    0,    0,    0,    0, 0, 0, 0,  //
      0xff, 0,    0,    0,    0, 0, 0, 1,  //
      0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0,  //
  };
  const std::vector<std::uint8_t> query(8, 0);
  // With a query of zeros each distance is the number of set bits in the row: 0, then 8 + 1 = 9,
  // then 4 · 8 = 32.
  EXPECT_EQ(hamming_distance_batch(query, vectors, 8).value(), (std::vector<float>{0, 9, 32}));
  // The 24 bytes would also divide evenly into six 4-byte pieces, so only comparing the query
  // length with the given size exposes the mismatch.
  const Result<std::vector<float>> short_query =
      hamming_distance_batch(std::span<const std::uint8_t>(query).first(4), vectors, 8);
  ASSERT_FALSE(short_query.has_value());
  EXPECT_EQ(short_query.error().kind, ErrorKind::InvalidInput);
}

// ---- Multivector scores -------------------------------------------------------------------

TEST(Multivector, ScoresEachDocumentByItsBestMatches) {
  const std::vector<float> a = {1, 0, 0}, b = {0, 1, 0}, c = {0, 0, 1};
  const std::vector<float> doc_ab = {1, 0, 0, 0, 1, 0};
  const std::vector<float> doc_c = {0, 0, 1};
  // A null row and an empty row are different inputs with the same outcome, NaN. Both keep their
  // place, so scores line up with documents by index.
  const std::vector<DocumentRow<float>> docs = {doc_ab, std::nullopt, doc_c,
                                                std::span<const float>()};

  // For each query vector the best similarity, 1 − distance, among the document's vectors is
  // taken; the score is 1 minus the sum of these.
  const auto one = multivec_distance(std::span<const float>(a), docs, 3, DistanceType::Cosine);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 4u);
  EXPECT_NEAR((*one)[0], 0.0f, 1e-6);  // 1 − 1
  EXPECT_TRUE(std::isnan((*one)[1]));  // null row
  EXPECT_NEAR((*one)[2], 1.0f, 1e-6);  // orthogonal: 1 − 0
  EXPECT_TRUE(std::isnan((*one)[3]));  // a row without vectors

  const std::vector<float> ab = {1, 0, 0, 0, 1, 0};
  const auto two = multivec_distance(std::span<const float>(ab), docs, 3, DistanceType::Cosine);
  // Two query vectors each find an exact match, so the sum is 2 and the score falls below zero. It
  // must not be treated as a non-negative distance.
  EXPECT_NEAR(two.value()[0], -1.0f, 1e-6);  // 1 − (1 + 1)

  // Dot: similarity is 1 − (1 − q·v); L2: 1 − ‖q − v‖².
  const auto dot = multivec_distance(std::span<const float>(c), docs, 3, DistanceType::Dot);
  // c is orthogonal to both vectors of the first document, so its best similarity is 0 and the
  // score is 1.
  EXPECT_EQ(dot.value()[0], 1.0f);
  EXPECT_EQ(dot.value()[2], 0.0f);
  const auto l2 = multivec_distance(std::span<const float>(b), docs, 3, DistanceType::L2);
  EXPECT_EQ(l2.value()[0], 0.0f);  // b is in the document: 1 − (1 − 0)
  EXPECT_EQ(l2.value()[2], 2.0f);  // 1 − (1 − 2)
}

TEST(Multivector, LargestSimilarityUsesTheTotalOrder) {
  // A positive NaN similarity ranks above every number, so it wins over an exact match.
  const std::vector<float> q = {1, 0};
  // The first vector equals q and has similarity 1. Comparisons with NaN are false, so a plain
  // "greater than" scan would keep that 1 and score 0 instead of NaN.
  const std::vector<float> doc = {1, 0, std::numeric_limits<float>::quiet_NaN(), 0};
  const std::vector<DocumentRow<float>> docs = {doc};
  const auto scores = multivec_distance(std::span<const float>(q), docs, 2, DistanceType::L2);
  EXPECT_TRUE(std::isnan(scores.value()[0]));
}

TEST(Multivector, HammingTakesTheSmallestDistance) {
  const std::vector<std::uint8_t> q = {0b0000'0111, 0};
  const std::vector<std::uint8_t> doc = {0xff, 0xff, 0, 0, 0, 0xff};  // distances 13, 3, 11
  const std::vector<DocumentRow<std::uint8_t>> docs = {doc, std::nullopt};
  const auto scores =
      multivec_distance(std::span<const std::uint8_t>(q), docs, 2, DistanceType::Hamming);
  ASSERT_TRUE(scores.has_value());
  // The smallest distance goes into the score directly. The float form, with 1 − distance as
  // similarity, would give 1 − (1 − 3) = 3.
  EXPECT_EQ(scores->at(0), -2.0f);  // 1 − 3
  EXPECT_TRUE(std::isnan(scores->at(1)));
}

TEST(Multivector, RefusesMismatchedShapesAndTypes) {
  const std::vector<float> q = {1, 0, 0};
  const std::vector<float> doc = {1, 0, 0, 1};
  const std::vector<DocumentRow<float>> bad_row = {doc};
  // A view of the first three values of doc, which makes one whole vector at dimension 3; doc must
  // stay alive while it is used.
  const std::vector<DocumentRow<float>> good_row = {std::span<const float>(doc).first(3)};
  // Two bytes at dimension 2 form a valid shape, so the cosine case below can fail only on the
  // element type.
  const std::vector<std::uint8_t> qb = {1, 2};
  const std::vector<DocumentRow<std::uint8_t>> byte_docs = {std::span<const std::uint8_t>(qb)};

  // The calls run while the table is being built, and each entry keeps its result beside the
  // expected error. Shape errors are InvalidInput; a metric that does not suit the element type is
  // InvalidArgument. In the case with dimension 2 the row is misshapen as well, so its message
  // also fixes that the query is reported first.
  const struct {
    const char* name;
    Result<std::vector<float>> result;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"row not whole vectors",
       multivec_distance(std::span<const float>(q), bad_row, 3, DistanceType::L2),
       ErrorKind::InvalidInput, "a document row has 4 values, not a multiple of the dimension 3"},
      {"query not whole vectors",
       multivec_distance(std::span<const float>(q), good_row, 2, DistanceType::L2),
       ErrorKind::InvalidInput,
       "the multivector query has 3 values, not a multiple of the dimension 2"},
      {"zero dimension",
       multivec_distance(std::span<const float>(q), good_row, 0, DistanceType::L2),
       ErrorKind::InvalidInput, "vector dimension must be greater than 0"},
      {"hamming on floats",
       multivec_distance(std::span<const float>(q), good_row, 3, DistanceType::Hamming),
       ErrorKind::InvalidArgument,
       "hamming distance needs unsigned-byte vectors, not float vectors"},
      {"cosine on bytes",
       multivec_distance(std::span<const std::uint8_t>(qb), byte_docs, 2, DistanceType::Cosine),
       ErrorKind::InvalidArgument, "cosine distance needs float vectors, not unsigned bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.name;
    EXPECT_EQ(c.result.error().message, c.message) << c.name;
  }
}

// ---- Normalisation ------------------------------------------------------------------------

TEST(Normalize, DividesEachVectorByItsNorm) {
  const std::vector<float> values = {3, 4, 0, 0, 6, 8, -5};
  const auto normalized = normalize_vectors(values, 2).value();
  // The output is as long as the input, partial vector included: three pairs and one single value.
  ASSERT_EQ(normalized.size(), 7u);
  EXPECT_EQ(normalized[0], 3.0f / 5.0f);
  EXPECT_EQ(normalized[1], 4.0f / 5.0f);
  // The norm is 0 and 0 / 0 is NaN, so a zero vector does not come back as zeros.
  EXPECT_TRUE(std::isnan(normalized[2]) && std::isnan(normalized[3]));  // zero vector
  EXPECT_EQ(normalized[4], 6.0f / 10.0f);
  // The lone −5 has norm 5, giving −1.
  EXPECT_EQ(normalized[6], -1.0f);  // the trailing partial vector, normalised alone

  const std::vector<double> doubles = {3, 4};
  // Exact equality holds because 3.0 / 5.0 and the literal 0.6 both round to the double nearest
  // 0.6, and likewise for 0.8.
  EXPECT_EQ(normalize_vectors(doubles, 2).value(), (std::vector<double>{0.6, 0.8}));

  const std::vector<Half> halves = {narrow(3), narrow(4)};
  const auto half_result = normalize_vectors(halves, 2).value();
  EXPECT_EQ(half_result[0], narrow(0.6f));
  EXPECT_EQ(half_result[1], narrow(0.8f));

  EXPECT_EQ(normalize_vectors(values, 0).error().kind, ErrorKind::InvalidInput);
}

TEST(Normalize, HalfRoundsTheSquaresTheSumAndTheNorm) {
  // 1.0009765625 (1 + 2⁻¹⁰) squares to 1 + 2⁻⁹ + 2⁻²⁰, which rounds to 1 + 2⁻⁹ in half; the
  // sum of two such squares, its root and each quotient are rounded to half in turn.
  const Half x = Half{0x3c01};
  const std::vector<Half> values = {x, x};
  const float square = widen(narrow(widen(x) * widen(x)));
  // The sum 2 + 2⁻⁸ fits half exactly. Its root, about 1.41559, lies between multiples of 2⁻¹⁰ and
  // rounds to 1450/1024 = 1.416015625.
  const float norm = widen(narrow(std::sqrt(widen(narrow(square + square)))));
  const auto result = normalize_vectors(values, 2).value();
  EXPECT_EQ(result[0], narrow(widen(x) / norm));
  EXPECT_EQ(result[1], result[0]);
}

}  // namespace
}  // namespace quarn_linalg
