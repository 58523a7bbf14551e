#pragma once

// Which rows of a page, a batch or a fragment a read returns. Row positions count from 0
// within whatever the parameters are applied to; as offsets they are u32, and selections
// that reach 2^32 are refused when they are turned into offsets.
//
// `RowOffsets` is a shared, immutable UInt32 column with optional validity, laid out as an
// Arrow UInt32 array (values, validity, offset, length); copies and slices share its
// buffers. Once the columnar library is linked here it converts to and from its UInt32
// array without copying.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn-core/error.h"

namespace quarn_core {

class RowOffsets {
 public:
  RowOffsets() = default;
  explicit RowOffsets(std::vector<uint32_t> values,
                      std::optional<std::vector<bool>> validity = std::nullopt);

  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // The stored value, also under a null entry.
  uint32_t value(size_t i) const { return (*values_)[offset_ + i]; }
  bool is_null(size_t i) const { return validity_ && !(*validity_)[offset_ + i]; }
  bool has_nulls() const;
  // The stored values of this slice, nulls' included.
  std::span<const uint32_t> values() const;
  // Entries [offset, offset + length), sharing the buffers; the caller keeps it in range.
  RowOffsets slice(size_t offset, size_t length) const;
  // Whether both share one value buffer.
  bool shares_values_with(const RowOffsets& other) const { return values_ == other.values_; }
  // "[7, null, 3]"
  std::string debug() const;
  // Entry-wise equality, nulls compared as nulls.
  friend bool operator==(const RowOffsets& a, const RowOffsets& b);

 private:
  std::shared_ptr<const std::vector<uint32_t>> values_ =
      std::make_shared<const std::vector<uint32_t>>();
  std::shared_ptr<const std::vector<bool>> validity_;
  size_t offset_ = 0;
  size_t length_ = 0;
};

// Range [start, end); RangeFull: every row; RangeTo: [0, end); RangeFrom: start to the
// last row; Indices: the listed rows in order. An immutable value; copies share `Indices`.
class ReadBatchParams {
 public:
  enum class Kind { Range, RangeFull, RangeTo, RangeFrom, Indices };

  static ReadBatchParams range(uint64_t start, uint64_t end) {
    return ReadBatchParams(Kind::Range, start, end);
  }
  static ReadBatchParams range_full() { return ReadBatchParams(Kind::RangeFull, 0, 0); }
  static ReadBatchParams range_to(uint64_t end) { return ReadBatchParams(Kind::RangeTo, 0, end); }
  static ReadBatchParams range_from(uint64_t start) {
    return ReadBatchParams(Kind::RangeFrom, start, 0);
  }
  static ReadBatchParams indices(RowOffsets indices) {
    ReadBatchParams params(Kind::Indices, 0, 0);
    params.indices_ = std::move(indices);
    return params;
  }

  Kind kind() const { return kind_; }
  // Range and RangeFrom.
  uint64_t start() const { return start_; }
  // Range and RangeTo.
  uint64_t end() const { return end_; }
  // Indices.
  const RowOffsets& indices() const { return indices_; }
  friend bool operator==(const ReadBatchParams&, const ReadBatchParams&) = default;

 private:
  ReadBatchParams(Kind kind, uint64_t start, uint64_t end)
      : kind_(kind), start_(start), end_(end) {}
  Kind kind_;
  uint64_t start_;
  uint64_t end_;
  RowOffsets indices_;
};

// True when every selected row lies below `rows` (a null index counts as 0). A range must
// start below `rows` even when it is empty.
bool read_batch_params_valid_for(const ReadBatchParams& params, uint64_t rows);

// Rows offset .. offset + length - 1 of the selection. Never clipped: a slice that runs past
// the selection, or whose bounds overflow 64 bits, is `InvalidInput`.
Result<ReadBatchParams> read_batch_params_slice(const ReadBatchParams& params, uint64_t offset,
                                                uint64_t length);

// The selected rows as offsets. Open selections fail with "cannot materialize RangeFull" or
// "cannot materialize RangeFrom"; rows at 2^32 or above are refused.
Result<RowOffsets> read_batch_params_to_offsets(const ReadBatchParams& params);

// As above with open selections ending at `total`; rows at 2^32 or above are refused.
Result<RowOffsets> read_batch_params_to_offsets_within(const ReadBatchParams& params,
                                                       uint32_t total);

// "Range(0..10)", "RangeFull", "RangeTo(5)", "RangeFrom(3)", "Indices(1,2,3)".
std::string fmt_read_batch_params(const ReadBatchParams& params);
// "Range(0..10)", "RangeFull", "RangeTo(..5)", "RangeFrom(3..)", "Indices([1, null])".
std::string debug_read_batch_params(const ReadBatchParams& params);

}  // namespace quarn_core
