/*
 * Trains k-means centroids from a flat buffer of vectors. The public overloads forward to one
 * template, which checks the shape, takes either all whole vectors or a reservoir sample, wraps
 * them as a fixed-size-list array and hands that to the linear-algebra library. One random
 * generator serves the sampling first and the initial centroids after it, so changing the number
 * or order of draws changes what a given seed trains.
 */
#include "quarn-index/vector/kmeans.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/base/log.h"
#include "quarn-index/vector/data_parallel.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-linalg/kmeans.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnError;
using quarn_core::Result;

// The tests look for log records under this exact text, so the two must change together.
constexpr std::string_view kTarget = "quarn_index::vector::kmeans";

template <class T>
columnar::ArrayRef values_array(std::vector<T> values) {
  // Half values are copied out as their raw 16-bit patterns, with no numeric conversion; the other
  // types hand over their buffer without a copy. The last branch takes whatever type is not named
  // above it, so a new element type needs its own branch.
  if constexpr (std::is_same_v<T, Half>) {
    std::vector<std::uint16_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bits[i] = values[i].bits;
    return columnar::Float16Array::from(std::move(bits));
  } else if constexpr (std::is_same_v<T, float>) {
    return columnar::Float32Array::from(std::move(values));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return columnar::UInt8Array::from(std::move(values));
  } else {
    return columnar::Float64Array::from(std::move(values));
  }
}

template <class T>
Result<columnar::ArrayRef> train(std::span<const T> values, std::size_t dimension, std::size_t k,
                                 std::uint32_t max_iters, std::size_t redos, base::Random& random,
                                 quarn_linalg::DistanceType distance_type,
                                 std::size_t sample_rate) {
  // Must come before the row count, which divides by the dimension.
  if (dimension == 0) {
    return std::unexpected(QuarnError::index("KMeans: training vectors of dimension 0"));
  }
  // The list array takes its width as a signed 32-bit integer, so a larger dimension would not
  // survive the cast below.
  if (dimension > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(
        QuarnError::index(fmt::format("KMeans: training vectors of dimension {}", dimension)));
  }
  // Integer division drops a trailing partial vector: 2001 values of dimension 2 are 1000 rows.
  const std::size_t rows = values.size() / dimension;
  // Exactly k rows are accepted. The check counts the whole input, before any sampling.
  if (rows < k) {
    return std::unexpected(QuarnError::index(fmt::format(
        "KMeans: can not train {} centroids with {} vectors, choose a smaller K (< {}) instead", k,
        rows, rows)));
  }
  // With k = 16 and a rate of 256 the limit is 4096 vectors: 100000 rows are sampled down to 4096,
  // while 1000 rows, or exactly 4096, are used whole without a draw.
  const std::size_t sample_size = k * sample_rate;
  std::vector<T> sample;
  if (rows > sample_size) {
    base::log_info(kTarget, "Sample {} out of {} to train kmeans of {} dim, {} clusters",
                   sample_size, rows, dimension, k);
    sample = sample_vectors(values, dimension, sample_size, random);
  } else {
    // Stops at the last whole row rather than at `values.end()`, so that the length is a multiple
    // of the list width.
    sample.assign(values.begin(), values.begin() + rows * dimension);
  }
  auto data = columnar::FixedSizeListArray::make(values_array(std::move(sample)),
                                                 static_cast<std::int32_t>(dimension));
  if (!data) return std::unexpected(quarn_core::arrow_error_to_quarn_error(data.error()));
  quarn_linalg::KMeansParams params;
  params.tolerance = 0.0001;
  params.redos = redos;
  params.max_iters = max_iters;
  params.distance_type = distance_type;
  params.init = quarn_linalg::KMeansInit::Random;
  // The same generator draws the initial centroids, so that a seeded training is reproducible.
  std::optional<quarn_linalg::Result<quarn_linalg::KMeans>> model;
  // The lambda returns nothing, so the training result leaves through `model`. A failure of the
  // parallel run itself returns here, before `model` is read.
  QUARN_TRY(
      run_data_parallel([&] { model = quarn_linalg::kmeans_train(**data, k, params, random); }));
  // `*model` is the library's Result, so this tests for a k-means error and not for an empty
  // optional.
  if (!*model) return std::unexpected(linalg_error_to_quarn_error(model->error()));
  return std::move((*model)->centroids);
}

}  // namespace

