/*
 * Builds, validates and slices columnar arrays held as trees of buffers. Checked construction runs
 * in a fixed order: layout checks prove the buffers and children large enough, alignment then
 * makes typed reads possible and fills in null counts, and the value checks read offsets, text and
 * dictionary keys last. Those value checks index buffers without size tests of their own, so they
 * depend on the layout pass having succeeded. Slicing moves a window of offset and length over
 * unchanged buffers, while the storage comparison and the memory count look at the buffers
 * themselves.
 */
#include "platform/columnar/array_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "platform/base/utf8.h"

namespace columnar {

namespace {

// Zero means the type has no offsets buffer, so callers use the result both as a width and as a
// test.
int offset_width(TypeId id) {
  switch (id) {
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::List:
      return 4;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
    case TypeId::LargeList:
      return 8;
    default:
      return 0;
  }
}

// The byte width of the values in buffers[0] of fixed-width layouts (the key width for
// dictionaries), 0 for other layouts.
int value_width(const DataType& type) {
  // The array's own buffer holds keys, so the key type decides the width. The dereference relies
  // on that key type having a primitive width.
  if (type.id() == TypeId::Dictionary) return *type.dictionary_key().primitive_width();
  // Booleans are packed as bits and have no byte width; validate_layout sizes them separately
  // before it asks for one.
  if (type.id() == TypeId::Boolean) return 0;
  if (auto w = type.primitive_width()) return *w;
  return 0;
}

int expected_buffers(const DataType& type) {
  switch (type.id()) {
    case TypeId::Null:
    case TypeId::FixedSizeList:
    case TypeId::Struct:
      return 0;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return 2;
    // Fixed-width values, Boolean bits, list offsets and dictionary keys take one buffer each. A
    // type id without a case here also lands on 1, so a new type needs its own case if its layout
    // differs.
    default:
      return 1;
  }
}

// Dictionary values are not counted as a child: they hang off `dictionary`, and validate_layout
// checks them there.
int expected_children(const DataType& type) {
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      return 1;
    case TypeId::Struct:
      return type.num_fields();
    default:
      return 0;
  }
}

// Only buffers[0] is ever read as wider elements; a second buffer holds plain bytes, for which any
// address will do. This must run before `values<T>()` is used on the array.
void align_buffers(ArrayData& data) {
  if (data.buffers.empty()) return;
  if (int ow = offset_width(data.type.id())) {
    data.buffers[0] = data.buffers[0].aligned(ow);
    return;
  }
  if (int w = value_width(data.type)) {
    // The width itself is the alignment, capped at 16: a 4-byte value asks for 4. FixedSizeBinary
    // values are byte strings, so they ask for 1 whatever their width.
    int64_t alignment = data.type.id() == TypeId::FixedSizeBinary ? 1 : std::min(w, 16);
    if (data.type.id() == TypeId::Decimal256) alignment = 8;
    data.buffers[0] = data.buffers[0].aligned(alignment);
  }
}

// Set bits mark valid slots, so nulls are the window's length minus its set bits: 10 slots with 7
// bits set give 3. The bitmap must already be known to reach bit offset + length.
int64_t compute_null_count(const ArrayData& data) {
  if (data.type.id() == TypeId::Null) return data.length;
  if (!data.nulls) return 0;
  return data.length - bit_util::count_set_bits(data.nulls->data(), data.offset, data.length);
}

// a * b, or an error when the product leaves int64 (lengths from outside input).
Result<int64_t> checked_product(const ArrayData& data, int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    // The sum in the message cannot overflow, because validate_layout bounds offset + length
    // before it computes any product.
    return invalid_argument(fmt::format("Array of type {} with {} slots is too large",
                                        data.type.to_string(), data.offset + data.length));
  }
  return out;
}

// The caller must have checked the buffer count first, since `index` is used as it is. A buffer
// larger than needed is accepted.
Status need_bytes(const ArrayData& data, int index, int64_t needed) {
  int64_t got = data.buffers[static_cast<size_t>(index)].size();
  if (got < needed) {
    return invalid_argument(
        fmt::format("Need at least {} bytes in buffers[{}] in array of type {}, but got {}", needed,
                    index, data.type.to_string(), got));
  }
  return {};
}

