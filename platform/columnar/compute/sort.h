#pragma once

// Sorting, ranking and extremes. Values are ordered as the comparisons order them
// (compare.h): NaNs equal and greater than every number, -0.0 equal to 0.0, strings
// bytewise; dictionaries by their values. Equal values keep their input order.
// Supported types: Boolean, integers, floats, decimals, temporal types, Binary, Utf8
// (both widths), FixedSizeBinary and dictionaries of these; others are NotImplemented.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "platform/columnar/scalar.h"

namespace columnar::compute {

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
};

// The slot numbers in sorted order; with `limit`, only the first `limit` of them (top-k,
// without sorting the rest). InvalidArgument for arrays beyond 2^32 - 1 slots.
Result<std::shared_ptr<const UInt32Array>> sort_to_indices(
    const Array& array, SortOptions options = {}, std::optional<int64_t> limit = std::nullopt);
// The values in sorted order.
Result<ArrayRef> sort(const Array& array, SortOptions options = {},
                      std::optional<int64_t> limit = std::nullopt);

// The 1-based rank of every slot in the order of `options`; equal values (and all nulls)
// share the highest rank of their group.
Result<std::shared_ptr<const UInt32Array>> rank(const Array& array, SortOptions options = {});

// The least and greatest valid value, as a scalar of the array's type (of the value type
// for dictionaries); a null scalar for an empty or all-null array. A NaN makes the
// maximum NaN; the minimum is NaN only when every valid value is NaN.
Result<Scalar> min(const Array& array);
Result<Scalar> max(const Array& array);

}  // namespace columnar::compute
