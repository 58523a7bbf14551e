#pragma once

// The value encodings of the legacy data-file layout. A page has no header: a caller
// records the position an encoder returns and the number of values, and a decoder reads
// the page back from those two numbers and the column's data type.
//
// Encoders borrow their `Writer` for their whole life and keep no other state. Decoders
// borrow a shared `Reader`, keep no state between reads and may serve concurrent reads.
// Every read blocks its caller; stored bytes that do not fit the page give an error.

#include <cstdint>
#include <span>

#include "platform/columnar/array.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-io/traits.h"

namespace quarn_io {

class LegacyEncoder {
 public:
  virtual ~LegacyEncoder() = default;
  // Appends the values of `arrays` (non-empty, one data type, in order) as one page and
  // returns the position that identifies it.
  virtual Result<uint64_t> encode(std::span<const columnar::ArrayRef> arrays) = 0;
};

class LegacyDecoder {
 public:
  virtual ~LegacyDecoder() = default;
  // Range a..b reads rows [a, b); RangeFull every row; RangeTo [0, b); RangeFrom [a, length);
  // Indices performs `take`.
  virtual Result<columnar::ArrayRef> get(const quarn_core::ReadBatchParams& params) = 0;
  // Every row.
  virtual Result<columnar::ArrayRef> decode() = 0;
  // One value per index, in the order given; indices ascending (repeats allowed), no nulls.
  virtual Result<columnar::ArrayRef> take(const columnar::UInt32Array& indices) = 0;
};

}  // namespace quarn_io
