#pragma once

// Typed, immutable arrays over `ArrayData`, shared as `ArrayRef`.
//
// `make_array(data)` wraps array data in the class of its type; `downcast<T>(array)` and
// `as<T>(array)` recover the typed class (null / nullptr when the type differs). Typed
// accessors take slot indices relative to the array (its offset is applied):
//   BooleanArray::value(i), PrimitiveArray<T>::value(i) and values() (a span of length()),
//   StringArray::value(i) (a string_view), ListArray::value(i) (the i-th list as an
//   array), StructArray::field(i) (the child cut to this array's window),
//   DictionaryArray::keys() / values().
// Accessors do not check bounds (callers iterate within length()).
//
// Primitive type markers (`Int32Type`, `TimestampType`, ...) give the value type
// (`CType`) and the id; parameterised types (Timestamp's unit, Decimal's precision) are
// carried by the array's DataType.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array_data.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar {

using int128_t = __int128;

// A little-endian 256-bit two's complement integer (Decimal256 values).
struct Int256 {
  uint64_t limbs[4] = {0, 0, 0, 0};  // limbs[0] least significant

  static Int256 from_int128(int128_t v);
  bool is_negative() const { return (limbs[3] >> 63) != 0; }
  std::string to_string() const;  // decimal digits with sign
  bool operator==(const Int256&) const = default;
};

class Array;
using ArrayRef = std::shared_ptr<const Array>;

// The length + 1 offsets of a binary or list level (empty for an empty array without an
// offsets buffer).
template <class Offset>
std::span<const Offset> offsets_view(const ArrayData& data, const Offset* offsets) {
  if (data.length == 0 && data.buffers[0].empty()) return {};
  return {offsets, static_cast<size_t>(data.length + 1)};
}

#define QUARN_COLUMNAR_PRIMITIVE(Name, Ctype)       \
  struct Name##Type {                               \
    using CType = Ctype;                            \
    static constexpr TypeId id = TypeId::Name;      \
    static constexpr std::string_view name = #Name; \
  }
QUARN_COLUMNAR_PRIMITIVE(Int8, int8_t);
QUARN_COLUMNAR_PRIMITIVE(Int16, int16_t);
QUARN_COLUMNAR_PRIMITIVE(Int32, int32_t);
QUARN_COLUMNAR_PRIMITIVE(Int64, int64_t);
QUARN_COLUMNAR_PRIMITIVE(UInt8, uint8_t);
QUARN_COLUMNAR_PRIMITIVE(UInt16, uint16_t);
QUARN_COLUMNAR_PRIMITIVE(UInt32, uint32_t);
QUARN_COLUMNAR_PRIMITIVE(UInt64, uint64_t);
// Float16 values are their IEEE binary16 bit patterns; see half.h for conversions.
QUARN_COLUMNAR_PRIMITIVE(Float16, uint16_t);
QUARN_COLUMNAR_PRIMITIVE(Float32, float);
QUARN_COLUMNAR_PRIMITIVE(Float64, double);
QUARN_COLUMNAR_PRIMITIVE(Decimal128, int128_t);
QUARN_COLUMNAR_PRIMITIVE(Decimal256, Int256);
QUARN_COLUMNAR_PRIMITIVE(Date32, int32_t);  // days since the epoch
QUARN_COLUMNAR_PRIMITIVE(Date64, int64_t);  // milliseconds since the epoch
QUARN_COLUMNAR_PRIMITIVE(Time32, int32_t);
QUARN_COLUMNAR_PRIMITIVE(Time64, int64_t);
QUARN_COLUMNAR_PRIMITIVE(Timestamp, int64_t);
QUARN_COLUMNAR_PRIMITIVE(Duration, int64_t);
#undef QUARN_COLUMNAR_PRIMITIVE

// Base of every array. Immutable; thread-safe to share.
class Array {
 public:
  explicit Array(ArrayData data) : data_(std::move(data)) {}
  virtual ~Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  const ArrayData& data() const { return data_; }
  const DataType& type() const { return data_.type; }
  int64_t length() const { return data_.length; }
  int64_t offset() const { return data_.offset; }
  bool empty() const { return data_.length == 0; }
  // Physical nulls: the validity bitmap's clear bits (all slots for the Null type).
  int64_t null_count() const { return data_.null_count; }
  bool is_null(int64_t i) const { return data_.is_null(i); }
  bool is_valid(int64_t i) const { return !data_.is_null(i); }
  // The physical validity, absent when every slot is valid.
  std::optional<Bitmap> nulls() const { return data_.null_bitmap(); }
  // The logical validity: for a dictionary, a slot is null when its key is null or the
  // value it points at is null; for Null, every slot; otherwise the physical nulls.
  std::optional<Bitmap> logical_nulls() const;
  int64_t logical_null_count() const;

