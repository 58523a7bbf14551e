/*
 * Checks the pairwise distance kernels against slow reference versions that repeat the same
 * additions in the same order. Float addition is not associative, so the references fix the lane
 * count, the block sizes and the order in which partial sums are joined; changing any of these in
 * a kernel changes result bits. Single precision has its own references, while half and double
 * share templates built on ref_lanes. Later tests use small hand-worked values for edge cases,
 * byte kernels and the lookup of a kernel by distance type.
 */
#include "quarn-linalg/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "quarn-linalg/distance_test_util.h"

namespace quarn_linalg {
namespace {

using testing_util::bits;
using testing_util::narrow;
using testing_util::widen;

// ---- Reference forms ----------------------------------------------------------------------
// Written plainly, lane by lane, with the summation order the kernels promise; the kernels
// must match them bit for bit.

// Lane j sums the terms j, j + L, j + 2L, … of the full chunks; the tail is summed in index
// order; the lanes are added left to right, then the tail.
template <std::size_t L, class Acc>
Acc ref_lanes(const std::vector<Acc>& terms) {
  // Rounds down to a whole number of chunks: 70 terms with L = 16 give full = 64 and a tail of 6.
  // With fewer than L terms full is 0, the lanes stay 0 and the tail carries the whole sum.
  const std::size_t full = terms.size() / L * L;
  Acc total = 0;
  for (std::size_t j = 0; j < L; ++j) {
    Acc lane = 0;
    for (std::size_t c = j; c < full; c += L) lane = terms[c] + lane;
    total = j == 0 ? lane : total + lane;
  }
  Acc tail = 0;
  for (std::size_t i = full; i < terms.size(); ++i) tail = tail + terms[i];
  return total + tail;
}

// Adds each lane to the one four places on, then joins the even and the odd lanes separately, and
// those two halves last. The parentheses are the point: with 2²⁴ in lane 0 and 1 in lanes 1 and 3,
// the ones meet first and give 2²⁴ + 2, which a left-to-right sum would lose.
float ref_hsum8(const float* v) {
  return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

// Folds the upper eight lanes onto the lower eight, then uses the same tree.
float ref_hsum16(const float* v) {
  float halves[8];
  for (int i = 0; i < 8; ++i) halves[i] = v[i] + v[i + 8];
  return ref_hsum8(halves);
}

// Three stages with separate accumulators: blocks of 64 into sixteen lanes, chunks of 8 into eight
// lanes, then single values. For n = 150 that is two blocks up to 128, two chunks up to 144 and a
// tail of 6.
float ref_dot_f32(const float* x, const float* y, std::size_t n) {
  float a16[16] = {}, a8[8] = {};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (int j = 0; j < 16; ++j) {
      const float p1 = x[i + j] * y[i + j], p2 = x[i + 16 + j] * y[i + 16 + j];
      const float p3 = x[i + 32 + j] * y[i + 32 + j], p4 = x[i + 48 + j] * y[i + 48 + j];
      // The four products for a lane are paired with each other before they meet the accumulator,
      // so a block adds one rounded sum per lane, not four in turn.
      a16[j] = a16[j] + ((p1 + p2) + (p3 + p4));
    }
  }
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) a8[j] = a8[j] + x[i + j] * y[i + j];
  }
  float tail = 0;
  for (; i < n; ++i) tail = tail + x[i] * y[i];
  // The eight-lane sum is the left operand, the sixteen-lane sum joins it, and the tail comes
  // last. Another grouping can round differently.
  return (ref_hsum8(a8) + ref_hsum16(a16)) + tail;
}

// Uses plain sixteen-lane summation, not the blocks of 64 in ref_dot_f32, so the norm can differ
// in its last bits from the root of a vector's dot product with itself.
float ref_norm_f32(const float* x, std::size_t n) {
  std::vector<float> squares(x, x + n);
  for (float& s : squares) s = s * s;
  return std::sqrt(ref_lanes<16>(squares));
}

