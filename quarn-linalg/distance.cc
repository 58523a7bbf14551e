#include "quarn-linalg/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

// Every sum below is written in the order the results promise; nothing may reassociate or
// fuse it except where a fused multiply-add is spelled out. The build compiles this file with
// -ffp-contract=off; a build that would fuse behind our back must fail instead.
#if defined(__FAST_MATH__)
#error "distance kernels must not be built with -ffast-math"
#endif

// The processor features the kernels are compiled for (every processor with FMA has the
// others). With -ffp-contract=off the FMA feature is used only where fused multiply-adds are
// written out.
#define QUARN_DISTANCE_TARGET [[gnu::target("avx,fma,f16c,popcnt")]]
// The one-query-many-vectors loops inline every kernel they call, so that a short vector pays
// no call and a known dimension folds the chunk and tail loops away.
#define QUARN_DISTANCE_LOOP [[gnu::target("avx,fma,f16c,popcnt"), gnu::flatten]]

namespace quarn_linalg {
namespace {

std::size_t common_length(std::size_t a, std::size_t b) {
  return std::min(a, b);
}

// ---- Horizontal sums ----------------------------------------------------------------------

// ((v₀ + v₄) + (v₂ + v₆)) + ((v₁ + v₅) + (v₃ + v₇)).
QUARN_DISTANCE_TARGET inline float hsum8(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// A 16-lane value is a pair of 8-lane registers; its halves are added lane by lane first.
QUARN_DISTANCE_TARGET inline float hsum16(__m256 low, __m256 high) {
  return hsum8(_mm256_add_ps(low, high));
}

// ---- Lane form ----------------------------------------------------------------------------
// L accumulators take the terms of each full chunk of L elements, a scalar one takes the
// tail in index order; the result is the accumulators added left to right, then the tail.
// Half-precision elements are widened exactly to single precision and their terms formed
// in single precision; doubles stay double until the end.

QUARN_DISTANCE_TARGET inline __m256 load8(const float* p) {
  return _mm256_loadu_ps(p);
}
QUARN_DISTANCE_TARGET inline __m256 load8(const Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline float widened(float v) {
  return v;
}
inline float widened(Half v) {
  return v.to_float();
}

struct SquaredDiff {
  QUARN_DISTANCE_TARGET __m256 operator()(__m256 a, __m256 b) const {
    const __m256 d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  }
  QUARN_DISTANCE_TARGET __m256d operator()(__m256d a, __m256d b) const {
    const __m256d d = _mm256_sub_pd(a, b);
    return _mm256_mul_pd(d, d);
  }
  template <class S>
  S operator()(S a, S b) const {
    const S d = a - b;
    return d * d;
  }
};

struct Product {
  QUARN_DISTANCE_TARGET __m256 operator()(__m256 a, __m256 b) const { return _mm256_mul_ps(a, b); }
  QUARN_DISTANCE_TARGET __m256d operator()(__m256d a, __m256d b) const {
    return _mm256_mul_pd(a, b);
  }
  template <class S>
  S operator()(S a, S b) const {
    return a * b;
  }
};

// L lanes of single precision over float or half elements.
template <std::size_t L, class T, class Term>
QUARN_DISTANCE_TARGET float lane_sum_single(const T* x, const T* y, std::size_t n, Term term) {
  static_assert(L % 8 == 0);
  constexpr std::size_t kRegisters = L / 8;
  __m256 acc[kRegisters];
  for (__m256& a : acc) a = _mm256_setzero_ps();
  const std::size_t full = n - n % L;
  for (std::size_t i = 0; i < full; i += L) {
    for (std::size_t r = 0; r < kRegisters; ++r) {
      acc[r] = _mm256_add_ps(term(load8(x + i + 8 * r), load8(y + i + 8 * r)), acc[r]);
    }
  }
  float tail = 0;
  for (std::size_t i = full; i < n; ++i) tail = tail + term(widened(x[i]), widened(y[i]));
  alignas(32) float lanes[L];
  for (std::size_t r = 0; r < kRegisters; ++r) _mm256_store_ps(lanes + 8 * r, acc[r]);
  float sum = lanes[0];
  for (std::size_t j = 1; j < L; ++j) sum = sum + lanes[j];
  return sum + tail;
}

// Eight lanes of double precision, as two 4-lane registers.
template <class Term>
QUARN_DISTANCE_TARGET double lane_sum_double(const double* x, const double* y, std::size_t n,
                                             Term term) {
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    low = _mm256_add_pd(term(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)), low);
    high = _mm256_add_pd(term(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4)), high);
  }
  double tail = 0;
  for (std::size_t i = full; i < n; ++i) tail = tail + term(x[i], y[i]);
  alignas(32) double lanes[8];
  _mm256_store_pd(lanes, low);
  _mm256_store_pd(lanes + 4, high);
  double sum = lanes[0];
  for (std::size_t j = 1; j < 8; ++j) sum = sum + lanes[j];
  return sum + tail;
}

// ---- Single-precision vector forms --------------------------------------------------------

QUARN_DISTANCE_TARGET inline __m256 product8(const float* x, const float* y) {
  return _mm256_mul_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
}

// Blocks of 64 as four 16-lane products added pairwise into A₁₆, then chunks of 8 into A₈,
// then a scalar tail; (hsum(A₈) + hsum(A₁₆)) + tail.
QUARN_DISTANCE_TARGET float dot_f32(const float* x, const float* y, std::size_t n) {
  __m256 a16_low = _mm256_setzero_ps();
  __m256 a16_high = _mm256_setzero_ps();
  std::size_t i = 0;
  // The eight products of a block are spelled out: left as a loop over an array the compiler
  // keeps it rolled and sends the products through the stack.
  for (; i + 64 <= n; i += 64) {
    // p0, p1 are the low and high halves of the first 16-lane product, and so on.
    const __m256 p0 = product8(x + i, y + i), p1 = product8(x + i + 8, y + i + 8);
    const __m256 p2 = product8(x + i + 16, y + i + 16), p3 = product8(x + i + 24, y + i + 24);
    const __m256 p4 = product8(x + i + 32, y + i + 32), p5 = product8(x + i + 40, y + i + 40);
    const __m256 p6 = product8(x + i + 48, y + i + 48), p7 = product8(x + i + 56, y + i + 56);
    const __m256 low = _mm256_add_ps(_mm256_add_ps(p0, p2), _mm256_add_ps(p4, p6));
    const __m256 high = _mm256_add_ps(_mm256_add_ps(p1, p3), _mm256_add_ps(p5, p7));
    a16_low = _mm256_add_ps(a16_low, low);
    a16_high = _mm256_add_ps(a16_high, high);
  }
  __m256 a8 = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    a8 = _mm256_add_ps(a8, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  }
  float tail = 0;
  for (; i < n; ++i) tail = tail + x[i] * y[i];
  return (hsum8(a8) + hsum16(a16_low, a16_high)) + tail;
}

QUARN_DISTANCE_TARGET float norm_f32(const float* x, std::size_t n) {
  return __builtin_sqrtf(lane_sum_single<16>(x, x, n, Product{}));
}

// Fused chunks of 16, at most one fused chunk of 8, then the tail through the dot product
// and the squared norm of the tail.
QUARN_DISTANCE_TARGET float cosine_f32(const float* x, float x_norm, const float* y,
                                       std::size_t n) {
  __m256 xy16_low = _mm256_setzero_ps(), xy16_high = _mm256_setzero_ps();
  __m256 yy16_low = _mm256_setzero_ps(), yy16_high = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 xl = _mm256_loadu_ps(x + i), xh = _mm256_loadu_ps(x + i + 8);
    const __m256 yl = _mm256_loadu_ps(y + i), yh = _mm256_loadu_ps(y + i + 8);
    xy16_low = _mm256_fmadd_ps(xl, yl, xy16_low);
    xy16_high = _mm256_fmadd_ps(xh, yh, xy16_high);
    yy16_low = _mm256_fmadd_ps(yl, yl, yy16_low);
    yy16_high = _mm256_fmadd_ps(yh, yh, yy16_high);
  }
  __m256 xy8 = _mm256_setzero_ps(), yy8 = _mm256_setzero_ps();
  if (i + 8 <= n) {
    const __m256 xv = _mm256_loadu_ps(x + i), yv = _mm256_loadu_ps(y + i);
    xy8 = _mm256_fmadd_ps(xv, yv, xy8);
    yy8 = _mm256_fmadd_ps(yv, yv, yy8);
    i += 8;
  }
  // The tail is shorter than 8, so its dot product is its sum in index order (the block and
  // chunk accumulators of the dot kernel stay zero and add nothing) and its norm the root of
  // its sum of squares in index order (likewise): the same bits, without the fixed cost of
  // two full kernel calls.
  float xy_tail = 0, yy_tail_sum = 0;
  for (; i < n; ++i) {
    xy_tail = xy_tail + x[i] * y[i];
    yy_tail_sum = yy_tail_sum + y[i] * y[i];
  }
  const float y_tail_norm = __builtin_sqrtf(yy_tail_sum);
  const float yy_tail = y_tail_norm * y_tail_norm;
  const float yy = (hsum8(yy8) + hsum16(yy16_low, yy16_high)) + yy_tail;
  const float xy = xy_tail + (hsum8(xy8) + hsum16(xy16_low, xy16_high));
  return 1.0f - (xy / x_norm) / __builtin_sqrtf(yy);
}

}  // namespace

