#pragma once

// take and filter as direct loops over the indices or the mask words, for the layouts
// that move most: fixed-width values (and fixed-size lists of them), Boolean values and
// strings or binaries. They allocate nothing beyond the output, where describing the
// wanted slots as runs (gather.h) would first build one entry per index. Other layouts
// give none, and the caller gathers runs.

#include <optional>

#include "platform/columnar/array_data.h"
#include "platform/columnar/error.h"

namespace columnar::compute::internal {

// Slot i of the result is slot `indices[i]` of `values`, null where the index is null.
// Compute error for an index outside `values`; InvalidArgument for non-integer indices.
std::optional<Result<ArrayData>> take_direct(const ArrayData& values, const ArrayData& indices);

// The slots of `values` whose bit in the Boolean `mask` is set and valid; the mask may be
// shorter than the values (the caller checks that it is not longer).
std::optional<Result<ArrayData>> filter_direct(const ArrayData& values, const ArrayData& mask);

}  // namespace columnar::compute::internal
