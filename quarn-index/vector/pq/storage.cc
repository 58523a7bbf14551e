/*
 * Stores product-quantized rows and scores queries against them. A query is first turned into a
 * table with one distance per centroid of each sub-vector; a row's distance is the sum of the
 * entries its codes select, exact for 8-bit codes and through a byte-sized table when 4-bit rows
 * are scored together. The table comes from AVX kernels over a reordered codebook where they
 * apply, else from the distance library. Storages built from batches, schema metadata or files all
 * pass through one constructor function, which checks the layout and brings the codes into
 * transposed order, all rows' first bytes and then all rows' second bytes. The summing loops rely
 * on that order and do no bounds checks of their own.
 */
#include "quarn-index/vector/pq/storage.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "quarn-arrow/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/json_fields.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/framed.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/index/tensor.pb.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;
using quarn_linalg::Half;
using Json = nlohmann::json;

// Rows handled by one call of sum_4bit_block, since a 128-bit register holds sixteen code bytes.
// That function writes sixteen sums, so the two numbers have to agree.
constexpr std::size_t kRowBlock = 16;

// Code bytes per row. Two 4-bit codes share a byte, so 16 sub-vectors take 8 bytes at 4 bits and
// 16 bytes at 8 bits.
std::size_t code_width_of(std::uint32_t num_bits, std::size_t num_sub_vectors) {
  return num_bits == 4 ? num_sub_vectors / 2 : num_sub_vectors;
}

// ---- distance tables ----

template <class T, class Make>
Result<std::vector<float>> build_table(std::span<const T> codebook, std::uint32_t num_bits,
                                       std::size_t m, std::span<const T> query, Make make) {
  // The arithmetic below depends on these checks: the bit count is used as a shift, m divides d,
  // and the size test makes each block of the codebook full.
  if (num_bits != 4 && num_bits != 8) {
    return index_error(fmt::format("Unsupported number of bits: {}", num_bits));
  }
  const std::size_t d = query.size();
  if (m == 0 || d % m != 0) {
    return index_error(fmt::format("PQ: num_sub_vectors {} does not divide dimension {}", m, d));
  }
  const std::size_t centroids = std::size_t{1} << num_bits;
  if (codebook.size() != centroids * d) {
    return index_error(fmt::format("PQ: codebook of {} values, expected 2^{} x {} = {}",
                                   codebook.size(), num_bits, d, centroids * d));
  }
  const std::size_t s = d / m;
  // Entry i * centroids + c is the distance between part i of the query and centroid c of block i.
  // With d 128, m 16 and 8 bits, s is 8 and the table has 16 * 256 = 4096 values.
  std::vector<float> table(m * centroids);
  for (std::size_t i = 0; i < m; ++i) {
    // `make` decides the metric. The stream yields its distances in centroid order, so one call
    // fills the run of sub-vector i; a failure for one sub-vector gives up the whole table.
    auto stream = make(query.subspan(i * s, s), codebook_sub_slice(codebook, d, m, i, num_bits), s);
    if (!stream) return std::unexpected(linalg_error_to_quarn_error(stream.error()));
    (*stream)->next_many(std::span<float>(table.data() + i * centroids, centroids));
  }
  return table;
}

// ---- distance tables through the codebook's lanes ----
//
// Each kernel gives, for eight centroids at once, the bits the distance kernels give one
// centroid: the same terms, added in the same order with the same operands first. Only AVX
// is asked of the processor, so no multiply and add can fuse.

// The term of one dimension for eight centroids: q·y for Dot, (q − y)² for L2.
template <bool kDot>
__attribute__((target("avx"))) inline __m256 lanes_term(__m256 q, const float* y) {
  // The lanes live in an ordinary vector of floats, which promises no 32-byte alignment, so the
  // load must be the unaligned one.
  const __m256 values = _mm256_loadu_ps(y);
  if constexpr (kDot) {
    return _mm256_mul_ps(q, values);
  } else {
    const __m256 d = _mm256_sub_ps(q, values);
    return _mm256_mul_ps(d, d);
  }
}

// Widths 8 and 16, the register forms: v_k = term_k (+ term_{k+8}), then
// ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)); Dot is 1 minus that sum.
template <std::size_t S, bool kDot>
__attribute__((target("avx"))) void lanes_fixed(const float* q, const float* lanes,
                                                std::size_t centroids, float* out) {
  // The query values are the same for all groups of centroids, so they are spread over registers
  // once, before the loop.
  __m256 qv[S];
#pragma GCC unroll 16
  for (std::size_t t = 0; t < S; ++t) qv[t] = _mm256_set1_ps(q[t]);
  // Whole registers are read and written, so the centroid count must be a multiple of 8;
  // pq_lanes_table_into turns other counts away.
  for (std::size_t c0 = 0; c0 < centroids; c0 += 8) {
    __m256 v[8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      // The lanes hold dimension 0 of all centroids, then dimension 1, and so on. With 256
      // centroids, dimension 3 of centroids 8 to 15 starts at 3 * 256 + 8 = 776.
      v[k] = lanes_term<kDot>(qv[k], lanes + k * centroids + c0);
      if constexpr (S == 16) {
        v[k] = _mm256_add_ps(v[k], lanes_term<kDot>(qv[k + 8], lanes + (k + 8) * centroids + c0));
      }
    }
    // Float addition is not associative: another grouping could change the last bits and break the
    // agreement with the distance kernels.
    const __m256 a = _mm256_add_ps(_mm256_add_ps(v[0], v[4]), _mm256_add_ps(v[2], v[6]));
    const __m256 b = _mm256_add_ps(_mm256_add_ps(v[1], v[5]), _mm256_add_ps(v[3], v[7]));
    __m256 sum = _mm256_add_ps(a, b);
    if constexpr (kDot) sum = _mm256_sub_ps(_mm256_set1_ps(1.0f), sum);
    _mm256_storeu_ps(out + c0, sum);
  }
}

// L2 at the other widths, the 16-lane form: lane l takes the terms of dimensions l, l + 16,
// … of the full chunks of 16 (term first), a tail takes the rest in order (tail first), and
// the result is lane 0 + lane 1 + … + lane 15, then + tail.
__attribute__((target("avx"))) void lanes_l2(const float* q, const float* lanes, std::size_t s,
                                             std::size_t centroids, float* out) {
  // For s 20, full is 16: one chunk feeds the sixteen accumulators and dimensions 16 to 19 go to
  // the tail. Below 16 the accumulators stay zero and the tail carries the whole distance.
  const std::size_t full = s - s % 16;
  for (std::size_t c0 = 0; c0 < centroids; c0 += 8) {
    const float* y = lanes + c0;
    __m256 acc[16];
    for (__m256& a : acc) a = _mm256_setzero_ps();
    for (std::size_t i = 0; i < full; i += 16) {
      for (std::size_t l = 0; l < 16; ++l) {
        // Swapping the operands leaves a finite sum alone, but when both are NaN the processor
        // returns the first one, so the order is part of giving the same bits.
        acc[l] = _mm256_add_ps(lanes_term<false>(_mm256_set1_ps(q[i + l]), y + (i + l) * centroids),
                               acc[l]);
      }
    }
    __m256 tail = _mm256_setzero_ps();
    for (std::size_t t = full; t < s; ++t) {
      tail = _mm256_add_ps(tail, lanes_term<false>(_mm256_set1_ps(q[t]), y + t * centroids));
    }
    __m256 sum = acc[0];
    for (std::size_t l = 1; l < 16; ++l) sum = _mm256_add_ps(sum, acc[l]);
    _mm256_storeu_ps(out + c0, _mm256_add_ps(sum, tail));
  }
}

