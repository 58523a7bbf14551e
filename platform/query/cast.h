#pragma once

// Casts as SQL has them: every cast of the columnar kernel, and beside them
//   - text read as Date32 and timestamps, by the rules literals are read with
//     (`convert_literal`: "2024-01-31", "2024-01-31 08:05:03.25", "2024-01-31T08:05:03");
//   - dates, timestamps and times of day written as ISO 8601 text (Utf8 or LargeUtf8):
//     Date32 and Date64 as "2024-01-31" (a Date64 gives the day it falls on); a timestamp as
//     "2024-01-31T08:05:03", with a fraction of three, six or nine digits where the value
//     has one (".250", ".000001"); a timestamp with a time zone as its wall time there
//     followed by the zone's offset ("+00:00" for UTC, "+05:30"); Time32 and Time64 as
//     "08:05:03" with the same fractions. Years outside 0 to 9999 carry their sign and at
//     least four digits ("-0001-12-31", "+10000-01-01"). A time of day outside one day
//     does not convert. A time zone named other than UTC has no cast to text (there is no
//     zone database to find its offsets in).
//
// Stateless and thread-safe.

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "platform/query/error.h"

namespace query {

// Whether `cast_array` casts values of `from` to `to` at all (single values may still
// fail to convert).
bool can_cast(const columnar::DataType& from, const columnar::DataType& to);

// `array` as values of `to`. A value that does not convert is null with `safe` and fails
// the cast without it (Arrow "Cast error: Can't cast value ..." or "Cast error: Cannot cast
// string ..."); a pair that `can_cast` refuses fails with Arrow "Cast error: Casting from
// <from> to <to> not supported".
Result<columnar::ArrayRef> cast_array(const columnar::ArrayRef& array, const columnar::DataType& to,
                                      bool safe);

}  // namespace query
