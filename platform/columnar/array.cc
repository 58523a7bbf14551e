/*
 * Builds typed array objects over ArrayData and supplies the operations that depend on the type.
 * The factories collect buffers, validity and children into an ArrayData, pass it through
 * ArrayData::make when the input needs checking or make_unchecked when it was laid out here, and
 * wrap the result. Generic data reaches its class through make_array, which ends in one switch on
 * the type id. Nested arrays wrap their children uncut and apply their own offset on access, so
 * slices share storage. Classes that cache something derived from the offset refresh it in rebind
 * after the data has moved.
 */
#include "platform/columnar/array.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "platform/columnar/visit.h"

namespace columnar {

// ---- Int256 ----

Int256 Int256::from_int128(int128_t v) {
  // The upper two limbs repeat the sign bit, which keeps the value the same in 256 bits. For
  // example, -1 becomes four limbs of all ones, while 5 becomes 5, 0, 0, 0.
  Int256 out;
  auto u = static_cast<unsigned __int128>(v);
  out.limbs[0] = static_cast<uint64_t>(u);
  out.limbs[1] = static_cast<uint64_t>(u >> 64);
  uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
  out.limbs[2] = fill;
  out.limbs[3] = fill;
  return out;
}

// Works on a copy of the limbs holding the magnitude, divides it by ten until nothing is left, and
// collects the remainders as digits from the least significant end.
std::string Int256::to_string() const {
  uint64_t mag[4];
  std::memcpy(mag, limbs, sizeof(mag));
  bool negative = is_negative();
  if (negative) {  // two's complement negation
    unsigned carry = 1;
    // Inverts each limb and adds the carry from the one below. The carry survives only while a
    // limb wraps to zero: -1 inverts to four zero limbs, the lowest becomes 1 and the carry stops
    // there.
    for (auto& l : mag) {
      l = ~l;
      uint64_t before = l;
      l += carry;
      carry = (carry && l < before) ? 1 : 0;
    }
  }
  std::string digits;
  auto is_zero = [&] { return !(mag[0] | mag[1] | mag[2] | mag[3]); };
  // The loop below emits nothing for zero, so its single digit is set here.
  if (is_zero()) digits = "0";
  while (!is_zero()) {
    unsigned __int128 rem = 0;
    // Long division from the top limb down. The remainder carried into the next limb is below 10,
    // so cur fits 128 bits and each quotient fits back into 64.
    for (int i = 3; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | mag[i];
      mag[i] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + static_cast<int>(rem)));
  }
  // The sign goes in last because the digits are stored in reverse; -12 is collected as "21-" and
  // read backwards.
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// ---- Array ----

std::optional<Bitmap> Array::logical_nulls() const {
  if (type().id() != TypeId::Dictionary) return nulls();
  const auto& dict = static_cast<const DictionaryArray&>(*this);
  const auto& values = *dict.values();
  // With no null among the dictionary values, only the keys can make a slot null, so the physical
  // validity already is the answer and no new bitmap is built.
  if (values.null_count() == 0) return nulls();
  BitmapBuilder out(length());
  for (int64_t i = 0; i < length(); ++i) {
    // The null test must come first: a null slot's key is unspecified and must not be used to
    // index the values.
    out.append(!is_null(i) && values.is_valid(dict.key(i)));
  }
  return out.finish_bitmap();
}

// For a dictionary whose values hold nulls, this builds the whole bitmap on each call and nothing
// is cached, so callers in a loop should keep the result.
int64_t Array::logical_null_count() const {
  if (type().id() != TypeId::Dictionary) return null_count();
  auto n = logical_nulls();
  return n ? n->null_count() : 0;
}

namespace {
// Declared early because slice needs it; the definition follows below in the same unnamed
// namespace.
ArrayRef wrap_made(ArrayData data);
}  // namespace

ArrayRef Array::slice(int64_t offset, int64_t length) const {
  // A view of made data keeps its aligned buffers and made children, and the slice counts
  // its nulls, so only a count still unknown needs the trusted construction again: a reader
  // cuts every batch of a group out of one decoded batch this way.
  ArrayData sliced = data_.slice(offset, length);
  if (sliced.null_count < 0) return make_array(std::move(sliced));
  return wrap_made(std::move(sliced));
}

Result<ArrayRef> Array::try_slice(int64_t offset, int64_t length) const {
  // Comparing the length with what remains after the offset avoids a sum that could overflow. With
  // 10 slots and offset 4, a length of 7 exceeds the remaining 6 and is refused.
  if (offset < 0 || length < 0 || offset > this->length() || length > this->length() - offset) {
    return invalid_argument(fmt::format("Slice [{}, {}) is out of range for an array of length {}",
                                        offset, offset + length, this->length()));
  }
  return slice(offset, length);
}

// The data must move first, since the rebind overrides read the new offset from it. Members that
// do not depend on the offset, such as wrapped child arrays, stay as they are, which is right only
// because the parent shares the same storage.
void Array::reslice(const ArrayData& parent, int64_t offset, int64_t length) {
  data_.reslice(parent, offset, length);
  rebind();
}

namespace {
// Counts the describing structures of this level and, recursively, of its children and dictionary.
// The bytes the buffers hold are left out, as array_memory_size adds them separately.
int64_t object_size(const ArrayData& data) {
  int64_t total = static_cast<int64_t>(sizeof(ArrayData)) +
                  static_cast<int64_t>(data.buffers.size() * sizeof(Buffer));
  for (const auto& c : data.children) total += object_size(c);
  if (data.dictionary) total += object_size(*data.dictionary);
  return total;
}
}  // namespace

int64_t Array::array_memory_size() const {
  return buffer_memory_size() + object_size(data_) + static_cast<int64_t>(sizeof(Array));
}

// ---- make_array ----

namespace {

// The class for the type of data that is already made (aligned, its null count known). The
// objects are not const, only shared as const: a view that nothing else holds any more may be
// moved to other slots of its array (`RecordBatch::slice_reusing`).
ArrayRef wrap_made(ArrayData data) {
  const TypeId id = data.type.id();
  ArrayRef out;
  // The data is moved only inside the callback, so when the id is not a primitive one it is still
  // intact for the switch below.
  if (dispatch_primitive(
          id, [&]<class T>() { out = std::make_shared<PrimitiveArray<T>>(std::move(data)); })) {
    return out;
  }
  switch (id) {
    case TypeId::Null:
      return std::make_shared<NullArray>(std::move(data));
    case TypeId::Boolean:
      return std::make_shared<BooleanArray>(std::move(data));
    case TypeId::Binary:
      return std::make_shared<BinaryArray>(std::move(data));
    case TypeId::LargeBinary:
      return std::make_shared<LargeBinaryArray>(std::move(data));
    case TypeId::Utf8:
      return std::make_shared<StringArray>(std::move(data));
    case TypeId::LargeUtf8:
      return std::make_shared<LargeStringArray>(std::move(data));
    case TypeId::FixedSizeBinary:
      return std::make_shared<FixedSizeBinaryArray>(std::move(data));
    case TypeId::List:
      return std::make_shared<ListArray>(std::move(data));
    case TypeId::LargeList:
      return std::make_shared<LargeListArray>(std::move(data));
    case TypeId::FixedSizeList:
      return std::make_shared<FixedSizeListArray>(std::move(data));
    case TypeId::Struct:
      return std::make_shared<StructArray>(std::move(data));
    case TypeId::Dictionary:
      return std::make_shared<DictionaryArray>(std::move(data));
    default:
      return std::make_shared<Array>(std::move(data));
  }
}

}  // namespace

// Entry point for data whose null count may be unknown or whose buffers may be unaligned. It does
// not validate the contents; make_array_checked does that first.
ArrayRef make_array(ArrayData data) {
  // Cheap when the data came from ArrayData::make or a slice: buffers are already aligned
  // and the null count known.
  return wrap_made(ArrayData::make_unchecked(std::move(data)));
}

Result<ArrayRef> make_array_checked(ArrayData data) {
  QUARN_ASSIGN_OR_RETURN(auto checked, ArrayData::make(std::move(data)));
  return make_array(std::move(checked));
}

// ---- NullArray / BooleanArray ----

std::shared_ptr<const NullArray> NullArray::make(int64_t length) {
  // A Null array needs only its type and length, with neither a validity bitmap nor value buffers.
  ArrayData d;
  d.type = DataType::null();
  d.length = length;
  return std::make_shared<const NullArray>(ArrayData::make_unchecked(std::move(d)));
}

int64_t BooleanArray::true_count() const {
  // Without nulls the value bits can be counted directly. Otherwise a null slot may still have its
  // value bit set, so only bits set in both values and validity count; one offset serves both
  // bitmaps.
  if (null_count() == 0) return values().count_set();
  return bit_util::count_set_bits_and(data().buffers[0].data(), data().nulls->data(), offset(),
                                      length());
}

int64_t BooleanArray::false_count() const {
  // Null, true and false slots make up the whole length: 10 slots with 2 nulls and 5 true leave 3
  // false.
  return length() - null_count() - true_count();
}

namespace detail {
// Drops a bitmap that marks no nulls, so an all-valid array carries no validity. A kept one is
// rebased to bit 0, because the factories that call this leave the array offset at its default.
std::optional<Buffer> validity_buffer(const std::optional<Bitmap>& nulls) {
  if (!nulls || nulls->null_count() == 0) return std::nullopt;
  return nulls->to_buffer_at_zero();
}
}  // namespace detail

std::shared_ptr<const BooleanArray> BooleanArray::from(std::span<const bool> values) {
  ArrayData d;
  d.type = DataType::boolean();
  d.length = static_cast<int64_t>(values.size());
  d.buffers = {Bitmap::from_bools(values).buffer()};
  return std::make_shared<const BooleanArray>(ArrayData::make_unchecked(std::move(d)));
}

std::shared_ptr<const BooleanArray> BooleanArray::from(
    std::span<const std::optional<bool>> values) {
  BitmapBuilder bits(static_cast<int64_t>(values.size()));
  BitmapBuilder valid(static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    // A null slot stores false as its value bit; the validity bit tells it apart from a real
    // false.
    bits.append(v.value_or(false));
    valid.append(v.has_value());
  }
  ArrayData d;
  d.type = DataType::boolean();
  d.length = static_cast<int64_t>(values.size());
  d.nulls = detail::validity_buffer(valid.finish_bitmap());
  d.buffers = {bits.finish()};
  return std::make_shared<const BooleanArray>(ArrayData::make_unchecked(std::move(d)));
}

// ---- binary ----

template <class O, bool U>
std::shared_ptr<const GenericBinaryArray<O, U>> GenericBinaryArray<O, U>::from(
    std::span<const std::optional<std::string_view>> values) {
  // One more offset than there are values: slot i spans offsets i to i + 1. For "ab", null, "c"
  // the offsets are 0, 2, 2, 3.
  MutableBuffer offsets(static_cast<int64_t>((values.size() + 1) * sizeof(O)));
  MutableBuffer bytes;
  BitmapBuilder valid(static_cast<int64_t>(values.size()));
  offsets.append_value(O{0});
  for (const auto& v : values) {
    if (v) bytes.append(v->data(), static_cast<int64_t>(v->size()));
    // Written for null slots too, repeating the previous end, so a null takes no bytes but later
    // slots keep their position.
    offsets.append_value(static_cast<O>(bytes.size()));
    valid.append(v.has_value());
  }
  ArrayData d;
  // One template serves four types; the UTF-8 flag and the offset width together select the id.
  d.type = DataType::primitive(U ? (sizeof(O) == 4 ? TypeId::Utf8 : TypeId::LargeUtf8)
                                 : (sizeof(O) == 4 ? TypeId::Binary : TypeId::LargeBinary));
  d.length = static_cast<int64_t>(values.size());
  d.nulls = detail::validity_buffer(valid.finish_bitmap());
  d.buffers = {offsets.freeze(), bytes.freeze()};
  return std::make_shared<const GenericBinaryArray>(ArrayData::make_unchecked(std::move(d)));
}

template <class O, bool U>
std::shared_ptr<const GenericBinaryArray<O, U>> GenericBinaryArray<O, U>::from(
    std::span<const std::string_view> values) {
  // Wraps each view in an optional to reuse the overload above. Only the views are copied here,
  // not the characters.
  std::vector<std::optional<std::string_view>> opt(values.begin(), values.end());
  return from(std::span<const std::optional<std::string_view>>(opt));
}

// The member definitions live in this source file, so other files can link only against the
// variants instantiated here. A new offset type needs its own line.
template class GenericBinaryArray<int32_t, false>;
template class GenericBinaryArray<int64_t, false>;
template class GenericBinaryArray<int32_t, true>;
template class GenericBinaryArray<int64_t, true>;

// ---- lists ----

template <class O>
GenericListArray<O>::GenericListArray(ArrayData data) : Array(std::move(data)) {
  // Named with its class because a virtual call from a constructor would not reach a further
  // override anyway. The child is then wrapped whole, since the offsets index into all of it even
  // when this array is a slice.
  GenericListArray::rebind();
  values_ = make_array(this->data().children[0]);
}

template <class O>
Result<std::shared_ptr<const GenericListArray<O>>> GenericListArray<O>::make(
    std::vector<O> offsets, ArrayRef values, std::optional<Bitmap> nulls, FieldRef item) {
  if (offsets.empty()) return invalid_argument("List offsets must hold at least one entry");
  // The offsets fence the lists, so 0, 2, 2, 5 describes three lists of 2, 0 and 3 items. This is
  // taken before the vector is moved into a buffer.
  int64_t length = static_cast<int64_t>(offsets.size()) - 1;
  if (nulls && nulls->length() != length) {
    return invalid_argument(
        fmt::format("Validity of length {} for {} lists", nulls->length(), length));
  }
  if (!item) item = Field::make("item", values->type());
  ArrayData d;
  d.type = sizeof(O) == 4 ? DataType::list(item) : DataType::large_list(item);
  d.length = length;
  d.nulls = detail::validity_buffer(nulls);
  d.buffers = {Buffer::from_vector(std::move(offsets))};
  d.children = {values->data()};
  // Only the count of offsets and the validity length are checked above; checking the offsets
  // against the child is left to ArrayData::make.
  QUARN_ASSIGN_OR_RETURN(auto data, ArrayData::make(std::move(d)));
  return std::make_shared<const GenericListArray>(std::move(data));
}

template class GenericListArray<int32_t>;
template class GenericListArray<int64_t>;

FixedSizeListArray::FixedSizeListArray(ArrayData data) : Array(std::move(data)) {
  // Neither member depends on the array offset, which value_offset adds on each access, so this
  // class needs no rebind.
  size_ = type().list_size();
  values_ = make_array(this->data().children[0]);
}

Result<std::shared_ptr<const FixedSizeListArray>> FixedSizeListArray::make(
    ArrayRef values, int32_t list_size, std::optional<Bitmap> nulls, FieldRef item) {
  if (list_size < 0) {
    return invalid_argument(fmt::format("FixedSizeList size {} is negative", list_size));
  }
  int64_t length;
  // With size 0 the item count cannot tell how many lists there are, and dividing by it would be
  // undefined. The validity length decides instead, or 0 without one.
  if (list_size == 0) {
    length = nulls ? nulls->length() : 0;
  } else {
    // Seven items cannot form lists of 3 and are refused; six give two lists.
    if (values->length() % list_size != 0) {
      return invalid_argument(fmt::format(
          "Incorrect length of values for FixedSizeList of size {}: {} is not a multiple",
          list_size, values->length()));
    }
    length = values->length() / list_size;
  }
  if (nulls && nulls->length() != length) {
    return invalid_argument(
        fmt::format("Validity of length {} for {} lists", nulls->length(), length));
  }
  if (!item) item = Field::make("item", values->type());
  ArrayData d;
  d.type = DataType::fixed_size_list(item, list_size);
  d.length = length;
  d.nulls = detail::validity_buffer(nulls);
  d.children = {values->data()};
  QUARN_ASSIGN_OR_RETURN(auto data, ArrayData::make(std::move(d)));
  return std::make_shared<const FixedSizeListArray>(std::move(data));
}

// ---- struct ----

StructArray::StructArray(ArrayData data) : Array(std::move(data)) {
  // Children are wrapped uncut and field applies the window, so moving this view to other slots
  // needs no update here.
  children_.reserve(this->data().children.size());
  for (const auto& c : this->data().children) children_.push_back(make_array(c));
}

ArrayRef StructArray::field(int i) const {
  const auto& child = children_[static_cast<size_t>(i)];
  // Returns the shared child itself when the window covers it exactly, saving a new object.
  // Otherwise a struct at offset 2 with 3 slots gives child slots 2 to 4.
  if (offset() == 0 && child->length() == length()) return child;
  return child->slice(offset(), length());
}

ArrayRef StructArray::field_by_name(std::string_view name) const {
  // A linear scan: with duplicate names the first field wins.
  for (int i = 0; i < num_fields(); ++i) {
    if (fields()[static_cast<size_t>(i)]->name() == name) return field(i);
  }
  return nullptr;
}

std::vector<ArrayRef> StructArray::columns() const {
  std::vector<ArrayRef> out;
  out.reserve(children_.size());
  for (int i = 0; i < num_fields(); ++i) out.push_back(field(i));
  return out;
}

Result<std::shared_ptr<const StructArray>> StructArray::make(Fields fields,
                                                             std::vector<ArrayRef> children,
                                                             std::optional<Bitmap> nulls,
                                                             std::optional<int64_t> length) {
  if (fields.size() != children.size()) {
    return invalid_argument(
        fmt::format("Incorrect number of arrays for StructArray fields, expected {} got {}",
                    fields.size(), children.size()));
  }
  // An explicit length wins, then the first child's, then the validity's, and 0 when none is
  // given. A struct without fields therefore still needs one of the others to have rows.
  int64_t len =
      length ? *length : (children.empty() ? (nulls ? nulls->length() : 0) : children[0]->length());
  ArrayData d;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i]->length() != len) {
      return invalid_argument(
          fmt::format("Incorrect array length for StructArray field {:?}, expected {} got {}",
                      fields[i]->name(), len, children[i]->length()));
    }
    if (!fields[i]->nullable() && children[i]->null_count() > 0) {
      // A non-nullable child may hold nulls only where the struct itself is null.
      bool masked = nulls.has_value();
      for (int64_t r = 0; masked && r < len; ++r) {
        masked = !children[i]->is_null(r) || nulls->is_null(r);
      }
      if (!masked) {
        return invalid_argument(fmt::format(
            "Found unmasked nulls for non-nullable StructArray field {:?}", fields[i]->name()));
      }
    }
    d.children.push_back(children[i]->data());
  }
  if (nulls && nulls->length() != len) {
    return invalid_argument(
        fmt::format("Validity of length {} for a struct of length {}", nulls->length(), len));
  }
  // The fields are moved only here, because the error messages above still read their names.
  d.type = DataType::struct_(std::move(fields));
  d.length = len;
  d.nulls = detail::validity_buffer(nulls);
  QUARN_ASSIGN_OR_RETURN(auto data, ArrayData::make(std::move(d)));
  return std::make_shared<const StructArray>(std::move(data));
}

