/*
 * Checks the estimator through its public interface. Fixed hash keys make each run repeatable, and
 * accuracy is judged on a mean over several keys because one key's estimate can stray. The sparse
 * and register forms are compared by feeding both the same hashes. The remaining cases cover
 * rejected precisions, keyed hashing and the conversion of an estimate to a stored count.
 */
#include "platform/base/hyperloglog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/base/random.h"

namespace base {
namespace {

HyperLogLogPlus make(int precision, std::uint64_t seed, bool sparse = true) {
  return HyperLogLogPlus::create(precision, SipKey{seed, seed * 31 + 7}, sparse).value();
}

// The mean estimate over many keys for `n` distinct values.
double mean_estimate(int precision, int n, int runs) {
  double sum = 0;
  for (int run = 0; run < runs; ++run) {
    auto hll = make(precision, static_cast<std::uint64_t>(run) + 1);
    for (int i = 0; i < n; ++i) hll.insert_bytes(std::to_string(i));
    sum += hll.count();
  }
  return sum / runs;
}

TEST(HyperLogLog, RejectsUnsupportedPrecisions) {
  // 3 and 19 lie one step outside the supported range of 4 to 18.
  for (int precision : {3, 19, -1}) {
    auto hll = HyperLogLogPlus::create(precision);
    ASSERT_FALSE(hll.has_value());
    EXPECT_EQ(hll.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(HyperLogLog, SparseFormCountsSmallInputsExactly) {
  auto hll = make(12, 1);
  EXPECT_EQ(hll.count(), 0.0);
  // 1500 insertions hold only 500 distinct strings, so repeats must leave the estimate unchanged.
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int i = 0; i < 500; ++i) hll.insert_bytes(std::to_string(i));
  }
  EXPECT_TRUE(hll.is_sparse());
  EXPECT_EQ(std::llround(hll.count()), 500);

  auto small = make(4, 1);
  small.insert_bytes(std::string_view("a"));
  small.insert_bytes(std::string_view("b"));
  small.insert_bytes(std::string_view("a"));
  EXPECT_TRUE(small.is_sparse());
  EXPECT_EQ(std::llround(small.count()), 2);
}

TEST(HyperLogLog, SwitchingToRegistersKeepsTheRanks) {
  // Once both are dense, an estimator that started sparse holds the same registers as
  // one that never was.
  for (int precision : {4, 12}) {
    auto sparse = make(precision, 9);
    auto dense = make(precision, 9, /*sparse=*/false);
    Random random(precision);
    for (int i = 0; i < 5000; ++i) {
      std::uint64_t hash = random.next_u64();
      // Clears bits 39 to 59, the low 21 bits of the 25-bit index, and keeps the top 4. At
      // precision 4 the rank then runs past the index, so the switch must rebuild it from the
      // stored rank.
      if (i % 3 == 0) hash &= ~(((std::uint64_t{1} << 21) - 1) << (64 - 25));  // zero index tail
      // The top 30 bits become zero, which sends these hashes to register 0 with long zero runs.
      if (i % 7 == 0) hash >>= 30;
      sparse.insert_hash(hash);
      dense.insert_hash(hash);
    }
    ASSERT_FALSE(sparse.is_sparse());
    EXPECT_EQ(sparse.count(), dense.count()) << precision;
  }
}

TEST(HyperLogLog, EstimatesAreCloseOnAverage) {
  struct Case {
    int precision;
    int n;
    int runs;
    double tolerance;  // of the mean, relative
  };
  const Case cases[] = {
      {4, 5, 200, 0.10},    {4, 30, 200, 0.10},   {4, 70, 200, 0.10},   {4, 1000, 100, 0.10},
      {4, 20000, 20, 0.15}, {12, 2000, 10, 0.03}, {12, 6000, 10, 0.03}, {12, 30000, 5, 0.03},
  };
  for (const auto& c : cases) {
    double mean = mean_estimate(c.precision, c.n, c.runs);
    EXPECT_NEAR(mean, c.n, c.n * c.tolerance) << "precision " << c.precision << " n " << c.n;
  }
}

TEST(HyperLogLog, HashesValuesWithTheKey) {
  auto a = make(4, 5);
  auto b = make(4, 5);
  a.insert_u128(1, 2);
  b.insert_u128(1, 2);
  EXPECT_EQ(a.count(), b.count());
  // The same bytes as a string and as a 128-bit value hash differently (length prefix).
  std::uint8_t bytes[16] = {1, 0, 0, 0, 0, 0, 0, 0, 2};
  // The array holds the same 16 bytes as low 1 and high 2, so only the length prefix can make this
  // a second value.
  a.insert_bytes(bytes);
  EXPECT_EQ(std::llround(a.count()), 2);
}

TEST(HyperLogLog, EstimateToCount) {
  EXPECT_EQ(estimate_to_count(-3.5), 0u);
  EXPECT_EQ(estimate_to_count(std::nan("")), 0u);
  EXPECT_EQ(estimate_to_count(7.99), 7u);
  // 2^64 is the smallest double above the largest 64-bit count.
  EXPECT_EQ(estimate_to_count(0x1p64), UINT64_MAX);
  EXPECT_EQ(estimate_to_count(1e30), UINT64_MAX);
}

}  // namespace
}  // namespace base
