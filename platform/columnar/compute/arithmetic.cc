/*
 * Computes arithmetic on two arrays, or on an array and a scalar, and negates arrays. Both
 * arithmetic overloads lead to arith_data, which checks types and lengths, builds the validity of
 * the result, and then passes Decimal128 to decimal_arithmetic or picks a typed loop for the other
 * numbers. That loop, arith_typed, calls apply_int or apply_float for the valid slots and stops at
 * the first error, so a failure gives no partial array. A scalar travels as an array whose slot 0
 * is read for every row. negate follows the same pattern with a loop of its own.
 */
#include "platform/columnar/compute/arithmetic.h"

#include <cmath>
#include <limits>

#include "platform/base/half.h"
#include "platform/columnar/compute/decimal.h"
#include "platform/columnar/compute/util.h"
#include "platform/columnar/visit.h"

namespace columnar::compute {

namespace internal {

// Gives the symbol used in error messages. The switch has no default, so compilers can warn when
// an enumerator is added without a symbol; "?" is reached only for a value outside the enum.
std::string_view op_text(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::Add:
      return "+";
    case ArithmeticOp::Subtract:
      return "-";
    case ArithmeticOp::Multiply:
      return "*";
    case ArithmeticOp::Divide:
      return "/";
    case ArithmeticOp::Remainder:
      return "%";
    case ArithmeticOp::ShiftLeft:
      return "<<";
    case ArithmeticOp::ShiftRight:
      return ">>";
  }
  return "?";
}

}  // namespace internal

namespace {

using internal::op_text;

using internal::dispatch_number;

using internal::allocate_typed;
using internal::has_nulls;

// One operation on valid values; false with `error` set when it fails.
template <class C>
bool apply_int(ArithmeticOp op, C a, C b, C& out, std::optional<Error>& error) {
  // The cases only set this flag, and the error text is built once after the switch.
  bool overflow = false;
  switch (op) {
    case ArithmeticOp::Add:
      // The builtin checks against the type of out, so promotion to int hides nothing: 100 + 100
      // in int8 counts as overflow. It stores the wrapped value even then, so out means nothing
      // once the function returns false.
      overflow = __builtin_add_overflow(a, b, &out);
      break;
    case ArithmeticOp::Subtract:
      overflow = __builtin_sub_overflow(a, b, &out);
      break;
    case ArithmeticOp::Multiply:
      overflow = __builtin_mul_overflow(a, b, &out);
      break;
    case ArithmeticOp::Divide:
    case ArithmeticOp::Remainder:
      // Tested before dividing, because integer division by zero is undefined behaviour in C++.
      if (b == 0) {
        error = Error(ErrorKind::DivideByZero, "");
        return false;
      }
      if constexpr (std::is_signed_v<C>) {
        // The quotient does not fit: for int8, -128 / -1 would be 128. Remainder is refused as
        // well, although its mathematical result is 0, since C++ leaves a % b undefined when a / b
        // cannot be represented.
        if (a == std::numeric_limits<C>::min() && b == C(-1)) {
          overflow = true;
          break;
        }
      }
      // Division truncates toward zero, so -7 / 2 is -3 and -7 % 2 is -1. The cast undoes the
      // promotion of narrow types to int.
      out = op == ArithmeticOp::Divide ? C(a / b) : C(a % b);
      break;
    case ArithmeticOp::ShiftLeft:
    case ArithmeticOp::ShiftRight:
      // arith_data lets only unsigned types through to a shift; the branch for signed types is
      // empty just so that the template compiles.
      if constexpr (std::is_unsigned_v<C>) {
        // Shifting by the width or more is undefined in C++, so 0 is produced explicitly. Smaller
        // shifts drop the high bits without an error: in uint8, 200 << 1 is 400, stored as 144.
        if (b >= std::numeric_limits<C>::digits) {
          out = 0;
        } else {
          out = op == ArithmeticOp::ShiftLeft ? C(a << b) : C(a >> b);
        }
      }
      break;
  }
  if (overflow) [[unlikely]] {
    error = Error(ErrorKind::ArithmeticOverflow,
                  fmt::format("Overflow happened on: {} {} {}", a, op_text(op), b));
    return false;
  }
  return true;
}

template <class F>
F apply_float(ArithmeticOp op, F a, F b) {
  switch (op) {
    case ArithmeticOp::Add:
      return a + b;
    case ArithmeticOp::Subtract:
      return a - b;
    case ArithmeticOp::Multiply:
      return a * b;
    case ArithmeticOp::Divide:
      return a / b;
    case ArithmeticOp::Remainder:
      // The result takes the sign of the dividend, as with integers; fmod(5.5, 2) is 1.5.
      return std::fmod(a, b);
    // Shifts end up here only in principle, because arith_data refuses them for floating types.
    default:
      return F{};
  }
}

template <class T>
Result<ArrayData> arith_typed(const ArrayData& l, const ArrayData& r, bool scalar, ArithmeticOp op,
                              std::optional<Buffer> nulls) {
  using C = typename T::CType;
  // Slices share buffers with their parent, so the offset is applied to the values here. The
  // validity in nulls already starts at bit 0 and is tested with plain i.
  const C* a = l.buffers[0].typed<C>().data() + l.offset;
  const C* b = r.buffers[0].typed<C>().data() + r.offset;
  auto out = allocate_typed<C>(l.length);
  const uint8_t* valid = nulls ? nulls->data() : nullptr;
  std::optional<Error> error;
  for (int64_t i = 0; i < l.length; ++i) {
    C bv = b[scalar ? 0 : i];
    // Skipping null slots keeps a hidden 0 divisor or an overflowing value from failing the whole
    // call. Writing zero leaves no uninitialised bytes in the output.
    if (valid && !bit_util::get_bit(valid, i)) {
      out.data[i] = C{};
      continue;
    }
    if constexpr (std::is_same_v<T, Float16Type>) {
      // Half-precision bits are widened to float, computed there and rounded back to half.
      out.data[i] = base::float_to_half_bits(
          apply_float(op, base::half_bits_to_float(a[i]), base::half_bits_to_float(bv)));
    } else if constexpr (std::is_floating_point_v<C>) {
      out.data[i] = apply_float(op, a[i], bv);
    } else {
      if (!apply_int(op, a[i], bv, out.data[i], error)) [[unlikely]] {
        return std::unexpected(std::move(*error));
      }
    }
  }
  // valid points into nulls, so nulls may be moved away only now that the loop is done.
  return internal::primitive_data(l.type, l.length, std::move(out.buffer), std::move(nulls));
}

Result<ArrayRef> arith_data(const ArrayData& l, const ArrayData& r, bool scalar, ArithmeticOp op) {
  bool shift = op == ArithmeticOp::ShiftLeft || op == ArithmeticOp::ShiftRight;
  // Decimals of different precisions and scales meet as they are.
  const bool decimals =
      !shift && l.type.id() == TypeId::Decimal128 && r.type.id() == TypeId::Decimal128;
  // Apart from decimals, both types must be equal; nothing is widened. Shifts further require an
  // unsigned type, the other operations an integer or floating one.
  bool typed_ok =
      decimals || (l.type == r.type && (shift ? l.type.is_unsigned_integer()
                                              : (l.type.is_integer() || l.type.is_floating())));
  if (!typed_ok) {
    return invalid_argument(fmt::format("Invalid arithmetic operation: {} {} {}",
                                        l.type.to_string(), op_text(op), r.type.to_string()));
  }
  if (!scalar && l.length != r.length) {
    return invalid_argument(
        fmt::format("Cannot perform arithmetic on arrays of different lengths, got {} vs {}",
                    l.length, r.length));
  }
  std::optional<Buffer> nulls;
  // A null scalar makes every result slot null, so an all-clear bitmap is used. Otherwise the
  // scalar cannot add nulls and the left validity is enough, moved to start at bit 0 as
  // arith_typed expects.
  if (scalar) {
    nulls = r.is_null(0) ? std::optional<Buffer>(Bitmap::all(l.length, false).buffer())
                         : internal::validity_at_zero(l);
  } else {
    nulls = internal::and_validity(l, r);
  }
  if (decimals) return internal::decimal_arithmetic(l, r, scalar, op, std::move(nulls));
  // A placeholder that the lambda overwrites; it would survive only if dispatch_number ran the
  // lambda for no type.
  Result<ArrayData> result = invalid_argument("unreachable");
  dispatch_number(l.type.id(),
                  [&]<class T>() { result = arith_typed<T>(l, r, scalar, op, std::move(nulls)); });
  if (!result) return std::unexpected(std::move(result).error());
  return make_array(std::move(*result));
}

}  // namespace

