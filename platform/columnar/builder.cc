/*
 * Turns appended values into immutable columnar arrays and resets the builders for the next one.
 * Appends grow buffers of values, offsets or keys while a NullBufferBuilder tracks validity beside
 * them; finishing moves both into an ArrayData that the concrete array type wraps. Bulk appends
 * check type and range first, because the downcasts after them rely on the type. Nested builders
 * hand work down to their children, and make_builder() creates such a tree from a type. The try_
 * methods return failures as a Result, while finish() of the offset-based list and binary builders
 * aborts on overflow.
 */
#include "platform/columnar/builder.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "platform/columnar/visit.h"

namespace columnar {

namespace {

// Last stop for callers whose signature cannot carry an error: prints the reason to stderr, then
// ends the process.
[[noreturn]] void finish_abort(const Error& error) {
  std::fprintf(stderr, "columnar: finish() of a builder failed: %s\n", error.to_string().c_str());
  std::abort();
}

// Lets the list and struct builders write finish() as try_finish() plus an abort. The Result is
// taken by value so the array can be moved out of it.
template <class T>
T value_or_abort(Result<T> result) {
  if (!result) finish_abort(result.error());
  return std::move(result).value();
}

// Widens a result holding a concrete array type to the ArrayRef that the virtual
// try_finish_array() has to return. An error passes through unchanged.
template <class T>
Result<ArrayRef> as_array_ref(Result<std::shared_ptr<const T>> result) {
  QUARN_ASSIGN_OR_RETURN(auto out, std::move(result));
  return ArrayRef(std::move(out));
}

}  // namespace

namespace detail {

// Called from the PrimitiveBuilder constructor, which has no Status to return, so a type with the
// wrong id ends the process.
void builder_type_abort(std::string_view builder, const DataType& type) {
  // A string_view need not end in a zero byte, which %s requires, hence the copy into a
  // std::string.
  std::fprintf(stderr, "columnar: PrimitiveBuilder<%s> given type %s\n",
               std::string(builder).c_str(), type.to_string().c_str());
  std::abort();
}

// Guards the static_casts in the append_array() methods: without this comparison they could
// reinterpret an array of another class.
Status check_type(const ArrayBuilder& builder, const Array& array) {
  if (!(array.type() == builder.type())) {
    return invalid_argument(fmt::format("Cannot append an array of type {} to a builder of type {}",
                                        array.type().to_string(), builder.type().to_string()));
  }
  return {};
}

Status check_range(const Array& array, int64_t offset, int64_t length) {
  // Comparing length with the room left, instead of adding offset and length, keeps huge arguments
  // from overflowing the test. For an array of 10, offset 8 leaves 2 slots, so length 3 is
  // rejected; offset 10 with length 0 is accepted as an empty range.
  if (offset < 0 || length < 0 || offset > array.length() || length > array.length() - offset) {
    return invalid_argument(fmt::format("Range [{}, {}) is out of bounds for an array of length {}",
                                        offset, offset + length, array.length()));
  }
  return {};
}

// The type is checked before the range, so a mismatched array is reported as such even when its
// range is bad too.
Status check_append(const ArrayBuilder& builder, const Array& array, int64_t offset,
                    int64_t length) {
  QUARN_TRY(check_type(builder, array));
  return check_range(array, offset, length);
}

// Skips the source bitmap when the array has no nulls, which keeps the target free of a bitmap as
// well. The count covers the whole array, so a null outside the copied range still makes the
// target materialise its bitmap.
void append_validity(NullBufferBuilder& nulls, const Array& array, int64_t offset, int64_t length) {
  auto bitmap = array.nulls();
  if (!bitmap || array.null_count() == 0) {
    nulls.append_n(length, true);
  } else {
    nulls.append_bitmap(bitmap->slice(offset, length), length);
  }
}

}  // namespace detail

// ---- NullBufferBuilder ----

void NullBufferBuilder::materialise() {
  // Backfills a set bit for each slot that was only counted so far. After three valid slots, the
  // first null writes 111 here and the caller then adds the 0. The extra 64 bits of capacity leave
  // room for the appends that follow.
  bits_.emplace(length_ + 64);
  bits_->append_n(length_, true);
}

void NullBufferBuilder::append_n(int64_t n, bool valid) {
  // Negative counts are ignored like zero, so length_ cannot shrink.
  if (n <= 0) return;
  if (!bits_) {
    if (valid) {
      length_ += n;
      return;
    }
    materialise();
  }
  bits_->append_n(n, valid);
  length_ += n;
}

// `length` has to equal the length of the bitmap: the bitmap is appended whole, while length_
// grows by `length`. A bitmap that is present materialises this builder even if its bits are all
// set.
void NullBufferBuilder::append_bitmap(const std::optional<Bitmap>& bitmap, int64_t length) {
  if (!bitmap) {
    append_n(length, true);
    return;
  }
  if (!bits_) materialise();
  bits_->append_bitmap(*bitmap);
  length_ += length;
}

// Sets length_ to 0, so a builder that takes its array length from length() must read it before
// calling this.
std::optional<Buffer> NullBufferBuilder::finish() {
  length_ = 0;
  if (!bits_) return std::nullopt;
  Buffer out = bits_->finish();
  // Returns to the counting state, so the next array again has no bitmap until its own first null.
  bits_.reset();
  return out;
}

// Type-erased finish for callers that hold only an ArrayBuilder. It goes through
// try_finish_array(), so the checks made there apply, and a failure aborts.
ArrayRef ArrayBuilder::finish_array() {
  auto result = try_finish_array();
  if (!result) finish_abort(result.error());
  return std::move(result).value();
}

// ---- NullBuilder / BooleanBuilder ----

Status NullBuilder::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  // A null array has neither values nor validity to copy, so appending comes down to counting.
  length_ += length;
  return {};
}

