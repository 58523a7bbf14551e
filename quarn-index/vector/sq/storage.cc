#include "quarn-index/vector/sq/storage.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quarn-core/datatypes/schema.h"
#include "quarn-core/json_error.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/vector_values.h"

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
// Σ (a[k] − b[k])² over k < n, wrapping in 32 bits. Integer sums wrap alike in any order,
// so the vector form gives the bits of the one-by-one sum.
std::uint32_t squared_code_difference_scalar(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t d = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2"))) std::uint32_t squared_code_difference_avx2(const std::uint8_t* a,
                                                                           const std::uint8_t* b,
                                                                           std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
    const __m256i d = _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y));
    const __m256i low = _mm256_unpacklo_epi8(d, zero);
    const __m256i high = _mm256_unpackhi_epi8(d, zero);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(low, low));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(high, high));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)) +
         squared_code_difference_scalar(a + k, b + k, n - k);
}

std::uint32_t squared_code_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? squared_code_difference_avx2(a, b, n) : squared_code_difference_scalar(a, b, n);
}

class SQDistanceScorer final : public DistanceScorer {
 public:
  SQDistanceScorer(std::shared_ptr<const SQRows> rows, std::vector<std::uint8_t> query, bool dot,
                   const ScalarQuantizer::Bounds& bounds)
      : rows_(std::move(rows)), query_(std::move(query)), dot_(dot) {
    const auto width = static_cast<float>(bounds.end - bounds.start);
    scale_ = width * width;
    start_ = bounds.start;
    step_ = double(width) / 255.0;
    std::uint64_t query_sum = 0;
    for (std::uint8_t a : query_) query_sum += a;
    // The terms that are the same for every row: dim·start² + start·step·Σa.
    dot_constant_ = double(query_.size()) * start_ * start_ + start_ * step_ * double(query_sum);
  }

  float distance(std::size_t i) const override {
    const auto codes = row_codes(i);
    const std::size_t n = std::min(codes.size(), query_.size());
    if (dot_) return dot_distance(codes.first(n));
    // Wraps as the stored definition does.
    const std::uint32_t sum = squared_code_difference(query_.data(), codes.data(), n);
    return scale_ * static_cast<float>(sum) / 65025.0f;
  }
  void prefetch(std::size_t i) const override {
    const auto codes = row_codes(i);
    prefetch_lines(codes.data(), codes.size());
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
    const double dot =
        dot_constant_ + start_ * step_ * double(code_sum) + step_ * step_ * double(products);
    return static_cast<float>(1.0 - dot);
  }

  std::span<const std::uint8_t> row_codes(std::size_t i) const {
    const auto [chunk, local] = rows_->locate(i);
    const auto& c = rows_->chunks[chunk];
    return c.sq_codes.subspan(local * c.dim, c.dim);
  }

  std::shared_ptr<const SQRows> rows_;
  std::vector<std::uint8_t> query_;
  bool dot_;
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
    total += std::uint64_t(batch->num_rows());
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      return index_error(fmt::format("SQ storage of {} rows or more: at most 2^32 - 1", total));
    }
    rows->offsets.push_back(static_cast<std::uint32_t>(total));
    rows->chunks.push_back(std::move(chunk));
  }
  const ScalarQuantizer quantizer{num_bits, rows->chunks.front().dim, bounds};
  return std::make_shared<const ScalarQuantizationStorage>(quantizer, distance_type,
                                                           std::move(rows));
}

Result<SQStoragePtr> sq_storage_from_metadata(const columnar::RecordBatchRef& batch,
                                              DistanceType distance_type) {
  const std::string* text = metadata_value(batch->schema()->metadata(), kStorageMetadataKey);
  if (text == nullptr) return std::unexpected(QuarnError::schema("metadata not found"));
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
  auto parsed = sq_metadata_from_json(*text);
  if (!parsed) {
    return index_error(fmt::format("Failed to parse index metadata: {}", parsed.error().text()));
  }
  return *parsed;
}

Result<SQStoragePtr> sq_storage_load_partition(const quarn_file::FileReader& reader, RowRange range,
                                               DistanceType distance_type,
                                               const ScalarQuantizationMetadata& metadata) {
  QUARN_ASSIGN_OR_RETURN(auto batch, reader.read_range(range.start, range.end, reader.schema()));
  const columnar::RecordBatchRef batches[] = {batch};
  return sq_storage_try_new(metadata.num_bits, distance_type, metadata.bounds, batches);
}

}  // namespace quarn_index