// ---- dictionary ----

DictionaryArray::DictionaryArray(ArrayData data) : Array(std::move(data)) {
  // The keys follow this array's window and are rebuilt by rebind. The values are wrapped once and
  // uncut, since keys index the whole dictionary.
  DictionaryArray::rebind();
  values_ = make_array(*this->data().dictionary);
}

void DictionaryArray::rebind() {
  // The keys are this array's own data under the key type, sharing its buffers, nulls and offset.
  // The dictionary is cleared because a plain integer array has none.
  ArrayData keys = this->data();
  keys.type = this->data().type.dictionary_key();
  keys.dictionary = nullptr;
  keys_ = make_array(std::move(keys));
}

int64_t DictionaryArray::key(int64_t i) const {
  int64_t out = 0;
  // The key type's id selects T, which makes the unchecked cast valid. The slot index is passed on
  // unchanged, as keys_ already carries the offset.
  dispatch_integer(key_type().id(), [&]<class T>() {
    out = static_cast<int64_t>(static_cast<const PrimitiveArray<T>&>(*keys_).value(i));
  });
  return out;
}

Result<std::shared_ptr<const DictionaryArray>> DictionaryArray::make(ArrayRef keys,
                                                                     ArrayRef values) {
  if (!keys->type().is_dictionary_key_type()) {
    return invalid_argument(
        fmt::format("Dictionary key type must be integer, but was {}", keys->type().to_string()));
  }
  // Starting from the keys' data carries over their nulls and offset, so a sliced key array works
  // without copying. Only the type and the dictionary are replaced.
  ArrayData d = keys->data();
  d.type = DataType::dictionary(keys->type(), values->type());
  d.dictionary = std::make_shared<const ArrayData>(values->data());
  QUARN_ASSIGN_OR_RETURN(auto data, ArrayData::make(std::move(d)));
  return std::make_shared<const DictionaryArray>(std::move(data));
}

