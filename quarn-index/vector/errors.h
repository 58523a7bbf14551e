#pragma once

// The engine errors the vector modules raise, as `std::unexpected` values ready to return;
// each records the caller's position.

#include <expected>
#include <string>
#include <utility>

#include "platform/columnar/error.h"
#include "quarn-core/error.h"

namespace quarn_index {

inline std::unexpected<quarn_core::QuarnError> index_error(
    std::string message, quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::QuarnError::index(std::move(message), where));
}

inline std::unexpected<quarn_core::QuarnError> invalid_input(
    std::string message, quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::invalid_input_error_owned(std::move(message), where));
}

// The columnar library's invalid-argument error, as the engine carries it (`Arrow`, "Invalid
// argument error: …").
inline std::unexpected<quarn_core::QuarnError> invalid_argument(
    std::string message, quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(
      columnar::Error(columnar::ErrorKind::InvalidArgument, std::move(message)), where));
}

}  // namespace quarn_index
