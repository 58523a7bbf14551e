#pragma once

// The SQL engine's error type. Every fallible operation of `query` returns
// `query::Result<T>`; the kinds are the ones the engine's callers convert into their own
// error types, and each kind displays with a fixed prefix followed by its message.
//
// QueryError is a copyable value: its message is owned text, a context error owns its
// inner error, and an external error shares an immutable payload. It may be moved and
// shared between threads.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/query/parse_error.h"

namespace query {

enum class ErrorKind {
  Arrow,
  Schema,
  Execution,
  SqlParser,
  Plan,
  Configuration,
  NotImplemented,
  ObjectStore,
  IO,
  Internal,
  Join,
  ResourcesExhausted,
  External,
  Context,
  Substrait,
};

// The kind's name as written in code ("Arrow", "SqlParser", ...).
std::string_view error_kind_name(ErrorKind kind);

// An error of another layer carried by an External error. Implementations are immutable
// and thread-safe; the upper layer that made one recognises it again with dynamic_cast.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string display() const = 0;
};

// Where an error was made. std::source_location is not usable with every compiler the
// project builds with (clang 14 over libstdc++ 12 lacks its builtin), so the position is
// taken with the builtins both compilers offer, as defaulted arguments at the call site.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
};

class QueryError {
 public:
  using Location = SourceLocation;

  static QueryError arrow(std::string message, Location at = Location::current());
  static QueryError schema(std::string message, Location at = Location::current());
  static QueryError execution(std::string message, Location at = Location::current());
  static QueryError sql(ParserError error, Location at = Location::current());
  static QueryError plan(std::string message, Location at = Location::current());
  static QueryError configuration(std::string message, Location at = Location::current());
  static QueryError not_implemented(std::string message, Location at = Location::current());
  static QueryError object_store(std::string message, Location at = Location::current());
  static QueryError io(std::string message, Location at = Location::current());
  static QueryError internal(std::string message, Location at = Location::current());
  static QueryError join(std::string message, Location at = Location::current());
  static QueryError resources_exhausted(std::string message, Location at = Location::current());
  static QueryError external(std::shared_ptr<const ErrorPayload> payload,
                             Location at = Location::current());
  static QueryError substrait(std::string message, Location at = Location::current());
  // Adds a description in front of `inner`: "description\ncaused by\n" + inner's text.
  static QueryError context(std::string description, QueryError inner,
                            Location at = Location::current());

  ErrorKind kind() const { return kind_; }
  // The text after the kind's prefix (for Context, the description; for External, the
  // payload's display text).
  std::string message() const;
  // The display text: the kind's prefix followed by the message.
  std::string to_string() const;
  // Where the error was made (the caller of the factory).
  const Location& location() const { return location_; }

  // The error a Context wraps; null for every other kind.
  const QueryError* inner() const { return inner_.get(); }
  // The innermost error under any number of Context layers (this error if none).
  const QueryError& root() const;
  // The parser's error of an SqlParser error; null for every other kind.
  const ParserError* parser_error() const { return parser_error_.get(); }
  // The payload of an External error; null for every other kind.
  const std::shared_ptr<const ErrorPayload>& payload() const { return payload_; }

 private:
  QueryError(ErrorKind kind, std::string message, Location at);

  ErrorKind kind_;
  std::string message_;
  Location location_;
  std::shared_ptr<const QueryError> inner_;
  std::shared_ptr<const ParserError> parser_error_;
  std::shared_ptr<const ErrorPayload> payload_;
};

template <class T>
using Result = std::expected<T, QueryError>;

}  // namespace query
