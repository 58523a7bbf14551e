#pragma once

// The parameter records of a vector index build: one record per stage of the build
// pipeline, and the stage itself as a tagged union. A stage list runs coarse stage first:
// `Ivf` partitions the vectors, `Hnsw` (when present) is the sub-index of every partition,
// and `PQ` or `SQ` (when present, last) quantizes them.
//
// Plain values; thread-compatible.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/sq/scalar_quantizer.h"

namespace quarn_index {

// Fields in their declared order.
struct IvfBuildParams {
  uint64_t num_partitions = 32;
  // Narrowed to 32 bits for k-means.
  uint64_t max_iters = 50;
  // Ready centroids, one row per partition: nothing is sampled or trained.
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  // Training rows per partition.
  uint64_t sample_rate = 256;
  // URI of a dataset of (row id, partition) pairs that assigns the rows instead.
  std::optional<std::string> precomputed_partitions_file;
  // Unsorted shuffle files written earlier; the column is then not read. Needs `centroids`
  // and a PQ codebook.
  std::optional<PrecomputedShuffleBuffers> precomputed_shuffle_buffers;
  uint64_t shuffle_partition_batches = 1024 * 10;
  uint64_t shuffle_partition_concurrency = 2;
  // Whether partitions quantize the vectors' residuals to their centroid.
  bool use_residual = true;
  // Passed when the precomputed partitions dataset is opened.
  std::optional<std::map<std::string, std::string>> storage_options;

  // Centroids compare by identity.
  bool operator==(const IvfBuildParams&) const = default;
};

// One stage of a vector index build.
using BuildStage = std::variant<IvfBuildParams, HnswBuildParams, PQBuildParams, SQBuildParams>;

}  // namespace quarn_index