template <class O>
Status check_offsets(const ArrayData& data, int64_t values_length) {
  // An array without slots may leave its offsets buffer empty. Returning here avoids reading the
  // one offset that even zero slots would otherwise have.
  if (data.length == 0 && data.buffers[0].empty()) return {};
  // Slot i spans offsets[i] to offsets[i + 1], so n slots need n + 1 entries.
  auto offsets = data.values<O>(0).first(static_cast<size_t>(data.length + 1));
  if (offsets[0] < 0) {
    return invalid_argument(
        fmt::format("Offset invariant failure: offset for slot 0 is negative: {}", offsets[0]));
  }
  // Equal neighbours are fine and mean an empty value. Offsets 0, 2, 5, 3 fail at slot 2, because
  // 5 > 3. Null slots are held to the same rule.
  for (int64_t i = 0; i < data.length; ++i) {
    if (offsets[i] > offsets[i + 1]) {
      return invalid_argument(
          fmt::format("Offset invariant failure: non-monotonic offset at slot {}: {} > {}", i,
                      offsets[i], offsets[i + 1]));
    }
  }
  // With the first offset not negative and the rest never falling, testing the last one bounds
  // them all. It may equal values_length, as it is an end position.
  if (offsets[data.length] > values_length) {
    return invalid_argument(
        fmt::format("Offset invariant failure: offset at position {} out of bounds: {} > {}",
                    data.length, offsets[data.length], values_length));
  }
  return {};
}

// Checks the values of slots [a, b) as one byte run.
template <class O>
Status check_utf8_run(std::span<const O> offsets, const uint8_t* bytes, int64_t a, int64_t b) {
  // Checking the slots as one run avoids a call per value. It needs offsets already proven
  // monotone and in bounds, because the run is read straight from them.
  int64_t begin = offsets[a], end = offsets[b];
  std::string_view run(reinterpret_cast<const char*>(bytes + begin),
                       static_cast<size_t>(end - begin));
  if (auto bad = base::find_invalid_utf8(run)) {
    int64_t pos = begin + static_cast<int64_t>(*bad);
    // The slot holding byte `pos` is the one before the first offset greater than it. With offsets
    // 0, 3, 3, 6 and pos 3, upper_bound lands on index 3, so the slot is 2 and the empty slot 1 is
    // passed over.
    auto slot =
        std::upper_bound(offsets.begin() + a, offsets.begin() + b + 1, pos) - offsets.begin() - 1;
    return invalid_argument(fmt::format("Invalid UTF8 sequence at string index {}", slot));
  }
  // A well-formed byte run can still split a character between two values.
  for (int64_t i = a + 1; i < b; ++i) {
    // For example, the two bytes of "é" under offsets 0, 1, 2 form a valid run, yet slot 0 holds
    // only half the character; byte 1 is a continuation, so index 0 is reported. The `< end` test
    // keeps trailing empty values from reading past the run.
    if (offsets[i] < end && base::is_utf8_continuation(bytes[offsets[i]])) {
      // Value i - 1 ends inside the character that value i finishes.
      return invalid_argument(fmt::format("Invalid UTF8 sequence at string index {}", i - 1));
    }
  }
  return {};
}

// Only valid slots must hold text: a null slot may hold any bytes.
template <class O>
Status check_utf8(const ArrayData& data) {
  if (data.length == 0 && data.buffers[0].empty()) return {};
  auto offsets = data.values<O>(0).first(static_cast<size_t>(data.length + 1));
  const uint8_t* bytes = data.buffers[1].data();
  // With no nulls the whole window is a single run. An unknown count of -1 takes the slower loop
  // below, which gives the same answer.
  if (!data.nulls || data.null_count == 0) return check_utf8_run(offsets, bytes, 0, data.length);
  for (int64_t i = 0; i < data.length;) {
    if (data.is_null(i)) {
      ++i;
      continue;
    }
    // Extends the run to the next null or the end of the window. Validity 1, 1, 0, 1 gives the
    // runs [0, 2) and [3, 4), so the bytes of slot 2 are never examined.
    int64_t end = i + 1;
    while (end < data.length && data.is_valid(end)) ++end;
    QUARN_TRY(check_utf8_run(offsets, bytes, i, end));
    i = end;
  }
  return {};
}