// ---- the same kernels, sixteen centroids per register ----
//
// Where the processor has AVX-512 each lane does its centroid's arithmetic of the kernels
// above in the same order. This file is built without contraction into fused multiply-adds
// (AVX-512 implies FMA), so the products stay rounded before they are added and the bits
// are those of the eight-lane forms.

bool has_avx512() {
  // The processor is asked once, on the first call. The avx512f functions below may run only after
  // this has returned true, because their instructions fault on a processor without them.
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

// A function with this target can be inlined only into callers that have the target too, so the
// helper carries the same attribute as the kernels that use it.
template <bool kDot>
__attribute__((target("avx512f"))) inline __m512 lanes_term16(__m512 q, const float* y) {
  const __m512 values = _mm512_loadu_ps(y);
  if constexpr (kDot) {
    return _mm512_mul_ps(q, values);
  } else {
    const __m512 d = _mm512_sub_ps(q, values);
    return _mm512_mul_ps(d, d);
  }
}

template <std::size_t S, bool kDot>
__attribute__((target("avx512f"))) void lanes_fixed16(const float* q, const float* lanes,
                                                      std::size_t centroids, float* out) {
  __m512 qv[S];
#pragma GCC unroll 16
  for (std::size_t t = 0; t < S; ++t) qv[t] = _mm512_set1_ps(q[t]);
  // A step covers sixteen centroids, so the count must be a multiple of 16: 4-bit codes take one
  // pass and 8-bit codes sixteen.
  for (std::size_t c0 = 0; c0 < centroids; c0 += 16) {
    __m512 v[8];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      v[k] = lanes_term16<kDot>(qv[k], lanes + k * centroids + c0);
      if constexpr (S == 16) {
        v[k] = _mm512_add_ps(v[k], lanes_term16<kDot>(qv[k + 8], lanes + (k + 8) * centroids + c0));
      }
    }
    const __m512 a = _mm512_add_ps(_mm512_add_ps(v[0], v[4]), _mm512_add_ps(v[2], v[6]));
    const __m512 b = _mm512_add_ps(_mm512_add_ps(v[1], v[5]), _mm512_add_ps(v[3], v[7]));
    __m512 sum = _mm512_add_ps(a, b);
    if constexpr (kDot) sum = _mm512_sub_ps(_mm512_set1_ps(1.0f), sum);
    _mm512_storeu_ps(out + c0, sum);
  }
}

__attribute__((target("avx512f"))) void lanes_l2_16(const float* q, const float* lanes,
                                                    std::size_t s, std::size_t centroids,
                                                    float* out) {
  const std::size_t full = s - s % 16;
  for (std::size_t c0 = 0; c0 < centroids; c0 += 16) {
    const float* y = lanes + c0;
    // These sixteen accumulators stand for dimensions, not centroids. Their number fixes the order
    // of the additions and therefore stays the same as in lanes_l2, although the registers are
    // twice as wide.
    __m512 acc[16];
    for (__m512& a : acc) a = _mm512_setzero_ps();
    for (std::size_t i = 0; i < full; i += 16) {
      for (std::size_t l = 0; l < 16; ++l) {
        acc[l] = _mm512_add_ps(
            lanes_term16<false>(_mm512_set1_ps(q[i + l]), y + (i + l) * centroids), acc[l]);
      }
    }
    __m512 tail = _mm512_setzero_ps();
    for (std::size_t t = full; t < s; ++t) {
      tail = _mm512_add_ps(tail, lanes_term16<false>(_mm512_set1_ps(q[t]), y + t * centroids));
    }
    __m512 sum = acc[0];
    for (std::size_t l = 1; l < 16; ++l) sum = _mm512_add_ps(sum, acc[l]);
    _mm512_storeu_ps(out + c0, _mm512_add_ps(sum, tail));
  }
}

// ---- summation ----

void sum_8bit(std::span<const float> table, std::size_t m, std::span<const std::uint8_t> codes,
              std::span<float> out) {
  // An 8-bit code fills its byte, so it indexes a run of 256 entries directly, and the floats of
  // the table are added unrounded.
  sum_code_tables(table, 256, m, codes, out);
}

// A distance table reduced to bytes, so that the sixteen entries of a sub-vector fit one shuffle
// register. A byte b stands for about qmin + b * (qmax − qmin) / 255; both bounds are kept because
// sum_4bit needs them to turn sums back into distances.
struct QuantizedTable {
  std::vector<std::uint8_t> bytes;
  float qmin = 0.0f;
  float qmax = 0.0f;
};

// Maps qmin to 0 and qmax to 255, rounding up and capping what lies beyond. With qmin 1 and qmax
// 6, an entry of 2 becomes ceil(1 * 255 / 5) = 51 and an entry of 1 becomes 0.
QuantizedTable quantize_table(std::span<const float> table) {
  QuantizedTable q;
  q.qmin = std::numeric_limits<float>::infinity();
  for (const float v : table) {
    // The comparison is false for NaN, so NaN entries leave the minimum alone, and a table of
    // nothing but NaN keeps it at infinity.
    if (v < q.qmin) q.qmin = v;
  }
  const std::size_t groups = table.size() / 16;
  auto group_max = [&](std::size_t g) {
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t k = g * 16; k < g * 16 + 16; ++k) {
      if (table[k] > best) best = table[k];
    }
    return best;
  };
  q.qmax = -std::numeric_limits<float>::infinity();
  // qmax is the largest sum of two neighbouring groups' maxima, not the largest entry: maxima of
  // 2, 4 and 1 give max(6, 5) = 6. The bound is written g + 1 < groups because groups − 1 would
  // wrap around for an empty table.
  for (std::size_t g = 0; g + 1 < groups; ++g) {
    const float pair = group_max(g) + group_max(g + 1);
    if (pair > q.qmax) q.qmax = pair;
  }
  const float range = q.qmax - q.qmin;
  q.bytes.resize(table.size());
  for (std::size_t k = 0; k < table.size(); ++k) {
    // An empty or unknown range (one centroid value everywhere, NaN) leaves every byte 0.
    const float x = std::ceil((table[k] - q.qmin) * 255.0f / range);
    // The negated test sends NaN to 0 along with negative values. The cap has to come before the
    // cast, since converting a float that does not fit the integer type is undefined.
    q.bytes[k] = !(x > 0.0f) ? 0 : x > 255.0f ? 255 : static_cast<std::uint8_t>(x);
  }
  return q;
}

