#pragma once

// bfloat16 vectors: 16-bit brain floats (the upper half of a binary32), stored as a
// fixed-size binary array of width 2, element i being the two bytes of value i, low byte
// first. A field marks such storage with the extension name "quarn.bfloat16" under
// "ARROW:extension:name" (and an empty "ARROW:extension:metadata").
//
// `BFloat16Array` is immutable and shares its storage; every array operation delegates
// to the storage array.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"

namespace quarn_arrow {

enum class FloatKind : uint8_t { BFloat16, Float16, Float32, Float64 };
// "bfloat16", "float16", "float32", "float64"
std::string_view float_kind_text(FloatKind kind);

// The element field of a fixed-size list of bfloat16 values.
columnar::FieldRef bfloat16_field(std::string name, bool nullable = true);

class BFloat16Array {
 public:
  explicit BFloat16Array(std::shared_ptr<const columnar::FixedSizeBinaryArray> storage)
      : storage_(std::move(storage)) {}
  // InvalidArgument unless the array is a fixed-size binary array of width 2.
  static columnar::Result<BFloat16Array> from_storage(const columnar::ArrayRef& array);
  static BFloat16Array from_floats(std::span<const float> values);
  static BFloat16Array from_optional_floats(std::span<const std::optional<float>> values);

  int64_t length() const { return storage_->length(); }
  int64_t null_count() const { return storage_->null_count(); }
  bool is_null(int64_t i) const { return storage_->is_null(i); }
  uint16_t bits(int64_t i) const;
  float value(int64_t i) const;
  std::optional<float> get(int64_t i) const;
  BFloat16Array slice(int64_t offset, int64_t length) const;
  int64_t buffer_memory_size() const { return storage_->buffer_memory_size(); }
  int64_t array_memory_size() const { return storage_->array_memory_size(); }
  const columnar::ArrayData& data() const { return storage_->data(); }
  const std::shared_ptr<const columnar::FixedSizeBinaryArray>& storage() const { return storage_; }

  // "BFloat16Array\n[\n  1.0,\n  null,\n]"; past 20 elements the first and last 10 with an
  // omission line "  ...<n> elements...,\n" between them.
  std::string debug() const;

 private:
  std::shared_ptr<const columnar::FixedSizeBinaryArray> storage_;
};

}  // namespace quarn_arrow
