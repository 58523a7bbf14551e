#pragma once

// Data blocks from Arrow arrays: the arrays that fill one page, all of one data type,
// become one `DataBlock` with its statistics computed, ready for an encoding to be chosen.
//
// - Nulls: the logical validity of every array (for a dictionary: null keys and keys that
//   point at null values) is gathered into one bitmap, and the block is wrapped as
//   `Nullable`; arrays that are null throughout give `AllNull` whatever their type.
//   Dictionary blocks fold their nulls into the indices instead.
// - Booleans: one bitmap of 1-bit values. Fixed-width types: the arrays' values copied into
//   one vector of 8 x byte-width bits per value. Binary and strings: offsets rebased into
//   one vector starting at 0 (32 or 64 bits as the type's), value bytes borrowed for one
//   array and concatenated for several.
// - Fixed-size lists and structs: their children, each with its own validity and
//   statistics. Dictionaries: merged into one, null keys pointing at a null value (an
//   existing one, or one appended; keys widen to 32 bits when the appended null's index
//   does not fit the key type).
//
// Errors (nothing here stops the process): `InvalidInput` when the arrays' lengths do not
// add up to `num_values`, when their types differ, or when 32-bit offsets would have to
// address 2^31 bytes or more (use the 64-bit offset types for larger pages);
// `NotSupported` for types without a block form (the list, map, union, view and
// run-end-encoded types) and for dictionaries past 2^32 entries; `Arrow` for failures of the
// dictionary merge.

#include <cstdint>
#include <span>

#include "platform/columnar/array.h"
#include "quarn-encoding/data.h"

namespace quarn_encoding {

Result<DataBlock> block_from_arrays(std::span<const columnar::ArrayRef> arrays,
                                    uint64_t num_values);
Result<DataBlock> block_from_array(const columnar::ArrayRef& array);

}  // namespace quarn_encoding
