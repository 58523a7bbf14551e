#pragma once

// Small helpers shared by the kernels: output allocation, value access and errors.

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/columnar/array.h"
#include "platform/columnar/array_data.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/visit.h"

namespace columnar::compute::internal {

// A 64-byte aligned allocation of `size` bytes whose contents the caller writes in full;
// only the padding past `size` is zeroed, so kernels that overwrite every byte do not pay
// for clearing it first.
struct Output {
  uint8_t* data;
  Buffer buffer;
};
Output allocate_output(int64_t size);

template <class T>
struct TypedOutput {
  T* data;
  Buffer buffer;
};
template <class T>
TypedOutput<T> allocate_typed(int64_t count) {
  Output out = allocate_output(count * static_cast<int64_t>(sizeof(T)));
  return {reinterpret_cast<T*>(out.data), std::move(out.buffer)};
}

// The validity of `data` (bit 0 = the view's first slot) when it has nulls, as a buffer
// at offset 0 ready for a result of the same length.
std::optional<Buffer> validity_at_zero(const ArrayData& data);
// The AND of two arrays' validities, at offset 0; absent when both are all-valid.
std::optional<Buffer> and_validity(const ArrayData& a, const ArrayData& b);

// The integer and floating types (Float16 included).
template <class F>
bool dispatch_number(TypeId id, F&& f) {
  if (dispatch_integer(id, f)) return true;
  switch (id) {
    case TypeId::Float16: f.template operator()<Float16Type>(); return true;
    case TypeId::Float32: f.template operator()<Float32Type>(); return true;
    case TypeId::Float64: f.template operator()<Float64Type>(); return true;
    default: return false;
  }
}

inline bool has_nulls(const ArrayData& data) {
  return data.type.id() == TypeId::Null || (data.nulls.has_value() && data.null_count != 0);
}

// A primitive result array (values written by the caller) with a validity.
ArrayData primitive_data(DataType type, int64_t length, Buffer values,
                         std::optional<Buffer> nulls);

inline std::unexpected<Error> compute_error(std::string message) {
  return make_error(ErrorKind::Compute, std::move(message));
}
inline std::unexpected<Error> cast_error(std::string message) {
  return make_error(ErrorKind::Cast, std::move(message));
}

}  // namespace columnar::compute::internal
