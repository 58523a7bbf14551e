#pragma once

// Flat storages: the raw vectors of one IVF partition next to their row ids, scored
// exactly. `FlatFloatStorage` holds the vectors of a Float16, Float32 or Float64 column as
// the column has them, scored in that element type (the Float32 form is also the raw-vector
// storage on which HNSW graphs are built); `FlatBinStorage` holds packed bit vectors (UInt8)
// compared by Hamming distance.
//
// A storage's batch has exactly two columns, `_rowid` (UInt64) and `flat` (fixed-size list,
// list size = dim). Stored partitions are input: a `flat` column of another element type,
// or whose values are not rows × dim, is refused (`Index`). Immutable; scorers own their
// query and share the vector buffer.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/columnar/record_batch.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-index/vector/storage.h"

namespace quarn_index {

inline constexpr std::string_view kFlatColumn = "flat";  // stored

// The stored form of both flat quantizers: {"dim":D}.
struct FlatMetadata {
  std::uint64_t dim = 0;
};

nlohmann::json flat_metadata_to_json(const FlatQuantizer& quantizer);
nlohmann::json flat_metadata_to_json(const FlatBinQuantizer& quantizer);

// `InvalidInput` "quantizer is not FlatQuantizer" for any other member.
quarn_core::Result<FlatQuantizer> expect_flat_quantizer(const QuantizerKind& quantizer);

class FlatStorage : public PartitionStorage {
 public:
  FlatStorage(columnar::RecordBatchRef batch, quarn_linalg::DistanceType distance_type,
              std::shared_ptr<const columnar::UInt64Array> row_ids,
              std::shared_ptr<const columnar::FixedSizeListArray> vectors)
      : batch_(std::move(batch)),
        distance_type_(distance_type),
        row_ids_(std::move(row_ids)),
        vectors_(std::move(vectors)) {}

  std::size_t len() const override { return static_cast<std::size_t>(batch_->num_rows()); }
  std::uint64_t row_id(std::size_t i) const override {
    return row_ids_->value(static_cast<std::int64_t>(i));
  }
  quarn_linalg::DistanceType distance_type() const override { return distance_type_; }
  quarn_core::Result<std::vector<columnar::RecordBatchRef>> to_batches() const override {
    return std::vector<columnar::RecordBatchRef>{batch_};
  }
  std::uint64_t memory_size() const override {
    return static_cast<std::uint64_t>(batch_->array_memory_size());
  }

  const columnar::RecordBatchRef& batch() const { return batch_; }
  const std::shared_ptr<const columnar::UInt64Array>& row_ids() const { return row_ids_; }
  const std::shared_ptr<const columnar::FixedSizeListArray>& vectors() const { return vectors_; }
  std::size_t dim() const { return static_cast<std::size_t>(vectors_->list_size()); }

 protected:
  columnar::RecordBatchRef batch_;
  quarn_linalg::DistanceType distance_type_;
  std::shared_ptr<const columnar::UInt64Array> row_ids_;
  std::shared_ptr<const columnar::FixedSizeListArray> vectors_;
};

class FlatFloatStorage final : public FlatStorage {
 public:
  using FlatStorage::FlatStorage;
  // Queries of Float16, Float32 or Float64 of length dim, copied into the storage's element
  // type. The kernel is the storage's distance type's (L2, Cosine, Dot) for that type;
  // Hamming is `Index`.
  quarn_core::Result<DistanceScorerPtr> query_scorer(const columnar::Array& query) const override;
  quarn_core::Result<DistanceScorerPtr> row_scorer(std::size_t i) const override;
};

class FlatBinStorage final : public FlatStorage {
 public:
  using FlatStorage::FlatStorage;
  // Queries of UInt8 of length dim, scored by Hamming distance whatever the distance type.
  quarn_core::Result<DistanceScorerPtr> query_scorer(const columnar::Array& query) const override;
};

// The storage of vectors without row ids (HNSW construction): `_rowid` 0 … n − 1. `Index`
// for vectors that are not a fixed-size list of Float32.
quarn_core::Result<std::shared_ptr<const FlatFloatStorage>> flat_storage_new(
    std::shared_ptr<const columnar::FixedSizeListArray> vectors,
    quarn_linalg::DistanceType distance_type);

// `_rowid` and `flat` of a partition batch: `Schema` "column _rowid not found" and "column
// flat not found"; `Index` for a `_rowid` that is not UInt64 and the stored-data checks (a
// float storage takes a `flat` of Float16, Float32 or Float64, a binary one of UInt8).
quarn_core::Result<std::shared_ptr<const FlatFloatStorage>> flat_storage_from_batch(
    const columnar::RecordBatchRef& batch, quarn_linalg::DistanceType distance_type);
quarn_core::Result<std::shared_ptr<const FlatBinStorage>> flat_bin_storage_from_batch(
    const columnar::RecordBatchRef& batch, quarn_linalg::DistanceType distance_type);

}  // namespace quarn_index
