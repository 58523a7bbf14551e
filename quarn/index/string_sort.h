#pragma once

// The sort of a string column with its row ids for B-tree training, done here rather than
// by the query engine's sort: the engine copies every batch into one, sorts slot numbers
// over the whole of it, and then takes the rows out of it in an order that jumps across
// all of its bytes. Here each value is copied once, into a bucket of the values that share
// its first two bytes, the buckets are sorted one by one within a few hundred kilobytes,
// and the output is gathered from them bucket by bucket.
//
// The order is the engine's: nulls first, then values ascending byte by byte (a value
// that is a prefix of another comes first), equal values (nulls among them) in the order
// the rows came in. The output batches are cut and allocated as the engine's sort cuts and
// allocates its own (batches of its batch size, buffers of the sizes its take gives, a
// validity bitmap in every batch when any row is null): the index file's writer cuts its
// pages by the sizes of the buffers it is given, so the same buffers give the same file.
//
// One consumer pulls the stream. When the compute pool has more than one thread, the
// sort's buckets and the gather of the next batches run on it.

#include <cstddef>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn {

// Whether `sorted_string_rows` sorts columns of `type` (Utf8 and LargeUtf8).
bool sorts_as_strings(const columnar::DataType& type);

// The rows of `batches` (column 0 the values, of a type that `sorts_as_strings`; column 1
// the row ids, UInt64 without nulls) sorted as above, as batches of `batch_rows` rows under
// `schema` (the last fewer; none for no rows). A batch of other columns is `Internal`, more
// than 2^32 rows `InvalidInput`. The sort runs in this call, which copies the values
// aside and lets `batches` go; the output batches are gathered as they are pulled.
quarn_core::Result<quarn_index::BatchStream> sorted_string_rows(
    std::vector<columnar::RecordBatchRef> batches, columnar::SchemaRef schema, size_t batch_rows);

}  // namespace quarn