// ---- Squared L2 ---------------------------------------------------------------------------

float l2_distance(std::span<const Half> x, std::span<const Half> y) {
  return lane_sum_single<16>(x.data(), y.data(), common_length(x.size(), y.size()), SquaredDiff{});
}

float l2_distance(std::span<const float> x, std::span<const float> y) {
  return lane_sum_single<16>(x.data(), y.data(), common_length(x.size(), y.size()), SquaredDiff{});
}

float l2_distance(std::span<const double> x, std::span<const double> y) {
  return static_cast<float>(
      lane_sum_double(x.data(), y.data(), common_length(x.size(), y.size()), SquaredDiff{}));
}

// ---- Dot ----------------------------------------------------------------------------------

float dot_product(std::span<const Half> x, std::span<const Half> y) {
  return lane_sum_single<32>(x.data(), y.data(), common_length(x.size(), y.size()), Product{});
}

float dot_product(std::span<const float> x, std::span<const float> y) {
  return dot_f32(x.data(), y.data(), common_length(x.size(), y.size()));
}

float dot_product(std::span<const double> x, std::span<const double> y) {
  return static_cast<float>(
      lane_sum_double(x.data(), y.data(), common_length(x.size(), y.size()), Product{}));
}

float dot_distance(std::span<const Half> x, std::span<const Half> y) {
  return 1.0f - dot_product(x, y);
}
float dot_distance(std::span<const float> x, std::span<const float> y) {
  return 1.0f - dot_product(x, y);
}
float dot_distance(std::span<const double> x, std::span<const double> y) {
  return 1.0f - dot_product(x, y);
}

