/*
 * Turns error kinds and errors into display text, and columnar errors into this library's own. The
 * display text of an error is built on the text of its kind, so changing a kind's string changes
 * it too.
 */
#include "quarn-linalg/error.h"

namespace quarn_linalg {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return "Invalid argument error";
    case ErrorKind::Compute:
      return "Compute error";
    case ErrorKind::Schema:
      return "Schema error";
    case ErrorKind::InvalidInput:
      return "Invalid user input";
  }
  // Reached only by a value cast from outside the enumeration.
  return "Unknown error";
}

Error linalg_error(const columnar::Error& error) {
  switch (error.kind()) {
    case columnar::ErrorKind::InvalidArgument:
      return {ErrorKind::InvalidArgument, error.message()};
    case columnar::ErrorKind::Compute:
      return {ErrorKind::Compute, error.message()};
    case columnar::ErrorKind::Schema:
      return {ErrorKind::Schema, error.message()};
    default:
      return {ErrorKind::InvalidArgument, error.to_string()};
  }
}

std::string to_string(const Error& error) {
  std::string text(to_string(error.kind));
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace quarn_linalg
