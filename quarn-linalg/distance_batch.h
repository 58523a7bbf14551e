#pragma once

// Distances between one query and many vectors held back to back in one contiguous slice
// (vector i is elements [i·dimension, (i+1)·dimension); elements after the last full vector
// are ignored), multivector document scores, and L2 normalisation of a vector column.
//
// Every function checks its shape before reading: a dimension of 0 or a query whose length
// is not the dimension is InvalidInput, so no kernel ever reads past the query. Results are
// pure functions of the inputs; a stream belongs to one consumer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarn-linalg/distance.h"
#include "quarn-linalg/distance_type.h"
#include "quarn-linalg/error.h"

namespace quarn_linalg {

// A single-pass sequence of distances, one per full vector of the batch, in batch order. It
// borrows the query and the batch (both must outlive it) and holds what was computed once at
// creation (the query norm for cosine). Thread-compatible.
class DistanceStream {
 public:
  virtual ~DistanceStream() = default;

  // The next distance, or nullopt at the end.
  virtual std::optional<float> next() = 0;
  // The exact number of distances still to come.
  virtual std::size_t remaining() const = 0;
  // Writes the next distances into `out`, as many as it has room for and the stream still
  // holds, and returns how many: the values next() would give one by one, for one call per
  // run instead of one per vector.
  virtual std::size_t next_many(std::span<float> out);

  // Advances by n (by calling next n times).
  void skip(std::size_t n);
  // skip(n), then next().
  std::optional<float> nth(std::size_t n);
};

using DistanceStreamPtr = std::unique_ptr<DistanceStream>;

// l2_distance(query, vᵢ); single precision with dimension 8 or 16 uses the register form.
Result<DistanceStreamPtr> l2_distance_iter_new(std::span<const Half> query,
                                               std::span<const Half> batch, std::size_t dimension);
Result<DistanceStreamPtr> l2_distance_iter_new(std::span<const float> query,
                                               std::span<const float> batch, std::size_t dimension);
Result<DistanceStreamPtr> l2_distance_iter_new(std::span<const double> query,
                                               std::span<const double> batch,
                                               std::size_t dimension);

// dot_distance(query, vᵢ).
Result<DistanceStreamPtr> dot_distance_iter_new(std::span<const Half> query,
                                                std::span<const Half> batch, std::size_t dimension);
Result<DistanceStreamPtr> dot_distance_iter_new(std::span<const float> query,
                                                std::span<const float> batch,
                                                std::size_t dimension);
Result<DistanceStreamPtr> dot_distance_iter_new(std::span<const double> query,
                                                std::span<const double> batch,
                                                std::size_t dimension);

// cosine_distance_with_norm(query, norm_l2(query), vᵢ), the norm computed once here; single
// precision with dimension 8 or 16 uses the register form.
Result<DistanceStreamPtr> cosine_distance_iter_new(std::span<const Half> query,
                                                   std::span<const Half> batch,
                                                   std::size_t dimension);
Result<DistanceStreamPtr> cosine_distance_iter_new(std::span<const float> query,
                                                   std::span<const float> batch,
                                                   std::size_t dimension);
Result<DistanceStreamPtr> cosine_distance_iter_new(std::span<const double> query,
                                                   std::span<const double> batch,
                                                   std::size_t dimension);

// hamming_distance(query, vᵢ) over byte vectors.
Result<DistanceStreamPtr> hamming_distance_iter_new(std::span<const std::uint8_t> query,
                                                    std::span<const std::uint8_t> batch,
                                                    std::size_t dimension);

// All distances of a stream, in order, in one buffer sized from remaining().
std::vector<float> collect(DistanceStream& stream);

// One distance per full vector of `vectors`, in order: the streams above, drained.
Result<std::vector<float>> l2_distance_batch(std::span<const Half> query,
                                             std::span<const Half> vectors, std::size_t dimension);
Result<std::vector<float>> l2_distance_batch(std::span<const float> query,
                                             std::span<const float> vectors, std::size_t dimension);
Result<std::vector<float>> l2_distance_batch(std::span<const double> query,
                                             std::span<const double> vectors,
                                             std::size_t dimension);
Result<std::vector<float>> cosine_distance_batch(std::span<const Half> query,
                                                 std::span<const Half> vectors,
                                                 std::size_t dimension);
Result<std::vector<float>> cosine_distance_batch(std::span<const float> query,
                                                 std::span<const float> vectors,
                                                 std::size_t dimension);
Result<std::vector<float>> cosine_distance_batch(std::span<const double> query,
                                                 std::span<const double> vectors,
                                                 std::size_t dimension);
Result<std::vector<float>> dot_distance_batch(std::span<const Half> query,
                                              std::span<const Half> vectors, std::size_t dimension);
Result<std::vector<float>> dot_distance_batch(std::span<const float> query,
                                              std::span<const float> vectors,
                                              std::size_t dimension);
Result<std::vector<float>> dot_distance_batch(std::span<const double> query,
                                              std::span<const double> vectors,
                                              std::size_t dimension);
// The query is compared with chunks of `dimension` bytes (the vectors' own size).
Result<std::vector<float>> hamming_distance_batch(std::span<const std::uint8_t> query,
                                                  std::span<const std::uint8_t> vectors,
                                                  std::size_t dimension);

// One document of a multivector column: its vectors back to back, or nullopt for a null row.
template <class T>
using DocumentRow = std::optional<std::span<const T>>;

// One score per document row, in row order: 1 − Σ over the query vectors q (the query's
// values in chunks of `dimension`) of the best match of q among the row's vectors. For L2,
// Cosine and Dot the best match is the largest similarity 1 − d(q, v) in the IEEE total order
// of floats; for Hamming (byte vectors only) it is the smallest Hamming distance. A null row,
// and a row that holds no vectors, scores NaN.
//
// InvalidInput: dimension 0, a query or a row whose length is not a multiple of dimension.
// InvalidArgument: Hamming with a float query, or another distance type with bytes.
Result<std::vector<float>> multivec_distance(std::span<const Half> query,
                                             std::span<const DocumentRow<Half>> documents,
                                             std::size_t dimension, DistanceType type);
Result<std::vector<float>> multivec_distance(std::span<const float> query,
                                             std::span<const DocumentRow<float>> documents,
                                             std::size_t dimension, DistanceType type);
Result<std::vector<float>> multivec_distance(std::span<const double> query,
                                             std::span<const DocumentRow<double>> documents,
                                             std::size_t dimension, DistanceType type);
Result<std::vector<float>> multivec_distance(std::span<const std::uint8_t> query,
                                             std::span<const DocumentRow<std::uint8_t>> documents,
                                             std::size_t dimension, DistanceType type);

// Each chunk of `dimension` values divided by its own norm √(Σ xᵢ²), summed in index order;
// a trailing partial chunk is normalised like a full one and a zero vector becomes NaN. Half
// precision squares, sums and divides in single precision, rounding the squares, the sum,
// the norm and each quotient to half. InvalidInput for dimension 0.
Result<std::vector<Half>> normalize_vectors(std::span<const Half> values, std::size_t dimension);
Result<std::vector<float>> normalize_vectors(std::span<const float> values, std::size_t dimension);
Result<std::vector<double>> normalize_vectors(std::span<const double> values,
                                              std::size_t dimension);

}  // namespace quarn_linalg
