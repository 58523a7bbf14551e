#pragma once

// Builders: append values, then `finish()` into an immutable array. `finish()` resets the
// builder so it can build the next array. Every builder is thread-compatible.
//
// The validity bitmap is only materialised once a null is appended; arrays without
// nulls carry no bitmap.
//
// Builders with 32-bit offsets (Binary, Utf8, List) count item bytes or items in 64 bits;
// when a finished array would need an offset beyond 2^31 - 1, `try_finish()` returns
// ArithmeticOverflow "offset overflow" and `finish()` aborts, so callers that build from
// outside input use `try_finish()`. `StringBuilder` takes the caller's bytes as UTF-8
// without checking them; `try_finish()` checks them (InvalidArgument).
//
// Nested builders own their child builders: `ListBuilder` appends items through
// `values()` and closes each list with `append(true)`; `FixedSizeListBuilder` expects
// exactly `list_size` items per list (`append_null()` appends them as nulls itself);
// `StructBuilder` expects one value in every child per row (`append_null()` appends nulls
// to the children itself).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/bitmap.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar {

// Validity that stays absent until the first null.
class NullBufferBuilder {
 public:
  void append(bool valid) {
    if (!bits_) {
      if (valid) {
        ++length_;
        return;
      }
      materialise();
    }
    bits_->append(valid);
    ++length_;
  }
  void append_n(int64_t n, bool valid);
  void append_bitmap(const std::optional<Bitmap>& bitmap, int64_t length);
  int64_t length() const { return length_; }
  bool is_valid(int64_t i) const { return !bits_ || bits_->get(i); }
  // The bitmap, or nothing when every slot is valid; resets.
  std::optional<Buffer> finish();
  void reserve(int64_t additional) {
    if (bits_) bits_->reserve(additional);
  }

 private:
  void materialise();
  std::optional<BitmapBuilder> bits_;
  int64_t length_ = 0;
};

class ArrayBuilder {
 public:
  virtual ~ArrayBuilder() = default;
  virtual const DataType& type() const = 0;
  virtual int64_t length() const = 0;
  virtual void append_null() = 0;
  virtual void append_nulls(int64_t n) {
    for (int64_t i = 0; i < n; ++i) append_null();
  }
  virtual void reserve(int64_t additional) = 0;
  // Appends slots [offset, offset + length) of an array of this builder's type
  // (InvalidArgument when the type differs).
  virtual Status append_array(const Array& array, int64_t offset, int64_t length) = 0;
  Status append_array(const Array& array) { return append_array(array, 0, array.length()); }
  // The built array (checked for offset overflow and UTF-8); resets.
  virtual Result<ArrayRef> try_finish_array() = 0;
  ArrayRef finish_array();
};

// A builder for any fully supported type, nested included (children get builders of
// their own). NotImplemented for the others.
Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type, int64_t capacity = 0);

class NullBuilder final : public ArrayBuilder {
 public:
  const DataType& type() const override { return type_; }
  int64_t length() const override { return length_; }
  void append_null() override { ++length_; }
  void append_nulls(int64_t n) override { length_ += n; }
  void append_empty_value() { ++length_; }
  void reserve(int64_t) override {}
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override { return finish(); }
  std::shared_ptr<const NullArray> finish();

 private:
  DataType type_ = DataType::null();
  int64_t length_ = 0;
};

class BooleanBuilder final : public ArrayBuilder {
 public:
  explicit BooleanBuilder(int64_t capacity = 0) : values_(capacity) {}
  const DataType& type() const override { return type_; }
  int64_t length() const override { return values_.length(); }
  void append(bool value) {
    values_.append(value);
    nulls_.append(true);
  }
  void append_option(std::optional<bool> value) {
    if (value)
      append(*value);
    else
      append_null();
  }
  void append_n(int64_t n, bool value) {
    values_.append_n(n, value);
    nulls_.append_n(n, true);
  }
  void append_values(std::span<const bool> values) {
    values_.append_bools(values);
    nulls_.append_n(static_cast<int64_t>(values.size()), true);
  }
  void append_null() override {
    values_.append(false);
    nulls_.append(false);
  }
  void append_nulls(int64_t n) override {
    values_.append_n(n, false);
    nulls_.append_n(n, false);
  }
  void reserve(int64_t additional) override {
    values_.reserve(additional);
    nulls_.reserve(additional);
  }
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override { return finish(); }
  std::shared_ptr<const BooleanArray> finish();

 private:
  DataType type_ = DataType::boolean();
  BitmapBuilder values_;
  NullBufferBuilder nulls_;
};

