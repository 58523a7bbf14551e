#pragma once

// Row hashes for grouping and joins. Rows that are equal hash equal: nulls equal nulls,
// every NaN hashes as one value, -0.0 as 0.0, dictionary slots by their values (so arrays
// with different dictionaries agree), nested values by their items. The hash is stable
// within a process and across processes of one build (no random seed); it is not a
// stored format.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"

namespace columnar::compute {

// Mixes the hash of every slot of `array` into `hashes` (one per slot, InvalidArgument
// when the sizes differ). NotImplemented for types without array support.
Status hash_array(const Array& array, std::span<uint64_t> hashes);

// One hash per row over all columns (of equal length), starting from `seed`.
Result<std::vector<uint64_t>> hash_arrays(std::span<const ArrayRef> columns, uint64_t seed = 0);

}  // namespace columnar::compute