// Sixteen rows starting at r0: the byte sums of all m / 2 pairs of sub-vectors. The sums
// stay in 16-bit lanes for at most 64 pairs (64 × 510 < 2^16), then move to 32-bit lanes.
__attribute__((target("avx"))) void sum_4bit_block(const std::uint8_t* qtable, std::size_t pairs,
                                                   const std::uint8_t* codes, std::size_t n,
                                                   std::size_t r0, std::uint32_t* sums) {
  // _mm_shuffle_epi8 returns 0 for an index byte whose top bit is set, so both nibbles are cut
  // down to 0 to 15 before they are used as indices.
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i wide[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                     _mm_setzero_si128()};
  for (std::size_t t0 = 0; t0 < pairs; t0 += 64) {
    // The last group may be short: 100 pairs run as 64 and then 36.
    const std::size_t t1 = std::min(pairs, t0 + 64);
    __m128i lo16 = _mm_setzero_si128();
    __m128i hi16 = _mm_setzero_si128();
    for (std::size_t t = t0; t < t1; ++t) {
      // Pair t owns 32 table bytes: sixteen for sub-vector 2t, picked by the low nibble, and
      // sixteen for sub-vector 2t + 1, picked by the high one. Its codes start at t * n, one byte
      // per row, so a single load takes the codes of sixteen neighbouring rows.
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qtable + 32 * t));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qtable + 32 * t + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + t * n + r0));
      const __m128i a = _mm_shuffle_epi8(low, _mm_and_si128(c, nibble));
      // SSE has no shift for single bytes. The 16-bit shift drags bits of the neighbouring byte
      // along, and the mask removes them: a code byte of 0xA3 gives index 3 above and 10 here.
      const __m128i b = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(c, 4), nibble));
      // Both bytes are widened before they are added, because two of them can reach 510.
      lo16 = _mm_add_epi16(lo16, _mm_add_epi16(_mm_cvtepu8_epi16(a), _mm_cvtepu8_epi16(b)));
      hi16 = _mm_add_epi16(hi16, _mm_add_epi16(_mm_cvtepu8_epi16(_mm_srli_si128(a, 8)),
                                               _mm_cvtepu8_epi16(_mm_srli_si128(b, 8))));
    }
    // lo16 holds the first eight rows and hi16 the last eight. Taking the low half of each before
    // the high half keeps row order, so the stores below put row r0 + k into sums[k].
    wide[0] = _mm_add_epi32(wide[0], _mm_cvtepu16_epi32(lo16));
    wide[1] = _mm_add_epi32(wide[1], _mm_cvtepu16_epi32(_mm_srli_si128(lo16, 8)));
    wide[2] = _mm_add_epi32(wide[2], _mm_cvtepu16_epi32(hi16));
    wide[3] = _mm_add_epi32(wide[3], _mm_cvtepu16_epi32(_mm_srli_si128(hi16, 8)));
  }
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 4 * k), wide[k]);
  }
}

// The scalar form of the block sum, for the last rows that do not fill a block; a sixteen-byte
// load there would run into the next pair's codes or past the end. For a code byte of 0xA3 it adds
// entries 3 and 16 + 10 of the pair's 32.
std::uint32_t sum_4bit_row(const std::uint8_t* qtable, std::size_t pairs, const std::uint8_t* codes,
                           std::size_t n, std::size_t r) {
  std::uint32_t sum = 0;
  for (std::size_t t = 0; t < pairs; ++t) {
    const std::uint8_t c = codes[t * n + r];
    sum += std::uint32_t(qtable[32 * t + (c & 0x0F)]) + qtable[32 * t + 16 + (c >> 4)];
  }
  return sum;
}

void sum_4bit(std::span<const float> table, std::size_t m, std::span<const std::uint8_t> codes,
              std::span<float> out) {
  const QuantizedTable q = quantize_table(table);
  const std::size_t n = out.size();
  const std::size_t pairs = m / 2;
  // Integer sums convert to float exactly below 2^24, so whole blocks and the rows done one
  // by one give the same bits as adding every pair as a float.
  std::uint32_t sums[kRowBlock];
  // With 37 rows, two blocks cover rows 0 to 31 and the second loop takes rows 32 to 36.
  const std::size_t blocked = n - n % kRowBlock;
  for (std::size_t r0 = 0; r0 < blocked; r0 += kRowBlock) {
    sum_4bit_block(q.bytes.data(), pairs, codes.data(), n, r0, sums);
    for (std::size_t k = 0; k < kRowBlock; ++k) out[r0 + k] = static_cast<float>(sums[k]);
  }
  for (std::size_t r = blocked; r < n; ++r) {
    out[r] = static_cast<float>(sum_4bit_row(q.bytes.data(), pairs, codes.data(), n, r));
  }
  // Every row added m table bytes, each of which lost qmin.
  const float scale = (q.qmax - q.qmin) / 255.0f;
  // Example with m 2, qmin 1 and qmax 6: entries 2 and 1 were stored as 51 and 0, and 51 * 5 / 255
  // + 2 * 1 gives back 3, their sum. In general the rounding up makes the result approximate.
  const float offset = static_cast<float>(m) * q.qmin;
  // Written as a negation so that a NaN range counts as flat too. All rows then get the same
  // distance, m * qmin, and the byte sums are not used.
  const bool flat = !(q.qmax - q.qmin > 0.0f);
  for (float& d : out) d = flat ? offset : d * scale + offset;
}

// Callers have checked the table: m × 2^b values, b 4 or 8, m ≥ 1 (even for 4 bits).
std::vector<float> sum_distances(std::span<const float> table, std::uint32_t num_bits,
                                 std::size_t m, std::span<const std::uint8_t> codes) {
  if (codes.empty()) return {};
  // The summing functions take the size of `out` as the distance between one sub-vector's codes
  // and the next, so this must be the exact number of stored rows: 800 bytes at width 8 are 100
  // rows.
  const std::size_t rows = codes.size() / code_width_of(num_bits, m);
  std::vector<float> out(rows, 0.0f);
  if (num_bits == 4) {
    sum_4bit(table, m, codes, out);
  } else {
    sum_8bit(table, m, codes, out);
  }
  return out;
}

// For tables handed in from outside, as in compute_pq_distance. At 4 bits m must be even because a
// byte holds two codes; 16 sub-vectors then need 16 << 4 = 256 values.
Result<void> check_table(std::span<const float> table, std::uint32_t num_bits, std::size_t m) {
  if (num_bits != 4 && num_bits != 8) {
    return index_error(fmt::format("Unsupported number of bits: {}", num_bits));
  }
  if (m == 0 || (num_bits == 4 && m % 2 != 0)) {
    return index_error(fmt::format("PQ: {} sub-vectors cannot hold {}-bit codes", m, num_bits));
  }
  if (table.size() != (m << num_bits)) {
    return index_error(fmt::format("PQ: distance table of {} values, expected {} x 2^{}",
                                   table.size(), m, num_bits));
  }
  return {};
}

// ---- storages ----

template <class T>
Result<std::vector<float>> table_for(const ProductQuantizer& pq, const columnar::Array& query,
                                     DistanceType distance_type) {
  // query_table has already compared the element types, so T fits both arrays. Whatever is not Dot
  // gets an L2 table.
  const auto codebook = vector_values<T>(*pq.codebook);
  const auto values = primitive_values<T>(query);
  if (distance_type == DistanceType::Dot) {
    return build_table(
        codebook, pq.num_bits, pq.num_sub_vectors, values,
        [](auto q, auto c, std::size_t s) { return quarn_linalg::dot_distance_iter_new(q, c, s); });
  }
  return build_table(
      codebook, pq.num_bits, pq.num_sub_vectors, values,
      [](auto q, auto c, std::size_t s) { return quarn_linalg::l2_distance_iter_new(q, c, s); });
}