// ---- Norm ---------------------------------------------------------------------------------

float norm_l2(std::span<const Half> x) {
  return std::sqrt(lane_sum_single<32>(x.data(), x.data(), x.size(), Product{}));
}

float norm_l2(std::span<const float> x) {
  return norm_f32(x.data(), x.size());
}

float norm_l2(std::span<const double> x) {
  return static_cast<float>(std::sqrt(lane_sum_double(x.data(), x.data(), x.size(), Product{})));
}

// ---- Cosine -------------------------------------------------------------------------------

namespace {

// Half and double: two lane-form dot products, then 1 − d_xy / (√d_yy × ‖x‖) in single
// precision.
template <class T>
float cosine_from_dots(std::span<const T> x, float x_norm, std::span<const T> y) {
  const std::size_t n = common_length(x.size(), y.size());
  const float xy = dot_product(x.first(n), y.first(n));
  const float yy = dot_product(y.first(n), y.first(n));
  return 1.0f - xy / (std::sqrt(yy) * x_norm);
}

}  // namespace

float cosine_distance_with_norm(std::span<const Half> x, float x_norm, std::span<const Half> y) {
  return cosine_from_dots(x, x_norm, y);
}

float cosine_distance_with_norm(std::span<const float> x, float x_norm, std::span<const float> y) {
  return cosine_f32(x.data(), x_norm, y.data(), common_length(x.size(), y.size()));
}