std::shared_ptr<const NullArray> NullBuilder::finish() {
  auto out = NullArray::make(length_);
  length_ = 0;
  return out;
}

Status BooleanBuilder::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  const auto& b = static_cast<const BooleanArray&>(array);
  // The slice carries just the selected range. Values and validity must grow by the same amount,
  // since length() is read from values_ alone.
  values_.append_bitmap(b.values().slice(offset, length));
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

std::shared_ptr<const BooleanArray> BooleanBuilder::finish() {
  ArrayData d;
  d.type = type_;
  // The length is read before values_.finish() takes the bits out of the builder.
  d.length = values_.length();
  d.nulls = nulls_.finish();
  d.buffers = {values_.finish()};
  return std::make_shared<const BooleanArray>(ArrayData::make_unchecked(std::move(d)));
}

// ---- binary ----

template <class O, bool U>
GenericBinaryBuilder<O, U>::GenericBinaryBuilder(int64_t capacity, int64_t bytes_capacity)
    : type_(DataType::primitive(U ? (sizeof(O) == 4 ? TypeId::Utf8 : TypeId::LargeUtf8)
                                  : (sizeof(O) == 4 ? TypeId::Binary : TypeId::LargeBinary))),
      offsets_((capacity + 1) * static_cast<int64_t>(sizeof(O))),
      bytes_(bytes_capacity) {
  // n values need n + 1 offsets, the first being 0. Appending "a" and "bc" gives 0, 1, 3, where
  // value i spans offsets i to i + 1. The capacity above counts this extra entry.
  offsets_.append_value(O{0});
}

