#pragma once

// Errors of the columnar library entering engine code become `Arrow` errors carrying the
// columnar error's display text ("Schema error: ...", "Invalid argument error: ...").
// The recorded position is the caller's.

#include <utility>

#include "platform/columnar/error.h"
#include "quarn-core/error.h"

namespace quarn_core {

QuarnError arrow_error_to_quarn_error(const columnar::Error& error,
                                      SourceLocation where = SourceLocation::current());

// A columnar result as an engine result, for QUARN_TRY / QUARN_ASSIGN_OR_RETURN at the
// boundary: `QUARN_ASSIGN_OR_RETURN(auto batch, from_arrow(RecordBatch::make(...)));`
template <class T>
Result<T> from_arrow(columnar::Result<T> result, SourceLocation where = SourceLocation::current()) {
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }
  return std::unexpected(arrow_error_to_quarn_error(result.error(), where));
}

}  // namespace quarn_core