// ---- empty and null arrays ----

namespace {

// Builds the layout of an all-null array from zeroed buffers, recursing into nested types. A
// length of 0 gives the empty array, with the buffers its type expects still in place.
ArrayData null_data(const DataType& type, int64_t length) {
  ArrayData d;
  d.type = type;
  d.length = length;
  if (type.id() == TypeId::Null) return ArrayData::make_unchecked(std::move(d));
  // A clear validity bit means null, so a zeroed bitmap marks each slot null. With no slots the
  // bitmap is left out.
  if (length > 0) d.nulls = Buffer::zeros(bit_util::bytes_for_bits(length));
  switch (type.id()) {
    case TypeId::Boolean:
      d.buffers = {Buffer::zeros(bit_util::bytes_for_bits(length))};
      break;
    case TypeId::Binary:
    case TypeId::Utf8:
      // All length + 1 offsets are zero, making each slot an empty string. The empty second buffer
      // must be present because the array's constructor reads it.
      d.buffers = {Buffer::zeros((length + 1) * 4), Buffer()};
      break;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      d.buffers = {Buffer::zeros((length + 1) * 8), Buffer()};
      break;
    case TypeId::List:
      d.buffers = {Buffer::zeros((length + 1) * 4)};
      // Each list is empty, so the child has no items, but it must exist to carry the item type.
      d.children = {null_data(type.value_field()->type(), 0)};
      break;
    case TypeId::LargeList:
      d.buffers = {Buffer::zeros((length + 1) * 8)};
      d.children = {null_data(type.value_field()->type(), 0)};
      break;
    case TypeId::FixedSizeList:
      // Fixed-size lists take up item slots even when null: 3 lists of size 4 need 12 null items.
      d.children = {null_data(type.value_field()->type(), length * type.list_size())};
      break;
    case TypeId::Struct:
      for (const auto& f : type.fields()) d.children.push_back(null_data(f->type(), length));
      break;
    case TypeId::Dictionary:
      // Zeroed keys would point at entry 0 of an empty dictionary, which is allowed only because
      // each slot is null.
      d.buffers = {Buffer::zeros(length * *type.dictionary_key().primitive_width())};
      d.dictionary = std::make_shared<const ArrayData>(null_data(type.dictionary_value(), 0));
      break;
    default:
      if (auto w = type.primitive_width()) {
        d.buffers = {Buffer::zeros(length * *w)};
      }
      break;
  }
  return ArrayData::make_unchecked(std::move(d));
}

}  // namespace

