/*
 * Turns record batches of row ids and byte codes into an immutable storage and scores queries on
 * the codes without decoding the rows. Both loaders of a storage end in sq_storage_try_new, which
 * checks each batch through chunk_of and builds the offsets that locate searches. query_scorer
 * encodes a float query with the storage's own bounds and hands the codes, with a share of the
 * rows, to an SQDistanceScorer. The scorer does not check row indexes, so it relies on the size
 * checks made while loading and on indexes below len().
 */
#include "quarn-index/vector/sq/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quarn-core/datatypes/schema.h"
#include "quarn-core/json_error.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_linalg::DistanceType;

// Distances on codes. A code c stands for the value start + c·w/255 (w = end − start),
// so under L2 the start cancels out and the code difference, scaled by w/255, is the value
// difference. Under Dot it does not cancel: the dot product of the decoded query a and row
// c is dim·start² + start·(w/255)·(Σa + Σc) + (w/255)²·Σ a·c, and a row's Σc weighs in
// unless start is 0. The distance is 1 − that dot product, as on float vectors, so rows
// order as by the true dot product of their decoded values.
class SQDistanceScorer final : public DistanceScorer {
 public:
  // The query must already be encoded with the bounds of the rows. Holding rows_ keeps the batches
  // alive behind the raw pointer single_. For bounds −1..1 the width is 2, so scale_ is 4 and
  // step_ is 2/255.
  SQDistanceScorer(std::shared_ptr<const SQRows> rows, std::vector<std::uint8_t> query, bool dot,
                   const ScalarQuantizer::Bounds& bounds)
      : rows_(std::move(rows)), query_(std::move(query)), dot_(dot) {
    if (rows_->chunks.size() == 1) {
      single_ = rows_->chunks.front().sq_codes.data();
      single_dim_ = rows_->chunks.front().dim;
    }
    const auto width = static_cast<float>(bounds.end - bounds.start);
    scale_ = width * width;
    start_ = bounds.start;
    step_ = double(width) / 255.0;
    std::uint64_t query_sum = 0;
    for (std::uint8_t a : query_) query_sum += a;
    // The terms that are the same for every row: dim·start² + start·step·Σa.
    dot_constant_ = double(query_.size()) * start_ * start_ + start_ * step_ * double(query_sum);
  }

  // Query and row have equal length here, since query_scorer refuses other queries and all chunks
  // share one dimension.
  float distance(std::size_t i) const override {
    const auto codes = row_codes(i);
    const std::size_t n = std::min(codes.size(), query_.size());
    if (dot_) return dot_distance(codes.first(n));
    // Wraps as the stored definition does.
    return l2_of(quarn_linalg::squared_byte_difference(query_, codes.first(n)));
  }
  void prefetch(std::size_t i) const override {
    const auto codes = row_codes(i);
    prefetch_lines(codes.data(), codes.size());
  }
  // Takes the block path only for L2 on a single chunk, where a row's address is plain arithmetic;
  // the rest goes to the base class. out needs room for ids.size() values. With 20 ids the blocks
  // hold 8, 8 and 4, and the prefetch past the last block finds nothing to do.
  void distances(std::span<const std::uint32_t> ids, std::span<float> out) const override {
    if (dot_ || single_ == nullptr || single_dim_ != query_.size()) {
      return DistanceScorer::distances(ids, out);
    }
    // The rows of the next block load while a block is scored.
    constexpr std::size_t kBlock = 8;
    const std::size_t dim = query_.size();
    const auto prefetch_block = [&](std::size_t from) {
      for (std::size_t j = from; j < std::min(from + kBlock, ids.size()); ++j) {
        const std::uint8_t* row = single_ + std::size_t{ids[j]} * dim;
        // One request per 64 bytes of the row: dimension 100 asks at offsets 0 and 64.
        for (std::size_t at = 0; at < dim; at += 64) __builtin_prefetch(row + at);
      }
    };
    prefetch_block(0);
    std::uint32_t sums[kBlock];
    for (std::size_t from = 0; from < ids.size(); from += kBlock) {
      prefetch_block(from + kBlock);
      const std::size_t count = std::min(kBlock, ids.size() - from);
      quarn_linalg::squared_byte_differences(query_, single_, ids.subspan(from, count), sums);
      for (std::size_t j = 0; j < count; ++j) out[from + j] = l2_of(sums[j]);
    }
  }

 private:
  float dot_distance(std::span<const std::uint8_t> codes) const {
    // 64-bit sums: 255² per element overflows 32 bits past 66,052 dimensions.
    std::uint64_t products = 0;
    std::uint64_t code_sum = 0;
    for (std::size_t k = 0; k < codes.size(); ++k) {
      products += std::uint32_t(query_[k]) * codes[k];
      code_sum += codes[k];
    }
    // With one dimension, start −1, step 2/255 and both codes 255, the constant is 1 − 2 = −1, the
    // code sum adds −2 and the product adds 4: a dot product of 1 and a distance of 0.
    const double dot =
        dot_constant_ + start_ * step_ * double(code_sum) + step_ * step_ * double(products);
    return static_cast<float>(1.0 - dot);
  }

