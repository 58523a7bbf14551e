#pragma once

// Training of the coarse quantizer of an IVF vector index: the num_partitions centroids,
// either taken as the caller supplied them or trained by sampled k-means on a sample of the
// vector column. Cosine data is normalised and trained as L2, so cosine centroids lie in
// the normalised space. Training is not reproducible from run to run: every training draws
// its own generator from the operating system's entropy (tests may fix it:
// `set_training_seed_for_testing`, which fixes the sample too).
//
// Stateless apart from the test seed; thread-safe. Only reads the dataset.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/random.h"
#include "platform/columnar/array.h"
#include "quarn-index/vector/build_params.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-io/storage_options.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/dataset.h"
#include "quarn/dataset/training.h"  // training_random, set_training_seed_for_testing

namespace quarn {

inline constexpr std::string_view kIvfLogTarget = "quarn::index::vector::ivf";

// Training reads the partition count, the iterations, the centroids and the sample rate.
using IvfBuildParams = quarn_index::IvfBuildParams;

// A model with the centroids of `column` (vectors of `dim` values) and no partitions yet.
//
// Supplied centroids must hold num_partitions × dim values (`Index` "IVF centroids length
// mismatch: <values> != <num_partitions × dim>"); they are returned sharing their buffers,
// whatever the element or distance type, and the dataset is not read. Otherwise
// num_partitions × sample_rate rows are sampled (`sample_training_vectors`, whose errors
// pass unchanged) and k-means runs with `max_iters`, tolerance 1e-4, one run and random
// initialisation. Float16/32/64 vectors train under L2 or Dot (Cosine as L2 on normalised
// data), UInt8 vectors only under Hamming: any other pair is `Index` "Unsupported data type
// <type> with distance type <name>". A dim of 0 is `Index`; too few rows is k-means'
// `Index` "KMeans: can not train …"; normalisation and k-means failures are `Arrow`.
Result<quarn_index::IvfModel> train_ivf_centroids(const DatasetPtr& dataset,
                                                  std::string_view column, uint64_t dim,
                                                  quarn_linalg::DistanceType distance_type,
                                                  const IvfBuildParams& params);

}  // namespace quarn