  // Zero-copy view of slots [offset, offset + length); aborts when the range exceeds the
  // array (a program error). `try_slice` returns InvalidArgument instead.
  ArrayRef slice(int64_t offset, int64_t length) const;
  Result<ArrayRef> try_slice(int64_t offset, int64_t length) const;

  // Bytes held by the buffers (the capacity of their allocations, children included).
  int64_t buffer_memory_size() const { return data_.buffer_memory_size(); }
  // buffer_memory_size() plus this object's own size and that of its children.
  int64_t array_memory_size() const;

  // Debug text (pretty.h).
  std::string to_string() const;

 protected:
  // Recomputes what a class keeps derived from its view's offset, once `reslice` moved it.
  virtual void rebind() {}

 private:
  friend class RecordBatch;
  // Makes this view, which nothing else holds, the view `parent.slice(offset, length)` would
  // give; `parent` shares every buffer and child with it (`ArrayData::shares_storage`).
  void reslice(const ArrayData& parent, int64_t offset, int64_t length);

  ArrayData data_;
};

// Wraps array data in the class for its type. Types without array support get a plain
// `Array`.
ArrayRef make_array(ArrayData data);
// Validates, then wraps.
Result<ArrayRef> make_array_checked(ArrayData data);

template <class A>
const A* as(const Array& array) {
  return dynamic_cast<const A*>(&array);
}
template <class A>
std::shared_ptr<const A> downcast(const ArrayRef& array) {
  return std::dynamic_pointer_cast<const A>(array);
}
// InvalidArgument "Expected <expected> array, got <type>" when the class differs.
template <class A>
Result<std::shared_ptr<const A>> downcast_or_error(const ArrayRef& array,
                                                   std::string_view expected);

class NullArray final : public Array {
 public:
  explicit NullArray(ArrayData data) : Array(std::move(data)) {}
  static std::shared_ptr<const NullArray> make(int64_t length);
};

class BooleanArray final : public Array {
 public:
  explicit BooleanArray(ArrayData data) : Array(std::move(data)) {}
  bool value(int64_t i) const { return bit_util::get_bit(data().buffers[0].data(), offset() + i); }
  std::optional<bool> get(int64_t i) const {
    return is_null(i) ? std::nullopt : std::optional<bool>(value(i));
  }
  Bitmap values() const { return Bitmap(data().buffers[0], offset(), length()); }
  // Valid true slots / valid false slots.
  int64_t true_count() const;
  int64_t false_count() const;

  static std::shared_ptr<const BooleanArray> from(std::span<const bool> values);
  static std::shared_ptr<const BooleanArray> from(std::span<const std::optional<bool>> values);
};

template <class T>
class PrimitiveArray final : public Array {
 public:
  using TypeClass = T;
  using CType = typename T::CType;
  explicit PrimitiveArray(ArrayData data) : Array(std::move(data)) { PrimitiveArray::rebind(); }
  CType value(int64_t i) const { return values_[i]; }
  std::optional<CType> get(int64_t i) const {
    return is_null(i) ? std::nullopt : std::optional<CType>(value(i));
  }
  // The slots' values (nulls hold unspecified values).
  std::span<const CType> values() const { return {values_, static_cast<size_t>(length())}; }
  // The buffer of values from the array's offset on.
  Buffer values_buffer() const {
    return data().buffers[0].slice(offset() * static_cast<int64_t>(sizeof(CType)),
                                   length() * static_cast<int64_t>(sizeof(CType)));
  }

  // Arrays of the non-parameterised types (integers, floats, Date32, Date64). For the
  // others, use the builders or pass the type.
  static std::shared_ptr<const PrimitiveArray> from(std::span<const CType> values);
  static std::shared_ptr<const PrimitiveArray> from(std::vector<CType>&& values);
  static std::shared_ptr<const PrimitiveArray> from(std::span<const std::optional<CType>> values);
  static std::shared_ptr<const PrimitiveArray> from(std::initializer_list<CType> values) {
    return from(std::span<const CType>(values.begin(), values.size()));
  }
  // Values (taken over without copying) and an optional validity of the same length.
  static Result<std::shared_ptr<const PrimitiveArray>> make(
      DataType type, std::vector<CType>&& values, std::optional<Bitmap> nulls = std::nullopt);