template <class K>
Status check_keys(const ArrayData& data, int64_t dictionary_length) {
  auto keys = data.values<K>(0).first(static_cast<size_t>(data.length));
  for (int64_t i = 0; i < data.length; ++i) {
    // The key under a null slot is never looked up, so it may hold any value.
    if (data.is_null(i)) continue;
    auto k = keys[static_cast<size_t>(i)];
    bool bad;
    if constexpr (std::is_signed_v<K>) {
      bad = k < 0 || static_cast<int64_t>(k) >= dictionary_length;
    } else {
      // Compared as unsigned because a uint64 key above the int64 maximum would turn negative in a
      // signed cast and slip under the limit. The dictionary length is known not to be negative by
      // now.
      bad = static_cast<uint64_t>(k) >= static_cast<uint64_t>(dictionary_length);
    }
    if (bad) {
      return invalid_argument(
          fmt::format("Value at position {} out of bounds: {} (should be in [0, {}])", i,
                      static_cast<std::conditional_t<std::is_signed_v<K>, int64_t, uint64_t>>(k),
                      dictionary_length - 1));
    }
  }
  return {};
}

// Picks the key's C++ type at run time so that check_keys can read the buffer directly. A
// dictionary of length 3 accepts keys 0 to 2; with an empty one, only null slots pass.
Status check_key_range(const ArrayData& data) {
  int64_t n = data.dictionary->length;
  switch (data.type.dictionary_key().id()) {
    case TypeId::Int8:
      return check_keys<int8_t>(data, n);
    case TypeId::Int16:
      return check_keys<int16_t>(data, n);
    case TypeId::Int32:
      return check_keys<int32_t>(data, n);
    case TypeId::Int64:
      return check_keys<int64_t>(data, n);
    case TypeId::UInt8:
      return check_keys<uint8_t>(data, n);
    case TypeId::UInt16:
      return check_keys<uint16_t>(data, n);
    case TypeId::UInt32:
      return check_keys<uint32_t>(data, n);
    case TypeId::UInt64:
      return check_keys<uint64_t>(data, n);
    default:
      return {};
  }
}

// `needed_length` is a minimum, so a longer child is accepted. The final call makes the layout
// check recursive through nested children.
Status check_child(const ArrayData& data, const ArrayData& child, const DataType& expected,
                   int64_t needed_length) {
  if (!(child.type == expected)) {
    return invalid_argument(
        fmt::format("Child type mismatch for {}. Expected {} but child data had {}",
                    type_id_name(data.type.id()), expected.to_string(), child.type.to_string()));
  }
  if (child.length < needed_length) {
    return invalid_argument(
        fmt::format("{} child array of length {} is shorter than the {} slots its parent requires",
                    type_id_name(data.type.id()), child.length, needed_length));
  }
  return child.validate_layout();
}

}  // namespace

ArrayData ArrayData::make_unchecked(ArrayData parts) {
  align_buffers(parts);
  // A count that is already given is kept without being checked against the bitmap; only a
  // negative one is computed.
  if (parts.null_count < 0) parts.null_count = compute_null_count(parts);
  for (auto& child : parts.children) child = make_unchecked(std::move(child));
  if (parts.dictionary) {
    // The dictionary is shared and const, so the aligned form is built from a copy rather than in
    // place.
    ArrayData aligned = make_unchecked(*parts.dictionary);
    bool same = aligned.buffers.size() == parts.dictionary->buffers.size();
    for (size_t i = 0; same && i < aligned.buffers.size(); ++i) {
      same = aligned.buffers[i].same_as(parts.dictionary->buffers[i]);
    }
    // Keeping the original pointer when nothing here changed matters to shares_storage, which
    // compares dictionaries by address, and avoids a second dictionary object.
    if (!same || parts.dictionary->null_count < 0) {
      parts.dictionary = std::make_shared<const ArrayData>(std::move(aligned));
    }
  }
  return parts;
}

