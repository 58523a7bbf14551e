/*
 * Maps a library error to the engine's: invalid input keeps its bare message, other kinds carry
 * the `to_string` text, and both pass on the source location given.
 */
#include "quarn-index/vector/linalg_error.h"

#include <memory>

namespace quarn_index {

quarn_core::QuarnError linalg_error_to_quarn_error(const quarn_linalg::Error& error,
                                                   quarn_core::SourceLocation where) {
  if (error.kind == quarn_linalg::ErrorKind::InvalidInput) {
    return quarn_core::QuarnError::invalid_input(
        std::make_unique<quarn_core::MessageError>(error.message), where);
  }
  return quarn_core::QuarnError::arrow(quarn_linalg::to_string(error), where);
}

}  // namespace quarn_index
