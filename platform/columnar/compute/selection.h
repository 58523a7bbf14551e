#pragma once

// Selection kernels: take, filter, concat, interleave and deep copy. Every result owns
// fresh, compact buffers starting at offset 0 (nothing of the inputs' slicing carries
// over; the one exception is concat of a single array, which returns that array) and
// keeps the input's type exactly, field names and metadata included.
//
// Dictionary arrays: take and filter keep the dictionary; concat and interleave of arrays
// with different dictionaries merge them (equal values share one key, keys remapped) and
// fail with DictionaryKeyOverflow when the merged dictionary has more values than the key
// type can address. 32-bit offsets that cannot hold a result fail with ArithmeticOverflow
// "offset overflow".

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "platform/columnar/record_batch.h"

namespace columnar::compute {

// Slot i of the result is `values[indices[i]]`, null where the index is null. Indices are
// any integer array (UInt32 and UInt64 being the usual); an index outside `values` fails
// with Compute "Array index out of bounds, cannot get item at index <i> from <n> entries".
Result<ArrayRef> take(const Array& values, const Array& indices);
// Every column taken by the same indices; the schema is kept.
Result<RecordBatchRef> take_record_batch(const RecordBatch& batch, const Array& indices);

// The slots whose mask bit is true; null mask slots count as false. A mask shorter than
// the values drops the slots past its end; a longer one is InvalidArgument.
Result<ArrayRef> filter(const Array& values, const BooleanArray& mask);
Result<RecordBatchRef> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask);

// The arrays one after the other. InvalidArgument "concat requires input of at least one
// array" for none, "It is not possible to concatenate arrays of different data types."
// when types differ (child field names included).
Result<ArrayRef> concat(std::span<const ArrayRef> arrays);
// The batches' rows one after the other under `schema`; no batches give an empty batch.
// Every batch must have the schema's column types (InvalidArgument otherwise).
Result<RecordBatchRef> concat_batches(const SchemaRef& schema,
                                      std::span<const RecordBatchRef> batches);

// (array or batch number, row number) pairs.
using InterleaveIndex = std::pair<size_t, size_t>;
// Slot i of the result is row `indices[i].second` of array `indices[i].first`.
// InvalidArgument "interleave requires input of at least one array" for none and
// "It is not possible to interleave arrays of different data types." when types differ;
// Compute for a pair outside the arrays.
Result<ArrayRef> interleave(std::span<const ArrayRef> arrays,
                            std::span<const InterleaveIndex> indices);
// One batch of the named rows under the first batch's schema; InvalidArgument
// "Cannot interleave zero RecordBatches" for none.
Result<RecordBatchRef> interleave_record_batch(std::span<const RecordBatchRef> batches,
                                               std::span<const InterleaveIndex> indices);

// An equal array that shares no buffer with the input (dictionaries included), compacted
// to its own slots: a small slice of a large array stops keeping the large one alive.
Result<ArrayRef> deep_copy(const Array& array);

}  // namespace columnar::compute