Result<ArrayData> ArrayData::make(ArrayData parts) {
  // The caller's count is set aside and replaced by the unknown marker, because make_unchecked
  // would otherwise keep it and the comparison below would test the number against itself. A
  // negative count claims nothing and skips that comparison.
  int64_t given = parts.null_count;
  parts.null_count = kUnknownNullCount;
  // Sizes are checked before anything reads the buffers.
  QUARN_TRY(parts.validate_layout());
  ArrayData data = make_unchecked(std::move(parts));
  if (given >= 0 && given != data.null_count) {
    return invalid_argument(
        fmt::format("null_count value ({}) doesn't match actual number of nulls in array ({})",
                    given, data.null_count));
  }
  // Comes after alignment because the offset and key checks read the buffers through typed views.
  QUARN_TRY(data.validate_full());
  return data;
}

Status ArrayData::validate_layout() const {
  if (!type.is_supported()) {
    return not_implemented(fmt::format("Arrays of type {} are not supported", type.to_string()));
  }
  QUARN_TRY(validate_type(type));
  // Both must be known not to be negative before the next test, whose subtraction then cannot
  // overflow.
  if (length < 0 || offset < 0) {
    return invalid_argument(
        fmt::format("Array length {} and offset {} must not be negative", length, offset));
  }
  // The margin keeps bit-to-byte rounding and the extra offset slot from overflowing.
  if (length > std::numeric_limits<int64_t>::max() - 64 - offset) {
    return invalid_argument("Array offset plus length overflows");
  }
  // Sizes cover the slots before the window too, since offsets apply to whole buffers: offset 3
  // and length 5 need 8 validity bits, which is 1 byte.
  int64_t end = offset + length;
  if (nulls) {
    if (type.id() == TypeId::Null) {
      return invalid_argument("Arrays of type Null must not have a validity bitmap");
    }
    int64_t needed = bit_util::bytes_for_bits(end);
    if (nulls->size() < needed) {
      return invalid_argument(fmt::format(
          "Need at least {} bytes for the validity bitmap in array of type {}, but got {}", needed,
          type.to_string(), nulls->size()));
    }
  }
  // The counts must match exactly. The code below and the value checks index buffers and children
  // without testing that they exist.
  if (static_cast<int>(buffers.size()) != expected_buffers(type)) {
    return invalid_argument(fmt::format("Expected {} buffers in array of type {}, got {}",
                                        expected_buffers(type), type.to_string(), buffers.size()));
  }
  if (static_cast<int>(children.size()) != expected_children(type)) {
    return invalid_argument(fmt::format("Expected {} child arrays in array of type {}, got {}",
                                        expected_children(type), type.to_string(),
                                        children.size()));
  }
  if (type.id() == TypeId::Dictionary) {
    if (!dictionary) {
      return invalid_argument(fmt::format("Array of type {} has no dictionary", type.to_string()));
    }
    if (!(dictionary->type == type.dictionary_value())) {
      return invalid_argument(
          fmt::format("Dictionary values of type {} do not match the dictionary type {}",
                      dictionary->type.to_string(), type.to_string()));
    }
    QUARN_TRY(dictionary->validate_layout());
  } else if (dictionary) {
    return invalid_argument(
        fmt::format("Array of type {} must not have a dictionary", type.to_string()));
  }

  if (type.id() == TypeId::Boolean) return need_bytes(*this, 0, bit_util::bytes_for_bits(end));
  if (int w = value_width(type)) {
    // The product is checked because a large slot count times the width can leave int64 even when
    // the slot count itself fits.
    QUARN_ASSIGN_OR_RETURN(int64_t bytes, checked_product(*this, end, w));
    return need_bytes(*this, 0, bytes);
  }
  if (int ow = offset_width(type.id())) {
    // Mirrors the early return in check_offsets: an empty offsets buffer is allowed only when
    // there are no slots.
    if (!(length == 0 && buffers[0].empty())) {
      if (end == std::numeric_limits<int64_t>::max()) {
        return invalid_argument("Array offset plus length overflows");
      }
      // The extra entry is the end of the last slot. Offset 2 and length 3 with 4-byte offsets
      // need (5 + 1) * 4 = 24 bytes.
      QUARN_ASSIGN_OR_RETURN(int64_t bytes, checked_product(*this, end + 1, ow));
      QUARN_TRY(need_bytes(*this, 0, bytes));
    }
  }
  switch (type.id()) {
    case TypeId::List:
    case TypeId::LargeList:
      // No minimum length is asked for here, because how far a list reaches into its items depends
      // on the offset values, which check_offsets compares with the child's length later.
      return check_child(*this, children[0], type.value_field()->type(), 0);
    case TypeId::FixedSizeList: {
      // Items are counted from the parent's buffer start, not its window: size 3, offset 2 and
      // length 4 need 18 items.
      QUARN_ASSIGN_OR_RETURN(int64_t items, checked_product(*this, end, type.list_size()));
      return check_child(*this, children[0], type.value_field()->type(), items);
    }
    case TypeId::Struct:
      for (int i = 0; i < type.num_fields(); ++i) {
        QUARN_TRY(check_child(*this, children[static_cast<size_t>(i)], type.field(i)->type(), end));
      }
      return {};
    default:
      return {};
  }
}