// The norm of x is supplied by the caller, while that of y is gathered in the same pass as the
// product. Here std::fma rounds once per step, unlike the separate multiply and add in
// ref_dot_f32. For n = 30 the split is 16, 8 and a tail of 6.
float ref_cosine_f32(const float* x, float x_norm, const float* y, std::size_t n) {
  float xy16[16] = {}, yy16[16] = {}, xy8[8] = {}, yy8[8] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; ++j) {
      xy16[j] = std::fma(x[i + j], y[i + j], xy16[j]);
      yy16[j] = std::fma(y[i + j], y[i + j], yy16[j]);
    }
  }
  // Fewer than 16 values remain, so at most one chunk of 8 fits and no loop is needed.
  if (i + 8 <= n) {
    for (int j = 0; j < 8; ++j) {
      xy8[j] = std::fma(x[i + j], y[i + j], 0.0f);
      yy8[j] = std::fma(y[i + j], y[i + j], 0.0f);
    }
    i += 8;
  }
  // At most seven values are left, so both helpers run only their tail loops. With nothing left
  // they return 0.
  const float xy_t = ref_dot_f32(x + i, y + i, n - i);
  const float y_t = ref_norm_f32(y + i, n - i);
  // The tail's norm is rooted and then squared again. That extra rounding is part of the expected
  // bits, so it cannot be simplified to the plain sum of squares.
  const float yy = (ref_hsum8(yy8) + ref_hsum16(yy16)) + y_t * y_t;
  const float xy = xy_t + (ref_hsum8(xy8) + ref_hsum16(xy16));
  // Two divisions in sequence, not one by the product of the norms, which would round differently.
  return 1.0f - (xy / x_norm) / std::sqrt(yy);
}

// Terms of the portable form: half widened to single, double kept in double.
template <class T>
using Acc = std::conditional_t<std::is_same_v<T, double>, double, float>;

// Lifts an element to the type its terms are summed in, so the lambdas below can use ordinary
// arithmetic on every element type.
template <class T>
Acc<T> value(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return widen(v);
  } else {
    return v;
  }
}

// The loop follows the length of x, so y must have at least as many elements.
template <class T, class Term>
std::vector<Acc<T>> terms(const std::vector<T>& x, const std::vector<T>& y, Term term) {
  std::vector<Acc<T>> out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back(term(value(x[i]), value(y[i])));
  return out;
}

// The portable-form references for half (L = 16 / 32 / 32) and double (L = 8).
template <class T>
float ref_l2(const std::vector<T>& x, const std::vector<T>& y) {
  // The difference is squared after widening, so half inputs are neither rounded nor overflow in
  // half at this step.
  const auto t = terms(x, y, [](auto a, auto b) { return (a - b) * (a - b); });
  if constexpr (std::is_same_v<T, Half>)
    return ref_lanes<16>(t);
  else
    return static_cast<float>(ref_lanes<8>(t));
}

// Half uses 32 lanes here but 16 in ref_l2; double uses 8 in both. The double sum is narrowed to
// float once, at the end.
template <class T>
float ref_dot(const std::vector<T>& x, const std::vector<T>& y) {
  const auto t = terms(x, y, [](auto a, auto b) { return a * b; });
  if constexpr (std::is_same_v<T, Half>)
    return ref_lanes<32>(t);
  else
    return static_cast<float>(ref_lanes<8>(t));
}

// For double the root is taken before narrowing to float, so the sum keeps its full precision
// until then.
template <class T>
float ref_norm(const std::vector<T>& x) {
  const auto t = terms(x, x, [](auto a, auto b) { return a * b; });
  if constexpr (std::is_same_v<T, Half>)
    return std::sqrt(ref_lanes<32>(t));
  else
    return static_cast<float>(std::sqrt(ref_lanes<8>(t)));
}

template <class T>
float ref_cosine(const std::vector<T>& x, const std::vector<T>& y) {
  // The norm of y is the float root of an already narrowed dot product, whereas that of x comes
  // from ref_norm, so swapping the arguments may change the last bits. The two norms are
  // multiplied before the single division, unlike in ref_cosine_f32.
  return 1.0f - ref_dot(x, y) / (std::sqrt(ref_dot(y, y)) * ref_norm(x));
}

// Values of varied magnitude, so that a different summation order shows in the result.
template <class T>
std::vector<T> random_vector(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<T> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Scales a value in [-1, 1) by a power of two from 2⁻⁶ to 2⁶, so magnitudes stay at or below
    // 64, well inside the range of half.
    const double v = std::ldexp(unit(rng), exponent(rng));
    if constexpr (std::is_same_v<T, Half>) {
      out.push_back(narrow(static_cast<float>(v)));
    } else {
      out.push_back(static_cast<T>(v));
    }
  }
  return out;
}

// Every length from 0 to 150 covers each possible remainder for chunks of 8, 16, 32 and 64, and
// reaches two full blocks of 64. 255 to 257 straddle a block boundary, and 1000 leaves 40 after
// fifteen blocks.
std::vector<std::size_t> test_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 150; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 257, 768, 1000}) lengths.push_back(n);
  return lengths;
}

// ---- Bit-exact agreement ------------------------------------------------------------------