 private:
  void rebind() override { values_ = this->data().template values<CType>(0).data(); }

  const CType* values_;
};

using Int8Array = PrimitiveArray<Int8Type>;
using Int16Array = PrimitiveArray<Int16Type>;
using Int32Array = PrimitiveArray<Int32Type>;
using Int64Array = PrimitiveArray<Int64Type>;
using UInt8Array = PrimitiveArray<UInt8Type>;
using UInt16Array = PrimitiveArray<UInt16Type>;
using UInt32Array = PrimitiveArray<UInt32Type>;
using UInt64Array = PrimitiveArray<UInt64Type>;
using Float16Array = PrimitiveArray<Float16Type>;
using Float32Array = PrimitiveArray<Float32Type>;
using Float64Array = PrimitiveArray<Float64Type>;
using Decimal128Array = PrimitiveArray<Decimal128Type>;
using Decimal256Array = PrimitiveArray<Decimal256Type>;
using Date32Array = PrimitiveArray<Date32Type>;
using Date64Array = PrimitiveArray<Date64Type>;
using Time32Array = PrimitiveArray<Time32Type>;
using Time64Array = PrimitiveArray<Time64Type>;
using TimestampArray = PrimitiveArray<TimestampType>;
using DurationArray = PrimitiveArray<DurationType>;