template <class T>
class PrimitiveBuilder final : public ArrayBuilder {
 public:
  using CType = typename T::CType;
  // `type` must have T's id; its parameters (unit, precision) are kept. The default
  // serves the parameterless types.
  explicit PrimitiveBuilder(int64_t capacity = 0);
  PrimitiveBuilder(DataType type, int64_t capacity);

  const DataType& type() const override { return type_; }
  int64_t length() const override { return nulls_.length(); }
  void append(CType value) {
    values_.append_value(value);
    nulls_.append(true);
  }
  void append_option(std::optional<CType> value) {
    if (value)
      append(*value);
    else
      append_null();
  }
  void append_n(int64_t n, CType value);
  void append_values(std::span<const CType> values) {
    values_.append_values(values);
    nulls_.append_n(static_cast<int64_t>(values.size()), true);
  }
  // Values with a validity per value (same length).
  void append_values(std::span<const CType> values, std::span<const bool> valid);
  void append_null() override {
    values_.append_zeros(sizeof(CType));
    nulls_.append(false);
  }
  void append_nulls(int64_t n) override {
    values_.append_zeros(n * static_cast<int64_t>(sizeof(CType)));
    nulls_.append_n(n, false);
  }
  void reserve(int64_t additional) override {
    values_.reserve(additional * static_cast<int64_t>(sizeof(CType)));
    nulls_.reserve(additional);
  }
  // The values appended so far (nulls hold zeros).
  std::span<const CType> values_slice() const {
    return {values_.typed_data<CType>(), static_cast<size_t>(length())};
  }
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override { return finish(); }
  std::shared_ptr<const PrimitiveArray<T>> finish();

 private:
  DataType type_;
  MutableBuffer values_;
  NullBufferBuilder nulls_;
};

using Int8Builder = PrimitiveBuilder<Int8Type>;
using Int16Builder = PrimitiveBuilder<Int16Type>;
using Int32Builder = PrimitiveBuilder<Int32Type>;
using Int64Builder = PrimitiveBuilder<Int64Type>;
using UInt8Builder = PrimitiveBuilder<UInt8Type>;
using UInt16Builder = PrimitiveBuilder<UInt16Type>;
using UInt32Builder = PrimitiveBuilder<UInt32Type>;
using UInt64Builder = PrimitiveBuilder<UInt64Type>;
using Float16Builder = PrimitiveBuilder<Float16Type>;
using Float32Builder = PrimitiveBuilder<Float32Type>;
using Float64Builder = PrimitiveBuilder<Float64Type>;
using Decimal128Builder = PrimitiveBuilder<Decimal128Type>;
using Decimal256Builder = PrimitiveBuilder<Decimal256Type>;
using Date32Builder = PrimitiveBuilder<Date32Type>;
using Date64Builder = PrimitiveBuilder<Date64Type>;
using Time32Builder = PrimitiveBuilder<Time32Type>;
using Time64Builder = PrimitiveBuilder<Time64Type>;
using TimestampBuilder = PrimitiveBuilder<TimestampType>;
using DurationBuilder = PrimitiveBuilder<DurationType>;

template <class Offset, bool kUtf8>
class GenericBinaryBuilder final : public ArrayBuilder {
 public:
  using ArrayType = GenericBinaryArray<Offset, kUtf8>;
  // `bytes_capacity`: expected total bytes of the values.
  explicit GenericBinaryBuilder(int64_t capacity = 0, int64_t bytes_capacity = 0);

