#pragma once

// The write side of the 2.0 page layout: array encoders turn a data block into the page's
// buffers and its `ArrayEncoding` description.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/columnar/type.h"
#include "quarn-encoding/data.h"
#include "quarn-encoding/format.h"

namespace quarn_encoding {

// `data.buffer_list()` are the page's buffers, in the order of their buffer indices.
struct EncodedBlock {
  DataBlock data;
  pb::ArrayEncoding encoding;
};

// Encoders take their buffer index from `buffer_index` (the page's counter, from 0) and
// advance it, wrappers before the wrapped encoder runs. Thread-compatible.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                                      uint32_t& buffer_index) const = 0;
};

struct CompressionConfigText {
  std::string scheme;
  std::optional<int32_t> level;
};

pb::ArrayEncoding flat_encoding_with_compression(
    uint64_t bits_per_value, uint32_t buffer_index,
    const std::optional<CompressionConfigText>& compression);

}  // namespace quarn_encoding

#include <utility>
#include <vector>

#include "platform/columnar/array.h"

namespace quarn_encoding {

// Hands out dense file column numbers in the order encoders ask for them.
// Thread-compatible.
class ColumnIndexAllocator {
 public:
  uint32_t next_index(uint32_t field_id) {
    assignments_.emplace_back(field_id, next_value_);
    return next_value_++;
  }
  const std::vector<std::pair<uint32_t, uint32_t>>& assignments() const { return assignments_; }

 private:
  uint32_t next_value_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> assignments_;
};

// The pages of one accumulated flush: several arrays stay one page whatever their size;
// a single array is cut into ceil(bytes / max_page_bytes) slices of equal rows (the last
// shorter), never more slices than rows. `max_page_bytes` 0 is InvalidInput.
Result<std::vector<std::vector<columnar::ArrayRef>>> cut_pages(
    std::vector<columnar::ArrayRef> arrays, uint64_t max_page_bytes);

}  // namespace quarn_encoding