// Binary and string arrays with 32- or 64-bit offsets.
template <class Offset, bool kUtf8>
class GenericBinaryArray final : public Array {
 public:
  using OffsetType = Offset;
  static constexpr bool kIsUtf8 = kUtf8;
  explicit GenericBinaryArray(ArrayData data) : Array(std::move(data)) {
    GenericBinaryArray::rebind();
    bytes_ = this->data().buffers[1].data();
  }
  std::string_view value(int64_t i) const {
    return {reinterpret_cast<const char*>(bytes_) + offsets_[i],
            static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }
  std::span<const uint8_t> value_bytes(int64_t i) const {
    return {bytes_ + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }
  std::optional<std::string_view> get(int64_t i) const {
    return is_null(i) ? std::nullopt : std::optional<std::string_view>(value(i));
  }
  Offset value_offset(int64_t i) const { return offsets_[i]; }
  Offset value_length(int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  // length() + 1 offsets (empty for an empty array without an offsets buffer).
  std::span<const Offset> value_offsets() const { return offsets_view(data(), offsets_); }
  // The whole value-bytes buffer (offsets index into it).
  const Buffer& value_data() const { return data().buffers[1]; }

  static std::shared_ptr<const GenericBinaryArray> from(std::span<const std::string_view> values);
  static std::shared_ptr<const GenericBinaryArray> from(
      std::span<const std::optional<std::string_view>> values);
  static std::shared_ptr<const GenericBinaryArray> from(
      std::initializer_list<std::string_view> values) {
    return from(std::span<const std::string_view>(values.begin(), values.size()));
  }

 private:
  void rebind() override { offsets_ = this->data().template values<Offset>(0).data(); }

  const Offset* offsets_;
  const uint8_t* bytes_;
};

using BinaryArray = GenericBinaryArray<int32_t, false>;
using LargeBinaryArray = GenericBinaryArray<int64_t, false>;
using StringArray = GenericBinaryArray<int32_t, true>;
using LargeStringArray = GenericBinaryArray<int64_t, true>;

class FixedSizeBinaryArray final : public Array {
 public:
  explicit FixedSizeBinaryArray(ArrayData data) : Array(std::move(data)) {
    width_ = type().byte_width_param();
    FixedSizeBinaryArray::rebind();
  }
  int32_t byte_width() const { return width_; }
  std::span<const uint8_t> value(int64_t i) const {
    return {bytes_ + i * width_, static_cast<size_t>(width_)};
  }
  std::string_view value_view(int64_t i) const {
    return {reinterpret_cast<const char*>(bytes_ + i * width_), static_cast<size_t>(width_)};
  }

 private:
  void rebind() override { bytes_ = data().buffers[0].data() + offset() * width_; }

  int32_t width_;
  const uint8_t* bytes_;
};

template <class Offset>
class GenericListArray final : public Array {
 public:
  using OffsetType = Offset;
  explicit GenericListArray(ArrayData data);
  // The whole item array (offsets index into it).
  const ArrayRef& values() const { return values_; }
  // The i-th list as a slice of the items.
  ArrayRef value(int64_t i) const {
    return values_->slice(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  Offset value_offset(int64_t i) const { return offsets_[i]; }
  Offset value_length(int64_t i) const { return offsets_[i + 1] - offsets_[i]; }
  std::span<const Offset> value_offsets() const { return offsets_view(data(), offsets_); }
  const FieldRef& value_field() const { return type().value_field(); }

  // A list array over `values` with these offsets (length = offsets.size() - 1) and
  // validity, fully validated. The item field defaults to a nullable "item" of the values'
  // type.
  static Result<std::shared_ptr<const GenericListArray>> make(
      std::vector<Offset> offsets, ArrayRef values, std::optional<Bitmap> nulls = std::nullopt,
      FieldRef item = nullptr);

 private:
  void rebind() override { offsets_ = this->data().template values<Offset>(0).data(); }

  const Offset* offsets_;
  ArrayRef values_;
};

using ListArray = GenericListArray<int32_t>;
using LargeListArray = GenericListArray<int64_t>;

class FixedSizeListArray final : public Array {
 public:
  explicit FixedSizeListArray(ArrayData data);
  int32_t list_size() const { return size_; }
  // The whole item array; list i is items [(offset() + i) * size, ... + size).
  const ArrayRef& values() const { return values_; }
  ArrayRef value(int64_t i) const { return values_->slice(value_offset(i), size_); }
  int64_t value_offset(int64_t i) const { return (offset() + i) * size_; }
  int64_t value_length() const { return size_; }
  const FieldRef& value_field() const { return type().value_field(); }

  // Lists of `list_size` consecutive items; the item count must be a multiple of the size
  // (InvalidArgument otherwise). The item field defaults to a nullable "item".
  static Result<std::shared_ptr<const FixedSizeListArray>> make(
      ArrayRef values, int32_t list_size, std::optional<Bitmap> nulls = std::nullopt,
      FieldRef item = nullptr);

 private:
  int32_t size_;
  ArrayRef values_;
};

class StructArray final : public Array {
 public:
  explicit StructArray(ArrayData data);
  int num_fields() const { return type().num_fields(); }
  const Fields& fields() const { return type().fields(); }
  // Child i cut to this array's slots.
  ArrayRef field(int i) const;
  ArrayRef field_by_name(std::string_view name) const;  // null when absent
  std::vector<ArrayRef> columns() const;

  // Children of equal length (or `length` when there are none); fully validated.
  static Result<std::shared_ptr<const StructArray>> make(
      Fields fields, std::vector<ArrayRef> children, std::optional<Bitmap> nulls = std::nullopt,
      std::optional<int64_t> length = std::nullopt);

 private:
  std::vector<ArrayRef> children_;  // uncut
};

class DictionaryArray final : public Array {
 public:
  explicit DictionaryArray(ArrayData data);
  // The keys as an integer array of the key type (this array's nulls and offset).
  const ArrayRef& keys() const { return keys_; }
  // The dictionary.
  const ArrayRef& values() const { return values_; }
  const DataType& key_type() const { return type().dictionary_key(); }
  const DataType& value_type() const { return type().dictionary_value(); }
  // Key of slot i widened to int64 (unspecified for a null slot).
  int64_t key(int64_t i) const;

  // Validates that every valid key lies in [0, values length).
  static Result<std::shared_ptr<const DictionaryArray>> make(ArrayRef keys, ArrayRef values);

 private:
  void rebind() override;

  ArrayRef keys_;
  ArrayRef values_;
};

// An empty array (no slots) of `type`; nested types included. The
// result is valid under full validation.
ArrayRef new_empty_array(const DataType& type);
// `length` null slots of `type`: children of structs and fixed-size lists are null arrays
// of the matching length, lists are empty, dictionaries have null keys over an empty
// dictionary.
ArrayRef new_null_array(const DataType& type, int64_t length);

// The same array with its validity replaced (absent: all valid). InvalidArgument when the
// bitmap's length differs from the array's, or for types without a validity bitmap
// (Null).
Result<ArrayRef> with_nulls(const ArrayRef& array, std::optional<Bitmap> nulls);

// Logical equality: same type, length and validity, equal values at valid slots (floats
// compared by bit pattern, so NaN equals NaN); offsets and buffer layout do not matter.
bool array_equal(const Array& a, const Array& b);
inline bool operator==(const Array& a, const Array& b) {
  return array_equal(a, b);
}

// ---- template definitions ----

// The type of PrimitiveArray<T> when none is given: T's own type, with microseconds for
// times, timestamps and durations (milliseconds for Time32) and Decimal128(38, 10) /
// Decimal256(76, 10) for decimals.
template <class T>
DataType default_data_type() {
  if constexpr (T::id == TypeId::Decimal128) {
    return DataType::decimal128(38, 10);
  } else if constexpr (T::id == TypeId::Decimal256) {
    return DataType::decimal256(76, 10);
  } else if constexpr (T::id == TypeId::Time32) {
    return DataType::time32(TimeUnit::Millisecond);
  } else if constexpr (T::id == TypeId::Time64) {
    return DataType::time64(TimeUnit::Microsecond);
  } else if constexpr (T::id == TypeId::Timestamp) {
    return DataType::timestamp(TimeUnit::Microsecond);
  } else if constexpr (T::id == TypeId::Duration) {
    return DataType::duration(TimeUnit::Microsecond);
  } else {
    return DataType::primitive(T::id);
  }
}

namespace detail {
// The bitmap as a validity buffer starting at bit 0; nothing when every slot is valid.
std::optional<Buffer> validity_buffer(const std::optional<Bitmap>& nulls);
}  // namespace detail

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::from(std::span<const CType> values) {
  ArrayData d;
  d.type = default_data_type<T>();
  d.length = static_cast<int64_t>(values.size());
  d.buffers = {Buffer::copy_of(values.data(), static_cast<int64_t>(values.size_bytes()))};
  return std::make_shared<const PrimitiveArray>(ArrayData::make_unchecked(std::move(d)));
}

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::from(std::vector<CType>&& values) {
  ArrayData d;
  d.type = default_data_type<T>();
  d.length = static_cast<int64_t>(values.size());
  d.buffers = {Buffer::from_vector(std::move(values))};
  return std::make_shared<const PrimitiveArray>(ArrayData::make_unchecked(std::move(d)));
}

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveArray<T>::from(
    std::span<const std::optional<CType>> values) {
  MutableBuffer out(static_cast<int64_t>(values.size() * sizeof(CType)));
  BitmapBuilder valid(static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    out.append_value(v.value_or(CType{}));
    valid.append(v.has_value());
  }
  ArrayData d;
  d.type = default_data_type<T>();
  d.length = static_cast<int64_t>(values.size());
  d.nulls = detail::validity_buffer(valid.finish_bitmap());
  d.buffers = {out.freeze()};
  return std::make_shared<const PrimitiveArray>(ArrayData::make_unchecked(std::move(d)));
}

template <class T>
Result<std::shared_ptr<const PrimitiveArray<T>>> PrimitiveArray<T>::make(
    DataType type, std::vector<CType>&& values, std::optional<Bitmap> nulls) {
  if (type.id() != T::id) {
    return invalid_argument(
        fmt::format("PrimitiveArray<{}> cannot hold values of type {}", T::name, type.to_string()));
  }
  if (nulls && nulls->length() != static_cast<int64_t>(values.size())) {
    return invalid_argument(
        fmt::format("Validity of length {} for {} values", nulls->length(), values.size()));
  }
  ArrayData d;
  d.type = std::move(type);
  d.length = static_cast<int64_t>(values.size());
  d.nulls = detail::validity_buffer(nulls);
  d.buffers = {Buffer::from_vector(std::move(values))};
  QUARN_ASSIGN_OR_RETURN(auto data, ArrayData::make(std::move(d)));
  return std::make_shared<const PrimitiveArray>(std::move(data));
}

template <class A>
Result<std::shared_ptr<const A>> downcast_or_error(const ArrayRef& array,
                                                   std::string_view expected) {
  if (auto typed = downcast<A>(array)) return typed;
  return invalid_argument(fmt::format("Expected {} array, got {}", expected,
                                      array ? array->type().to_string() : "nothing"));
}

}  // namespace columnar