// The table of a checked quantizer for a query, which must be of the codebook's element
// type and the quantizer's dimension; through the codebook's lanes where they serve.
Result<std::vector<float>> query_table(const ProductQuantizer& pq, const columnar::Array& query,
                                       DistanceType distance_type,
                                       const PqCodebookLanes* lanes = nullptr) {
  const auto& element = pq.codebook->values()->type();
  if (query.type() != element) {
    return index_error(fmt::format("PQ: query of type {} for a codebook of type {}",
                                   query.type().to_string(), element.to_string()));
  }
  if (static_cast<std::size_t>(query.length()) != pq.dimension) {
    return invalid_input(fmt::format("query of length {} for a quantizer of dimension {}",
                                     query.length(), pq.dimension));
  }
  // A refusal by the lanes, for instance Dot with a sub-vector width of 4, is not an error:
  // control falls through to the distance library, which builds a table of the same layout.
  if (lanes != nullptr && element.id() == columnar::TypeId::Float32) {
    if (auto table = pq_lanes_table(*lanes, primitive_values<float>(query), distance_type)) {
      return std::move(*table);
    }
  }
  return dispatch_float_type(
      element.id(), [&]<class T>() { return table_for<T>(pq, query, distance_type); },
      [&]() -> Result<std::vector<float>> {
        return index_error(fmt::format("unsupported data type: {}", element.to_string()));
      });
}

// Rebuilds a quantizer from a storage's parts, in the field order of the aggregate. The metric is
// the storage's own, so where pq_storage_from_batch replaced Cosine, the result says L2.
ProductQuantizer quantizer_of(const ProductQuantizationStorage::Parts& parts) {
  return {parts.num_sub_vectors, parts.num_bits, parts.dimension, parts.codebook,
          parts.distance_type};
}

// out[j·n + r] = in[r·w + j].
std::vector<std::uint8_t> transpose(std::span<const std::uint8_t> codes, std::size_t rows,
                                    std::size_t width) {
  // Three rows of width 2, stored as a0 a1 b0 b1 c0 c1, become a0 b0 c0 a1 b1 c1. The input must
  // hold exactly rows * width bytes, which pq_storage_from_batch checks before it calls this.
  std::vector<std::uint8_t> out(codes.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < width; ++j) out[j * rows + r] = codes[r * width + j];
  }
  return out;
}

// Reverses tensor_bytes: the bytes are parsed as a protobuf Tensor, which is then turned into the
// codebook list. Bytes that do not parse give an index error.
Result<std::shared_ptr<const FixedSizeListArray>> codebook_of_tensor(
    std::span<const std::uint8_t> bytes) {
  quarn::index::pb::Tensor tensor;
  if (!tensor.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return index_error("PQ: codebook_tensor is not an encoded Tensor");
  }
  return tensor_to_fixed_size_list(tensor);
}

Result<std::vector<std::uint8_t>> tensor_bytes(const FixedSizeListArray& codebook) {
  QUARN_ASSIGN_OR_RETURN(auto tensor, tensor_from_fixed_size_list(codebook));
  const std::string encoded = tensor.SerializeAsString();
  return std::vector<std::uint8_t>(encoded.begin(), encoded.end());
}

Result<std::vector<std::uint8_t>> byte_array(const Json& value, std::string_view name) {
  if (!value.is_array()) {
    // The offending JSON is quoted in the message, cut to 64 characters so that a long value
    // cannot swell it.
    return std::unexpected(
        QuarnError::arrow(fmt::format("invalid type: {} `{}`, expected a sequence for `{}`",
                                      value.type_name(), value.dump().substr(0, 64), name)));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    // The limit of 255 is what makes the narrowing below lossless; the first element that fails
    // ends the whole conversion.
    QUARN_ASSIGN_OR_RETURN(std::uint64_t byte, json_unsigned(element, name, 255));
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

}  // namespace

// Eight rows at a time: their code bytes of one sub-vector lie together and are read as one
// word, so that a row's entry costs one load (its table entry) rather than two, and their
// sums stay in registers across the sub-vectors. Each row adds its entries in sub-vector
// order from 0, as the row-by-row sum does, so both give the same bits.
void sum_code_tables(std::span<const float> table, std::size_t centroids, std::size_t m,
                     std::span<const std::uint8_t> codes, std::span<float> out) {
  // n is both the number of rows and the stride from one sub-vector's codes to the next, so `out`
  // must have exactly one entry per stored row.
  const std::size_t n = out.size();
  const std::size_t blocked = n - n % 8;
  for (std::size_t r0 = 0; r0 < blocked; r0 += 8) {
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    const std::uint8_t* c = codes.data() + r0;
    const float* t = table.data();
    // After a sub-vector the code pointer moves on by n bytes and the table pointer by one run, so
    // code and table stay on the same sub-vector.
    for (std::size_t i = 0; i < m; ++i, c += n, t += centroids) {
      std::uint64_t w = 0;
      // Copied rather than read through a cast pointer, because c may be at any address and need
      // not be aligned for a 64-bit load.
      std::memcpy(&w, c, sizeof(w));
      // Byte k of the word is row r0 + k's code: the lowest first on this little-endian
      // processor family.
      a0 += t[w & 0xFF];
      a1 += t[(w >> 8) & 0xFF];
      a2 += t[(w >> 16) & 0xFF];
      a3 += t[(w >> 24) & 0xFF];
      a4 += t[(w >> 32) & 0xFF];
      a5 += t[(w >> 40) & 0xFF];
      a6 += t[(w >> 48) & 0xFF];
      a7 += t[w >> 56];
    }
    float* o = out.data() + r0;
    o[0] = a0, o[1] = a1, o[2] = a2, o[3] = a3, o[4] = a4, o[5] = a5, o[6] = a6, o[7] = a7;
  }
  // The last n % 8 rows are done one by one, as an eight-byte load would reach into the next
  // sub-vector's codes. They are set to 0 first, so old contents of `out` do not matter and a
  // buffer can be reused.
  for (std::size_t r = blocked; r < n; ++r) out[r] = 0.0f;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint8_t* c = codes.data() + i * n;
    const float* t = table.data() + i * centroids;
    for (std::size_t r = blocked; r < n; ++r) out[r] += t[c[r]];
  }
}

// ---- codebook lanes ----