  const DataType& type() const override { return type_; }
  int64_t length() const override { return nulls_.length(); }
  void append(std::string_view value) {
    bytes_.append(value.data(), static_cast<int64_t>(value.size()));
    close_value(true);
  }
  void append(std::span<const uint8_t> value) {
    bytes_.append(value.data(), static_cast<int64_t>(value.size()));
    close_value(true);
  }
  void append_option(std::optional<std::string_view> value) {
    if (value)
      append(*value);
    else
      append_null();
  }
  void append_values(std::span<const std::string_view> values) {
    for (auto v : values) append(v);
  }
  // Appends bytes to the value being built; `close_value` ends it.
  void append_partial(std::string_view bytes) {
    bytes_.append(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  void close_value(bool valid) {
    offsets_.append_value(static_cast<Offset>(bytes_.size()));
    nulls_.append(valid);
  }
  void append_null() override { close_value(false); }
  void reserve(int64_t additional) override {
    offsets_.reserve(additional * static_cast<int64_t>(sizeof(Offset)));
    nulls_.reserve(additional);
  }
  void reserve_bytes(int64_t additional) { bytes_.reserve(additional); }
  int64_t values_size() const { return bytes_.size(); }
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override;
  Result<std::shared_ptr<const ArrayType>> try_finish();
  std::shared_ptr<const ArrayType> finish();

 private:
  ArrayData take();  // the array so far, unchecked; resets
  DataType type_;
  // Offsets of the chosen width; an overflow shows as a byte total beyond the width's
  // range at finish.
  MutableBuffer offsets_;
  MutableBuffer bytes_;
  NullBufferBuilder nulls_;
};

using BinaryBuilder = GenericBinaryBuilder<int32_t, false>;
using LargeBinaryBuilder = GenericBinaryBuilder<int64_t, false>;
using StringBuilder = GenericBinaryBuilder<int32_t, true>;
using LargeStringBuilder = GenericBinaryBuilder<int64_t, true>;

class FixedSizeBinaryBuilder final : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(int32_t byte_width, int64_t capacity = 0);
  const DataType& type() const override { return type_; }
  int64_t length() const override { return nulls_.length(); }
  // InvalidArgument when the value's size is not the byte width.
  Status append(std::span<const uint8_t> value);
  Status append(std::string_view value) {
    return append(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  }
  void append_null() override {
    bytes_.append_zeros(width_);
    nulls_.append(false);
  }
  void reserve(int64_t additional) override {
    bytes_.reserve(additional * width_);
    nulls_.reserve(additional);
  }
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override { return finish(); }
  std::shared_ptr<const FixedSizeBinaryArray> finish();

 private:
  DataType type_;
  int32_t width_;
  MutableBuffer bytes_;
  NullBufferBuilder nulls_;
};

template <class Offset>
class GenericListBuilder final : public ArrayBuilder {
 public:
  // The item field defaults to a nullable "item" of the values builder's type.
  explicit GenericListBuilder(std::unique_ptr<ArrayBuilder> values, FieldRef item = nullptr);

  const DataType& type() const override { return type_; }
  int64_t length() const override { return nulls_.length(); }
  ArrayBuilder& values() { return *values_; }
  template <class B>
  B& values_as() {
    return static_cast<B&>(*values_);
  }
  // Closes the current list (the items appended since the previous close).
  void append(bool valid = true) {
    offsets_.append_value(static_cast<Offset>(values_->length()));
    nulls_.append(valid);
  }
  void append_null() override { append(false); }
  void reserve(int64_t additional) override {
    offsets_.reserve(additional * static_cast<int64_t>(sizeof(Offset)));
    nulls_.reserve(additional);
  }
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override;
  Result<std::shared_ptr<const GenericListArray<Offset>>> try_finish();
  std::shared_ptr<const GenericListArray<Offset>> finish();

 private:
  DataType type_;
  std::unique_ptr<ArrayBuilder> values_;
  MutableBuffer offsets_;  // as in GenericBinaryBuilder
  NullBufferBuilder nulls_;
};

using ListBuilder = GenericListBuilder<int32_t>;
using LargeListBuilder = GenericListBuilder<int64_t>;

class FixedSizeListBuilder final : public ArrayBuilder {
 public:
  FixedSizeListBuilder(std::unique_ptr<ArrayBuilder> values, int32_t list_size,
                       FieldRef item = nullptr);

  const DataType& type() const override { return type_; }
  int64_t length() const override { return nulls_.length(); }
  int32_t list_size() const { return size_; }
  ArrayBuilder& values() { return *values_; }
  template <class B>
  B& values_as() {
    return static_cast<B&>(*values_);
  }
  // Closes the current list; the caller has appended list_size items to values().
  void append(bool valid = true) { nulls_.append(valid); }
  // Appends list_size null items and a null list.
  void append_null() override;
  void reserve(int64_t additional) override {
    values_->reserve(additional * size_);
    nulls_.reserve(additional);
  }
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  // InvalidArgument when the item count is not length() x list_size.
  Result<ArrayRef> try_finish_array() override;
  Result<std::shared_ptr<const FixedSizeListArray>> try_finish();
  std::shared_ptr<const FixedSizeListArray> finish();

 private:
  DataType type_;
  std::unique_ptr<ArrayBuilder> values_;
  int32_t size_;
  NullBufferBuilder nulls_;
};

class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(Fields fields, std::vector<std::unique_ptr<ArrayBuilder>> children);
  // Child builders from the fields' types.
  static Result<std::unique_ptr<StructBuilder>> make(Fields fields, int64_t capacity = 0);

  const DataType& type() const override { return type_; }
  int64_t length() const override { return nulls_.length(); }
  int num_fields() const { return static_cast<int>(children_.size()); }
  ArrayBuilder& field_builder(int i) { return *children_[static_cast<size_t>(i)]; }
  template <class B>
  B& field_builder_as(int i) {
    return static_cast<B&>(*children_[static_cast<size_t>(i)]);
  }
  // Closes the current row; the caller has appended one value to every child.
  void append(bool valid = true) { nulls_.append(valid); }
  // Appends a null to every child and a null row.
  void append_null() override;
  void reserve(int64_t additional) override;
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  // InvalidArgument when a child's length differs from length().
  Result<ArrayRef> try_finish_array() override;
  Result<std::shared_ptr<const StructArray>> try_finish();
  std::shared_ptr<const StructArray> finish();

 private:
  DataType type_;
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
  NullBufferBuilder nulls_;
};

// Dictionary-encodes values as they arrive: equal values share one key, keys in order of
// first appearance. Values are Binary, LargeBinary, Utf8, LargeUtf8, FixedSizeBinary or
// any primitive type; keys any integer type. A key beyond the key type's range fails with
// DictionaryKeyOverflow and leaves the builder unchanged.
class DictionaryBuilder final : public ArrayBuilder {
 public:
  static Result<std::unique_ptr<DictionaryBuilder>> make(DataType dictionary_type);

