#pragma once

// The one entry through which the index layer trains centroids: IVF partition centroids and
// product-quantizer codebooks. It clusters a random sample of at most k × sample_rate vectors
// rather than the whole input, so the cost is bounded whatever the table's size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/random.h"
#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

using quarn_linalg::Half;

// Trains k centroids on the vectors of `values` (dimension elements each, back to back; a
// trailing partial vector is ignored). With more than k × sample_rate vectors, that many
// distinct vectors are drawn with `random` (logged at Info); otherwise all are used. The
// initial centroids are drawn with `random` too: a seeded generator trains the same
// centroids each time. Returns the k × dimension centroid values in the input's element
// type.
//
// Errors: `Index` for fewer vectors than k and for a dimension of 0; k-means errors as
// `Arrow` errors carrying their text.
quarn_core::Result<columnar::ArrayRef> train_kmeans_sampled(
    std::span<const Half> values, std::size_t dimension, std::size_t k, std::uint32_t max_iters,
    std::size_t redos, base::Random& random, quarn_linalg::DistanceType distance_type,
    std::size_t sample_rate);
quarn_core::Result<columnar::ArrayRef> train_kmeans_sampled(
    std::span<const float> values, std::size_t dimension, std::size_t k, std::uint32_t max_iters,
    std::size_t redos, base::Random& random, quarn_linalg::DistanceType distance_type,
    std::size_t sample_rate);
quarn_core::Result<columnar::ArrayRef> train_kmeans_sampled(
    std::span<const double> values, std::size_t dimension, std::size_t k, std::uint32_t max_iters,
    std::size_t redos, base::Random& random, quarn_linalg::DistanceType distance_type,
    std::size_t sample_rate);
// Byte vectors, trained by k-modes under Hamming distance: a UInt8 array.
quarn_core::Result<columnar::ArrayRef> train_kmeans_sampled(
    std::span<const std::uint8_t> values, std::size_t dimension, std::size_t k,
    std::uint32_t max_iters, std::size_t redos, base::Random& random,
    quarn_linalg::DistanceType distance_type, std::size_t sample_rate);

// `count` distinct vectors of `values` (all of them when there are fewer) drawn uniformly
// with `random` by reservoir sampling, copied in reservoir-slot order into one buffer of
// count × dimension values: slot i holds vector i unless a later vector replaced it.
template <class T>
std::vector<T> sample_vectors(std::span<const T> values, std::size_t dimension, std::size_t count,
                              base::Random& random);

}  // namespace quarn_index