PqCodebookLanesPtr pq_codebook_lanes(const ProductQuantizer& quantizer) {
  // Null is an ordinary answer, for a layout that does not pass the check or a codebook that is
  // not Float32. query_table and ProductQuantizationStorage::distances_into take it to mean that
  // the table must be built another way.
  if (!check_pq_layout(quantizer) ||
      quantizer.codebook->values()->type().id() != columnar::TypeId::Float32) {
    return nullptr;
  }
  const std::span<const float> codebook = vector_values<float>(*quantizer.codebook);
  auto lanes = std::make_shared<PqCodebookLanes>();
  lanes->num_sub_vectors = quantizer.num_sub_vectors;
  lanes->sub_dimension = quantizer.dimension / quantizer.num_sub_vectors;
  lanes->centroids = std::size_t{1} << quantizer.num_bits;
  const std::size_t s = lanes->sub_dimension;
  const std::size_t centroids = lanes->centroids;
  lanes->values.resize(centroids * quantizer.dimension);
  for (std::size_t i = 0; i < quantizer.num_sub_vectors; ++i) {
    const auto block = codebook_sub_slice(codebook, quantizer.dimension, quantizer.num_sub_vectors,
                                          i, quantizer.num_bits);
    float* out = lanes->values.data() + i * s * centroids;
    for (std::size_t c = 0; c < centroids; ++c) {
      // The codebook keeps a centroid's values together; here one dimension of all centroids lies
      // together, so that a register load covers neighbouring centroids. With s 8 and 256
      // centroids, dimension 2 of centroid 5 moves from 5 * 8 + 2 = 42 to 2 * 256 + 5 = 517 within
      // its block.
      for (std::size_t t = 0; t < s; ++t) out[t * centroids + c] = block[c * s + t];
    }
  }
  return lanes;
}

// Fills a table the caller owns, which lets one buffer serve many queries. All refusals come
// before the first write, so after false the table is unchanged and the caller can go on by
// another route.
bool pq_lanes_table_into(const PqCodebookLanes& lanes, std::span<const float> query,
                         DistanceType distance_type, std::span<float> table) {
  const std::size_t s = lanes.sub_dimension;
  const std::size_t centroids = lanes.centroids;
  if (query.size() != s * lanes.num_sub_vectors || centroids % 8 != 0 ||
      table.size() != lanes.num_sub_vectors * centroids) {
    return false;
  }
  const bool dot = distance_type == DistanceType::Dot;
  // Dot has kernels for widths 8 and 16 alone, while L2 has lanes_l2 for the remaining widths.
  // Without this line a Dot request of another width would reach that L2 kernel.
  if (dot && s != 8 && s != 16) return false;
  // The wide kernels need both a processor that has them and a count that fills whole sixteen-lane
  // registers; otherwise the eight-lane forms do the work.
  const bool wide = centroids % 16 == 0 && has_avx512();
  for (std::size_t i = 0; i < lanes.num_sub_vectors; ++i) {
    const float* q = query.data() + i * s;
    const float* block = lanes.values.data() + i * s * centroids;
    float* out = table.data() + i * centroids;
    if (wide) {
      if (s == 8) {
        dot ? lanes_fixed16<8, true>(q, block, centroids, out)
            : lanes_fixed16<8, false>(q, block, centroids, out);
      } else if (s == 16) {
        dot ? lanes_fixed16<16, true>(q, block, centroids, out)
            : lanes_fixed16<16, false>(q, block, centroids, out);
      } else {
        lanes_l2_16(q, block, s, centroids, out);
      }
    } else if (s == 8) {
      dot ? lanes_fixed<8, true>(q, block, centroids, out)
          : lanes_fixed<8, false>(q, block, centroids, out);
    } else if (s == 16) {
      dot ? lanes_fixed<16, true>(q, block, centroids, out)
          : lanes_fixed<16, false>(q, block, centroids, out);
    } else {
      lanes_l2(q, block, s, centroids, out);
    }
  }
  return true;
}

std::optional<std::vector<float>> pq_lanes_table(const PqCodebookLanes& lanes,
                                                 std::span<const float> query,
                                                 DistanceType distance_type) {
  // The table has the right size by construction, so nullopt means that the query length, the
  // centroid count or the Dot width was turned down.
  std::vector<float> table(lanes.num_sub_vectors * lanes.centroids);
  if (!pq_lanes_table_into(lanes, query, distance_type, table)) return std::nullopt;
  return table;
}

// ---- metadata ----

Result<nlohmann::ordered_json> pq_metadata_to_json(const ProductQuantizer& quantizer,
                                                   const std::optional<PQMetadataArgs>& args) {
  // Without args the position is 0; with args a position must be present. The codebook itself is
  // written into codebook_tensor in either case.
  std::uint64_t position = 0;
  if (args) {
    if (!args->codebook_position) return index_error("codebook_position not found");
    position = *args->codebook_position;
  }
  if (!quantizer.codebook) return index_error("PQ: quantizer without a codebook");
  QUARN_ASSIGN_OR_RETURN(auto bytes, tensor_bytes(*quantizer.codebook));
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["codebook_position"] = position;
  json["num_bits"] = quantizer.num_bits;
  json["num_sub_vectors"] = quantizer.num_sub_vectors;
  json["dimension"] = quantizer.dimension;
  json["codebook_tensor"] = std::move(bytes);
  // The default of false fits codes as pq_quantize returns them, one whole row after another,
  // which is the form PQStorageBuilder::build stores.
  json["transposed"] = args ? args->transposed : false;
  return json;
}

Result<ProductQuantizationMetadata> pq_metadata_from_json(std::string_view text) {
  QUARN_ASSIGN_OR_RETURN(Json json, parse_json_unique_keys(text));
  if (!json.is_object()) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "invalid type: {}, expected struct ProductQuantizationMetadata", json.type_name())));
  }
  ProductQuantizationMetadata metadata;
  // The members are looked up first and converted afterwards. The pointers refer into `json`, so
  // their values have to be taken over into `metadata` before the function returns.
  QUARN_ASSIGN_OR_RETURN(const Json* position, json_member(json, "codebook_position"));
  QUARN_ASSIGN_OR_RETURN(const Json* bits, json_member(json, "num_bits"));
  QUARN_ASSIGN_OR_RETURN(const Json* m, json_member(json, "num_sub_vectors"));
  QUARN_ASSIGN_OR_RETURN(const Json* d, json_member(json, "dimension"));
  QUARN_ASSIGN_OR_RETURN(const Json* tensor, json_member(json, "codebook_tensor"));
  QUARN_ASSIGN_OR_RETURN(const Json* transposed, json_member(json, "transposed"));
  QUARN_ASSIGN_OR_RETURN(metadata.codebook_position, json_unsigned(*position, "codebook_position"));
  // Limited to the 32-bit range here, so the cast on the next line cannot cut off bits.
  QUARN_ASSIGN_OR_RETURN(std::uint64_t b, json_unsigned(*bits, "num_bits", UINT32_MAX));
  metadata.num_bits = static_cast<std::uint32_t>(b);
  QUARN_ASSIGN_OR_RETURN(metadata.num_sub_vectors, json_unsigned(*m, "num_sub_vectors"));
  QUARN_ASSIGN_OR_RETURN(metadata.dimension, json_unsigned(*d, "dimension"));
  QUARN_ASSIGN_OR_RETURN(metadata.codebook_tensor, byte_array(*tensor, "codebook_tensor"));
  QUARN_ASSIGN_OR_RETURN(metadata.transposed, json_bool(*transposed, "transposed"));
  // The codebook field is not set here. pq_metadata_load fills it from the file, while
  // pq_from_metadata and pq_storage_from_metadata decode codebook_tensor.
  return metadata;
}