TEST(DistanceKernels, SinglePrecisionMatchesReferenceBitForBit) {
  std::mt19937 rng(7);
  for (const std::size_t n : test_lengths()) {
    const auto x = random_vector<float>(n, rng);
    const auto y = random_vector<float>(n, rng);
    std::vector<float> squared_diff(n);
    for (std::size_t i = 0; i < n; ++i) squared_diff[i] = (x[i] - y[i]) * (x[i] - y[i]);
    const float x_norm = ref_norm_f32(x.data(), n);
    EXPECT_EQ(bits(l2_distance(x, y)), bits(ref_lanes<16>(squared_diff))) << n;
    EXPECT_EQ(bits(dot_product(x, y)), bits(ref_dot_f32(x.data(), y.data(), n))) << n;
    EXPECT_EQ(bits(dot_distance(x, y)), bits(1.0f - ref_dot_f32(x.data(), y.data(), n))) << n;
    EXPECT_EQ(bits(norm_l2(x)), bits(x_norm)) << n;
    // At n = 0 the cosine is NaN, which never equals itself as a float; comparing bits lets this
    // length take part.
    EXPECT_EQ(bits(cosine_distance(x, y)), bits(ref_cosine_f32(x.data(), x_norm, y.data(), n)))
        << n;
  }
}

// An empty fixture that only carries the element type, so the test body below runs once for Half
// and once for double.
template <class T>
class PortableKernels : public testing::Test {};
using PortableTypes = testing::Types<Half, double>;
TYPED_TEST_SUITE(PortableKernels, PortableTypes);

TYPED_TEST(PortableKernels, MatchReferenceBitForBit) {
  using T = TypeParam;
  std::mt19937 rng(11);
  for (const std::size_t n : test_lengths()) {
    const auto x = random_vector<T>(n, rng);
    const auto y = random_vector<T>(n, rng);
    EXPECT_EQ(bits(l2_distance(std::span<const T>(x), y)), bits(ref_l2(x, y))) << n;
    EXPECT_EQ(bits(dot_product(std::span<const T>(x), y)), bits(ref_dot(x, y))) << n;
    EXPECT_EQ(bits(dot_distance(std::span<const T>(x), y)), bits(1.0f - ref_dot(x, y))) << n;
    EXPECT_EQ(bits(norm_l2(std::span<const T>(x))), bits(ref_norm(x))) << n;
    EXPECT_EQ(bits(cosine_distance(std::span<const T>(x), y)), bits(ref_cosine(x, y))) << n;
  }
}

TEST(DistanceKernels, DotProductBlockChunkAndTailSplits) {
  // 70 = one 64-block, no 8-chunk, a tail of 6; 72 = one block, one 8-chunk, no tail. The
  // data is chosen so that a plain running sum differs from the blocked order, so a kernel
  // that split the vector differently would not match.
  std::mt19937 rng(3);
  for (const std::size_t n : {70, 72}) {
    const auto x = random_vector<float>(n, rng);
    const auto y = random_vector<float>(n, rng);
    float running = 0;
    for (std::size_t i = 0; i < n; ++i) running = running + x[i] * y[i];
    const float blocked = ref_dot_f32(x.data(), y.data(), n);
    // Guards the strength of the test: if both orders gave the same bits, a match below would say
    // nothing about the split. A new seed or length may trip this and need other data.
    ASSERT_NE(bits(running), bits(blocked)) << n;
    EXPECT_EQ(bits(dot_product(x, y)), bits(blocked)) << n;
  }
}

// A vector that fills the register exactly needs no accumulator or tail, so the reference is the
// element products put straight through the tree.
TEST(DistanceKernels, FixedDimensionFormsUseOneHorizontalSum) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    const auto x = random_vector<float>(16, rng);
    const auto y = random_vector<float>(16, rng);
    float diff[16], xy[16], yy[16];
    for (int i = 0; i < 16; ++i) {
      diff[i] = (x[i] - y[i]) * (x[i] - y[i]);
      xy[i] = x[i] * y[i];
      yy[i] = y[i] * y[i];
    }
    // Not the real norm of x: the kernel must use the number it is given and not work it out
    // again.
    const float norm = 1.5f;
    const std::span<const float, 16> x16(x.data(), 16), y16(y.data(), 16);
    // These view the first eight elements of the same data, so the first half of diff, xy and yy
    // serves as the reference for this width.
    const std::span<const float, 8> x8(x.data(), 8), y8(y.data(), 8);
    EXPECT_EQ(bits(l2_distance_fixed(x16, y16)), bits(ref_hsum16(diff)));
    EXPECT_EQ(bits(l2_distance_fixed(x8, y8)), bits(ref_hsum8(diff)));
    EXPECT_EQ(bits(cosine_distance_fixed(x16, norm, y16)),
              bits(1.0f - (ref_hsum16(xy) / norm) / std::sqrt(ref_hsum16(yy))));
    EXPECT_EQ(bits(cosine_distance_fixed(x8, norm, y8)),
              bits(1.0f - (ref_hsum8(xy) / norm) / std::sqrt(ref_hsum8(yy))));
  }
}

