/*
 * Produces a product quantizer in one of two ways. A supplied codebook is wrapped as it is,
 * without touching the dataset. Otherwise vectors flow through a fixed sequence: sample, reject
 * nulls, normalise for Cosine, subtract the nearest centroid when an IVF model is given, check the
 * count, train. Each step replaces the data of the one before, so their order decides what the
 * codebook describes.
 */
#include "quarn/index/vector/pq/train.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "platform/base/log.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/pq/transform.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance_arrow.h"
#include "quarn/dataset/training.h"

namespace quarn {

using quarn_core::QuarnError;
namespace {

using columnar::FixedSizeListArray;
using quarn_index::ProductQuantizer;
using quarn_linalg::DistanceType;

// The steady clock keeps durations right when the system time is changed during a long training.
float seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

// For Cosine only the distance type changes here; the codebook values enter the quantizer
// untouched.
Result<ProductQuantizer> from_codebook(const columnar::ArrayRef& codebook, uint64_t dim,
                                       DistanceType distance_type,
                                       const quarn_index::PQBuildParams& params) {
  if (distance_type == DistanceType::Cosine) {
    base::log_info(kPqLogTarget, "Normalize training data for PQ training: Cosine");
    distance_type = DistanceType::L2;
  }
  // Checked before the cut into rows, so an integer codebook is reported by its type even when its
  // length would not fit either.
  if (!quarn_index::is_float_element(codebook->type())) {
    return std::unexpected(
        QuarnError::index(fmt::format("Wrong codebook data type: {}", codebook->type().debug())));
  }
  QUARN_ASSIGN_OR_RETURN(auto list,
                         quarn_index::fixed_size_list_from_values(codebook, int32_t(dim)));
  // The fields are filled by position: sub-vectors, bits, dimension, codebook, distance type.
  // Reordering the struct would break this line.
  return ProductQuantizer{params.num_sub_vectors, uint32_t(params.num_bits), size_t(dim),
                          std::move(list), distance_type};
}

}  // namespace

// The codebook is reduced to its value count, so that one of 1024 floats logs as "Some(1024
// values)" and not as its contents. Doubled braces are fmt's escape for literal ones.
std::string pq_build_params_debug(const quarn_index::PQBuildParams& params) {
  return fmt::format(
      "PQBuildParams {{\n    num_sub_vectors: {},\n    num_bits: {},\n    max_iters: {},\n"
      "    kmeans_redos: {},\n    codebook: {},\n    sample_rate: {},\n}}",
      params.num_sub_vectors, params.num_bits, params.max_iters, params.kmeans_redos,
      params.codebook ? fmt::format("Some({} values)", (*params.codebook)->length()) : "None",
      params.sample_rate);
}

Result<ProductQuantizer> train_legacy_pq(const DatasetPtr& dataset, std::string_view column,
                                         uint64_t dim, DistanceType distance_type,
                                         const quarn_index::PQBuildParams& params,
                                         const std::optional<quarn_index::IvfModel>& ivf) {
  if (params.codebook) return from_codebook(*params.codebook, dim, distance_type, params);
  base::log_info(kPqLogTarget, "Start to train PQ code: PQ{}, bits={}", params.num_sub_vectors,
                 params.num_bits);
  // Shifts past the width would be undefined; pq_build refuses such widths anyway.
  const uint64_t codes = params.num_bits < 64 ? uint64_t{1} << params.num_bits : 0;
  // With 8 bits and a sample rate of 256 this is 256 × 256 = 65536 vectors. A width of 64 or more
  // gives 0 codes, which also lets the row check further down pass, leaving the refusal to
  // pq_build.
  const uint64_t sample_size = codes * params.sample_rate;
  base::log_info(kPqLogTarget, "Loading training data for PQ. Sample size: {}", sample_size);
  const auto start = std::chrono::steady_clock::now();
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef sample,
                         sample_training_vectors(dataset, column, sample_size));
  base::log_info(kPqLogTarget, "Finished loading training data in {:02} seconds",
                 seconds_since(start));
  // The sampler returns a generic array; the cast yields null for any type other than a fixed-size
  // list.
  auto data = std::dynamic_pointer_cast<const FixedSizeListArray>(sample);
  if (!data) {
    return std::unexpected(QuarnError::index(
        fmt::format("PQ training: sample of type {}", sample->type().to_string())));
  }
  // The sampler drops null vectors; one here would train the codebook on undefined values.
  if (data->null_count() != 0) {
    return std::unexpected(QuarnError::index(
        fmt::format("PQ training: {} of the sampled vectors are null", data->null_count())));
  }
  base::log_info(kPqLogTarget, "starting to compute partitions for PQ training, sample size: {}",
                 data->length());
  // Normalising has to come before the residuals: a centroid subtracted from vectors of mixed
  // lengths would leave the length in the residual, and cosine ignores length.
  if (distance_type == DistanceType::Cosine) {
    base::log_info(kPqLogTarget, "Normalize training data for PQ training: Cosine");
    auto normalized = quarn_linalg::normalize_fsl(*data);
    if (!normalized) {
      return std::unexpected(quarn_index::linalg_error_to_quarn_error(normalized.error()));
    }
    data = std::move(*normalized);
  }
  if (ivf) {
    if (!ivf->centroids)
      return std::unexpected(QuarnError::index("PQ training: IVF model without centroids"));
    // The nearest centroid is chosen under L2 for Cosine too, as the vectors are normalised by
    // this point.
    QUARN_ASSIGN_OR_RETURN(
        data, quarn_index::compute_residual(*ivf->centroids, *data, DistanceType::L2, nullptr));
  }
  // Counted on the sample and not on the table, because dropped null vectors lower it: 256 rows
  // with 10 nulls leave 246, too few for the 256 codes of 8 bits.
  if (uint64_t(data->length()) < codes) {
    return std::unexpected(QuarnError::index(
        fmt::format("Not enough rows to train PQ. Requires {} rows but only {} available", codes,
                    data->length())));
  }
  base::log_info(kPqLogTarget, "Start train PQ: params={}", pq_build_params_debug(params));
  // The seed is drawn from the shared training generator, so fixing that generator's seed makes a
  // run repeatable.
  QUARN_ASSIGN_OR_RETURN(ProductQuantizer pq,
                         quarn_index::pq_build(*data, params, training_random().next_u64()));
  // The start was taken before sampling, so this time includes loading the data.
  base::log_info(kPqLogTarget, "Trained PQ in: {} seconds", seconds_since(start));
  return pq;
}

}  // namespace quarn
