#pragma once

// The sort of a string column with its row ids for B-tree training, done here rather than
// by the query engine's sort: the engine copies every batch into one before it sorts and
// takes the rows out of that copy. Here the rows are sorted where they lie and gathered
// once, straight into the output batches.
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
// than 2^32 rows `InvalidInput`. The sort runs in this call; the batches are gathered as
// they are pulled and kept until the stream is dropped.
quarn_core::Result<quarn_index::BatchStream> sorted_string_rows(
    std::vector<columnar::RecordBatchRef> batches, columnar::SchemaRef schema, size_t batch_rows);

}  // namespace quarn