  // 65025 is 255². For bounds −1..1 a difference of 255 in one place gives 4 · 65025 / 65025 = 4,
  // the square of 1 − (−1). Another order of the float operations could change the last bit, and
  // the tests compare exactly.
  float l2_of(std::uint32_t squared_code_sum) const {
    return scale_ * static_cast<float>(squared_code_sum) / 65025.0f;
  }

  // i must be below the row count; nothing here checks it. The span views the batch's buffer and
  // stays valid as long as the rows are held.
  std::span<const std::uint8_t> row_codes(std::size_t i) const {
    if (single_ != nullptr) return {single_ + i * single_dim_, single_dim_};
    const auto [chunk, local] = rows_->locate(i);
    const auto& c = rows_->chunks[chunk];
    return c.sq_codes.subspan(local * c.dim, c.dim);
  }

  std::shared_ptr<const SQRows> rows_;
  std::vector<std::uint8_t> query_;
  bool dot_;
  // The codes of a storage of one chunk, whose rows are then found without a search.
  const std::uint8_t* single_ = nullptr;
  std::size_t single_dim_ = 0;
  float scale_ = 0;
  double start_ = 0;
  double step_ = 0;
  double dot_constant_ = 0;
};

Result<SQStorageChunk> chunk_of(const columnar::RecordBatchRef& batch) {
  const auto row_id_column = batch->column_by_name(quarn_core::kRowIdColumn);
  if (!row_id_column) return index_error("Row ID column not found in the batch");
  auto row_ids = columnar::downcast<columnar::UInt64Array>(row_id_column);
  if (!row_ids) return index_error("Row ID column is not of type UInt64");
  const auto code_column = batch->column_by_name(kSqCodeColumn);
  if (!code_column) return index_error("SQ code column not found in the batch");
  const auto codes = columnar::downcast<FixedSizeListArray>(code_column);
  if (!codes || codes->values()->type().id() != columnar::TypeId::UInt8) {
    return index_error("SQ code column is not FixedSizeList<u8>");
  }
  const auto dim = static_cast<std::uint32_t>(codes->list_size());
  const auto bytes = vector_values<std::uint8_t>(*codes);
  // Later row accesses step by dim through these bytes, so the count must match exactly: 3 rows of
  // dimension 5 need 15.
  if (bytes.size() != static_cast<std::size_t>(batch->num_rows()) * dim) {
    return index_error(fmt::format("SQ code column holds {} bytes for {} rows of dimension {}",
                                   bytes.size(), batch->num_rows(), dim));
  }
  return SQStorageChunk{batch, dim, std::move(row_ids), bytes};
}

}  // namespace

std::pair<std::size_t, std::size_t> SQRows::locate(std::size_t i) const {
  // The last chunk whose offset is ≤ i: among equal offsets (empty chunks) the last wins.
  const auto chunk_count = chunks.size();
  // The final offset, the row total, is left out of the search, so the result is a real chunk. The
  // first offset is 0 and never greater than i, so the subtraction below cannot wrap. With offsets
  // 0, 5, 5, 12, row 5 gives chunk 2 at local row 0 and row 4 gives chunk 0 at local row 4.
  const auto after =
      std::upper_bound(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(chunk_count),
                       static_cast<std::uint64_t>(i),
                       [](std::uint64_t row, std::uint32_t offset) { return row < offset; });
  const auto chunk = static_cast<std::size_t>(after - offsets.begin()) - 1;
  return {chunk, i - offsets[chunk]};
}

std::uint64_t ScalarQuantizationStorage::row_id(std::size_t i) const {
  const auto [chunk, local] = locate(i);
  return rows_->chunks[chunk].row_ids->value(static_cast<std::int64_t>(local));
}

Result<std::vector<columnar::RecordBatchRef>> ScalarQuantizationStorage::to_batches() const {
  std::vector<columnar::RecordBatchRef> batches;
  for (const auto& chunk : rows_->chunks) batches.push_back(chunk.batch);
  return batches;
}

std::uint64_t ScalarQuantizationStorage::memory_size() const {
  std::uint64_t size = 0;
  for (const auto& chunk : rows_->chunks) size += std::uint64_t(chunk.batch->array_memory_size());
  return size;
}

