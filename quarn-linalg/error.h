#pragma once

// The error value of the linear-algebra library. Distance, normalisation and (later)
// clustering report failures with one of the columnar library's error kinds, plus
// `InvalidInput` for arguments that break a function's contract (a query of the wrong
// length, a zero dimension). The engine turns these into its own error: the kind picks the
// variant, the message is carried over unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.h"
#include "platform/columnar/error.h"

namespace quarn_linalg {

enum class ErrorKind {
  InvalidArgument,  // columnar "invalid argument"
  Compute,          // columnar "compute"
  Schema,           // columnar "schema"
  InvalidInput,     // the engine's invalid input: a caller broke the contract
};

struct [[nodiscard]] Error {
  ErrorKind kind;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// A columnar error as this library's: invalid argument, compute and schema keep their kind
// and message; any other kind becomes invalid argument with the columnar display text.
Error linalg_error(const columnar::Error& error);

// "Invalid argument error", "Compute error", "Schema error", "Invalid user input".
std::string_view to_string(ErrorKind kind);

// The display text: the kind's text, ": ", the message.
std::string to_string(const Error& error);

}  // namespace quarn_linalg
