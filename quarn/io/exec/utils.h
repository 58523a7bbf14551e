#pragma once

// Small helpers shared by the planners and the execution nodes.

#include <utility>

#include "platform/query/error.h"
#include "quarn-core/error.h"

namespace quarn {

// The value of a query-engine result, or its error as the engine's (at the caller's place).
template <class T>
quarn_core::Result<T> from_sql(query::Result<T> result, quarn_core::SourceLocation where =
                                                            quarn_core::SourceLocation::current()) {
  if (!result) return std::unexpected(quarn_core::sql_error_to_quarn_error(result.error(), where));
  return std::move(*result);
}

}  // namespace quarn
