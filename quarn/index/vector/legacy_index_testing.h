#pragma once

// Layout-0.1 IVF-PQ index files for tests, fuzzing and benchmarks: partition blocks (codes
// row-major, then row ids) back to back, then the framed `Index` message with the stages
// [Ivf, Pq] and the trailer, written under `_indices/<uuid>/index.idx` of a dataset on a
// memory store; and an IVF-PQ index trained over given float vectors.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/random.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/index_files_testing.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/kmeans.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/object_store.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/dataset.h"

namespace quarn::testing {

// A dataset that holds only what index opening reads: its store, base path and session.
inline Dataset index_only_dataset(std::shared_ptr<objstore::ObjectStore> inner,
                                  std::string_view base = "t") {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = std::move(inner);
  store->scheme = "memory";
  Dataset dataset;
  dataset.object_store = std::move(store);
  dataset.base = quarn_io::Path::from(base);
  dataset.session = new_session();
  return dataset;
}

struct LegacyPartition {
  std::vector<std::uint8_t> codes;  // row-major, num_sub_vectors bytes per row
  std::vector<std::uint64_t> row_ids;
};

// The `Index` message of an IVF-PQ index whose partition blocks start at `offsets`.
inline quarn::index::pb::Index ivf_pq_message(const quarn_index::IvfModel& ivf,
                                              const quarn_index::ProductQuantizer& pq,
                                              quarn_linalg::DistanceType metric) {
  quarn::index::pb::Index index;
  index.set_name("embedding_idx");
  index.add_columns("embedding");
  auto* vector = index.mutable_vector_index();
  vector->set_spec_version(1);
  vector->set_dimension(static_cast<std::uint32_t>(pq.dimension));
  vector->set_metric_type(static_cast<quarn::index::pb::VectorMetricType>(metric));
  *vector->add_stages()->mutable_ivf() = quarn_index::ivf_model_to_pb(ivf).value();
  auto* stage = vector->add_stages()->mutable_pq();
  stage->set_num_bits(pq.num_bits);
  stage->set_num_sub_vectors(static_cast<std::uint32_t>(pq.num_sub_vectors));
  stage->set_dimension(static_cast<std::uint32_t>(pq.dimension));
  *stage->mutable_codebook_tensor() =
      quarn_index::tensor_from_fixed_size_list(*pq.codebook).value();
  return index;
}

// The model of `centroids` over `partitions` laid out from byte `lead` on, and the bytes.
inline quarn_index::IvfModel layout_partitions(
    std::shared_ptr<const columnar::FixedSizeListArray> centroids,
    std::span<const LegacyPartition> partitions, std::size_t lead, std::string& bytes) {
  quarn_index::IvfModel ivf;
  ivf.centroids = std::move(centroids);
  bytes.assign(lead, '\0');
  for (const LegacyPartition& partition : partitions) {
    ivf.offsets.push_back(bytes.size());
    ivf.lengths.push_back(static_cast<std::uint32_t>(partition.row_ids.size()));
    bytes.append(reinterpret_cast<const char*>(partition.codes.data()), partition.codes.size());
    bytes.append(reinterpret_cast<const char*>(partition.row_ids.data()),
                 partition.row_ids.size() * sizeof(std::uint64_t));
  }
  return ivf;
}

inline quarn_core::Result<void> write_ivf_pq_index(
    const Dataset& dataset, std::string_view uuid,
    std::shared_ptr<const columnar::FixedSizeListArray> centroids,
    const quarn_index::ProductQuantizer& pq, quarn_linalg::DistanceType metric,
    std::span<const LegacyPartition> partitions, std::size_t lead = 0) {
  std::string bytes;
  const quarn_index::IvfModel ivf =
      layout_partitions(std::move(centroids), partitions, lead, bytes);
  return quarn_index::testing::write_layout01_index(
      *dataset.object_store, quarn_index::vector_index_file(dataset.base, uuid), bytes,
      ivf_pq_message(ivf, pq, metric));
}

// Trains `num_partitions` centroids and an m-sub-vector 8-bit quantizer of the residuals
// (of the normalised vectors for cosine) over `vectors` (rows of `dim` floats; row i gets
// row id i) and writes the index.
inline quarn_core::Result<void> build_ivf_pq_index(const Dataset& dataset, std::string_view uuid,
                                                   std::span<const float> vectors, std::size_t dim,
                                                   std::size_t num_partitions, std::size_t m,
                                                   quarn_linalg::DistanceType metric,
                                                   std::uint64_t seed = 7) {
  const std::size_t rows = vectors.size() / dim;
  std::vector<float> data(vectors.begin(), vectors.end());
  if (metric == quarn_linalg::DistanceType::Cosine) {
    data = quarn_linalg::normalize_vectors(std::span<const float>(data), dim).value();
  }
  const quarn_linalg::DistanceType coarse =
      metric == quarn_linalg::DistanceType::Cosine ? quarn_linalg::DistanceType::L2 : metric;
  base::Random random(seed);
  QUARN_ASSIGN_OR_RETURN(
      columnar::ArrayRef centroid_values,
      quarn_index::train_kmeans_sampled(std::span<const float>(data), dim, num_partitions, 20, 1,
                                        random, coarse, 256));
  const auto centroids =
      quarn_index::fixed_size_list_from_values(centroid_values, static_cast<std::int32_t>(dim))
          .value();
  const auto centroid_span = quarn_index::vector_values<float>(*centroids);
  std::vector<std::uint32_t> assigned(rows);
  std::vector<float> residuals(data.size());
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row(data.data() + r * dim, dim);
    assigned[r] = quarn_index::compute_partition(centroid_span, row, coarse).value_or(0);
    for (std::size_t j = 0; j < dim; ++j) {
      residuals[r * dim + j] = metric == quarn_linalg::DistanceType::Dot
                                   ? row[j]
                                   : row[j] - centroid_span[assigned[r] * dim + j];
    }
  }
  const auto residual_list = quarn_index::fixed_size_list_from_values(
                                 columnar::Float32Array::from(std::vector<float>(residuals)),
                                 static_cast<std::int32_t>(dim))
                                 .value();
  quarn_index::PQBuildParams params;
  params.num_sub_vectors = m;
  params.num_bits = 8;
  params.max_iters = 20;
  params.kmeans_redos = 1;
  params.sample_rate = 64;
  QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizer pq,
                         quarn_index::pq_build(*residual_list, params));
  pq.distance_type = coarse;
  QUARN_ASSIGN_OR_RETURN(auto codes, quarn_index::pq_quantize(pq, *residual_list));
  const auto code_bytes = quarn_index::vector_values<std::uint8_t>(*codes);
  std::vector<LegacyPartition> partitions(num_partitions);
  for (std::size_t r = 0; r < rows; ++r) {
    LegacyPartition& partition = partitions[assigned[r]];
    partition.codes.insert(partition.codes.end(), code_bytes.begin() + r * m,
                           code_bytes.begin() + (r + 1) * m);
    partition.row_ids.push_back(r);
  }
  return write_ivf_pq_index(dataset, uuid, centroids, pq, metric, partitions);
}

}  // namespace quarn::testing
