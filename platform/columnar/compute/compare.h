#pragma once

// Comparison kernels: the six comparisons of two arrays slot by slot, or of an array with
// one scalar. The result is a Boolean array, null where either side is null.
//
// Both sides must have the same type (dictionaries compare by their values, so a
// dictionary also compares with an array of its value type); anything else is
// InvalidArgument "Invalid comparison operation: <left> <op> <right>", and arrays of
// different lengths are InvalidArgument "Cannot compare arrays of different lengths, got
// <n> vs <m>". Supported: Boolean (false < true), integers, floats, decimals, dates,
// times, timestamps, durations, Binary and Utf8 in both widths (bytewise, which for UTF-8
// is code point order) and FixedSizeBinary.
//
// Floats compare in a total order: every NaN equals every other NaN and is greater than
// any number; -0.0 equals 0.0. The same order sorts (sort.h).

#include <memory>

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "platform/columnar/scalar.h"

namespace columnar::compute {

using BooleanArrayRef = std::shared_ptr<const BooleanArray>;

enum class CompareOp : uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq };

Result<BooleanArrayRef> compare(const Array& left, const Array& right, CompareOp op);
Result<BooleanArrayRef> compare(const Array& left, const Scalar& right, CompareOp op);

inline Result<BooleanArrayRef> eq(const Array& l, const Array& r) { return compare(l, r, CompareOp::Eq); }
inline Result<BooleanArrayRef> neq(const Array& l, const Array& r) { return compare(l, r, CompareOp::NotEq); }
inline Result<BooleanArrayRef> lt(const Array& l, const Array& r) { return compare(l, r, CompareOp::Lt); }
inline Result<BooleanArrayRef> lt_eq(const Array& l, const Array& r) { return compare(l, r, CompareOp::LtEq); }
inline Result<BooleanArrayRef> gt(const Array& l, const Array& r) { return compare(l, r, CompareOp::Gt); }
inline Result<BooleanArrayRef> gt_eq(const Array& l, const Array& r) { return compare(l, r, CompareOp::GtEq); }
inline Result<BooleanArrayRef> eq(const Array& l, const Scalar& r) { return compare(l, r, CompareOp::Eq); }
inline Result<BooleanArrayRef> neq(const Array& l, const Scalar& r) { return compare(l, r, CompareOp::NotEq); }
inline Result<BooleanArrayRef> lt(const Array& l, const Scalar& r) { return compare(l, r, CompareOp::Lt); }
inline Result<BooleanArrayRef> lt_eq(const Array& l, const Scalar& r) { return compare(l, r, CompareOp::LtEq); }
inline Result<BooleanArrayRef> gt(const Array& l, const Scalar& r) { return compare(l, r, CompareOp::Gt); }
inline Result<BooleanArrayRef> gt_eq(const Array& l, const Scalar& r) { return compare(l, r, CompareOp::GtEq); }

// Slot i is valid and true where the array's slot is null (logically: a dictionary slot
// whose key or value is null); never null itself.
Result<BooleanArrayRef> is_null(const Array& array);
Result<BooleanArrayRef> is_not_null(const Array& array);

// Boolean logic. `and_` / `or_` are null where either side is null; the Kleene forms
// treat null as unknown (false AND null is false, true OR null is true). Arrays of
// different lengths are InvalidArgument.
Result<BooleanArrayRef> and_(const BooleanArray& left, const BooleanArray& right);
Result<BooleanArrayRef> or_(const BooleanArray& left, const BooleanArray& right);
Result<BooleanArrayRef> and_kleene(const BooleanArray& left, const BooleanArray& right);
Result<BooleanArrayRef> or_kleene(const BooleanArray& left, const BooleanArray& right);
Result<BooleanArrayRef> not_(const BooleanArray& array);

}  // namespace columnar::compute