ArrayRef new_empty_array(const DataType& type) {
  return make_array(null_data(type, 0));
}

ArrayRef new_null_array(const DataType& type, int64_t length) {
  return make_array(null_data(type, length));
}

Result<ArrayRef> with_nulls(const ArrayRef& array, std::optional<Bitmap> nulls) {
  if (array->type().id() == TypeId::Null) {
    return invalid_argument("Arrays of type Null have no validity to replace");
  }
  if (nulls && nulls->length() != array->length()) {
    return invalid_argument(fmt::format("Validity of length {} for an array of length {}",
                                        nulls->length(), array->length()));
  }
  ArrayData d = array->data();
  // The copied count belongs to the old validity, so it is reset to unknown for make_unchecked to
  // settle.
  d.null_count = kUnknownNullCount;
  if (!nulls || nulls->null_count() == 0) {
    d.nulls = std::nullopt;
  } else if (nulls->offset() == d.offset) {
    // Validity and values share the one array offset, so a bitmap that already starts there can be
    // shared as it is.
    d.nulls = nulls->buffer();
  } else {
    // Otherwise the bits are moved: for an array at offset 3, the bitmap's first bit must land at
    // bit 3.
    d.nulls = nulls->to_buffer_at(d.offset);
  }
  return make_array(ArrayData::make_unchecked(std::move(d)));
}

}  // namespace columnar
