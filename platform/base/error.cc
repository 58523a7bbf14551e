/*
 * Turns error kinds and whole errors into text, the latter with the source position stored in the
 * error.
 */
#include "platform/base/error.h"

#include <fmt/format.h>

namespace base {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Internal:
      return "Internal";
  }
  // Reached only by a value that is none of the enumerators, such as one from a cast.
  return "Unknown";
}

std::string Error::to_string() const {
  return fmt::format("{}: {}, {}:{}:{}", error_kind_name(kind_), message_, location_.file_name(),
                     location_.line(), location_.column());
}

}  // namespace base
