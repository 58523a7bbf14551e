#pragma once

// The error of the columnar library: a kind and a message. Every fallible operation of
// `columnar` returns `Result<T>`; nothing throws.
//
// Display texts (`to_string()`), which callers embed in their own messages:
//   NotImplemented        "Not yet implemented: <message>"
//   External              "External error: <message>"
//   Cast                  "Cast error: <message>"
//   Memory                "Memory error: <message>"
//   Parse                 "Parser error: <message>"
//   Schema                "Schema error: <message>"
//   Compute               "Compute error: <message>"
//   DivideByZero          "Divide by zero error"
//   ArithmeticOverflow    "Arithmetic overflow: <message>"
//   Csv                   "Csv error: <message>"
//   Json                  "Json error: <message>"
//   Io                    "Io error: <message>"
//   Ipc                   "Ipc error: <message>"
//   InvalidArgument       "Invalid argument error: <message>"
//   DictionaryKeyOverflow "Dictionary key bigger than the key type"
//   RunEndIndexOverflow   "Run end encoded array index overflow error"
//
// Validation failures of array data and record batches are InvalidArgument: a caller
// handed us data that does not form a valid array.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.h"

namespace columnar {

enum class ErrorKind : uint8_t {
  NotImplemented,
  External,
  Cast,
  Memory,
  Parse,
  Schema,
  Compute,
  DivideByZero,
  ArithmeticOverflow,
  Csv,
  Json,
  Io,
  Ipc,
  InvalidArgument,
  DictionaryKeyOverflow,
  RunEndIndexOverflow,
};

// Immutable value; thread-compatible.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message,
        std::source_location location = std::source_location::current())
      : kind_(kind), message_(std::move(message)), location_(location) {}

  ErrorKind kind() const { return kind_; }
  // The message without the kind's prefix.
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }
  // The display text: the kind's prefix and the message.
  std::string to_string() const;

  bool operator==(const Error& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::source_location location_;
};

// The name of a kind, for debug texts ("InvalidArgument").
std::string_view error_kind_name(ErrorKind kind);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> make_error(
    ErrorKind kind, std::string message,
    std::source_location location = std::source_location::current()) {
  return std::unexpected(Error(kind, std::move(message), location));
}
inline std::unexpected<Error> invalid_argument(
    std::string message, std::source_location location = std::source_location::current()) {
  return make_error(ErrorKind::InvalidArgument, std::move(message), location);
}
inline std::unexpected<Error> not_implemented(
    std::string message, std::source_location location = std::source_location::current()) {
  return make_error(ErrorKind::NotImplemented, std::move(message), location);
}
inline std::unexpected<Error> schema_error(
    std::string message, std::source_location location = std::source_location::current()) {
  return make_error(ErrorKind::Schema, std::move(message), location);
}

}  // namespace columnar

template <>
struct fmt::formatter<columnar::Error> : fmt::formatter<std::string_view> {
  auto format(const columnar::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