float cosine_distance_with_norm(std::span<const double> x, float x_norm,
                                std::span<const double> y) {
  return cosine_from_dots(x, x_norm, y);
}

float cosine_distance(std::span<const Half> x, std::span<const Half> y) {
  return cosine_distance_with_norm(x, norm_l2(x), y);
}
float cosine_distance(std::span<const float> x, std::span<const float> y) {
  return cosine_distance_with_norm(x, norm_l2(x), y);
}
float cosine_distance(std::span<const double> x, std::span<const double> y) {
  return cosine_distance_with_norm(x, norm_l2(x), y);
}

// ---- Fixed-dimension register forms -------------------------------------------------------

namespace {

QUARN_DISTANCE_TARGET inline float l2_fixed8(const float* x, const float* y) {
  const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
  return hsum8(_mm256_mul_ps(d, d));
}

QUARN_DISTANCE_TARGET inline float l2_fixed16(const float* x, const float* y) {
  const __m256 low = _mm256_sub_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
  const __m256 high = _mm256_sub_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(y + 8));
  return hsum16(_mm256_mul_ps(low, low), _mm256_mul_ps(high, high));
}

QUARN_DISTANCE_TARGET inline float cosine_fixed8(const float* x, float x_norm, const float* y) {
  const __m256 xv = _mm256_loadu_ps(x), yv = _mm256_loadu_ps(y);
  const float xy = hsum8(_mm256_mul_ps(xv, yv));
  const float yy = hsum8(_mm256_mul_ps(yv, yv));
  return 1.0f - (xy / x_norm) / __builtin_sqrtf(yy);
}

QUARN_DISTANCE_TARGET inline float cosine_fixed16(const float* x, float x_norm, const float* y) {
  const __m256 xl = _mm256_loadu_ps(x), xh = _mm256_loadu_ps(x + 8);
  const __m256 yl = _mm256_loadu_ps(y), yh = _mm256_loadu_ps(y + 8);
  const float xy = hsum16(_mm256_mul_ps(xl, yl), _mm256_mul_ps(xh, yh));
  const float yy = hsum16(_mm256_mul_ps(yl, yl), _mm256_mul_ps(yh, yh));
  return 1.0f - (xy / x_norm) / __builtin_sqrtf(yy);
}

}  // namespace

float l2_distance_fixed(std::span<const float, 8> x, std::span<const float, 8> y) {
  return l2_fixed8(x.data(), y.data());
}
float l2_distance_fixed(std::span<const float, 16> x, std::span<const float, 16> y) {
  return l2_fixed16(x.data(), y.data());
}
float cosine_distance_fixed(std::span<const float, 8> x, float x_norm,
                            std::span<const float, 8> y) {
  return cosine_fixed8(x.data(), x_norm, y.data());
}
float cosine_distance_fixed(std::span<const float, 16> x, float x_norm,
                            std::span<const float, 16> y) {
  return cosine_fixed16(x.data(), x_norm, y.data());
}

// ---- One query, many vectors --------------------------------------------------------------
// Each loop calls a kernel of this file that the compiler inlines, so short vectors pay no
// call per vector; every value is the bits of the pairwise kernel.

namespace {

// r[j] lane v becomes r[v] lane j. Written out so that everything stays in registers.
QUARN_DISTANCE_TARGET inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20), r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20), r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20), r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20), r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// hsum8 of eight registers at once: after the transpose, lane v of every step holds vector
// v's partial sums, added in hsum8's order.
QUARN_DISTANCE_TARGET inline __m256 hsum8_of_eight(__m256 r[8]) {
  transpose8(r);
  const __m256 a = _mm256_add_ps(_mm256_add_ps(r[0], r[4]), _mm256_add_ps(r[2], r[6]));
  const __m256 b = _mm256_add_ps(_mm256_add_ps(r[1], r[5]), _mm256_add_ps(r[3], r[7]));
  return _mm256_add_ps(a, b);
}

