#pragma once

// Debug texts of arrays and display texts of single values.
//
// An array prints as its class name and its values, one per line:
//   "PrimitiveArray<Int32>\n[\n  1,\n  null,\n  3,\n]"
// Class names: PrimitiveArray<T> (T the type's name without parameters, e.g. Timestamp),
// BooleanArray, NullArray, StringArray, LargeStringArray, BinaryArray, LargeBinaryArray,
// FixedSizeBinaryArray<n>, ListArray, LargeListArray, FixedSizeListArray<n>,
// StructArray, DictionaryArray. Nested values print their own debug text, indented.
// Arrays longer than 20 slots print the first 10, the line "  ...<n> elements...,\n"
// with the number of omitted slots (length - 20), and the last 10. Floats print in their
// shortest exact form with ".0" for integral values ("1.0", "0.1", "NaN", "inf");
// binary values as byte lists ("[1, 2]"); dates, times and timestamps as their numbers.
// A NullArray prints "NullArray(<length>)".

#include <cstdint>
#include <string>

#include "platform/columnar/array.h"

namespace columnar {

std::string array_debug(const Array& array);
// The display text of slot i ("null" for a null slot).
std::string value_to_string(const Array& array, int64_t i);
// Display of a float the way debug texts print it.
std::string float_to_string(double value);

}  // namespace columnar