namespace {
// The offset checks of `validate_structure` below a level whose layout is checked.
Status check_structure(const ArrayData& data) {
  // Layout was checked for the whole tree beforehand, so this only descends to levels that have
  // offsets. Each child is checked over its own full window, not just the part its parent refers
  // to. For dictionaries it follows the values and leaves the keys unread.
  switch (data.type.id()) {
    case TypeId::Binary:
    case TypeId::Utf8:
      return check_offsets<int32_t>(data, data.buffers[1].size());
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return check_offsets<int64_t>(data, data.buffers[1].size());
    case TypeId::List:
      QUARN_TRY(check_offsets<int32_t>(data, data.children[0].length));
      return check_structure(data.children[0]);
    case TypeId::LargeList:
      QUARN_TRY(check_offsets<int64_t>(data, data.children[0].length));
      return check_structure(data.children[0]);
    case TypeId::FixedSizeList:
      return check_structure(data.children[0]);
    case TypeId::Struct:
      for (const auto& child : data.children) QUARN_TRY(check_structure(child));
      return {};
    case TypeId::Dictionary:
      return check_structure(*data.dictionary);
    default:
      return {};
  }
}
}  // namespace

Status ArrayData::validate_structure() const {
  // check_structure dereferences the dictionary and indexes buffers and children directly, so it
  // may run only after this succeeds.
  QUARN_TRY(validate_layout());
  return check_structure(*this);
}

Status ArrayData::validate_full() const {
  QUARN_TRY(validate_layout());
  switch (type.id()) {
    case TypeId::Binary:
      return check_offsets<int32_t>(*this, buffers[1].size());
    case TypeId::LargeBinary:
      return check_offsets<int64_t>(*this, buffers[1].size());
    case TypeId::Utf8:
      // Offsets go first because the text check uses them to address the value bytes.
      QUARN_TRY(check_offsets<int32_t>(*this, buffers[1].size()));
      return check_utf8<int32_t>(*this);
    case TypeId::LargeUtf8:
      QUARN_TRY(check_offsets<int64_t>(*this, buffers[1].size()));
      return check_utf8<int64_t>(*this);
    case TypeId::List:
      // The child is then validated as a whole, so a bad value fails the array even if no list
      // slot refers to it.
      QUARN_TRY(check_offsets<int32_t>(*this, children[0].length));
      return children[0].validate_full();
    case TypeId::LargeList:
      QUARN_TRY(check_offsets<int64_t>(*this, children[0].length));
      return children[0].validate_full();
    case TypeId::FixedSizeList:
      return children[0].validate_full();
    case TypeId::Struct:
      for (const auto& child : children) QUARN_TRY(child.validate_full());
      return {};
    case TypeId::Dictionary:
      QUARN_TRY(dictionary->validate_full());
      return check_key_range(*this);
    default:
      return {};
  }
}

namespace {
// The order of the tests matters: once slot_offset is known to be at most the length, the
// subtraction cannot go negative, and no sum is formed that could overflow. For length 10, (10, 0)
// passes as an empty slice, while (8, 3) aborts because 3 > 2.
void check_slice_range(const ArrayData& data, int64_t slot_offset, int64_t slice_length) {
  if (slot_offset < 0 || slice_length < 0 || slot_offset > data.length ||
      slice_length > data.length - slot_offset) {
    std::fprintf(stderr, "columnar: slice [%lld, +%lld) of an array of length %lld\n",
                 static_cast<long long>(slot_offset), static_cast<long long>(slice_length),
                 static_cast<long long>(data.length));
    std::abort();
  }
}

// Two absent bitmaps match; one absent and one present do not.
bool same_buffer(const std::optional<Buffer>& a, const std::optional<Buffer>& b) {
  return a.has_value() == b.has_value() && (!a || a->same_as(*b));
}
}  // namespace

