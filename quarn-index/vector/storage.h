#pragma once

// `PartitionStorage`: the stored vectors of one IVF partition (flat float, flat binary,
// product-quantized, scalar-quantized), and `DistanceScorer`, the per-query object that
// scores storage rows against one query.
//
// Storages are immutable and shared by reference count between concurrent searches. A
// scorer belongs to one search: it owns its encoded query (or distance table) and shares
// the storage's buffers, so it stays valid after the storage handle is dropped.
//
// Row indices 0 ≤ i < len() are storage rows; an index outside that range is a caller
// error (the sub-indices never pass one).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

class DistanceScorer {
 public:
  virtual ~DistanceScorer() = default;
  // The distance of storage row i to the query (smaller is nearer).
  virtual float distance(std::size_t i) const = 0;
  // Cache prefetch of the bytes `distance(i)` reads.
  virtual void prefetch(std::size_t i) const = 0;
  // out[j] = distance(ids[j]) for j < ids.size() (out holds at least as many), with the
  // rows ahead prefetched: what a graph search scores per expanded node. Storages that
  // score a batch of rows faster than one by one override it.
  virtual void distances(std::span<const std::uint32_t> ids, std::span<float> out) const;
  // The distances of rows 0 … rows − 1, in row order. Storages that can score a whole
  // partition faster than row by row override it.
  virtual std::vector<float> distance_all(std::size_t rows) const;
};

using DistanceScorerPtr = std::unique_ptr<const DistanceScorer>;

class PartitionStorage {
 public:
  virtual ~PartitionStorage() = default;
  virtual std::size_t len() const = 0;
  virtual std::uint64_t row_id(std::size_t i) const = 0;
  virtual quarn_linalg::DistanceType distance_type() const = 0;
  // The stored form of the partition: its batches.
  virtual quarn_core::Result<std::vector<columnar::RecordBatchRef>> to_batches() const = 0;
  // Memory held by the storage's arrays.
  virtual std::uint64_t memory_size() const = 0;
  // A scorer for `query` (a primitive array holding one vector). `InvalidInput` for a query
  // of another length than the stored vectors; the element types each storage takes are
  // given with it.
  virtual quarn_core::Result<DistanceScorerPtr> query_scorer(
      const columnar::Array& query) const = 0;
  // A scorer whose query is stored row i; only the flat float storage has one (the others
  // refuse with `NotSupported`).
  virtual quarn_core::Result<DistanceScorerPtr> row_scorer(std::size_t i) const;
  // The distance of every row to `query`, in row order, into `out` (replacing what it
  // held): what `query_scorer(query)->distance_all(len())` gives. Storages that can score
  // a whole partition without building a scorer of their own override it, for a search
  // that goes over many partitions one after the other.
  virtual quarn_core::Result<void> distances_into(const columnar::Array& query,
                                                  std::vector<float>& out) const;
};

using PartitionStoragePtr = std::shared_ptr<const PartitionStorage>;

// The schema metadata key under which a partition batch carries its quantizer (stored).
inline constexpr std::string_view kStorageMetadataKey = "storage_metadata";

// The value of `key` in schema metadata; null without it.
const std::string* metadata_value(const columnar::Metadata& metadata, std::string_view key);

// The key of IEEE total order: negative NaN < -inf < … < -0 < +0 < … < +inf < positive NaN.
inline std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// One cache prefetch per 64-byte line of [data, data + bytes).
void prefetch_lines(const void* data, std::size_t bytes);

}  // namespace quarn_index
