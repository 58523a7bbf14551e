#pragma once

// Binary pages: the bytes of every value back to back, then a table of N + 1 absolute file
// positions (signed 64-bit little-endian), entry 0 being the first value's position and
// entry N the table's own. The page is identified by the table's position, not by its
// first byte. Nulls are not stored: a nullable column reads every empty value as null.

#include <vector>

#include "quarn-io/encodings/legacy.h"

namespace quarn_io {

// Stored: the largest distance from a span's first value to a further, non-consecutive
// requested value for that value still to be fetched by the span's one request.
inline constexpr int64_t kTakeCoalesceBytes = 65536;

// Not thread-safe: holds its writer exclusively.
class LegacyBinaryEncoder final : public LegacyEncoder {
 public:
  explicit LegacyBinaryEncoder(Writer& writer) : writer_(writer) {}
  // Utf8, Binary, LargeUtf8 or LargeBinary arrays; returns the table's position.
  Result<uint64_t> encode(std::span<const columnar::ArrayRef> arrays) override;

 private:
  Writer& writer_;
};

// One group of a take: indices relative to the take's first index; `contiguous` when each
// index after the first is its predecessor plus one.
struct TakeSpan {
  std::vector<uint32_t> indices;
  bool contiguous = true;
};

// `positions[k]` is the table entry of row first + k, `relative` the take's indices minus
// the first. A span is cut only where rows are not consecutive and the next value starts
// more than `kTakeCoalesceBytes` after the span's first.
std::vector<TakeSpan> split_take_spans(std::span<const int64_t> positions,
                                       std::span<const uint32_t> relative);

// Immutable; thread-safe. The output type is one of Binary, Utf8, LargeBinary, LargeUtf8
// (`create` refuses others); text values are checked to be UTF-8.
class LegacyBinaryDecoder final : public LegacyDecoder {
 public:
  static Result<LegacyBinaryDecoder> create(ReaderPtr reader, columnar::DataType type,
                                            uint64_t position, uint64_t length, bool nullable);

  Result<columnar::ArrayRef> get(const quarn_core::ReadBatchParams& params) override;
  Result<columnar::ArrayRef> decode() override { return get_range(0, length_); }
  Result<columnar::ArrayRef> take(const columnar::UInt32Array& indices) override;
  // Rows [a, b): the table entries a..=b, then the value bytes in one read.
  Result<columnar::ArrayRef> get_range(uint64_t a, uint64_t b);

 private:
  LegacyBinaryDecoder(ReaderPtr reader, columnar::DataType type, uint64_t position, uint64_t length,
                      bool nullable)
      : reader_(std::move(reader)),
        type_(std::move(type)),
        position_(position),
        length_(length),
        nullable_(nullable) {}
  Result<std::vector<int64_t>> load_positions(uint64_t a, uint64_t b) const;
  Result<columnar::ArrayRef> decode_position_range(std::span<const int64_t> p, size_t s,
                                                   size_t e) const;
  Result<columnar::ArrayRef> assemble(std::vector<int64_t> offsets, columnar::Buffer values) const;

  ReaderPtr reader_;
  columnar::DataType type_;
  uint64_t position_;
  uint64_t length_;
  bool nullable_;
};

}  // namespace quarn_io
