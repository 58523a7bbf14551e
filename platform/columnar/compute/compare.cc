/*
 * Compares arrays slot by slot with another array or a scalar, tests slots for null and combines
 * Boolean arrays. Comparisons go through compare_data, which decodes dictionaries, checks types
 * and lengths, works out the result's nulls and then packs the outcomes of a typed reader into
 * bits. The Boolean operators share one loop over 64-slot words and differ only in the function
 * they pass to it. Values and validity are brought to bit offset 0 first, because the results are
 * built without an offset.
 */
#include "platform/columnar/compute/compare.h"

#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/order.h"
#include "platform/columnar/compute/util.h"

namespace columnar::compute {

namespace internal {
// Comparison needs the values, not the keys, since two dictionaries may give the same value
// different keys. Other types pass through unchanged, and a failed cast is returned to the caller.
Result<ArrayData> decode_dictionary(const ArrayData& data) {
  if (!data.type.is_dictionary()) return data;
  return cast_data(data, data.type.dictionary_value());
}
}  // namespace internal

namespace {

using internal::allocate_output;
using internal::has_nulls;

// Used for error messages only.
std::string_view op_text(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "==";
    case CompareOp::NotEq: return "!=";
    case CompareOp::Lt: return "<";
    case CompareOp::LtEq: return "<=";
    case CompareOp::Gt: return ">";
    case CompareOp::GtEq: return ">=";
  }
  return "?";
}

// Turns a three-way result into the answer for one operator. The ordering is strong, so there is
// no unordered outcome: exactly one of Lt, Eq and Gt holds for a pair.
bool holds(std::strong_ordering c, CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return c == 0;
    case CompareOp::NotEq: return c != 0;
    case CompareOp::Lt: return c < 0;
    case CompareOp::LtEq: return c <= 0;
    case CompareOp::Gt: return c > 0;
    case CompareOp::GtEq: return c >= 0;
  }
  return false;
}

// Packs pred(i) for i in [0, n) into a bitmap, 64 slots per word.
template <class Pred>
Buffer pack_bits(int64_t n, Pred&& pred) {
  internal::Output out = allocate_output(bit_util::bytes_for_bits(n));
  for (int64_t base = 0; base < n; base += 64) {
    // The last word may be partial: 70 slots are packed as 64 and then 6.
    int64_t m = std::min<int64_t>(64, n - base);
    uint64_t word = 0;
    // The predicate runs once per slot in ascending order. The result is widened before the shift,
    // because k reaches 63.
    for (int64_t k = 0; k < m; ++k) word |= uint64_t(pred(base + k)) << k;
    // Copies just the bytes that hold slots, so a final group of 6 writes one byte and stays
    // inside the buffer. Slot 0 lands in the lowest bit of the first byte, which relies on a
    // little-endian host.
    std::memcpy(out.data + base / 8, &word, static_cast<size_t>(bit_util::bytes_for_bits(m)));
  }
  return out.buffer;
}

// Both buffers must start at bit 0 and cover `length` slots: no offset is set and the array is
// made without checks. Absent nulls mean that every slot is valid.
BooleanArrayRef boolean_result(int64_t length, Buffer values, std::optional<Buffer> nulls) {
  ArrayData d;
  d.type = DataType::boolean();
  d.length = length;
  d.nulls = std::move(nulls);
  d.buffers = {std::move(values)};
  return std::static_pointer_cast<const BooleanArray>(
      make_array(ArrayData::make_unchecked(std::move(d))));
}

// The operator is a template argument, so it is a constant inside the loop and need not be chosen
// again for each slot.
template <CompareOp kOp, class Reader>
Buffer compare_values(const ArrayData& l, const ArrayData& r, bool scalar) {
  Reader a(l);
  Reader b(r);
  // A scalar is a one-slot array, so every left slot is compared with slot 0. Slots that are null
  // are compared too; the validity bitmap later hides what comes out.
  if (scalar) {
    return pack_bits(l.length, [&](int64_t i) { return holds(a.order(i, b, 0), kOp); });
  }
  return pack_bits(l.length, [&](int64_t i) { return holds(a.order(i, b, i), kOp); });
}

