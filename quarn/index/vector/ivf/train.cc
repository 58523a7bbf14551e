/*
 * Yields an IVF model that holds centroids and nothing else, by one of two roads. Supplied
 * centroids are checked for their number of values and handed on, before the dimension check and
 * before the dataset is touched. Otherwise a sample of the column is loaded, normalised when the
 * distance is cosine, and passed to k-means for its element type, which gives back one flat array
 * that is then cut into rows of `dim` values. Errors end the road at the step where they arise.
 */
#include "quarn/index/vector/ivf/train.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include "platform/base/log.h"
#include "quarn-index/vector/kmeans.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance_arrow.h"
#include "quarn/dataset/training.h"

namespace quarn {

using quarn_core::QuarnError;
namespace {

using columnar::FixedSizeListArray;
using quarn_linalg::DistanceType;

// Measured on the steady clock, so a change of the system time cannot distort the logged
// durations.
float seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

// Picks the k-means instantiation by the element type of the vectors. The result is the flat run
// of centroid values, which the caller shapes into a list. Cosine does not arrive here:
// `train_ivf_centroids` has turned it into L2 by then.
Result<columnar::ArrayRef> train_sampled(const FixedSizeListArray& data, DistanceType distance_type,
                                         const IvfBuildParams& params) {
  const auto dim = static_cast<size_t>(data.list_size());
  const auto max_iters = static_cast<uint32_t>(params.max_iters);
  base::Random random = training_random();
  // A callable, because it serves both as the answer for bytes and as the fallback that the float
  // dispatch runs for an element type it does not take.
  const auto unsupported = [&]() -> Result<columnar::ArrayRef> {
    return std::unexpected(
        QuarnError::index(fmt::format("Unsupported data type {} with distance type {}",
                                      columnar::type_id_name(data.value_field()->type().id()),
                                      quarn_linalg::to_string(distance_type))));
  };
  const columnar::TypeId element = data.value_field()->type().id();
  // Bytes are settled before the float dispatch. UInt8 under L2, for instance, ends as
  // "Unsupported data type UInt8 with distance type l2".
  if (element == columnar::TypeId::UInt8) {
    if (distance_type != DistanceType::Hamming) return unsupported();
    return quarn_index::train_kmeans_sampled(quarn_index::vector_values<uint8_t>(data), dim,
                                             params.num_partitions, max_iters, 1, random,
                                             distance_type, params.sample_rate);
  }
  return quarn_index::dispatch_float_type(
      element,
      [&]<class T>() {
        return quarn_index::train_kmeans_sampled(quarn_index::vector_values<T>(data), dim,
                                                 params.num_partitions, max_iters, 1, random,
                                                 distance_type, params.sample_rate);
      },
      unsupported);
}

}  // namespace

Result<quarn_index::IvfModel> train_ivf_centroids(const DatasetPtr& dataset,
                                                  std::string_view column, uint64_t dim,
                                                  DistanceType distance_type,
                                                  const IvfBuildParams& params) {
  if (params.centroids) {
    base::log_info(kIvfLogTarget, "Pre-computed IVF centroids is provided, skip IVF training");
    // Counts single values, not rows: 4 partitions of dimension 4 need 16.
    const auto values = uint64_t(params.centroids->values()->length());
    if (values != params.num_partitions * dim) {
      return std::unexpected(QuarnError::index(fmt::format(
          "IVF centroids length mismatch: {} != {}", values, params.num_partitions * dim)));
    }
    return quarn_index::IvfModel{params.centroids, {}, {}};
  }
  // Refused here: k-means would divide the sample by it.
  if (dim == 0 || dim > uint64_t(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(
        QuarnError::index(fmt::format("IVF training: vectors of dimension {}", dim)));
  }
  // A rate of 256 and 16 partitions ask for 4096 rows.
  const uint64_t sample_size = params.sample_rate * params.num_partitions;
  const auto load_start = std::chrono::steady_clock::now();
  base::log_info(kIvfLogTarget, "Loading training data for IVF. Sample size: {}", sample_size);
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef sample,
                         sample_training_vectors(dataset, column, sample_size));
  base::log_info(kIvfLogTarget, "Finished loading training data in {:02} seconds",
                 seconds_since(load_start));
  auto data = std::dynamic_pointer_cast<const FixedSizeListArray>(sample);
  if (!data) {
    return std::unexpected(QuarnError::index(
        fmt::format("IVF training: sample of type {}", sample->type().to_string())));
  }
  // Data and distance must change together: between unit vectors the squared L2 distance is 2 −
  // 2·cos, so L2 ranks them as cosine does, which it would not for raw lengths.
  if (distance_type == DistanceType::Cosine) {
    auto normalized = quarn_linalg::normalize_fsl(*data);
    if (!normalized) {
      return std::unexpected(quarn_index::linalg_error_to_quarn_error(normalized.error()));
    }
    data = std::move(*normalized);
    distance_type = DistanceType::L2;
  }
  base::log_info(kIvfLogTarget, "Start to train IVF model");
  const auto train_start = std::chrono::steady_clock::now();
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef values, train_sampled(*data, distance_type, params));
  // The cast keeps the value, as the range check above bounds `dim` by the int32_t maximum.
  QUARN_ASSIGN_OR_RETURN(auto centroids,
                         quarn_index::fixed_size_list_from_values(std::move(values), int32_t(dim)));
  base::log_info(kIvfLogTarget, "Trained IVF model in {:02} seconds", seconds_since(train_start));
  return quarn_index::IvfModel{std::move(centroids), {}, {}};
}

}  // namespace quarn