// The register forms of eight vectors of D = 8 or 16 values at once, in the same operations
// per vector as l2_fixed8 / l2_fixed16 and cosine_fixed8 / cosine_fixed16.
template <std::size_t D>
QUARN_DISTANCE_TARGET inline __m256 squared_diff_register(const float* x, const float* y) {
  if constexpr (D == 8) {
    return SquaredDiff{}(_mm256_loadu_ps(x), _mm256_loadu_ps(y));
  } else {
    return _mm256_add_ps(SquaredDiff{}(_mm256_loadu_ps(x), _mm256_loadu_ps(y)),
                         SquaredDiff{}(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(y + 8)));
  }
}

template <std::size_t D>
QUARN_DISTANCE_TARGET inline __m256 product_register(const float* x, const float* y) {
  if constexpr (D == 8) {
    return product8(x, y);
  } else {
    return _mm256_add_ps(product8(x, y), product8(x + 8, y + 8));
  }
}

template <std::size_t D>
QUARN_DISTANCE_TARGET void l2_fixed_eight(const float* q, const float* batch, float* out) {
  __m256 r[8];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) r[v] = squared_diff_register<D>(q, batch + D * v);
  _mm256_storeu_ps(out, hsum8_of_eight(r));
}

// dot_f32 at D = 8 or 16 is one chunk product (or two added) and its horizontal sum; the
// zero accumulators it adds change at most the sign of a zero sum, which 1 − sum drops.
template <std::size_t D>
QUARN_DISTANCE_TARGET void dot_fixed_eight(const float* q, const float* batch, float* out) {
  __m256 r[8];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) r[v] = product_register<D>(q, batch + D * v);
  _mm256_storeu_ps(out, _mm256_sub_ps(_mm256_set1_ps(1.0f), hsum8_of_eight(r)));
}

template <std::size_t D>
QUARN_DISTANCE_TARGET void cosine_fixed_eight(const float* q, float q_norm, const float* batch,
                                              float* out) {
  __m256 xy[8], yy[8];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) {
    xy[v] = product_register<D>(q, batch + D * v);
    yy[v] = product_register<D>(batch + D * v, batch + D * v);
  }
  const __m256 ratio = _mm256_div_ps(hsum8_of_eight(xy), _mm256_set1_ps(q_norm));
  const __m256 cosine = _mm256_div_ps(ratio, _mm256_sqrt_ps(hsum8_of_eight(yy)));
  _mm256_storeu_ps(out, _mm256_sub_ps(_mm256_set1_ps(1.0f), cosine));
}

// The 16-lane L2 form of eight vectors at once. Each vector's lanes and tail are built as in
// lane_sum_single; then the lanes are transposed so that their left-to-right sum, the last
// and longest chain of additions, runs once for all eight, in the same order for each.
QUARN_DISTANCE_TARGET void l2_lanes8(const float* q, const float* batch, std::size_t d,
                                     float* out) {
  const std::size_t full = d - d % 16;
  __m256 low[8], high[8];
  alignas(32) float tails[8];
#pragma GCC unroll 8
  for (std::size_t v = 0; v < 8; ++v) {
    const float* y = batch + v * d;
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    for (std::size_t i = 0; i < full; i += 16) {
      a = _mm256_add_ps(SquaredDiff{}(load8(q + i), load8(y + i)), a);
      b = _mm256_add_ps(SquaredDiff{}(load8(q + i + 8), load8(y + i + 8)), b);
    }
    float tail = 0;
    for (std::size_t i = full; i < d; ++i) tail = tail + SquaredDiff{}(q[i], y[i]);
    low[v] = a, high[v] = b, tails[v] = tail;
  }
  transpose8(low);
  transpose8(high);
  __m256 sum = low[0];
#pragma GCC unroll 8
  for (std::size_t j = 1; j < 8; ++j) sum = _mm256_add_ps(sum, low[j]);
#pragma GCC unroll 8
  for (std::size_t j = 0; j < 8; ++j) sum = _mm256_add_ps(sum, high[j]);
  _mm256_storeu_ps(out, _mm256_add_ps(sum, _mm256_load_ps(tails)));
}

