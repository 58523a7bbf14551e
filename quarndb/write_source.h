#pragma once

// Write sources: a synchronous reader of record batches becomes a stream of batches and
// the engine schema that describes them, including the dictionary values of
// dictionary-encoded columns, which only the data carries. The first batch is read ahead
// once, on a task of the engine's runtime, and handed back in front of the rest.

#include <memory>
#include <utility>

#include "quarn-core/datatypes/schema.h"
#include "quarn-sql/exec.h"
#include "quarn/dataset/write/write.h"

namespace quarndb {

struct SourceStreamAndSchema {
  quarn::WriteStream stream;  // the first batch, then every further item of the source
  quarn_core::Schema schema;
};

// Fails, dropping the source, when the schema does not convert, the first read fails,
// its dictionaries do not load, or the schema does not validate (a top-level name with a
// ".", a repeated or negative field id). An empty source gives the schema and an empty
// stream.
quarn_core::Result<SourceStreamAndSchema> source_stream_and_schema(
    std::unique_ptr<quarn_sql::SyncBatchReader> source);

}  // namespace quarndb