Result<BooleanArrayRef> compare_data(const ArrayData& left_in, const ArrayData& right_in,
                                     CompareOp op, bool scalar) {
  // Decoding comes before the type check, so a dictionary of strings can be compared with a plain
  // string array of the same value type.
  QUARN_ASSIGN_OR_RETURN(ArrayData left, internal::decode_dictionary(left_in));
  QUARN_ASSIGN_OR_RETURN(ArrayData right, internal::decode_dictionary(right_in));
  if (!left.type.equals_ignoring_fields(right.type)) {
    // Names the types as the caller passed them, before decoding.
    return invalid_argument(fmt::format("Invalid comparison operation: {} {} {}",
                                        left_in.type.to_string(), op_text(op),
                                        right_in.type.to_string()));
  }
  // Skipped for a scalar, whose length of 1 need not match the left side.
  if (!scalar && left.length != right.length) {
    return invalid_argument(fmt::format(
        "Cannot compare arrays of different lengths, got {} vs {}", left.length, right.length));
  }
  std::optional<Buffer> nulls;
  if (scalar) {
    // A null scalar makes every result null; otherwise the result is null just where the left side
    // is.
    nulls = right.is_null(0) ? std::optional<Buffer>(Bitmap::all(left.length, false).buffer())
                             : internal::validity_at_zero(left);
  } else {
    nulls = internal::and_validity(left, right);
  }
  // The Null type has no values to order, so the value bits are all false.
  if (left.type.id() == TypeId::Null) {
    return boolean_result(left.length, Bitmap::all(left.length, false).buffer(), nulls);
  }
  std::optional<Buffer> values;
  // Returns false when the type has no reader. `values` is then still empty, so `ordered` must be
  // checked before it is dereferenced.
  bool ordered = internal::dispatch_reader(left.type, [&]<class Reader>() {
    // The operator is chosen once here, outside the loop over the slots.
    switch (op) {
      case CompareOp::Eq: values = compare_values<CompareOp::Eq, Reader>(left, right, scalar); break;
      case CompareOp::NotEq: values = compare_values<CompareOp::NotEq, Reader>(left, right, scalar); break;
      case CompareOp::Lt: values = compare_values<CompareOp::Lt, Reader>(left, right, scalar); break;
      case CompareOp::LtEq: values = compare_values<CompareOp::LtEq, Reader>(left, right, scalar); break;
      case CompareOp::Gt: values = compare_values<CompareOp::Gt, Reader>(left, right, scalar); break;
      case CompareOp::GtEq: values = compare_values<CompareOp::GtEq, Reader>(left, right, scalar); break;
    }
  });
  if (!ordered) {
    return invalid_argument(fmt::format("Invalid comparison operation: {} {} {}",
                                        left_in.type.to_string(), op_text(op),
                                        right_in.type.to_string()));
  }
  return boolean_result(left.length, std::move(*values), std::move(nulls));
}

// The logical validity of an array as a buffer at offset 0 (absent: all valid).
std::optional<Buffer> logical_validity(const ArrayData& d) {
  // When the dictionary itself holds nulls, a slot is null if its key is null or if the key points
  // to a null value. Otherwise the validity of the keys is enough.
  if (d.type.is_dictionary() && d.dictionary && has_nulls(*d.dictionary)) {
    const ArrayData& dict = *d.dictionary;
    Buffer bits = pack_bits(d.length, [&](int64_t i) {
      // Must come before the key is read: the key stored under a null is not meaningful and could
      // index outside the dictionary.
      if (d.is_null(i)) return false;
      int64_t key = 0;
      dispatch_integer(d.type.dictionary_key().id(), [&]<class K>() {
        // The key buffer is not sliced, so the array's offset is added by hand.
        key = static_cast<int64_t>(d.buffers[0].typed<typename K::CType>()[d.offset + i]);
      });
      return dict.is_valid(key);
    });
    return bits;
  }
  return internal::validity_at_zero(d);
}

// The result has no nulls of its own, since whether a slot is null always has an answer.
Result<BooleanArrayRef> null_test(const Array& array, bool want_null) {
  std::optional<Buffer> valid = logical_validity(array.data());
  int64_t n = array.length();
  // Without a bitmap nothing is null: is_null is false everywhere and is_not_null is true
  // everywhere.
  if (!valid) return boolean_result(n, Bitmap::all(n, !want_null).buffer(), std::nullopt);
  // The validity bits already are the answer to is_not_null; is_null inverts them below.
  if (!want_null) return boolean_result(n, std::move(*valid), std::nullopt);
  const uint8_t* v = valid->data();
  return boolean_result(n, pack_bits(n, [&](int64_t i) { return !bit_util::get_bit(v, i); }),
                        std::nullopt);
}

// Has to pass before kleene runs, which takes its length from the left array and reads both sides
// with it.
Status same_length(const BooleanArray& l, const BooleanArray& r) {
  if (l.length() != r.length()) {
    return invalid_argument(
        "Cannot perform bitwise operation on arrays of different length");
  }
  return {};
}

// A missing bitmap reads as all ones, so the loop needs no separate path for arrays without nulls.
uint64_t word_at(const std::optional<Buffer>& bits, int64_t i, int64_t n) {
  return bits ? bit_util::load_word(bits->data(), i, n) : ~uint64_t{0};
}

