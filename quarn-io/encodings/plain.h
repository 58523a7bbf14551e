#pragma once

// Plain pages: fixed-width values as their little-endian bytes back to back, Booleans as
// one bitmap (least significant bit first), fixed-size lists as their flattened child
// values, fixed-size binary as its bytes. No header, no padding, no nulls: a null slot is
// written with the bytes it holds (false for a Boolean) and pages read back without nulls.

#include "quarn-io/encodings/legacy.h"

namespace quarn_io {

// Not thread-safe: holds its writer exclusively.
class LegacyPlainEncoder final : public LegacyEncoder {
 public:
  LegacyPlainEncoder(Writer& writer, columnar::DataType data_type)
      : writer_(writer), data_type_(std::move(data_type)) {}
  // The position of the page's first byte.
  Result<uint64_t> encode(std::span<const columnar::ArrayRef> arrays) override;

 private:
  Result<uint64_t> encode_values(std::span<const columnar::ArrayRef> arrays,
                                 const columnar::DataType& type);
  Writer& writer_;
  columnar::DataType data_type_;
};

// The writer's position before the call; an empty list writes nothing.
Result<uint64_t> write_plain_page(Writer& writer, std::span<const columnar::ArrayRef> arrays);

// Immutable; thread-safe.
class LegacyPlainDecoder final : public LegacyDecoder {
 public:
  LegacyPlainDecoder(ReaderPtr reader, columnar::DataType data_type, uint64_t position,
                     uint64_t length)
      : reader_(std::move(reader)),
        data_type_(std::move(data_type)),
        position_(position),
        length_(length) {}

  Result<columnar::ArrayRef> get(const quarn_core::ReadBatchParams& params) override;
  Result<columnar::ArrayRef> decode() override { return get_range(0, length_); }
  // Indices close in the file (within one block) and runs of consecutive indices share one
  // read; up to the reader's I/O parallelism reads run at once, results in index order.
  Result<columnar::ArrayRef> take(const columnar::UInt32Array& indices) override;
  // Rows [a, b): one read of exactly the bytes they occupy. Empty when a >= b.
  Result<columnar::ArrayRef> get_range(uint64_t a, uint64_t b) const;

 private:
  Result<columnar::ArrayRef> get_primitive(uint64_t a, uint64_t b) const;
  ReaderPtr reader_;
  columnar::DataType data_type_;
  uint64_t position_;
  uint64_t length_;
};

// `len` rows of `type` (one buffer) from `bytes`, the first at row `offset` of them. Bytes
// fewer than the rows need are an `IO` error naming both sizes.
Result<columnar::ArrayRef> bytes_to_array(const columnar::DataType& type, objstore::Bytes bytes,
                                          uint64_t len, uint64_t offset);

}  // namespace quarn_io
