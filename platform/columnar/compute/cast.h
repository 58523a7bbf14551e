#pragma once

// Casting arrays between types.
//
// Supported (and reported by `can_cast_types`):
//   - any type to itself; types equal but for child field names or metadata (relabelled,
//     zero-copy);
//   - Null to any type (all null);
//   - among the integers and floats, Float16 included (Float32 and Float64 to Float16
//     round to nearest, ties to even, overflowing to infinity; floats to integers
//     truncate toward zero), and between them and Boolean (non-zero is true);
//   - Decimal128 to and from the integers and floats (Float16 only into decimals) and to
//     Decimal128 of another precision or scale: integers and floats scale exactly or
//     round half away from zero, decimals to integers truncate toward zero, and a value
//     with more digits than the target's precision does not fit;
//   - integers, floats and Boolean to and from Utf8 and LargeUtf8 (parsing and printing);
//   - among Utf8, LargeUtf8, Binary and LargeBinary (offsets between 32 and 64 bits;
//     binary to string checks UTF-8), FixedSizeBinary to Binary and LargeBinary;
//   - among List, LargeList and FixedSizeList, items cast recursively (a list to a
//     FixedSizeList(n) needs every valid list to have n items);
//   - Struct to Struct of the same number of fields, field by field in order;
//   - Dictionary to its values' type (or anything that type casts to), Dictionary to
//     Dictionary (key retyping, value cast), values to Dictionary (encoding);
//   - Timestamp, Date32, Date64 among each other, Duration, Time32 and Time64 among their
//     units (scaling by the unit ratio, dividing with floor rounding), and the integers to
//     and from the temporal types of their width (the stored numbers).
//
// A value that does not fit the target (an integer out of range, NaN or infinity to an
// integer, unparsable text, a timestamp that overflows its new unit) becomes null with
// `safe` (the default) and fails with Cast "Can't cast value <v> to type <type>" (for text
// "Cannot cast string '<s>' to value of <type> type") otherwise. Unsupported pairs fail
// with Cast "Casting from <from> to <to> not supported".

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar::compute {

struct CastOptions {
  // True: values that cannot be converted become null. False: they fail the cast.
  bool safe = true;
};

bool can_cast_types(const DataType& from, const DataType& to);

Result<ArrayRef> cast(const Array& array, const DataType& to, CastOptions options = {});
Result<ArrayData> cast_data(const ArrayData& data, const DataType& to, CastOptions options = {});

}  // namespace columnar::compute