Result<ArrayRef> arithmetic(const Array& left, const Array& right, ArithmeticOp op) {
  return arith_data(left.data(), right.data(), false, op);
}

Result<ArrayRef> arithmetic(const Array& left, const Scalar& right, ArithmeticOp op) {
  // The temporary array lives until the end of this full expression, so the reference to its data
  // stays valid throughout the call.
  return arith_data(left.data(), right.to_array()->data(), true, op);
}

Result<ArrayRef> negate(const Array& array) {
  const ArrayData& in = array.data();
  if (in.type.id() == TypeId::Decimal128) return internal::decimal_negate(in);
  if (!in.type.is_integer() && !in.type.is_floating()) {
    return invalid_argument(fmt::format("Invalid arithmetic operation: - {}", in.type.to_string()));
  }
  std::optional<Buffer> nulls = internal::validity_at_zero(in);
  Result<ArrayData> result = invalid_argument("unreachable");
  dispatch_number(in.type.id(), [&]<class T>() {
    using C = typename T::CType;
    const C* a = in.buffers[0].typed<C>().data() + in.offset;
    auto out = allocate_typed<C>(in.length);
    for (int64_t i = 0; i < in.length; ++i) {
      if constexpr (std::is_same_v<T, Float16Type>) {
        // Flipping the top bit changes the sign of a half directly, with no conversion, and also
        // works for zero and NaN.
        out.data[i] = C(a[i] ^ 0x8000);
      } else if constexpr (std::is_floating_point_v<C>) {
        out.data[i] = -a[i];
      } else {
        // 0 - x overflows for the signed minimum and for every unsigned value except 0. The
        // subtraction also runs on null slots, but an overflow there is ignored and the wrapped
        // value stays under the null.
        if (__builtin_sub_overflow(C{0}, a[i], &out.data[i]) && in.is_valid(i)) {
          result = make_error(ErrorKind::ArithmeticOverflow,
                              fmt::format("Overflow happened on: - {}", a[i]));
          // This leaves only the lambda; the error travels in result and is returned by the check
          // after the dispatch.
          return;
        }
      }
    }
    result = internal::primitive_data(in.type, in.length, std::move(out.buffer), std::move(nulls));
  });
  if (!result) return std::unexpected(std::move(result).error());
  return make_array(std::move(*result));
}

}  // namespace columnar::compute
