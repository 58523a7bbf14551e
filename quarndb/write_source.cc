/*
 * Completes a reader's schema from its data and wraps the reader as a stream. The peek runs on the
 * compute pool and takes one item while the caller blocks on the task. The peeked batch and the
 * remaining source then move into a closure that replays the batch and pulls the rest on demand.
 */
#include "quarndb/write_source.h"

#include <optional>

#include "quarn-core/compute_pool.h"

namespace quarndb {

namespace {

struct Peeked {
  quarn_sql::SqlSchemaStream stream;
  quarn_core::Schema schema;
  std::optional<columnar::RecordBatchRef> first;
};

quarn_core::Result<Peeked> peek_first_batch(quarn_sql::SqlSchemaStream stream) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema schema, quarn_core::schema_from_arrow(*stream.schema));
  std::optional<columnar::RecordBatchRef> first;
  if (auto item = stream.batches.next()) {
    if (!item->has_value()) {
      return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(*item).error()));
    }
    // Has to come before the move below, which takes the batch out of the item read here.
    QUARN_TRY(quarn_core::schema_set_dictionary(schema, ***item));
    first = std::move(**item);
  }
  return Peeked{std::move(stream), std::move(schema), std::move(first)};
}

}  // namespace

quarn_core::Result<SourceStreamAndSchema> source_stream_and_schema(
    std::unique_ptr<quarn_sql::SyncBatchReader> source) {
  quarn_sql::SqlSchemaStream stream = quarn_sql::reader_into_stream(std::move(source));
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  auto task = pool.spawn(
      [stream = std::move(stream)]() mutable { return peek_first_batch(std::move(stream)); });
  auto joined = task.get();
  // There are two layers of failure: the outer one is the task itself failing, the inner one,
  // unwrapped below, is the peek's own error.
  if (!joined.has_value()) {
    return std::unexpected(quarn_core::join_error_to_quarn_error(std::move(joined).error()));
  }
  QUARN_ASSIGN_OR_RETURN(Peeked peeked, std::move(*joined));
  QUARN_TRY(quarn_core::validate_schema(peeked.schema));
  columnar::SchemaRef arrow = peeked.stream.schema;
  quarn_sql::BatchStream batches = quarn_sql::BatchStream::from_fn(
      [first = std::move(peeked.first),
       rest = std::move(peeked.stream.batches)]() mutable -> quarn_sql::BatchStream::Item {
        // The exchange empties `first`, so the batch is handed out once; a plain move would leave
        // the optional engaged and return a moved-from batch on each later call.
        if (first) return std::exchange(first, std::nullopt).value();
        auto item = rest.next();
        if (!item) return std::nullopt;
        if (!item->has_value()) {
          return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(*item).error()));
        }
        return std::move(**item);
      });
  return SourceStreamAndSchema{quarn::WriteStream{std::move(arrow), std::move(batches)},
                               std::move(peeked.schema)};
}

}  // namespace quarndb
