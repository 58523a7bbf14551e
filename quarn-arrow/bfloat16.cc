/*
 * Converts between floats and binary storage of width 2, and marks fields whose storage is to be
 * read as bfloat16. Values enter through from_optional_floats, which encodes each one and appends
 * its bytes to a builder, and leave through bits and value, which undo those steps. from_storage
 * checks an existing array before wrapping it, while the explicit constructor takes its storage as
 * given.
 */
#include "quarn-arrow/bfloat16.h"

#include <fmt/format.h>

#include "platform/base/half.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/pretty.h"
#include "quarn-core/datatypes/field.h"

namespace quarn_arrow {

std::string_view float_kind_text(FloatKind kind) {
  switch (kind) {
    case FloatKind::BFloat16:
      return "bfloat16";
    case FloatKind::Float16:
      return "float16";
    case FloatKind::Float32:
      return "float32";
    case FloatKind::Float64:
      return "float64";
  }
  // Reached only when kind holds a number outside the enumerators, as a cast can produce.
  return "float32";
}

columnar::FieldRef bfloat16_field(std::string name, bool nullable) {
  columnar::Metadata metadata{
      {std::string(quarn_core::kExtensionNameKey), std::string(quarn_core::kBfloat16ExtensionName)},
      {std::string(quarn_core::kExtensionMetadataKey), ""}};
  return columnar::Field::make(std::move(name), columnar::DataType::fixed_size_binary(2), nullable,
                               std::move(metadata));
}

columnar::Result<BFloat16Array> BFloat16Array::from_storage(const columnar::ArrayRef& array) {
  auto storage = columnar::downcast<columnar::FixedSizeBinaryArray>(array);
  // A failed downcast leaves storage null, so this test must come before byte_width is read.
  if (!storage || storage->byte_width() != 2) {
    return columnar::invalid_argument(fmt::format(
        "bfloat16 storage must be FixedSizeBinary(2), found {}", array->type().to_string()));
  }
  return BFloat16Array(std::move(storage));
}

BFloat16Array BFloat16Array::from_optional_floats(std::span<const std::optional<float>> values) {
  columnar::FixedSizeBinaryBuilder builder(2);
  for (const auto& v : values) {
    if (!v) {
      builder.append_null();
      continue;
    }
    uint16_t b = base::float_to_bfloat16_bits(*v);
    // Low byte first, the order bits() expects: 1.0f is 0x3F800000, its upper half 0x3F80, stored
    // as 0x80 then 0x3F.
    const char bytes[2] = {static_cast<char>(b & 0xff), static_cast<char>(b >> 8)};
    (void)builder.append(std::string_view(bytes, 2));  // the width always matches
  }
  return BFloat16Array(columnar::downcast<columnar::FixedSizeBinaryArray>(builder.finish_array()));
}

BFloat16Array BFloat16Array::from_floats(std::span<const float> values) {
  // Each float becomes a present optional, so the result has no nulls; a NaN stays a value.
  std::vector<std::optional<float>> all(values.begin(), values.end());
  return from_optional_floats(all);
}

uint16_t BFloat16Array::bits(int64_t i) const {
  auto bytes = storage_->value(i);
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

float BFloat16Array::value(int64_t i) const {
  return base::bfloat16_bits_to_float(bits(i));
}

std::optional<float> BFloat16Array::get(int64_t i) const {
  // bits() and value() make no null check, so it has to happen here.
  if (is_null(i)) return std::nullopt;
  return value(i);
}

BFloat16Array BFloat16Array::slice(int64_t offset, int64_t length) const {
  return BFloat16Array(
      columnar::downcast<columnar::FixedSizeBinaryArray>(storage_->slice(offset, length)));
}

std::string BFloat16Array::debug() const {
  std::string out = "BFloat16Array\n[\n";
  auto element = [&](int64_t i) {
    out +=
        is_null(i) ? std::string("  null,\n") : "  " + columnar::float_to_string(value(i)) + ",\n";
  };
  int64_t n = length();
  // With n = 25 this prints elements 0 to 9, "...5 elements..." and 15 to 24; above 20 the two
  // runs cannot overlap.
  if (n <= 20) {
    for (int64_t i = 0; i < n; ++i) element(i);
  } else {
    for (int64_t i = 0; i < 10; ++i) element(i);
    out += fmt::format("  ...{} elements...,\n", n - 20);
    for (int64_t i = n - 10; i < n; ++i) element(i);
  }
  return out + "]";
}

}  // namespace quarn_arrow
