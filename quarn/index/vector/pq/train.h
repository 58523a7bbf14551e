#pragma once

// The product quantizer of a legacy IVF_PQ index: built from a codebook the caller supplied,
// or trained on a sample of the vector column, on the residuals to the nearest IVF centroid
// when the IVF model is given (the L2 and Cosine builds give it).
//
// Stateless; thread-safe. Only reads the dataset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/dataset.h"

namespace quarn {

inline constexpr std::string_view kPqLogTarget = "quarn::index::vector::pq";

// With `params.codebook`: a quantizer over it (Float16/32/64 values, else `Index` "Wrong
// codebook data type: <type>"; cut into rows of `dim`, an `Arrow` error when dim does not
// divide it), of distance type `distance_type`, Cosine becoming L2. Nothing is read.
//
// Otherwise 2^num_bits × sample_rate rows are sampled, normalised for Cosine, replaced by
// their residuals to the nearest centroid of `ivf` (under L2) when it is given, and trained
// by `pq_build`: the quantizer's distance type is then L2 whatever `distance_type` is.
// Fewer sampled vectors than 2^num_bits is `Index` "Not enough rows to train PQ. Requires
// <2^b> rows but only <n> available"; a null vector in the sample is `Index`. Sampling,
// residual and training errors pass unchanged; normalisation failures are `Arrow`.
Result<quarn_index::ProductQuantizer> train_legacy_pq(
    const DatasetPtr& dataset, std::string_view column, uint64_t dim,
    quarn_linalg::DistanceType distance_type, const quarn_index::PQBuildParams& params,
    const std::optional<quarn_index::IvfModel>& ivf);

// The parameters as logged before training, one field a line:
// "PQBuildParams {\n    num_sub_vectors: 48,\n    …\n}".
std::string pq_build_params_debug(const quarn_index::PQBuildParams& params);

}  // namespace quarn