// ---- Values -------------------------------------------------------------------------------

template <class T>
std::vector<T> vec(std::initializer_list<double> values) {
  // Values such as 0.6 are rounded to the element type here, so tests using them need a tolerance,
  // while small integers stay exact.
  std::vector<T> out;
  for (double v : values) {
    if constexpr (std::is_same_v<T, Half>) {
      out.push_back(narrow(static_cast<float>(v)));
    } else {
      out.push_back(static_cast<T>(v));
    }
  }
  return out;
}

template <class T>
class KernelValues : public testing::Test {};
using ElementTypes = testing::Types<Half, float, double>;
TYPED_TEST_SUITE(KernelValues, ElementTypes);

TYPED_TEST(KernelValues, EdgeCases) {
  using T = TypeParam;
  using S = std::span<const T>;
  const auto v = vec<T>({0.5, -1.25, 2, 0.75});
  const auto zero = vec<T>({0, 0, 0, 0});
  EXPECT_EQ(l2_distance(S(v), v), 0.0f);
  // 3² + 4² = 25, the squared distance and not 5.
  EXPECT_EQ(l2_distance(S(vec<T>({0, 0})), vec<T>({3, 4})), 25.0f);

  const auto unit = vec<T>({0.6, 0.8});
  // 0.6 and 0.8 are not exact in binary. Half steps by 2⁻¹¹, about 0.0005, in this range, hence
  // the wide tolerance.
  EXPECT_NEAR(dot_distance(S(unit), unit), 0.0f, 1e-3);
  EXPECT_EQ(dot_distance(S(vec<T>({1, 0})), vec<T>({0, 1})), 1.0f);
  // 1 − 2 · 3 = −5: dot distance is not bounded below by zero for vectors that are not of unit
  // length.
  EXPECT_EQ(dot_distance(S(vec<T>({2, 0})), vec<T>({3, 0})), -5.0f);

  // Three times v points the same way, so the cosine is 1 and the distance 0; the next line uses
  // −v, with cosine −1 and distance 2.
  EXPECT_NEAR(cosine_distance(S(v), vec<T>({1.5, -3.75, 6, 2.25})), 0.0f, 1e-3);
  EXPECT_NEAR(cosine_distance(S(v), vec<T>({-0.5, 1.25, -2, -0.75})), 2.0f, 1e-3);
  // A zero vector has norm 0, and the resulting 0 / 0 is NaN whichever side it is on.
  EXPECT_TRUE(std::isnan(cosine_distance(S(v), zero)));
  EXPECT_TRUE(std::isnan(cosine_distance(S(zero), v)));

  const std::vector<T> empty;
  EXPECT_EQ(l2_distance(S(empty), empty), 0.0f);
  // The empty product is 0, so the distance is 1 − 0.
  EXPECT_EQ(dot_distance(S(empty), empty), 1.0f);
  EXPECT_TRUE(std::isnan(cosine_distance(S(empty), empty)));
}

TYPED_TEST(KernelValues, UnequalLengthsReadOnlyTheCommonPrefix) {
  using T = TypeParam;
  using S = std::span<const T>;
  const auto short_one = vec<T>({1, 2});
  const auto long_one = vec<T>({1, 2, 100, 100});
  EXPECT_EQ(l2_distance(S(short_one), long_one), 0.0f);
  EXPECT_EQ(l2_distance(S(long_one), short_one), 0.0f);
  // 1 · 1 + 2 · 2 = 5; the values of 100 have no partner and must not be read into the sum,
  // whichever argument is longer.
  EXPECT_EQ(dot_product(S(long_one), short_one), 5.0f);
}

TEST(DistanceKernels, HalfPrecisionSquaresInSinglePrecision) {
  const std::vector<Half> largest = {Half{0x7bff}};  // 65504
  const std::vector<Half> zero = {Half{0}};
  EXPECT_EQ(norm_l2(std::span<const Half>(largest)), 65504.0f);
  // The square, about 4.29 · 10⁹, is far beyond half's largest value but exact in float, since
  // 65504 = 2047 · 2⁵ and 2047² needs only 22 bits.
  EXPECT_EQ(l2_distance(std::span<const Half>(largest), zero), 65504.0f * 65504.0f);
  EXPECT_EQ(dot_product(std::span<const Half>(largest), largest), 65504.0f * 65504.0f);
}

