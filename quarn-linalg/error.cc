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
  return "Unknown error";
}

std::string to_string(const Error& error) {
  std::string text(to_string(error.kind));
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace quarn_linalg