template <class O, bool U>
Status GenericBinaryBuilder<O, U>::append_array(const Array& array, int64_t offset,
                                                int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  // Returns before any offset of the source is read, so an empty range does not depend on its
  // offsets buffer.
  if (length == 0) return {};
  const auto& b = static_cast<const ArrayType&>(array);
  // The value bytes of the range are copied in one block, then its offsets are shifted from the
  // source position to the end of bytes_. With source offsets 0, 2, 5, 9, a range of two values
  // from slot 1 and 4 bytes already held, first is 2 and last is 9: 7 bytes are copied and the new
  // offsets are 4 + (5 - 2) = 7 and 4 + (9 - 2) = 11.
  O first = b.value_offset(offset);
  O last = b.value_offset(offset + length);
  // Must be read before the copy below, which moves the end of bytes_.
  O base = static_cast<O>(bytes_.size());
  bytes_.append(b.value_data().data() + first, static_cast<int64_t>(last - first));
  offsets_.reserve(length * static_cast<int64_t>(sizeof(O)));
  for (int64_t i = 1; i <= length; ++i) {
    offsets_.append_value(static_cast<O>(base + (b.value_offset(offset + i) - first)));
  }
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

template <class O, bool U>
ArrayData GenericBinaryBuilder<O, U>::take() {
  ArrayData d;
  d.type = type_;
  // Has to precede nulls_.finish(), which sets the count back to 0.
  d.length = nulls_.length();
  d.nulls = nulls_.finish();
  d.buffers = {offsets_.freeze(), bytes_.freeze()};
  // Restores the leading 0 that the constructor wrote; without it the next array would be one
  // offset short.
  offsets_.append_value(O{0});
  return ArrayData::make_unchecked(std::move(d));
}

template <class O, bool U>
Result<std::shared_ptr<const GenericBinaryArray<O, U>>> GenericBinaryBuilder<O, U>::try_finish() {
  // Offsets are narrowed as they are written, so the byte total is what reveals an overflow. With
  // 32-bit offsets, 2147483647 bytes still pass and one more fails.
  if (bytes_.size() > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    // Saved for the message, because take() empties bytes_. The oversized content is discarded, so
    // after this error the builder starts again from nothing.
    auto total = bytes_.size();
    take();
    return make_error(
        ErrorKind::ArithmeticOverflow,
        fmt::format("offset overflow: {} value bytes exceed {}", total, type_.to_string()));
  }
  ArrayData data = take();
  // The data has already been taken, so a validation error also leaves the builder reset and the
  // rejected values are gone.
  if constexpr (U) QUARN_TRY(data.validate_full());
  return std::make_shared<const ArrayType>(std::move(data));
}

template <class O, bool U>
std::shared_ptr<const GenericBinaryArray<O, U>> GenericBinaryBuilder<O, U>::finish() {
  // Repeats the size test of try_finish() but aborts instead of returning. The text is not
  // validated on this path.
  if (bytes_.size() > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    finish_abort(Error(ErrorKind::ArithmeticOverflow, "offset overflow"));
  }
  return std::make_shared<const ArrayType>(take());
}

template <class O, bool U>
Result<ArrayRef> GenericBinaryBuilder<O, U>::try_finish_array() {
  return as_array_ref(try_finish());
}

// The member templates are defined in this source file, so other sources can link only against the
// combinations instantiated here. A new offset type needs its own line.
template class GenericBinaryBuilder<int32_t, false>;
template class GenericBinaryBuilder<int64_t, false>;
template class GenericBinaryBuilder<int32_t, true>;
template class GenericBinaryBuilder<int64_t, true>;

// ---- fixed-size binary ----

FixedSizeBinaryBuilder::FixedSizeBinaryBuilder(int32_t byte_width, int64_t capacity)
    : type_(DataType::fixed_size_binary(byte_width)),
      width_(byte_width),
      bytes_(capacity * byte_width) {}

Status FixedSizeBinaryBuilder::append(std::span<const uint8_t> value) {
  // Slots have no offsets, so a value of another size would shift the position of each value after
  // it. The check runs before anything is written.
  if (static_cast<int64_t>(value.size()) != width_) {
    return invalid_argument(
        fmt::format("Byte slice does not have the same length as FixedSizeBinaryBuilder value "
                    "lengths: {} != {}",
                    value.size(), width_));
  }
  bytes_.append(value.data(), width_);
  nulls_.append(true);
  return {};
}

Status FixedSizeBinaryBuilder::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  const auto& b = static_cast<const FixedSizeBinaryArray&>(array);
  // Values lie back to back, so one copy from the first slot covers the range. The guard avoids
  // asking for value(offset) when the range is empty and offset may be one past the last slot.
  if (length > 0) bytes_.append(b.value(offset).data(), length * width_);
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

std::shared_ptr<const FixedSizeBinaryArray> FixedSizeBinaryBuilder::finish() {
  ArrayData d;
  d.type = type_;
  d.length = nulls_.length();
  d.nulls = nulls_.finish();
  d.buffers = {bytes_.freeze()};
  return std::make_shared<const FixedSizeBinaryArray>(ArrayData::make_unchecked(std::move(d)));
}

// ---- lists ----

template <class O>
GenericListBuilder<O>::GenericListBuilder(std::unique_ptr<ArrayBuilder> values, FieldRef item)
    : values_(std::move(values)) {
  // Reads the type through the member values_, because the parameter has been moved from by now.
  if (!item) item = Field::make("item", values_->type());
  type_ = sizeof(O) == 4 ? DataType::list(std::move(item)) : DataType::large_list(std::move(item));
  offsets_.append_value(O{0});
}

template <class O>
Status GenericListBuilder<O>::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  if (length == 0) return {};
  const auto& l = static_cast<const GenericListArray<O>&>(array);
  O first = l.value_offset(offset);
  O last = l.value_offset(offset + length);
  // Taken before the child append, which would otherwise count the new items too. Offsets are then
  // rebased as for binary values, but they count items instead of bytes.
  O base = static_cast<O>(values_->length());
  // Runs before the offsets and validity are written, so a failure in the child adds no list here.
  QUARN_TRY(values_->append_array(*l.values(), first, last - first));
  for (int64_t i = 1; i <= length; ++i) {
    offsets_.append_value(static_cast<O>(base + (l.value_offset(offset + i) - first)));
  }
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

template <class O>
Result<std::shared_ptr<const GenericListArray<O>>> GenericListBuilder<O>::try_finish() {
  // Tested before the child is finished, since finishing resets it. On this error the items,
  // offsets and validity all stay in the builder.
  if (values_->length() > static_cast<int64_t>(std::numeric_limits<O>::max())) {
    return make_error(
        ErrorKind::ArithmeticOverflow,
        fmt::format("offset overflow: {} items exceed {}", values_->length(), type_.to_string()));
  }
  QUARN_ASSIGN_OR_RETURN(auto items, values_->try_finish_array());
  ArrayData d;
  d.type = type_;
  d.length = nulls_.length();
  d.nulls = nulls_.finish();
  d.buffers = {offsets_.freeze()};
  d.children = {items->data()};
  // The next array needs its leading 0 again, as in the constructor.
  offsets_.append_value(O{0});
  return std::make_shared<const GenericListArray<O>>(ArrayData::make_unchecked(std::move(d)));
}

template <class O>
std::shared_ptr<const GenericListArray<O>> GenericListBuilder<O>::finish() {
  return value_or_abort(try_finish());
}

template <class O>
Result<ArrayRef> GenericListBuilder<O>::try_finish_array() {
  return as_array_ref(try_finish());
}

template class GenericListBuilder<int32_t>;
template class GenericListBuilder<int64_t>;

FixedSizeListBuilder::FixedSizeListBuilder(std::unique_ptr<ArrayBuilder> values, int32_t list_size,
                                           FieldRef item)
    : values_(std::move(values)), size_(list_size) {
  if (!item) item = Field::make("item", values_->type());
  type_ = DataType::fixed_size_list(std::move(item), list_size);
}

void FixedSizeListBuilder::append_null() {
  // A null list still occupies size_ item slots, because list positions are computed from the
  // size. With size 3, list 2 starts at item 6 whether or not the lists before it are null.
  values_->append_nulls(size_);
  nulls_.append(false);
}

Status FixedSizeListBuilder::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  const auto& l = static_cast<const FixedSizeListArray&>(array);
  // A range of lists maps to one unbroken run of items: 2 lists of size 3 append 6 items.
  QUARN_TRY(values_->append_array(*l.values(), l.value_offset(offset), length * size_));
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

Result<std::shared_ptr<const FixedSizeListArray>> FixedSizeListBuilder::try_finish() {
  // The list count comes from the validity, not from the items divided by the size, so it also
  // holds for lists of size 0.
  int64_t length = nulls_.length();
  // Catches callers that closed a list with too few or too many items. It runs before the child is
  // finished, so this error resets nothing.
  if (values_->length() != length * size_) {
    auto items = values_->length();
    return invalid_argument(fmt::format(
        "FixedSizeListBuilder holds {} items for {} lists of size {}", items, length, size_));
  }
  QUARN_ASSIGN_OR_RETURN(auto items, values_->try_finish_array());
  ArrayData d;
  d.type = type_;
  d.length = length;
  d.nulls = nulls_.finish();
  d.children = {items->data()};
  return std::make_shared<const FixedSizeListArray>(ArrayData::make_unchecked(std::move(d)));
}

std::shared_ptr<const FixedSizeListArray> FixedSizeListBuilder::finish() {
  return value_or_abort(try_finish());
}

Result<ArrayRef> FixedSizeListBuilder::try_finish_array() {
  return as_array_ref(try_finish());
}

// ---- struct ----

StructBuilder::StructBuilder(Fields fields, std::vector<std::unique_ptr<ArrayBuilder>> children)
    : type_(DataType::struct_(std::move(fields))), children_(std::move(children)) {}

Result<std::unique_ptr<StructBuilder>> StructBuilder::make(Fields fields, int64_t capacity) {
  std::vector<std::unique_ptr<ArrayBuilder>> children;
  // The children are built while `fields` is still intact; it is moved into the StructBuilder
  // afterwards. The first field type without a builder ends the call with its error.
  for (const auto& f : fields) {
    QUARN_ASSIGN_OR_RETURN(auto child, make_builder(f->type(), capacity));
    children.push_back(std::move(child));
  }
  return std::make_unique<StructBuilder>(std::move(fields), std::move(children));
}

void StructBuilder::append_null() {
  // Children are stored side by side with the rows, so each needs a placeholder to stay aligned
  // with later rows.
  for (auto& c : children_) c->append_null();
  nulls_.append(false);
}

void StructBuilder::reserve(int64_t additional) {
  for (auto& c : children_) c->reserve(additional);
  nulls_.reserve(additional);
}

Status StructBuilder::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_append(*this, array, offset, length));
  const auto& s = static_cast<const StructArray&>(array);
  for (int i = 0; i < num_fields(); ++i) {
    // Row i of the struct is slot i of each field, so the same range is passed on unchanged.
    QUARN_TRY(children_[static_cast<size_t>(i)]->append_array(*s.field(i), offset, length));
  }
  detail::append_validity(nulls_, array, offset, length);
  return {};
}

