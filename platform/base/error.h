#pragma once

// The error type of the base layer. Upper layers convert it into their own error through a
// constructor; the kind says how, the message is for people. Immutable.

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace base {

enum class ErrorKind : std::uint8_t {
  InvalidInput,  // the caller's text or arguments are malformed
  NotFound,      // a file or entry that was looked for does not exist
  Io,            // the operating system refused a file operation
  Internal,      // a broken internal rule that input can reach only through misuse
};

std::string_view error_kind_name(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message,
        std::source_location location = std::source_location::current())
      : kind_(kind), message_(std::move(message)), location_(location) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

  // "<Kind>: <message>, <file>:<line>:<column>"
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::source_location location_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthands that keep the caller's location.
inline std::unexpected<Error> invalid_input(
    std::string message, std::source_location location = std::source_location::current()) {
  return std::unexpected(Error(ErrorKind::InvalidInput, std::move(message), location));
}
inline std::unexpected<Error> io_error(
    std::string message, std::source_location location = std::source_location::current()) {
  return std::unexpected(Error(ErrorKind::Io, std::move(message), location));
}
inline std::unexpected<Error> not_found(
    std::string message, std::source_location location = std::source_location::current()) {
  return std::unexpected(Error(ErrorKind::NotFound, std::move(message), location));
}

}  // namespace base
