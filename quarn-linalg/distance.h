#pragma once

// Pairwise distance kernels over contiguous slices. Every kernel returns a single-precision
// value whatever the element type, allocates nothing and has no error path: overflow,
// infinities and NaN follow IEEE 754 arithmetic, and a zero norm gives the IEEE result of
// the divisions.
//
// The summation order of each kernel is fixed (lane counts, blocks and tails, horizontal
// sums), so a distance is the same bits on every run and every thread count; the sources
// are built with -ffp-contract=off and without -ffast-math to keep it so. The
// single-precision forms use 256-bit AVX registers (fused multiply-add in the cosine
// kernel): the library requires an x86-64 processor with AVX and FMA.
//
// Both slices of a kernel are meant to have the same length. Where they do not, the kernels
// read only the common prefix (min of the two lengths), so a mismatch can give a
// meaningless distance but never reads past either slice.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/half.h"
#include "quarn-linalg/distance_type.h"
#include "quarn-linalg/error.h"

namespace quarn_linalg {

// Half-precision elements: IEEE binary16 bit patterns, as columns store them.
using Half = base::Half;

// Σ (xᵢ − yᵢ)²: the squared distance.
float l2_distance(std::span<const Half> x, std::span<const Half> y);
float l2_distance(std::span<const float> x, std::span<const float> y);
float l2_distance(std::span<const double> x, std::span<const double> y);

// Σ xᵢ·yᵢ.
float dot_product(std::span<const Half> x, std::span<const Half> y);
float dot_product(std::span<const float> x, std::span<const float> y);
float dot_product(std::span<const double> x, std::span<const double> y);

// 1 − dot_product(x, y).
float dot_distance(std::span<const Half> x, std::span<const Half> y);
float dot_distance(std::span<const float> x, std::span<const float> y);
float dot_distance(std::span<const double> x, std::span<const double> y);

// √(Σ xᵢ²).
float norm_l2(std::span<const Half> x);
float norm_l2(std::span<const float> x);
float norm_l2(std::span<const double> x);

// Cosine distance when the caller already holds x_norm = norm_l2(x), as a query compared
// with many vectors does.
float cosine_distance_with_norm(std::span<const Half> x, float x_norm, std::span<const Half> y);
float cosine_distance_with_norm(std::span<const float> x, float x_norm, std::span<const float> y);
float cosine_distance_with_norm(std::span<const double> x, float x_norm, std::span<const double> y);

// cosine_distance_with_norm(x, norm_l2(x), y).
float cosine_distance(std::span<const Half> x, std::span<const Half> y);
float cosine_distance(std::span<const float> x, std::span<const float> y);
float cosine_distance(std::span<const double> x, std::span<const double> y);

// Register forms for vectors of exactly 8 or 16 single-precision values: no chunking, no
// tail, the whole vector summed by one horizontal sum.
float l2_distance_fixed(std::span<const float, 8> x, std::span<const float, 8> y);
float l2_distance_fixed(std::span<const float, 16> x, std::span<const float, 16> y);
float cosine_distance_fixed(std::span<const float, 8> x, float x_norm, std::span<const float, 8> y);
float cosine_distance_fixed(std::span<const float, 16> x, float x_norm,
                            std::span<const float, 16> y);

// One query against the vectors held back to back in `batch`, each of query.size() values:
// out[i] is the distance to vector i, for as many vectors as both `batch` holds in full and
// `out` has room for; returns that count. These are the kernels of the single-precision
// distance streams: at dimension 8 and 16 the register forms above, otherwise l2_distance,
// dot_distance and cosine_distance_with_norm, with the same bits as one call per vector. An
// empty query gives no distances.
std::size_t l2_distance_many(std::span<const float> query, std::span<const float> batch,
                             std::span<float> out);
std::size_t dot_distance_many(std::span<const float> query, std::span<const float> batch,
                              std::span<float> out);
std::size_t cosine_distance_many(std::span<const float> query, float query_norm,
                                 std::span<const float> batch, std::span<float> out);

// The number of bit positions in which two byte vectors differ, as a float (exact below
// 2²⁴).
float hamming_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// Σ (x[k] − y[k])² over the common length of two byte vectors, wrapping in 32 bits: the
// sum behind the L2 distance of scalar-quantized codes. Integer sums wrap alike in any
// order, so every instruction set gives the bits of the one-by-one sum.
std::uint32_t squared_byte_difference(std::span<const std::uint8_t> x,
                                      std::span<const std::uint8_t> y);
// The same sum from `query` to each of the byte vectors of query.size() bytes at
// base + rows[i] · query.size(), into out[i], for i below both rows.size() and out.size():
// one kernel choice and no call per vector for a graph search's batch of neighbours.
void squared_byte_differences(std::span<const std::uint8_t> query, const std::uint8_t* base,
                              std::span<const std::uint32_t> rows, std::span<std::uint32_t> out);

template <class T>
using DistanceFn = float (*)(std::span<const T>, std::span<const T>);

// The pairwise function of a distance type for T = Half, float or double: L2 → l2_distance,
// Cosine → cosine_distance, Dot → dot_distance. Hamming works on bytes and has none:
// InvalidArgument.
template <class T>
Result<DistanceFn<T>> distance_func(DistanceType type);

}  // namespace quarn_linalg