Result<std::shared_ptr<const StructArray>> StructBuilder::try_finish() {
  // Rows are counted by the validity, which also gives a struct without fields a length.
  int64_t length = nulls_.length();
  for (int i = 0; i < num_fields(); ++i) {
    // The children are compared with the row count before any of them is finished, so a mismatch
    // is reported with the builder still holding its content.
    if (children_[static_cast<size_t>(i)]->length() != length) {
      return invalid_argument(fmt::format("StructBuilder field {} holds {} values for {} rows",
                                          type_.field(i)->name(),
                                          children_[static_cast<size_t>(i)]->length(), length));
    }
  }
  ArrayData d;
  d.type = type_;
  d.length = length;
  d.nulls = nulls_.finish();
  for (auto& c : children_) {
    QUARN_ASSIGN_OR_RETURN(auto child, c->try_finish_array());
    d.children.push_back(child->data());
  }
  return std::make_shared<const StructArray>(ArrayData::make_unchecked(std::move(d)));
}

std::shared_ptr<const StructArray> StructBuilder::finish() {
  return value_or_abort(try_finish());
}

Result<ArrayRef> StructBuilder::try_finish_array() {
  return as_array_ref(try_finish());
}

// ---- dictionary ----

namespace {
// Largest key each key type can hold. The 64-bit types share the int64_t limit, because keys are
// kept as int64_t until finish().
int64_t max_key_of(TypeId id) {
  switch (id) {
    case TypeId::Int8:
      return std::numeric_limits<int8_t>::max();
    case TypeId::Int16:
      return std::numeric_limits<int16_t>::max();
    case TypeId::Int32:
      return std::numeric_limits<int32_t>::max();
    case TypeId::UInt8:
      return std::numeric_limits<uint8_t>::max();
    case TypeId::UInt16:
      return std::numeric_limits<uint16_t>::max();
    case TypeId::UInt32:
      return std::numeric_limits<uint32_t>::max();
    default:
      return std::numeric_limits<int64_t>::max();
  }
}
}  // namespace