Result<QuantizerKind> pq_from_metadata(const ProductQuantizationMetadata& metadata,
                                       DistanceType distance_type) {
  // A codebook that is already loaded takes precedence; the tensor bytes are decoded only when
  // there is none.
  auto codebook = metadata.codebook;
  if (!codebook) {
    QUARN_ASSIGN_OR_RETURN(codebook, codebook_of_tensor(metadata.codebook_tensor));
  }
  ProductQuantizer pq{metadata.num_sub_vectors, metadata.num_bits, metadata.dimension,
                      std::move(codebook), distance_type};
  QUARN_TRY(check_pq_layout(pq));
  return QuantizerKind(std::move(pq));
}

// ---- storage ----

std::uint64_t ProductQuantizationStorage::memory_size() const {
  return pq_storage_size_bytes(*this);
}

Result<DistanceScorerPtr> ProductQuantizationStorage::query_scorer(
    const columnar::Array& query) const {
  QUARN_ASSIGN_OR_RETURN(auto calculator, pq_dist_calculator(*this, query));
  return DistanceScorerPtr(std::move(calculator));
}

Result<void> ProductQuantizationStorage::distances_into(const columnar::Array& query,
                                                        std::vector<float>& out) const {
  const auto& parts = parts_;
  // The conditions under which the lanes and the 8-bit sum can be used directly. If one of them
  // fails, or the lanes refuse the query, the call goes to the base class, so a false here is not
  // an error.
  const bool fast =
      parts.lanes != nullptr && parts.num_bits == 8 &&
      query.type().id() == columnar::TypeId::Float32 &&
      parts.codebook->values()->type().id() == columnar::TypeId::Float32 &&
      static_cast<std::size_t>(query.length()) == parts.dimension &&
      (parts.distance_type == DistanceType::L2 || parts.distance_type == DistanceType::Dot);
  // The table lives from one partition to the next on this thread; nothing in between
  // runs another search here.
  thread_local std::vector<float> table;
  if (fast) {
    table.resize(parts.lanes->num_sub_vectors * parts.lanes->centroids);
    if (pq_lanes_table_into(*parts.lanes, primitive_values<float>(query), parts.distance_type,
                            table)) {
      const auto codes = parts.pq_code->values();
      // At 8 bits a row has one byte per sub-vector, so bytes divided by m gives the rows.
      // Resizing is enough, since sum_code_tables overwrites all entries.
      out.resize(codes.size() / parts.num_sub_vectors);
      sum_code_tables(table, 256, parts.num_sub_vectors, codes, out);
      return {};
    }
  }
  return PartitionStorage::distances_into(query, out);
}

std::uint64_t pq_storage_size_bytes(const ProductQuantizationStorage& storage) {
  const auto& parts = storage.parts();
  std::uint64_t size = 0;
  for (const auto& column : parts.batch->columns())
    size += std::uint64_t(column->array_memory_size());
  size += std::uint64_t(parts.codebook->array_memory_size());
  size += std::uint64_t(parts.pq_code->array_memory_size());
  size += std::uint64_t(parts.row_ids->array_memory_size());
  return size;
}

// The building functions in these sources end here. It checks the columns and the layout, brings
// the codes into transposed order in a buffer without offset or surplus, and stores them both in
// the batch and as pq_code. The batch is dereferenced at once and must not be null. `transposed`
// describes the incoming codes: a wrong value is not noticed, because both orders have the same
// size.
Result<PQStoragePtr> pq_storage_from_batch(std::shared_ptr<const FixedSizeListArray> codebook,
                                           columnar::RecordBatchRef batch, std::uint32_t num_bits,
                                           std::size_t num_sub_vectors, std::size_t dimension,
                                           DistanceType distance_type, bool transposed,
                                           PqCodebookLanesPtr lanes) {
  const auto row_id_column = batch->column_by_name(quarn_core::kRowIdColumn);
  if (!row_id_column) return index_error("Row ID column not found from PQ storage");
  auto row_ids = columnar::downcast<columnar::UInt64Array>(row_id_column);
  if (!row_ids) return index_error("Row ID column is not of type UInt64");
  // Must come before the code width is derived, which relies on a valid bit count and number of
  // sub-vectors. The codebook is passed by copy of its pointer, as it is still needed for the
  // parts.
  QUARN_TRY(check_pq_layout(
      ProductQuantizer{num_sub_vectors, num_bits, dimension, codebook, distance_type}));

  const auto code_column = batch->column_by_name(kPqCodeColumn);
  if (!code_column) return index_error("PQ code column not found in the batch");
  const auto codes = columnar::downcast<FixedSizeListArray>(code_column);
  if (!codes || codes->values()->type().id() != columnar::TypeId::UInt8) {
    return index_error("PQ code column is not FixedSizeList<u8>");
  }
  const std::size_t width = code_width_of(num_bits, num_sub_vectors);
  if (static_cast<std::size_t>(codes->list_size()) != width) {
    return index_error(fmt::format("PQ code column of list size {} for {} code bytes per row",
                                   codes->list_size(), width));
  }
  const std::size_t rows = static_cast<std::size_t>(row_ids->length());
  const auto bytes = vector_values<std::uint8_t>(*codes);
  // With this equality, byte j * rows + r exists for each row r and byte position j. The scoring
  // loops index that way without looking at the size again.
  if (bytes.size() != rows * width) {
    return index_error(fmt::format("PQ code column holds {} bytes for {} rows of {} bytes",
                                   bytes.size(), rows, width));
  }
  // The calculators read the codes from their first byte: own a copy unless they already
  // are the whole value buffer.
  std::vector<std::uint8_t> own;
  bool copied = false;
  if (!transposed) {
    own = transpose(bytes, rows, width);
    copied = true;
  } else if (codes->offset() != 0 ||
             static_cast<std::size_t>(codes->values()->length()) != bytes.size()) {
    // A slice has an offset or covers less than its value array. Since pq_code otherwise takes the
    // whole value array, the visible bytes are copied out first.
    own.assign(bytes.begin(), bytes.end());
    copied = true;
  }
  std::shared_ptr<const columnar::UInt8Array> pq_code;
  if (copied) {
    // The new column shares its bytes with pq_code, so the batch can later be written out as
    // transposed. Its lists are then mere containers: with 3 rows of width 2, list 0 holds the
    // first bytes of rows 0 and 1, not the two bytes of row 0.
    pq_code = columnar::UInt8Array::from(std::move(own));
    QUARN_ASSIGN_OR_RETURN(auto list,
                           fixed_size_list_from_values(pq_code, static_cast<std::int32_t>(width)));
    auto replaced = batch->replace_column_by_name(kPqCodeColumn, std::move(list));
    if (!replaced) return std::unexpected(quarn_core::arrow_error_to_quarn_error(replaced.error()));
    batch = std::move(*replaced);
  } else {
    pq_code = columnar::downcast<columnar::UInt8Array>(codes->values());
  }
  ProductQuantizationStorage::Parts parts;
  parts.codebook = std::move(codebook);
  parts.batch = std::move(batch);
  parts.num_bits = num_bits;
  parts.num_sub_vectors = num_sub_vectors;
  parts.dimension = dimension;
  // Vectors for Cosine are encoded by L2 and scored the same way. pq_dist_calculator accepts L2
  // and Dot alone, so Cosine has to be replaced here.
  parts.distance_type = distance_type == DistanceType::Cosine ? DistanceType::L2 : distance_type;
  parts.pq_code = std::move(pq_code);
  parts.row_ids = std::move(row_ids);
  parts.lanes = std::move(lanes);
  return std::make_shared<const ProductQuantizationStorage>(std::move(parts));
}

