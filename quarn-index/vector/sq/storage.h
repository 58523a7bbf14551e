#pragma once

// `ScalarQuantizationStorage`: the rows of one IVF partition as scalar-quantizer codes, one
// chunk per record batch it was built from (the batches are kept, the codes never copied),
// and its scorer, which computes distances on the codes.
//
// A chunk's batch holds `_rowid` (UInt64) and `__sq_code` (fixed-size list of UInt8 of
// list size dim), other columns carried along. Storage row i lies in the last chunk whose
// offset is ≤ i (empty chunks share their offset with the next), at local row i − offset.
//
// Stored partitions are input: code columns of another list size than the first chunk's,
// code bytes other than rows × dim and more than 2^32 − 1 rows are refused (`Index`), so a
// scorer never reads outside a chunk. Immutable; scorers share the chunks' buffers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-file/reader.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/sq/scalar_quantizer.h"
#include "quarn-index/vector/storage.h"

namespace quarn_index {

inline constexpr std::string_view kSqCodeColumn = "__sq_code";  // stored
inline constexpr std::string_view kSqMetadataKey = "quarn:sq";  // stored

struct SQStorageChunk {
  columnar::RecordBatchRef batch;
  std::uint32_t dim = 0;
  std::shared_ptr<const columnar::UInt64Array> row_ids;
  // dim bytes per row, row after row; views `batch`.
  std::span<const std::uint8_t> sq_codes;
};

// The offsets (one more than the chunks, from 0) and the chunks; shared with the scorers.
struct SQRows {
  std::vector<std::uint32_t> offsets;
  std::vector<SQStorageChunk> chunks;
  // The chunk of storage row i and the row's index inside it.
  std::pair<std::size_t, std::size_t> locate(std::size_t i) const;
};

class ScalarQuantizationStorage final : public PartitionStorage {
 public:
  ScalarQuantizationStorage(ScalarQuantizer quantizer, quarn_linalg::DistanceType distance_type,
                            std::shared_ptr<const SQRows> rows)
      : quantizer_(quantizer), distance_type_(distance_type), rows_(std::move(rows)) {}

  std::size_t len() const override { return rows_->offsets.back(); }
  std::uint64_t row_id(std::size_t i) const override;
  quarn_linalg::DistanceType distance_type() const override { return distance_type_; }
  quarn_core::Result<std::vector<columnar::RecordBatchRef>> to_batches() const override;
  std::uint64_t memory_size() const override;
  // Queries of Float16, Float32 or Float64 of length dim; `Index` "Unsupported data type for
  // ScalarQuantizationStorage" for other types, "We should not reach here: sq distance can
  // only be L2 or Dot" for a Hamming storage. Cosine scores as L2.
  quarn_core::Result<DistanceScorerPtr> query_scorer(const columnar::Array& query) const override;

  const ScalarQuantizer& quantizer() const { return quantizer_; }
  const std::vector<std::uint32_t>& offsets() const { return rows_->offsets; }
  const std::vector<SQStorageChunk>& chunks() const { return rows_->chunks; }
  std::pair<std::size_t, std::size_t> locate(std::size_t i) const { return rows_->locate(i); }
  // The schema of the first chunk's batch.
  const columnar::SchemaRef& schema() const { return rows_->chunks.front().batch->schema(); }

 private:
  ScalarQuantizer quantizer_;
  quarn_linalg::DistanceType distance_type_;
  std::shared_ptr<const SQRows> rows_;
};

using SQStoragePtr = std::shared_ptr<const ScalarQuantizationStorage>;

// One chunk per batch, in order. `Index` errors: no batch ("SQ storage needs at least one
// batch"), "Row ID column not found in the batch", "Row ID column is not of type UInt64",
// "SQ code column not found in the batch", "SQ code column is not FixedSizeList<u8>", and
// the stored-data checks above.
quarn_core::Result<SQStoragePtr> sq_storage_try_new(
    std::uint16_t num_bits, quarn_linalg::DistanceType distance_type,
    ScalarQuantizer::Bounds bounds, std::span<const columnar::RecordBatchRef> batches);

// The storage of a partition batch whose schema metadata holds the quantizer's JSON under
// "storage_metadata": `Schema` "metadata not found" without it, `Arrow` for JSON that does
// not parse.
quarn_core::Result<SQStoragePtr> sq_storage_from_metadata(const columnar::RecordBatchRef& batch,
                                                          quarn_linalg::DistanceType distance_type);

// The quantizer metadata of an index file of the older layout (schema metadata `quarn:sq`):
// `Index` "Reading SQ metadata: metadata key quarn:sq not found" and "Failed to parse index
// metadata: <message>".
quarn_core::Result<ScalarQuantizationMetadata> sq_storage_load(
    const quarn_file::FileReader& reader);

// Rows [range.start, range.end) of the file as one storage.
quarn_core::Result<SQStoragePtr> sq_storage_load_partition(
    const quarn_file::FileReader& reader, RowRange range, quarn_linalg::DistanceType distance_type,
    const ScalarQuantizationMetadata& metadata);

}  // namespace quarn_index