TEST(DistanceKernels, HammingCountsDifferingBits) {
  const std::vector<std::uint8_t> a = {0x00, 0xFF}, b = {0xFF, 0xFF};
  EXPECT_EQ(hamming_distance(a, b), 8.0f);
  EXPECT_EQ(hamming_distance(a, a), 0.0f);
  EXPECT_EQ(hamming_distance({}, {}), 0.0f);

  std::mt19937 rng(9);
  // Lengths just below, at and above 64 bytes, and longer ones that leave a remainder after whole
  // blocks of 64.
  for (const std::size_t n : {63, 64, 65, 130, 200}) {
    std::vector<std::uint8_t> x(n), y(n);
    std::uint32_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = static_cast<std::uint8_t>(rng());
      y[i] = static_cast<std::uint8_t>(rng());
      // Counts one bit at a time, so the expected number does not rely on a population-count
      // instruction or library call.
      for (int bit = 0; bit < 8; ++bit) expected += ((x[i] ^ y[i]) >> bit) & 1;
    }
    EXPECT_EQ(hamming_distance(x, y), static_cast<float>(expected)) << n;
  }
}

TEST(DistanceKernels, SquaredByteDifferencesSumOneByOneAndWrap) {
  std::mt19937 rng(11);
  for (const std::size_t n : {0, 1, 31, 32, 33, 128, 200}) {
    // Three rows back to back; the query is compared with rows 2, 0, 2 of them.
    std::vector<std::uint8_t> query(n), rows(3 * n);
    for (auto& v : query) v = static_cast<std::uint8_t>(rng());
    for (auto& v : rows) v = static_cast<std::uint8_t>(rng());
    std::uint32_t expected[3] = {};
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t k = 0; k < n; ++k) {
        // Widened to int first so that a negative difference keeps its sign; its square is at most
        // 255² = 65,025.
        const int d = int(query[k]) - int(rows[r * n + k]);
        expected[r] += std::uint32_t(d * d);
      }
      EXPECT_EQ(squared_byte_difference(query, std::span(rows).subspan(r * n, n)), expected[r])
          << n;
    }
    // Row numbers, not byte offsets. The repeated 2 and the descending step check that results
    // follow the order of the picks and that a row may be chosen twice.
    const std::uint32_t picked[] = {2, 0, 2};
    std::uint32_t out[3] = {};
    // Only a base pointer is passed for the rows, so their spacing must come from the query's
    // length and the picked numbers must stay within the buffer.
    squared_byte_differences(query, rows.data(), picked, out);
    EXPECT_EQ(out[0], expected[2]) << n;
    EXPECT_EQ(out[1], expected[0]) << n;
    EXPECT_EQ(out[2], expected[2]) << n;
  }
  // Past 66,052 elements of difference 255 the sum wraps in 32 bits; a shorter operand
  // bounds the length.
  const std::vector<std::uint8_t> high(70'001, 255), low(70'000, 0);
  // 70,000 · 65,025 = 4,551,750,000, which less 2³² leaves 256,782,704. The product is formed in
  // 64 bits and then cut to 32. Counting the extra element of high would add another 65,025.
  EXPECT_EQ(squared_byte_difference(high, low),
            static_cast<std::uint32_t>(std::uint64_t{70'000} * 65'025));
}

TEST(DistanceKernels, DistanceFuncPicksTheKernel) {
  const std::vector<float> x = {1, 2, 3}, y = {2, 0, 5};
  EXPECT_EQ(distance_func<float>(DistanceType::L2).value()(x, y), l2_distance(x, y));
  EXPECT_EQ(distance_func<float>(DistanceType::Cosine).value()(x, y), cosine_distance(x, y));
  EXPECT_EQ(distance_func<float>(DistanceType::Dot).value()(x, y), dot_distance(x, y));
  const std::vector<double> xd = {1, 2, 3}, yd = {2, 0, 5};
  // 1 + 4 + 4 = 9, returned as float even for double input.
  EXPECT_EQ(distance_func<double>(DistanceType::L2).value()(xd, yd), 9.0f);

  // Asking for a metric without a float kernel gives an error in the Result, so callers must check
  // it before taking the function out.
  const Result<DistanceFn<Half>> hamming = distance_func<Half>(DistanceType::Hamming);
  ASSERT_FALSE(hamming.has_value());
  EXPECT_EQ(hamming.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(hamming.error().message, "hamming distance has no float kernel");
}

}  // namespace
}  // namespace quarn_linalg
