#pragma once

// Which rows of a page, a batch or a fragment a read returns. Row positions count from 0
// within whatever the parameters are applied to; as offsets they are u32, and selections
// that reach 2^32 are refused when they are turned into offsets.
//
// `Indices` holds an Arrow UInt32 array; copies and slices of the parameters share its
// buffers.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"

namespace quarn_core {

using UInt32ArrayRef = std::shared_ptr<const columnar::UInt32Array>;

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
  // `indices` must not be null.
  static ReadBatchParams indices(UInt32ArrayRef indices) {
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
  const UInt32ArrayRef& indices() const { return indices_; }
  // Same variant and bounds; indices compared by value.
  friend bool operator==(const ReadBatchParams& a, const ReadBatchParams& b);

 private:
  ReadBatchParams(Kind kind, uint64_t start, uint64_t end)
      : kind_(kind), start_(start), end_(end) {}
  Kind kind_;
  uint64_t start_;
  uint64_t end_;
  UInt32ArrayRef indices_;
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
Result<UInt32ArrayRef> read_batch_params_to_offsets(const ReadBatchParams& params);

// As above with open selections ending at `total`; rows at 2^32 or above are refused.
Result<UInt32ArrayRef> read_batch_params_to_offsets_within(const ReadBatchParams& params,
                                                           uint32_t total);

// "Range(0..10)", "RangeFull", "RangeTo(5)", "RangeFrom(3)", "Indices(1,2,3)".
std::string fmt_read_batch_params(const ReadBatchParams& params);
// "Range(0..10)", "RangeFull", "RangeTo(..5)", "RangeFrom(3..)", and Indices with the
// array's own debug text.
std::string debug_read_batch_params(const ReadBatchParams& params);

}  // namespace quarn_core