DictionaryBuilder::DictionaryBuilder(DataType type, int64_t max_key)
    : type_(std::move(type)), max_key_(max_key) {
  const auto& v = type_.dictionary_value();
  // A width of 0 marks variable-length values: append() then skips its size check and finish()
  // writes an offsets buffer.
  value_width_ = v.is_binary_like() ? 0 : *v.primitive_width();
}

Result<std::unique_ptr<DictionaryBuilder>> DictionaryBuilder::make(DataType dictionary_type) {
  if (dictionary_type.id() != TypeId::Dictionary) {
    return invalid_argument(
        fmt::format("Expected Dictionary, got {}", dictionary_type.to_string()));
  }
  QUARN_TRY(validate_type(dictionary_type));
  const auto& v = dictionary_type.dictionary_value();
  if (!v.is_binary_like() && !(v.is_primitive() && v.is_supported()) &&
      v.id() != TypeId::FixedSizeBinary) {
    return not_implemented(fmt::format("Dictionary builder for values of type {}", v.to_string()));
  }
  // Computed before the constructor call, which moves dictionary_type away.
  int64_t max_key = max_key_of(dictionary_type.dictionary_key().id());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DictionaryBuilder>(
      new DictionaryBuilder(std::move(dictionary_type), max_key));
}

// Values are compared by their bytes, not by numeric equality: the floats 0.0 and -0.0 get
// separate keys, while two NaNs with the same bits share one.
Result<int64_t> DictionaryBuilder::append(std::string_view value_bytes) {
  if (value_width_ && static_cast<int64_t>(value_bytes.size()) != value_width_) {
    return invalid_argument(fmt::format("Dictionary value of {} bytes for values of type {}",
                                        value_bytes.size(), type_.dictionary_value().to_string()));
  }
  auto it = index_.find(value_bytes);
  int64_t key;
  if (it != index_.end()) {
    key = it->second;
  } else {
    // The number of distinct values so far is the next free key, so keys run from 0 without gaps.
    key = static_cast<int64_t>(index_.size());
    // Tested before anything is stored, so a refused value changes nothing. With UInt8 keys, 256
    // distinct values use keys 0 to 255, and the next new one fails; repeats of known values still
    // succeed.
    if (key > max_key_) return make_error(ErrorKind::DictionaryKeyOverflow, "");
    index_.emplace(std::string(value_bytes), key);
    value_bytes_.append(value_bytes.data(), static_cast<int64_t>(value_bytes.size()));
    // End position of this value in value_bytes_. Values "ab" and "c" store 2 and 3, which
    // finish() turns into the offsets 0, 2, 3.
    value_ends_.push_back(value_bytes_.size());
  }
  keys_.push_back(key);
  nulls_.append(true);
  return key;
}