  const DataType& type() const override { return type_; }
  int64_t length() const override { return static_cast<int64_t>(keys_.size()); }
  int64_t dictionary_length() const { return static_cast<int64_t>(index_.size()); }
  // A value's bytes: the text of binary values, the native bytes of primitive ones.
  Result<int64_t> append(std::string_view value_bytes);
  template <class C>
  Result<int64_t> append_value(const C& value) {
    return append(std::string_view(reinterpret_cast<const char*>(&value), sizeof(C)));
  }
  void append_null() override {
    keys_.push_back(0);
    nulls_.append(false);
  }
  void reserve(int64_t additional) override {
    keys_.reserve(keys_.size() + static_cast<size_t>(additional));
  }
  // Appends values of the value type (or dictionary arrays of the same type).
  Status append_array(const Array& array, int64_t offset, int64_t length) override;
  using ArrayBuilder::append_array;
  Result<ArrayRef> try_finish_array() override;
  std::shared_ptr<const DictionaryArray> finish();

 private:
  DictionaryBuilder(DataType type, int64_t max_key);
  DataType type_;
  int64_t max_key_;
  int32_t value_width_;  // bytes of a fixed-width value, 0 for binary values
  std::vector<int64_t> keys_;
  NullBufferBuilder nulls_;
  struct BytesHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
  };
  std::unordered_map<std::string, int64_t, BytesHash, std::equal_to<>> index_;
  MutableBuffer value_bytes_;
  std::vector<int64_t> value_ends_;
};

// ---- template definitions ----

namespace detail {
[[noreturn]] void builder_type_abort(std::string_view builder, const DataType& type);
Status check_type(const ArrayBuilder& builder, const Array& array);
Status check_range(const Array& array, int64_t offset, int64_t length);
// The type matches the builder's and [offset, offset + length) lies in the array.
Status check_append(const ArrayBuilder& builder, const Array& array, int64_t offset,
                    int64_t length);
// Appends the validity of array slots [offset, offset + length).
void append_validity(NullBufferBuilder& nulls, const Array& array, int64_t offset, int64_t length);
}  // namespace detail

template <class T>
PrimitiveBuilder<T>::PrimitiveBuilder(int64_t capacity)
    : PrimitiveBuilder(default_data_type<T>(), capacity) {}

template <class T>
PrimitiveBuilder<T>::PrimitiveBuilder(DataType type, int64_t capacity)
    : type_(std::move(type)), values_(capacity * static_cast<int64_t>(sizeof(CType))) {
  if (type_.id() != T::id) detail::builder_type_abort(T::name, type_);
}

template <class T>
void PrimitiveBuilder<T>::append_n(int64_t n, CType value) {
  values_.reserve(n * static_cast<int64_t>(sizeof(CType)));
  for (int64_t i = 0; i < n; ++i) values_.append_value(value);
  nulls_.append_n(n, true);
}

template <class T>
void PrimitiveBuilder<T>::append_values(std::span<const CType> values,
                                        std::span<const bool> valid) {
  values_.append_values(values);
  for (bool v : valid) nulls_.append(v);
}

template <class T>
Status PrimitiveBuilder<T>::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  const auto& p = static_cast<const PrimitiveArray<T>&>(array);
  values_.append_values(
      p.values().subspan(static_cast<size_t>(offset), static_cast<size_t>(length)));
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

template <class T>
std::shared_ptr<const PrimitiveArray<T>> PrimitiveBuilder<T>::finish() {
  ArrayData d;
  d.type = type_;
  d.length = nulls_.length();
  d.nulls = nulls_.finish();
  d.buffers = {values_.freeze()};
  return std::make_shared<const PrimitiveArray<T>>(ArrayData::make_unchecked(std::move(d)));
}

}  // namespace columnar