// The metric is checked first, then the element type, then the length, so a query wrong in several
// ways reports the first of these. The query is encoded with the storage's bounds because codes
// are comparable only within one range.
Result<DistanceScorerPtr> ScalarQuantizationStorage::query_scorer(
    const columnar::Array& query) const {
  if (distance_type_ == DistanceType::Hamming) {
    return index_error("We should not reach here: sq distance can only be L2 or Dot");
  }
  std::vector<std::uint8_t> codes;
  const bool known = dispatch_float_type(
      query.type().id(),
      [&]<class T>() {
        codes = sq_encode_values(primitive_values<T>(query), quantizer_.bounds);
        return true;
      },
      [] { return false; });
  if (!known) return index_error("Unsupported data type for ScalarQuantizationStorage");
  if (codes.size() != quantizer_.dim) {
    return invalid_input(fmt::format("query of length {} for a storage of dimension {}",
                                     codes.size(), quantizer_.dim));
  }
  return std::make_unique<const SQDistanceScorer>(
      rows_, std::move(codes), distance_type_ == DistanceType::Dot, quantizer_.bounds);
}

// Offsets and chunks grow together, so that offsets[k] is the first storage row of chunk k and the
// last offset is the row count. An empty batch still gets a chunk, which keeps chunk numbers equal
// to batch numbers.
Result<SQStoragePtr> sq_storage_try_new(std::uint16_t num_bits, DistanceType distance_type,
                                        ScalarQuantizer::Bounds bounds,
                                        std::span<const columnar::RecordBatchRef> batches) {
  if (batches.empty()) return index_error("SQ storage needs at least one batch");
  auto rows = std::make_shared<SQRows>();
  rows->offsets.reserve(batches.size() + 1);
  rows->offsets.push_back(0);
  std::uint64_t total = 0;
  for (const auto& batch : batches) {
    QUARN_ASSIGN_OR_RETURN(auto chunk, chunk_of(batch));
    if (!rows->chunks.empty() && chunk.dim != rows->chunks.front().dim) {
      return index_error(fmt::format("SQ code column of list size {} in a storage of dimension {}",
                                     chunk.dim, rows->chunks.front().dim));
    }
    // Summed in 64 bits and checked before the narrowing to the 32-bit offsets, so the total
    // cannot wrap unnoticed.
    total += std::uint64_t(batch->num_rows());
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return index_error(fmt::format("SQ storage of {} rows or more: at most 2^32 - 1", total));
    }
    rows->offsets.push_back(static_cast<std::uint32_t>(total));
    rows->chunks.push_back(std::move(chunk));
  }
  // The dimension is taken from the codes themselves, not from the caller. This has to happen
  // before rows is moved away below.
  const ScalarQuantizer quantizer{num_bits, rows->chunks.front().dim, bounds};
  return std::make_shared<const ScalarQuantizationStorage>(quantizer, distance_type,
                                                           std::move(rows));
}

Result<SQStoragePtr> sq_storage_from_metadata(const columnar::RecordBatchRef& batch,
                                              DistanceType distance_type) {
  const std::string* text = metadata_value(batch->schema()->metadata(), kStorageMetadataKey);
  if (text == nullptr) return std::unexpected(QuarnError::schema("metadata not found"));
  // A parse error passes through with its own kind. Of the parsed metadata, only num_bits and the
  // bounds go into the storage.
  QUARN_ASSIGN_OR_RETURN(auto parsed, sq_metadata_from_json(*text));
  const columnar::RecordBatchRef batches[] = {batch};
  return sq_storage_try_new(parsed.num_bits, distance_type, parsed.bounds, batches);
}

Result<ScalarQuantizationMetadata> sq_storage_load(const quarn_file::FileReader& reader) {
  const std::string* text = metadata_value(reader.schema().metadata, kSqMetadataKey);
  if (text == nullptr) {
    return index_error(
        fmt::format("Reading SQ metadata: metadata key {} not found", kSqMetadataKey));
  }
  // Here a parse failure becomes an Index error that keeps only the text, unlike in
  // sq_storage_from_metadata.
  auto parsed = sq_metadata_from_json(*text);
  if (!parsed) {
    return index_error(fmt::format("Failed to parse index metadata: {}", parsed.error().text()));
  }
  return *parsed;
}

// Reads with the file's full schema, so further columns come along. The range gives one batch and
// hence one chunk, which lets L2 scoring take the block path. Storage row i is file row
// range.start + i.
Result<SQStoragePtr> sq_storage_load_partition(const quarn_file::FileReader& reader, RowRange range,
                                               DistanceType distance_type,
                                               const ScalarQuantizationMetadata& metadata) {
  QUARN_ASSIGN_OR_RETURN(auto batch, reader.read_range(range.start, range.end, reader.schema()));
  const columnar::RecordBatchRef batches[] = {batch};
  return sq_storage_try_new(metadata.num_bits, distance_type, metadata.bounds, batches);
}

}  // namespace quarn_index