Status DictionaryBuilder::append_array(const Array& array, int64_t offset, int64_t length) {
  QUARN_TRY(detail::check_range(array, offset, length));
  // Keys of another dictionary array mean nothing here, so each row is looked up in its own values
  // and encoded again.
  if (array.type() == type_) {
    const auto& d = static_cast<const DictionaryArray&>(array);
    ArrayRef values = d.values();
    for (int64_t i = offset; i < offset + length; ++i) {
      if (d.is_null(i)) {
        append_null();
      } else {
        // Goes back through this method with a one-slot range of the value type, which takes the
        // path below. A key that points at a null value therefore becomes a null row.
        QUARN_TRY(append_array(*values, d.key(i), 1));
      }
    }
    return {};
  }
  if (!(array.type() == type_.dictionary_value())) {
    return invalid_argument(fmt::format("Cannot append an array of type {} to a builder of type {}",
                                        array.type().to_string(), type_.to_string()));
  }
  for (int64_t i = offset; i < offset + length; ++i) {
    if (array.is_null(i)) {
      append_null();
      continue;
    }
    std::string_view bytes;
    switch (array.type().id()) {
      case TypeId::Binary:
        bytes = static_cast<const BinaryArray&>(array).value(i);
        break;
      case TypeId::LargeBinary:
        bytes = static_cast<const LargeBinaryArray&>(array).value(i);
        break;
      case TypeId::Utf8:
        bytes = static_cast<const StringArray&>(array).value(i);
        break;
      case TypeId::LargeUtf8:
        bytes = static_cast<const LargeStringArray&>(array).value(i);
        break;
      default: {
        const auto& d = array.data();
        // Reads a fixed-width value from the raw buffer, which starts before the array's own first
        // slot if the array is a slice, so d.offset is added. With offset 2, slot 1 and 4-byte
        // values, the bytes start at 12.
        const auto* p =
            reinterpret_cast<const char*>(d.buffers[0].data()) + (d.offset + i) * value_width_;
        bytes = std::string_view(p, static_cast<size_t>(value_width_));
      }
    }
    QUARN_TRY(append(bytes));
  }
  return {};
}