ArrayData ArrayData::slice(int64_t slot_offset, int64_t slice_length) const {
  check_slice_range(*this, slot_offset, slice_length);
  ArrayData out = *this;
  // Positions are relative to this view, so slices add up: a view at offset 4 sliced from slot 3
  // starts at 7.
  out.offset = offset + slot_offset;
  out.length = slice_length;
  // A slice of the full window keeps the known null count. Any other slice of an array with a
  // bitmap pays for a bit count over its range.
  if (slot_offset == 0 && slice_length == length) return out;
  out.null_count = compute_null_count(out);
  return out;
}

void ArrayData::reslice(const ArrayData& parent, int64_t slot_offset, int64_t slice_length) {
  check_slice_range(parent, slot_offset, slice_length);
  offset = parent.offset + slot_offset;
  length = slice_length;
  // The recount reads this object's own bitmap through the window just set, so offset and length
  // must be assigned first and the bitmap must be the parent's.
  null_count = slot_offset == 0 && slice_length == parent.length ? parent.null_count
                                                                 : compute_null_count(*this);
}

// Dictionaries are compared by pointer, so equal values held in separate objects count as
// different storage. The window of the top level is left out on purpose of the result: it is what
// reslice may change.
bool ArrayData::shares_storage(const ArrayData& other) const {
  if (type.id() != other.type.id() || buffers.size() != other.buffers.size() ||
      children.size() != other.children.size() || dictionary != other.dictionary ||
      !same_buffer(nulls, other.nulls))
    return false;
  for (size_t i = 0; i < buffers.size(); ++i)
    if (!buffers[i].same_as(other.buffers[i])) return false;
  for (size_t i = 0; i < children.size(); ++i) {
    const ArrayData& a = children[i];
    const ArrayData& b = other.children[i];
    // The recursive call ignores the window of the arrays it is given, so each child's offset and
    // length are compared here.
    if (a.offset != b.offset || a.length != b.length || !a.shares_storage(b)) return false;
  }
  return true;
}

bool ArrayData::is_null(int64_t i) const {
  // Must come first: the Null type carries no bitmap, and the line below would call its slots
  // valid.
  if (type.id() == TypeId::Null) return true;
  return nulls && !bit_util::get_bit(nulls->data(), offset + i);
}

std::optional<Bitmap> ArrayData::null_bitmap() const {
  if (type.id() == TypeId::Null) return Bitmap::all(length, false);
  // Absent only when no bitmap is stored. A stored bitmap is returned even if its bits are all
  // set, so a result does not prove that there are nulls.
  if (!nulls) return std::nullopt;
  return Bitmap(*nulls, offset, length);
}

namespace {
void collect_memory(const ArrayData& data, std::unordered_set<const void*>& seen, int64_t& total) {
  auto add = [&](const Buffer& b) {
    // Buffers cut from one allocation share an owner, so the owner's address identifies the
    // memory; without an owner the data address does. Two views with an owner of 1024 bytes add
    // 1024 once.
    const void* key = b.owner() ? b.owner().get() : static_cast<const void*>(b.data());
    if (b.capacity() > 0 && seen.insert(key).second) total += b.capacity();
  };
  if (data.nulls) add(*data.nulls);
  for (const auto& b : data.buffers) add(b);
  for (const auto& c : data.children) collect_memory(c, seen, total);
  if (data.dictionary) collect_memory(*data.dictionary, seen, total);
}
}  // namespace

// Windows play no part in the sum, so a one-slot slice reports as much as the array it was cut
// from. Adding up the results of several arrays counts shared buffers again, since each call
// starts with an empty set.
int64_t ArrayData::buffer_memory_size() const {
  std::unordered_set<const void*> seen;
  int64_t total = 0;
  collect_memory(*this, seen, total);
  return total;
}

}  // namespace columnar
