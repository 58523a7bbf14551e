#pragma once

// The vector pipeline that every batch of an indexed column passes before it is shuffled
// into IVF partitions, written as partition data or encoded: flattening multivector rows,
// L2-normalising for cosine distance, assigning the partition id column `__ivf_part_id`,
// keeping a range of partitions, and (from "quarn-index/vector/pq/transform.h") residuals
// and product-quantizer codes.
//
// Every transform is immutable and holds no state between calls: one pipeline may be
// shared by any number of threads transforming batches at once. A transform returns a new
// batch (sharing the input's columns where it can) or an error; its input is never changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

// UInt32, nullable: null for a row that belongs to no partition (a vector without a nearest
// centroid, or a null vector).
inline constexpr std::string_view kPartIdColumn = "__ivf_part_id";

using CentroidsRef = std::shared_ptr<const columnar::FixedSizeListArray>;

class VectorTransformer {
 public:
  virtual ~VectorTransformer() = default;
  // The transform's type name and fields ("Flatten { column: \"vector\" }").
  virtual std::string debug() const = 0;
  virtual quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const = 0;
};
using VectorTransformerRef = std::shared_ptr<const VectorTransformer>;

// Partitions [start, end).
struct PartitionRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// One row per vector. A fixed-size-list column passes unchanged, the whole batch with it.
// A list column of fixed-size lists (several vectors per row) becomes a batch of exactly
// `_rowid` (each row's id repeated once per vector; a null row adds none) and the column's
// vectors; the batch must carry a UInt64 `_rowid`. `Index` errors: "Flatten: column {} not
// found in RecordBatch", "Flatten: column {} is not a vector: {}", and a list column without
// a UInt64 `_rowid`.
class Flatten final : public VectorTransformer {
 public:
  explicit Flatten(std::string column) : column_(std::move(column)) {}
  std::string debug() const override;
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override;

 private:
  std::string column_;
};

// Every vector of `input_column` divided by its L2 norm (Float16, Float32, Float64; null
// rows stay null): in place without an output column, else appended as a nullable column of
// that name. `Index` "Normalize Transform: column {} not found in RecordBatch" and for a
// column that is not a fixed-size list; other element types are `Arrow` errors.
class NormalizeTransformer final : public VectorTransformer {
 public:
  NormalizeTransformer(std::string input_column, std::optional<std::string> output_column)
      : input_column_(std::move(input_column)), output_column_(std::move(output_column)) {}
  std::string debug() const override;
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override;

 private:
  std::string input_column_;
  std::optional<std::string> output_column_;
};

// Appends `output_column` (UInt32, nullable): each vector's nearest centroid under
// `distance_type` (Float16, Float32, Float64 with L2 or Dot; UInt8 with Hamming), null for a
// null vector and for one without a nearest centroid. A batch that already has
// `output_column` passes unchanged. `Index` errors: "IvfTransformer: column {} not found in
// the RecordBatch", "IvfTransformer: column {} is not a FixedSizeListArray: {}"; `Arrow`
// errors carrying "Centroids and vectors have different dimensions: 8 != 16" and
// "Centroids and vectors have different types: Float32 != Float64", and the k-means
// refusal of a distance type the vectors cannot take.
class PartitionTransformer final : public VectorTransformer {
 public:
  PartitionTransformer(CentroidsRef centroids, quarn_linalg::DistanceType distance_type,
                       std::string input_column, std::string output_column)
      : centroids_(std::move(centroids)),
        distance_type_(distance_type),
        input_column_(std::move(input_column)),
        output_column_(std::move(output_column)) {}
  std::string debug() const override;
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override;

 private:
  CentroidsRef centroids_;
  quarn_linalg::DistanceType distance_type_;
  std::string input_column_;
  std::string output_column_;
};

// The rows whose partition id lies in the range, in row order; rows with a null id are
// dropped. `Index` "PartitionFilter: column {} not found in the RecordBatch" and for a
// column that is not UInt32.
class PartitionFilter final : public VectorTransformer {
 public:
  PartitionFilter(std::string column, PartitionRange partition_range)
      : column_(std::move(column)), partition_range_(partition_range) {}
  std::string debug() const override;
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const override;

 private:
  std::string column_;
  PartitionRange partition_range_;
};

// The IVF pipeline: its steps in order, the IVF centroids and the index's own distance
// type (Cosine stays Cosine here, though its partitions are assigned by L2).
struct IvfTransformer {
  std::vector<VectorTransformerRef> transforms;
  CentroidsRef centroids;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;

  // Every step in order on the previous step's batch; the first error ends it.
  quarn_core::Result<columnar::RecordBatchRef> transform(
      const columnar::RecordBatchRef& batch) const;
};

// Flatten; for Cosine an in-place normalisation; partition ids (Cosine by L2); a
// partition filter when a range is given. A product quantizer delegates to
// `ivf_transformer_with_pq` without codes.
IvfTransformer ivf_transformer_for_quantizer(CentroidsRef centroids,
                                             quarn_linalg::DistanceType distance_type,
                                             std::string_view vector_column,
                                             const QuantizerKind& quantizer,
                                             std::optional<PartitionRange> range);

// The steps above, then residuals for L2 and Cosine, then (when asked) the codes of the
// vector column in `__pq_code`, which replaces it.
IvfTransformer ivf_transformer_with_pq(CentroidsRef centroids,
                                       quarn_linalg::DistanceType distance_type,
                                       std::string_view vector_column,
                                       const ProductQuantizer& quantizer,
                                       std::optional<PartitionRange> range, bool with_codes);

}  // namespace quarn_index