std::shared_ptr<const DictionaryArray> DictionaryBuilder::finish() {
  const DataType& value_type = type_.dictionary_value();
  ArrayData values;
  values.type = value_type;
  values.length = static_cast<int64_t>(value_ends_.size());
  if (value_width_ == 0) {
    // Eight bytes per entry is enough for either offset width.
    MutableBuffer offsets((values.length + 1) * 8);
    bool large = value_type.id() == TypeId::LargeBinary || value_type.id() == TypeId::LargeUtf8;
    if (large) {
      offsets.append_value(int64_t{0});
      for (int64_t e : value_ends_) offsets.append_value(e);
    } else {
      offsets.append_value(int32_t{0});
      for (int64_t e : value_ends_) offsets.append_value(static_cast<int32_t>(e));
    }
    values.buffers = {offsets.freeze(), value_bytes_.freeze()};
  } else {
    values.buffers = {value_bytes_.freeze()};
  }
  ArrayData keys;
  keys.type = type_;
  keys.length = static_cast<int64_t>(keys_.size());
  keys.nulls = nulls_.finish();
  int width = *type_.dictionary_key().primitive_width();
  MutableBuffer key_bytes(keys.length * width);
  dispatch_integer(type_.dictionary_key().id(), [&]<class T>() {
    // Narrowing keeps the key intact, since append() refuses keys above max_key_. Null rows hold
    // key 0 and are told apart by the validity.
    for (int64_t k : keys_) key_bytes.append_value(static_cast<typename T::CType>(k));
  });
  keys.buffers = {key_bytes.freeze()};
  keys.dictionary = std::make_shared<const ArrayData>(ArrayData::make_unchecked(std::move(values)));
  // The dictionary is cleared along with the keys, so the next array numbers its values from 0
  // again.
  keys_.clear();
  index_.clear();
  value_ends_.clear();
  return std::make_shared<const DictionaryArray>(ArrayData::make_unchecked(std::move(keys)));
}