Result<PQStoragePtr> pq_storage_from_metadata(const columnar::RecordBatchRef& batch,
                                              DistanceType distance_type) {
  // Bit count, sub-vectors, dimension, codebook and code order are all read from the schema
  // metadata; the metric alone is the caller's choice.
  const std::string* text = metadata_value(batch->schema()->metadata(), kStorageMetadataKey);
  if (text == nullptr) return index_error("Metadata not found in schema");
  QUARN_ASSIGN_OR_RETURN(auto metadata, pq_metadata_from_json(*text));
  QUARN_ASSIGN_OR_RETURN(auto codebook, codebook_of_tensor(metadata.codebook_tensor));
  return pq_storage_from_batch(std::move(codebook), batch, metadata.num_bits,
                               metadata.num_sub_vectors, metadata.dimension, distance_type,
                               metadata.transposed);
}

// Replaces the vector column by its codes and describes the quantizer in the schema metadata, then
// lets pq_storage_from_metadata read that description back. The JSON says the codes are not
// transposed, so the transposing happens there.
Result<PQStoragePtr> PQStorageBuilder::build(const columnar::RecordBatchRef& batch) const {
  const columnar::ArrayRef vectors = batch->column_by_name(column);
  if (!vectors) return std::unexpected(QuarnError::schema("column " + column + " not found"));
  QUARN_ASSIGN_OR_RETURN(auto codes, pq_quantize(quantizer, *vectors));
  // The new field is nullable because pq_quantize gives a null code row for a null vector. The
  // codes are appended before the vectors are dropped, so all other columns keep their order.
  QUARN_ASSIGN_OR_RETURN(
      auto with_codes,
      quarn_arrow::batch_with_appended_column(
          *batch, columnar::Field::make(std::string(kPqCodeColumn), codes->type(), true), codes));
  QUARN_ASSIGN_OR_RETURN(auto without_vectors, quarn_arrow::batch_drop_column(*with_codes, column));
  QUARN_ASSIGN_OR_RETURN(auto json, pq_metadata_to_json(quantizer));
  // Starts from the existing entries, so the schema's other metadata stays in place beside the new
  // key.
  columnar::Metadata metadata = without_vectors->schema()->metadata();
  metadata[std::string(kStorageMetadataKey)] = json.dump();
  return pq_storage_from_metadata(without_vectors->with_metadata(std::move(metadata)),
                                  distance_type);
}

Result<std::vector<columnar::RecordBatchRef>> pq_storage_write_metadata(
    const ProductQuantizationStorage& storage) {
  // A storage made by pq_storage_from_batch holds transposed codes in its batch, so the flag must
  // be true; with false a reader would transpose them a second time.
  QUARN_ASSIGN_OR_RETURN(
      auto json, pq_metadata_to_json(quantizer_of(storage.parts()), PQMetadataArgs{0, true}));
  const auto& batch = storage.parts().batch;
  return std::vector<columnar::RecordBatchRef>{
      batch->with_metadata({{std::string(kStorageMetadataKey), json.dump()}})};
}

// Reads the JSON text from the file's schema, then the codebook as a framed Tensor message at
// codebook_position. It is this codebook, not codebook_tensor, that pq_storage_load works with, so
// the position in the JSON must be the message's place in the file.
Result<ProductQuantizationMetadata> pq_metadata_load(const quarn_file::FileReader& reader) {
  const std::string* text = metadata_value(reader.schema().metadata, kPqMetadataKey);
  if (text == nullptr) {
    return index_error(
        fmt::format("Reading PQ storage: metadata key {} not found", kPqMetadataKey));
  }
  auto metadata = pq_metadata_from_json(*text);
  if (!metadata) return index_error(fmt::format("Failed to parse PQ metadata: {}", *text));
  QUARN_ASSIGN_OR_RETURN(auto tensor, quarn_io::read_framed_message<quarn::index::pb::Tensor>(
                                          *reader.object_reader(), metadata->codebook_position));
  QUARN_ASSIGN_OR_RETURN(metadata->codebook, tensor_to_fixed_size_list(tensor));
  return std::move(*metadata);
}

Result<PQStoragePtr> pq_storage_load(const quarn_file::FileReader& reader, RowRange range,
                                     DistanceType distance_type,
                                     const ProductQuantizationMetadata& metadata) {
  // The codebook has to be set beforehand, as pq_metadata_load does; codebook_tensor is not
  // consulted as a substitute.
  if (!metadata.codebook) return index_error("Codebook not found in PQ metadata");
  const auto& values = metadata.codebook->values();
  if (values->type().id() != columnar::TypeId::Float32) {
    return index_error(
        fmt::format("PQ: codebook of type {}, expected float", values->type().to_string()));
  }
  // The dimension is used below as a divisor and as a 32-bit list size, hence both bounds.
  if (metadata.dimension == 0 ||
      metadata.dimension > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return index_error(fmt::format("PQ: dimension {} in PQ metadata", metadata.dimension));
  }
  const auto own = vector_values<float>(*metadata.codebook);
  if (own.size() % metadata.dimension != 0) {
    return index_error(
        fmt::format("PQ: codebook of {} values for dimension {}", own.size(), metadata.dimension));
  }
  // The values are cut anew into lists of `dimension`, whatever list size the loaded tensor had.
  QUARN_ASSIGN_OR_RETURN(
      auto codebook, fixed_size_list_from_values(columnar::Float32Array::from(own),
                                                 static_cast<std::int32_t>(metadata.dimension)));
  QUARN_ASSIGN_OR_RETURN(auto batch, reader.read_range(range.start, range.end, reader.schema()));
  return pq_storage_from_batch(std::move(codebook), std::move(batch), metadata.num_bits,
                               metadata.num_sub_vectors, metadata.dimension, distance_type,
                               metadata.transposed);
}

// ---- tables and distances ----

template <class T>
Result<std::vector<float>> build_distance_table_l2(std::span<const T> codebook,
                                                   std::uint32_t num_bits,
                                                   std::size_t num_sub_vectors,
                                                   std::span<const T> query) {
  return build_table(codebook, num_bits, num_sub_vectors, query, [](auto q, auto c, std::size_t s) {
    return quarn_linalg::l2_distance_iter_new(q, c, s);
  });
}

template <class T>
Result<std::vector<float>> build_distance_table_dot(std::span<const T> codebook,
                                                    std::uint32_t num_bits,
                                                    std::size_t num_sub_vectors,
                                                    std::span<const T> query) {
  return build_table(codebook, num_bits, num_sub_vectors, query, [](auto q, auto c, std::size_t s) {
    return quarn_linalg::dot_distance_iter_new(q, c, s);
  });
}

