/*
 * Lifts plain query parameters into a vector query, and passes on engine batches with their errors
 * converted to the database's own type.
 */
#include "quarndb/query.h"

#include <utility>

namespace quarndb {

VectorQueryParams new_vector_query(QueryParams params) {
  VectorQueryParams vector;
  vector.base = std::move(params);
  return vector;
}

std::optional<Result<columnar::RecordBatchRef>> QueryResultStream::next() {
  auto item = inner_.batches.next();
  if (!item) return std::nullopt;
  if (!item->has_value()) {
    return Result<columnar::RecordBatchRef>(std::unexpected(
        DatabaseError(quarn_core::sql_error_to_quarn_error(std::move(item->error())))));
  }
  // The first star opens the optional, the second the result.
  return Result<columnar::RecordBatchRef>(std::move(**item));
}

}  // namespace quarndb