Result<ArrayRef> DictionaryBuilder::try_finish_array() {
  const auto& v = type_.dictionary_value();
  bool large = v.id() == TypeId::LargeBinary || v.id() == TypeId::LargeUtf8;
  // Only 32-bit offsets need this test; fixed-width values have no offsets. It comes before
  // finish(), so the error leaves the builder as it was.
  if (value_width_ == 0 && !large && value_bytes_.size() > std::numeric_limits<int32_t>::max()) {
    return make_error(ErrorKind::ArithmeticOverflow, "offset overflow in dictionary values");
  }
  return finish();
}

// ---- make_builder ----

Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type, int64_t capacity) {
  std::unique_ptr<ArrayBuilder> out;
  // The lambda runs only when the id is a primitive one, and the true result then skips the
  // switch. Passing `type` itself keeps parameters such as the unit of a timestamp.
  if (dispatch_primitive(type.id(), [&]<class T>() {
        out = std::make_unique<PrimitiveBuilder<T>>(type, capacity);
      })) {
    return out;
  }
  switch (type.id()) {
    case TypeId::Null:
      return std::make_unique<NullBuilder>();
    case TypeId::Boolean:
      return std::make_unique<BooleanBuilder>(capacity);
    case TypeId::Binary:
      return std::make_unique<BinaryBuilder>(capacity);
    case TypeId::LargeBinary:
      return std::make_unique<LargeBinaryBuilder>(capacity);
    case TypeId::Utf8:
      return std::make_unique<StringBuilder>(capacity);
    case TypeId::LargeUtf8:
      return std::make_unique<LargeStringBuilder>(capacity);
    case TypeId::FixedSizeBinary:
      return std::make_unique<FixedSizeBinaryBuilder>(type.byte_width_param(), capacity);
    case TypeId::List: {
      // How many items the lists will hold is not known yet, so the list capacity is passed on as
      // a starting size. An unsupported item type fails here, before the list builder exists.
      QUARN_ASSIGN_OR_RETURN(auto items, make_builder(type.value_field()->type(), capacity));
      return std::make_unique<ListBuilder>(std::move(items), type.value_field());
    }
    case TypeId::LargeList: {
      QUARN_ASSIGN_OR_RETURN(auto items, make_builder(type.value_field()->type(), capacity));
      return std::make_unique<LargeListBuilder>(std::move(items), type.value_field());
    }
    case TypeId::FixedSizeList: {
      // Here the item count is fixed by the type: 10 lists of size 3 reserve 30 items.
      QUARN_ASSIGN_OR_RETURN(auto items,
                             make_builder(type.value_field()->type(), capacity * type.list_size()));
      return std::make_unique<FixedSizeListBuilder>(std::move(items), type.list_size(),
                                                    type.value_field());
    }
    case TypeId::Struct: {
      QUARN_ASSIGN_OR_RETURN(auto s, StructBuilder::make(type.fields(), capacity));
      // Converts to the base class pointer explicitly, so that the Result is built from the type
      // it holds.
      return std::unique_ptr<ArrayBuilder>(std::move(s));
    }
    case TypeId::Dictionary: {
      QUARN_ASSIGN_OR_RETURN(auto d, DictionaryBuilder::make(type));
      return std::unique_ptr<ArrayBuilder>(std::move(d));
    }
    default:
      return not_implemented(fmt::format("No builder for arrays of type {}", type.to_string()));
  }
}

}  // namespace columnar