// The templates are defined in this source, so other sources can link only against the element
// types instantiated here: Half, float and double.
#define QUARN_PQ_TABLES(T)                                                                        \
  template Result<std::vector<float>> build_distance_table_l2(std::span<const T>, std::uint32_t,  \
                                                              std::size_t, std::span<const T>);   \
  template Result<std::vector<float>> build_distance_table_dot(std::span<const T>, std::uint32_t, \
                                                               std::size_t, std::span<const T>);
QUARN_PQ_TABLES(Half)
QUARN_PQ_TABLES(float)
QUARN_PQ_TABLES(double)
#undef QUARN_PQ_TABLES

Result<std::vector<float>> compute_pq_distance(std::span<const float> table, std::uint32_t num_bits,
                                               std::size_t num_sub_vectors,
                                               std::span<const std::uint8_t> codes) {
  // The sums run without checks of their own, so the table has to be tested first. The codes are
  // expected in transposed order, as a storage keeps them.
  QUARN_TRY(check_table(table, num_bits, num_sub_vectors));
  return sum_distances(table, num_bits, num_sub_vectors, codes);
}

// Scores one row by stepping n bytes from sub-vector to sub-vector; i must be below the row count.
// At 8 bits it adds the same entries in the same order as distance_all. At 4 bits it adds the
// floats themselves while distance_all goes through the byte table, so the two may differ a little
// for the same row.
float PQDistCalculator::distance(std::size_t i) const {
  const std::size_t w = width();
  const auto codes = pq_code_->values();
  const std::size_t n = codes.size() / w;
  float sum = 0.0f;
  if (num_bits_ == 4) {
    for (std::size_t j = 0; j < w; ++j) {
      const std::uint8_t c = codes[i + j * n];
      // Byte j packs sub-vectors 2j and 2j + 1, whose sixteen entries start at 32j and 32j + 16.
      sum += table_[32 * j + (c & 0x0F)] + table_[32 * j + 16 + (c >> 4)];
    }
  } else {
    for (std::size_t j = 0; j < w; ++j) sum += table_[j * 256 + codes[i + j * n]];
  }
  return sum;
}

void PQDistCalculator::prefetch(std::size_t i) const {
  const auto codes = pq_code_->values();
  const std::size_t n = codes.size() / width();
  // A row's bytes lie n apart, so with many rows they fall on different cache lines and need one
  // prefetch each. It is a hint and changes no result.
  for (std::size_t j = 0; j < width(); ++j) __builtin_prefetch(codes.data() + i + j * n);
}

// The argument is ignored: all rows are scored whatever its value.
std::vector<float> PQDistCalculator::distance_all(std::size_t) const {
  return distance_all();
}

std::vector<float> PQDistCalculator::distance_all() const {
  return sum_distances(table_, num_bits_, num_sub_vectors_, pq_code_->values());
}

Result<std::unique_ptr<const PQDistCalculator>> pq_dist_calculator(
    const ProductQuantizationStorage& storage, const columnar::Array& query) {
  const auto& parts = storage.parts();
  // pq_storage_from_batch has turned Cosine into L2 by now, so what is refused here is another
  // metric, such as Hamming.
  if (parts.distance_type != DistanceType::L2 && parts.distance_type != DistanceType::Dot) {
    return index_error(
        fmt::format("PQ storage cannot score distance type {}", parts.distance_type));
  }
  QUARN_ASSIGN_OR_RETURN(
      auto table, query_table(quantizer_of(parts), query, parts.distance_type, parts.lanes.get()));
  return std::make_unique<const PQDistCalculator>(
      std::move(table), parts.pq_code, parts.num_sub_vectors, parts.num_bits, parts.distance_type);
}

// Scores bare codes without a storage, by L2 whatever metric the quantizer names. The codes must
// be transposed; empty codes give an empty array.
Result<std::shared_ptr<const columnar::Float32Array>> pq_l2_distances(
    const ProductQuantizer& quantizer, const columnar::Array& query,
    std::span<const std::uint8_t> codes) {
  if (!is_float_element(query.type())) {
    return index_error(fmt::format("unsupported data type: {}", query.type().to_string()));
  }
  QUARN_TRY(check_pq_layout(quantizer));
  const std::size_t width = code_width_of(quantizer.num_bits, quantizer.num_sub_vectors);
  // The row count is the stride through the codes, so a remainder would shift all later reads. At
  // width 8, 100 bytes leave 4 over and are refused.
  if (codes.size() % width != 0) {
    return index_error(
        fmt::format("PQ: {} code bytes are no whole rows of {} bytes", codes.size(), width));
  }
  QUARN_ASSIGN_OR_RETURN(auto table, query_table(quantizer, query, DistanceType::L2));
  return columnar::Float32Array::from(
      sum_distances(table, quantizer.num_bits, quantizer.num_sub_vectors, codes));
}

Result<quarn_core::Bitmap32> included_fragments(
    const std::shared_ptr<const columnar::UInt64Array>& row_ids) {
  if (!row_ids) return index_error("PQIndex::calculate_included_frags: PQ is not initialized");
  std::vector<std::uint32_t> fragments;
  fragments.reserve(static_cast<std::size_t>(row_ids->length()));
  for (const std::uint64_t id : row_ids->values()) {
    // The fragment number is the upper half of a row id: (7 << 32) + 5 belongs to fragment 7.
    fragments.push_back(static_cast<std::uint32_t>(id >> 32));
  }
  // std::unique drops equal neighbours only, so the sort has to come first.
  std::sort(fragments.begin(), fragments.end());
  fragments.erase(std::unique(fragments.begin(), fragments.end()), fragments.end());
  return quarn_core::Bitmap32::of(fragments);
}

// Keeps the chosen rows in each run, so the result is transposed too, with a run length of
// kept_positions.size(). From a0 b0 c0 a1 b1 c1 with 3 rows, positions 0 and 2 give a0 c0 a1 c1.
// Positions are taken in the order given, and a repeated one repeats its row.
Result<std::shared_ptr<const columnar::UInt8Array>> filter_transposed_codes(
    std::span<const std::uint8_t> codes, std::size_t num_rows,
    std::span<const std::uint64_t> kept_positions) {
  // Zero rows are handled apart, because the remainder would divide by zero; they are accepted
  // only together with empty codes.
  if (num_rows == 0 ? !codes.empty() : codes.size() % num_rows != 0) {
    return index_error(
        fmt::format("PQ: {} codes are no whole runs of {} rows", codes.size(), num_rows));
  }
  // All positions are tested before copying starts, so the loop over the runs can index without a
  // check.
  for (const std::uint64_t position : kept_positions) {
    if (position >= num_rows) {
      return index_error(fmt::format("PQ: kept row {} of {} rows", position, num_rows));
    }
  }
  const std::size_t runs = num_rows == 0 ? 0 : codes.size() / num_rows;
  std::vector<std::uint8_t> out;
  out.reserve(runs * kept_positions.size());
  for (std::size_t run = 0; run < runs; ++run) {
    const std::uint8_t* start = codes.data() + run * num_rows;
    for (const std::uint64_t position : kept_positions) out.push_back(start[position]);
  }
  return columnar::UInt8Array::from(std::move(out));
}

}  // namespace quarn_index
