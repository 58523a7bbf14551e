/*
 * Reduces a columnar error to its text inside an engine error.
 */
#include "quarn-core/arrow_error.h"

namespace quarn_core {

QuarnError arrow_error_to_quarn_error(const columnar::Error& error, SourceLocation where) {
  return QuarnError::arrow(error.to_string(), where);
}

}  // namespace quarn_core
