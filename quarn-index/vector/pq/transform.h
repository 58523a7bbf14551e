#pragma once

// The product quantizer's steps of the IVF pipeline ("quarn-index/vector/transform.h"):
// residuals against the IVF centroids, and codes in place of the vectors.

#include <memory>
#include <optional>
#include <string>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/transform.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

// Each vector minus the centroid of its partition, element by element (half precision is
// computed in single precision and rounded back per element), same list size and type. The
// partition ids are `partitions` when given (one per vector), else the nearest centroid of
// every vector under `distance_type`. A null vector, a null id and a vector without a
// nearest centroid give a null row.
//
// `Index` errors: "Compute residual vector: centroid and vector length mismatch: centroid:
// 8, vector: 16", "Compute residual vector: centroids and vector type mismatch: centroid:
// Float32, vector: Float64", fewer ids than vectors, and an id that names no centroid.
// `Internal` "provide either partitions or distance type" when both are absent.
quarn_core::Result<std::shared_ptr<const columnar::FixedSizeListArray>> compute_residual(
    const columnar::FixedSizeListArray& centroids, const columnar::FixedSizeListArray& vectors,
    std::optional<quarn_linalg::DistanceType> distance_type,
    const columnar::UInt32Array* partitions);

// Replaces the vector column, same name and position, by its residuals against the
// centroids of the batch's partition ids. `Index` errors: "Compute residual vector:
// partition id column not found: {}", "Compute residual vector: original vector column not
// found: {}", "Compute residual vector: original vector column {} is not fixed size list:
// {}", and a partition id column that is not UInt32.
class ResidualTransform final : public VectorTransformer {
 public:
  ResidualTransform(CentroidsRef centroids, std::string partition_column, std::string vector_column)
      : centroids_(std::move(centroids)),
        partition_column_(std::move(partition_column)),
        vector_column_(std::move(vector_column)) {}
  std::string debug() const override { return "ResidualTransform"; }
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override;

 private:
  CentroidsRef centroids_;
  std::string partition_column_;
  std::string vector_column_;
};

// Appends the codes of `input_column` as the non-nullable `output_column`, then removes
// `input_column`; the other columns keep their order. `Index` errors: "PQ Transform: column
// {} not found in batch", "PQ Transform: column {} is not a fixed size list, got {}", and
// those of `pq_quantize`; a null vector fails to form the non-nullable column (`Arrow`).
class PQTransformer final : public VectorTransformer {
 public:
  PQTransformer(ProductQuantizer quantizer, std::string input_column, std::string output_column)
      : quantizer_(std::move(quantizer)),
        input_column_(std::move(input_column)),
        output_column_(std::move(output_column)) {}
  std::string debug() const override;
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override;

 private:
  ProductQuantizer quantizer_;
  std::string input_column_;
  std::string output_column_;
};

}  // namespace quarn_index