// From this dimension on, the transposed sums of eight vectors save less than they cost: a
// long vector's lane sums are a small part of its work, and the eight-vector form, which
// holds sixteen registers of partial sums across its vectors, streams memory slower than
// one vector at a time (measured at 768: about 60 % of read bandwidth against about 90 %).
constexpr std::size_t kLongVector = 256;

QUARN_DISTANCE_LOOP void l2_many(const float* q, const float* batch, std::size_t d, float* out,
                                 std::size_t count) {
  std::size_t i = 0;
  if (d == 8) {
    for (; i + 8 <= count; i += 8) l2_fixed_eight<8>(q, batch + 8 * i, out + i);
    for (; i < count; ++i) out[i] = l2_fixed8(q, batch + 8 * i);
  } else if (d == 16) {
    for (; i + 8 <= count; i += 8) l2_fixed_eight<16>(q, batch + 16 * i, out + i);
    for (; i < count; ++i) out[i] = l2_fixed16(q, batch + 16 * i);
  } else if (d < kLongVector) {
    for (; i + 8 <= count; i += 8) l2_lanes8(q, batch + d * i, d, out + i);
    for (; i < count; ++i) out[i] = lane_sum_single<16>(q, batch + d * i, d, SquaredDiff{});
  } else {
    for (; i < count; ++i) out[i] = lane_sum_single<16>(q, batch + d * i, d, SquaredDiff{});
  }
}

QUARN_DISTANCE_LOOP void dot_many(const float* q, const float* batch, std::size_t d, float* out,
                                  std::size_t count) {
  std::size_t i = 0;
  if (d == 8) {
    for (; i + 8 <= count; i += 8) dot_fixed_eight<8>(q, batch + 8 * i, out + i);
    for (; i < count; ++i) out[i] = 1.0f - dot_f32(q, batch + 8 * i, 8);
  } else if (d == 16) {
    for (; i + 8 <= count; i += 8) dot_fixed_eight<16>(q, batch + 16 * i, out + i);
    for (; i < count; ++i) out[i] = 1.0f - dot_f32(q, batch + 16 * i, 16);
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = 1.0f - dot_f32(q, batch + d * i, d);
  }
}

QUARN_DISTANCE_LOOP void cosine_many(const float* q, float q_norm, const float* batch,
                                     std::size_t d, float* out, std::size_t count) {
  std::size_t i = 0;
  if (d == 8) {
    for (; i + 8 <= count; i += 8) cosine_fixed_eight<8>(q, q_norm, batch + 8 * i, out + i);
    for (; i < count; ++i) out[i] = cosine_fixed8(q, q_norm, batch + 8 * i);
  } else if (d == 16) {
    for (; i + 8 <= count; i += 8) cosine_fixed_eight<16>(q, q_norm, batch + 16 * i, out + i);
    for (; i < count; ++i) out[i] = cosine_fixed16(q, q_norm, batch + 16 * i);
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = cosine_f32(q, q_norm, batch + d * i, d);
  }
}

// The vectors of `batch` that `out` has room for, never more than the batch holds.
std::size_t vector_count(std::size_t batch_size, std::size_t dimension, std::size_t out_size) {
  return dimension == 0 ? 0 : std::min(batch_size / dimension, out_size);
}

}  // namespace

std::size_t l2_distance_many(std::span<const float> query, std::span<const float> batch,
                             std::span<float> out) {
  const std::size_t count = vector_count(batch.size(), query.size(), out.size());
  l2_many(query.data(), batch.data(), query.size(), out.data(), count);
  return count;
}

std::size_t dot_distance_many(std::span<const float> query, std::span<const float> batch,
                              std::span<float> out) {
  const std::size_t count = vector_count(batch.size(), query.size(), out.size());
  dot_many(query.data(), batch.data(), query.size(), out.data(), count);
  return count;
}

std::size_t cosine_distance_many(std::span<const float> query, float query_norm,
                                 std::span<const float> batch, std::span<float> out) {
  const std::size_t count = vector_count(batch.size(), query.size(), out.size());
  cosine_many(query.data(), query_norm, batch.data(), query.size(), out.data(), count);
  return count;
}

