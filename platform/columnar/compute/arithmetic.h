#pragma once

// Arithmetic kernels over integers and floats (Float16 computed in single precision), of
// two arrays slot by slot or of an array and a scalar. Both sides must have the same type
// (InvalidArgument "Invalid arithmetic operation: <left> <op> <right>" otherwise) and
// arrays the same length. The result is null where either side is null; null slots never
// fail.
//
// Integers are checked: a result outside the type fails with ArithmeticOverflow
// "Overflow happened on: <a> <op> <b>", and division or remainder by zero with
// DivideByZero. Floats follow IEEE 754 (division by zero gives an infinity or NaN).
// Shifts take unsigned integers only; shifting by the bit width or more gives 0.
// Two Decimal128 operands may differ in precision and scale and compute exactly
// (`decimal.h` gives the result type and rounding).

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "platform/columnar/scalar.h"

namespace columnar::compute {

enum class ArithmeticOp : uint8_t { Add, Subtract, Multiply, Divide, Remainder, ShiftLeft, ShiftRight };

Result<ArrayRef> arithmetic(const Array& left, const Array& right, ArithmeticOp op);
Result<ArrayRef> arithmetic(const Array& left, const Scalar& right, ArithmeticOp op);

inline Result<ArrayRef> add(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::Add); }
inline Result<ArrayRef> subtract(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::Subtract); }
inline Result<ArrayRef> multiply(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::Multiply); }
inline Result<ArrayRef> divide(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::Divide); }
inline Result<ArrayRef> remainder(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::Remainder); }
inline Result<ArrayRef> shift_left(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::ShiftLeft); }
inline Result<ArrayRef> shift_right(const Array& l, const Array& r) { return arithmetic(l, r, ArithmeticOp::ShiftRight); }
inline Result<ArrayRef> add(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::Add); }
inline Result<ArrayRef> subtract(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::Subtract); }
inline Result<ArrayRef> multiply(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::Multiply); }
inline Result<ArrayRef> divide(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::Divide); }
inline Result<ArrayRef> remainder(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::Remainder); }
inline Result<ArrayRef> shift_left(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::ShiftLeft); }
inline Result<ArrayRef> shift_right(const Array& l, const Scalar& r) { return arithmetic(l, r, ArithmeticOp::ShiftRight); }

// -x; for integers checked ("Overflow happened on: - <x>"; unsigned values other than 0
// overflow).
Result<ArrayRef> negate(const Array& array);

}  // namespace columnar::compute
