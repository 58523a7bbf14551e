#pragma once

// Re-chunking of record-batch streams. Producers choose their own batch sizes; writers
// and index builders need batches of an exact row count, or batches that never straddle
// a multiple of a fixed row count. These adapters take a query-engine batch stream and
// regroup or cut it:
//
//   rechunk_list_stream        lists of slices of exactly n rows (the last list fewer);
//   (chunk_stream)             nothing is copied
//   rechunk_stream             the same, each list concatenated into one batch, as a
//                              query-engine stream with the input's schema
//   split_at_chunk_boundaries  each batch cut at every multiple of n of the running row
//                              count; batches are never joined
//
// An input error does not end an adapter: it is delivered in its place as one item and
// the next pull goes on with the input. Batches of zero rows produce no output and change
// no other output. The adapters are pulled streams: nothing is read before the consumer
// asks; destroying one destroys its input and every buffered batch.
//
// Thread safety: as runtime::Stream, one consumer at a time.

#include <cstdint>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/query/error.h"
#include "platform/runtime/stream.h"
#include "quarn-core/error.h"

namespace quarn_sql {

using columnar::RecordBatchRef;
using columnar::SchemaRef;

// A stream of batches as the query engine hands them out.
using SqlBatchStream = runtime::Stream<RecordBatchRef, query::QueryError>;
// A query-engine batch stream together with the schema of its batches.
struct SqlSchemaStream {
  SchemaRef schema;
  SqlBatchStream batches;
};

using BatchListStream = runtime::Stream<std::vector<RecordBatchRef>, quarn_core::QuarnError>;
using BatchStream = runtime::Stream<RecordBatchRef, quarn_core::QuarnError>;

// Lists of batch slices holding exactly `n` rows each, the last one the remaining rows
// (at least one). Slices share the input's buffers; a batch that fits a list whole is
// passed as itself. Input errors become `QuarnError`s. A chunk size of 0 gives an empty
// stream.
BatchListStream rechunk_list_stream(SqlBatchStream input, uint64_t n);
// The same over a stream of the engine's own errors, which pass unchanged.
BatchListStream chunk_stream(BatchStream input, uint64_t n);

// `rechunk_list_stream` with every list concatenated under the input's schema (taken once,
// here); a list of one slice is that slice under the schema, not a copy. Every error, a failed concatenation included (an `Arrow` error), reaches the
// consumer as the query engine's execution error carrying the engine error's text.
SqlSchemaStream rechunk_stream(SqlSchemaStream input, uint64_t n);

// Every batch cut so that no output batch crosses a multiple of `n` in the running row
// numbering of the input. A chunk size of 0 gives one `InvalidInput` error and ends.
BatchStream split_at_chunk_boundaries(SqlBatchStream input, uint64_t n);

}  // namespace quarn_sql
