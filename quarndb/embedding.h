#pragma once

// The reader that `table_add` puts in front of the data when a table has embedding
// columns: every batch of the source gains one computed column per (definition, function)
// pair, in the pairs' order, and the reader's schema says so and carries the column
// definitions of the result under "quarndb::column_definitions".
//
// The wrapped reader belongs to one puller; the functions are called on its thread.

#include <memory>

#include "platform/columnar/record_batch.h"
#include "quarn-sql/exec.h"
#include "quarndb/column_definitions.h"

namespace quarndb {

// The source's fields, then one field per pair: the destination name, the function's
// destination type, the nullability of the source's field named `source_column`; the
// source's metadata with the definitions (one `Physical` per source field, then the
// pairs' definitions) replacing any earlier value under the key. A source without the
// named field, or a function whose destination type fails, is `Schema` naming the field.
Result<columnar::SchemaRef> embedded_reader_schema(const columnar::Schema& source,
                                                   const EmbeddingPairs& pairs);

// The source's next batch with the computed columns appended; the end (null) and the
// source's errors pass unchanged. A computed column is nullable exactly when its array
// carries a validity buffer. A failed computation is the Arrow compute error "Error
// computing embedding: <display text>"; no partial batch is produced.
quarn_core::Result<columnar::RecordBatchRef> embedded_batch_next(quarn_sql::SyncBatchReader& source,
                                                                 const EmbeddingPairs& pairs);

// `source` itself when `pairs` is empty, else the wrapped reader. The schema is formed
// here, so its failures come before any row is read.
Result<std::unique_ptr<quarn_sql::SyncBatchReader>> wrap_with_embeddings(
    std::unique_ptr<quarn_sql::SyncBatchReader> source, EmbeddingPairs pairs);

}  // namespace quarndb