// Word-wise logic over values and validities normalised to offset 0; `f` maps
// (left true, left false, right true, right false) to (true, false) per word.
template <class F>
BooleanArrayRef kleene(const BooleanArray& l, const BooleanArray& r, F&& f) {
  int64_t n = l.length();
  // A slice may start in the middle of a byte; moving it to bit 0 lets both sides be read at the
  // same word positions.
  Buffer lv = l.values().to_buffer_at_zero();
  Buffer rv = r.values().to_buffer_at_zero();
  std::optional<Buffer> ln = internal::validity_at_zero(l.data());
  std::optional<Buffer> rn = internal::validity_at_zero(r.data());
  internal::Output values = allocate_output(bit_util::bytes_for_bits(n));
  internal::Output valid = allocate_output(bit_util::bytes_for_bits(n));
  bool any_null = false;
  for (int64_t i = 0; i < n; i += 64) {
    uint64_t la = bit_util::load_word(lv.data(), i, n);
    uint64_t ra = bit_util::load_word(rv.data(), i, n);
    uint64_t lok = word_at(ln, i, n);
    uint64_t rok = word_at(rn, i, n);
    // Masking with validity keeps the value bits under nulls out of the logic. A null slot is set
    // in neither the true nor the false mask, and a slot that `f` returns in neither mask becomes
    // null.
    auto [t, fl] = f(la & lok, ~la & lok, ra & rok, ~ra & rok);
    uint64_t ok = t | fl;
    int64_t m = std::min<int64_t>(64, n - i);
    // A shift by 64 is undefined, so a full word gets its mask separately. With 6 slots left the
    // mask is 0b111111.
    uint64_t mask = m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1;
    // Looks at the slots in range only, so bits past the end are not taken for nulls.
    any_null = any_null || (ok & mask) != mask;
    size_t bytes = static_cast<size_t>(bit_util::bytes_for_bits(m));
    uint64_t tw = t & mask;
    uint64_t ow = ok & mask;
    std::memcpy(values.data + i / 8, &tw, bytes);
    std::memcpy(valid.data + i / 8, &ow, bytes);
  }
  // The validity bitmap is dropped when no slot turned out null.
  return boolean_result(n, std::move(values.buffer),
                        any_null ? std::optional<Buffer>(std::move(valid.buffer)) : std::nullopt);
}

}  // namespace

Result<BooleanArrayRef> compare(const Array& left, const Array& right, CompareOp op) {
  return compare_data(left.data(), right.data(), op, false);
}

// The scalar becomes a one-slot array that lives until the call returns.
Result<BooleanArrayRef> compare(const Array& left, const Scalar& right, CompareOp op) {
  return compare_data(left.data(), right.to_array()->data(), op, true);
}

Result<BooleanArrayRef> is_null(const Array& array) { return null_test(array, true); }
Result<BooleanArrayRef> is_not_null(const Array& array) { return null_test(array, false); }

// A null on either side gives null, even for false and null, where and_kleene gives false.
Result<BooleanArrayRef> and_(const BooleanArray& l, const BooleanArray& r) {
  QUARN_TRY(same_length(l, r));
  auto out = kleene(l, r, [](uint64_t lt, uint64_t lf, uint64_t rt, uint64_t rf) {
    // Set where both sides are valid. The other slots are left out of both masks and so become
    // null.
    uint64_t ok = (lt | lf) & (rt | rf);
    return std::pair{lt & rt & ok, ~(lt & rt) & ok};
  });
  return out;
}

// Here too a null on either side gives null, even for true or null.
Result<BooleanArrayRef> or_(const BooleanArray& l, const BooleanArray& r) {
  QUARN_TRY(same_length(l, r));
  return kleene(l, r, [](uint64_t lt, uint64_t lf, uint64_t rt, uint64_t rf) {
    uint64_t ok = (lt | lf) & (rt | rf);
    return std::pair{(lt | rt) & ok, ~(lt | rt) & ok};
  });
}

// One false settles the result whatever the other side is: false and null is false, while true and
// null stays null.
Result<BooleanArrayRef> and_kleene(const BooleanArray& l, const BooleanArray& r) {
  QUARN_TRY(same_length(l, r));
  return kleene(l, r, [](uint64_t lt, uint64_t lf, uint64_t rt, uint64_t rf) {
    return std::pair{lt & rt, lf | rf};
  });
}

// The mirror of and_kleene: true or null is true, while false or null stays null.
Result<BooleanArrayRef> or_kleene(const BooleanArray& l, const BooleanArray& r) {
  QUARN_TRY(same_length(l, r));
  return kleene(l, r, [](uint64_t lt, uint64_t lf, uint64_t rt, uint64_t rf) {
    return std::pair{lt | rt, lf & rf};
  });
}

// Swaps the true and false masks. A null slot is in neither, so it stays null. The array is passed
// twice only because kleene takes two inputs.
Result<BooleanArrayRef> not_(const BooleanArray& array) {
  return kleene(array, array, [](uint64_t lt, uint64_t lf, uint64_t, uint64_t) {
    return std::pair{lf, lt};
  });
}

}  // namespace columnar::compute