template <class T>
std::vector<T> sample_vectors(std::span<const T> values, std::size_t dimension, std::size_t count,
                              base::Random& random) {
  // Reservoir sampling: rows 0 .. count − 1 fill the slots in order; every later row i takes
  // slot j for a uniform j in [0, i] when j < count.
  const std::size_t rows = values.size() / dimension;
  // Slots hold row numbers, so a replacement changes one index and each chosen vector is copied
  // just once, at the end. `dimension` must not be 0 here; `train` has refused that already.
  std::vector<std::size_t> slots(std::min(count, rows));
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
  // For 2 slots and 3 rows, row 2 draws j from 0, 1 and 2: 0 or 1 replaces that slot, 2 drops the
  // row. Each row number is offered once, so no row can fill two slots. With `count` at or above
  // `rows` the loop does not run and the generator is left untouched.
  for (std::size_t i = slots.size(); i < rows; ++i) {
    const auto j = static_cast<std::size_t>(random.below(i + 1));
    if (j < slots.size()) slots[j] = i;
  }
  std::vector<T> sample;
  sample.reserve(slots.size() * dimension);
  for (const std::size_t row : slots) {
    const auto v = values.subspan(row * dimension, dimension);
    sample.insert(sample.end(), v.begin(), v.end());
  }
  return sample;
}

// The header only declares the template, so callers in other source files link against these
// instantiations; another element type needs a line here.
template std::vector<Half> sample_vectors(std::span<const Half>, std::size_t, std::size_t,
                                          base::Random&);
template std::vector<float> sample_vectors(std::span<const float>, std::size_t, std::size_t,
                                           base::Random&);
template std::vector<double> sample_vectors(std::span<const double>, std::size_t, std::size_t,
                                            base::Random&);
template std::vector<std::uint8_t> sample_vectors(std::span<const std::uint8_t>, std::size_t,
                                                  std::size_t, base::Random&);

// Plain overloads let `T` be deduced from the span while `train` stays private to this source
// file.
Result<columnar::ArrayRef> train_kmeans_sampled(std::span<const Half> values, std::size_t dimension,
                                                std::size_t k, std::uint32_t max_iters,
                                                std::size_t redos, base::Random& random,
                                                quarn_linalg::DistanceType distance_type,
                                                std::size_t sample_rate) {
  return train(values, dimension, k, max_iters, redos, random, distance_type, sample_rate);
}
Result<columnar::ArrayRef> train_kmeans_sampled(std::span<const float> values,
                                                std::size_t dimension, std::size_t k,
                                                std::uint32_t max_iters, std::size_t redos,
                                                base::Random& random,
                                                quarn_linalg::DistanceType distance_type,
                                                std::size_t sample_rate) {
  return train(values, dimension, k, max_iters, redos, random, distance_type, sample_rate);
}
Result<columnar::ArrayRef> train_kmeans_sampled(std::span<const double> values,
                                                std::size_t dimension, std::size_t k,
                                                std::uint32_t max_iters, std::size_t redos,
                                                base::Random& random,
                                                quarn_linalg::DistanceType distance_type,
                                                std::size_t sample_rate) {
  return train(values, dimension, k, max_iters, redos, random, distance_type, sample_rate);
}

// The distance type is not checked here: the library refuses bytes under L2, and that comes back
// as an `Arrow` error.
Result<columnar::ArrayRef> train_kmeans_sampled(std::span<const std::uint8_t> values,
                                                std::size_t dimension, std::size_t k,
                                                std::uint32_t max_iters, std::size_t redos,
                                                base::Random& random,
                                                quarn_linalg::DistanceType distance_type,
                                                std::size_t sample_rate) {
  return train(values, dimension, k, max_iters, redos, random, distance_type, sample_rate);
}

}  // namespace quarn_index