// ---- Hamming ------------------------------------------------------------------------------

namespace {

QUARN_DISTANCE_TARGET std::uint32_t count_differing_bits(const std::uint8_t* x,
                                                         const std::uint8_t* y, std::size_t n) {
  std::uint32_t total = 0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (std::size_t k = 0; k < 64; k += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, x + i + k, 8);
      std::memcpy(&b, y + i + k, 8);
      total += static_cast<std::uint32_t>(__builtin_popcountll(a ^ b));
    }
  }
  for (; i < n; ++i) total += static_cast<std::uint32_t>(__builtin_popcount(x[i] ^ y[i]));
  return total;
}

}  // namespace

float hamming_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  return static_cast<float>(
      count_differing_bits(x.data(), y.data(), common_length(x.size(), y.size())));
}

// ---- Squared byte differences -------------------------------------------------------------

namespace {

std::uint32_t squared_bytes_scalar(const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t d = x[k] > y[k] ? x[k] - y[k] : y[k] - x[k];
    sum += d * d;
  }
  return sum;
}

// |x − y| of 32 bytes as max − min, widened to 16 bits, squared and paired by madd: every
// pair sum is at most 2 · 255², far inside 32 bits.
[[gnu::target("avx2")]] inline std::uint32_t squared_bytes_avx2(const std::uint8_t* x,
                                                                const std::uint8_t* y,
                                                                std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + k));
    const __m256i d = _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
    const __m256i low = _mm256_unpacklo_epi8(d, zero);
    const __m256i high = _mm256_unpackhi_epi8(d, zero);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(low, low));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(high, high));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)) +
         squared_bytes_scalar(x + k, y + k, n - k);
}

void squared_bytes_many_scalar(const std::uint8_t* query, std::size_t dim, const std::uint8_t* base,
                               const std::uint32_t* rows, std::uint32_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = squared_bytes_scalar(query, base + std::size_t{rows[i]} * dim, dim);
  }
}

[[gnu::target("avx2"), gnu::flatten]] void squared_bytes_many_avx2(
    const std::uint8_t* query, std::size_t dim, const std::uint8_t* base, const std::uint32_t* rows,
    std::uint32_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = squared_bytes_avx2(query, base + std::size_t{rows[i]} * dim, dim);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

std::uint32_t squared_byte_difference(std::span<const std::uint8_t> x,
                                      std::span<const std::uint8_t> y) {
  const std::size_t n = common_length(x.size(), y.size());
  return has_avx2() ? squared_bytes_avx2(x.data(), y.data(), n)
                    : squared_bytes_scalar(x.data(), y.data(), n);
}

void squared_byte_differences(std::span<const std::uint8_t> query, const std::uint8_t* base,
                              std::span<const std::uint32_t> rows, std::span<std::uint32_t> out) {
  const std::size_t count = std::min(rows.size(), out.size());
  if (has_avx2()) {
    squared_bytes_many_avx2(query.data(), query.size(), base, rows.data(), out.data(), count);
  } else {
    squared_bytes_many_scalar(query.data(), query.size(), base, rows.data(), out.data(), count);
  }
}

// ---- Table --------------------------------------------------------------------------------

template <class T>
Result<DistanceFn<T>> distance_func(DistanceType type) {
  switch (type) {
    case DistanceType::L2:
      return static_cast<DistanceFn<T>>(&l2_distance);
    case DistanceType::Cosine:
      return static_cast<DistanceFn<T>>(&cosine_distance);
    case DistanceType::Dot:
      return static_cast<DistanceFn<T>>(&dot_distance);
    case DistanceType::Hamming:
      break;
  }
  return make_error(ErrorKind::InvalidArgument,
                    fmt::format("{} distance has no float kernel", type));
}

template Result<DistanceFn<Half>> distance_func<Half>(DistanceType);
template Result<DistanceFn<float>> distance_func<float>(DistanceType);
template Result<DistanceFn<double>> distance_func<double>(DistanceType);

}  // namespace quarn_linalg

#undef QUARN_DISTANCE_TARGET
#undef QUARN_DISTANCE_LOOP
