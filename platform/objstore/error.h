#pragma once

// Errors of the object stores. Every operation of a store returns `Result<T>`; the engine
// converts an `Error` as a whole (its display text becomes the cause), and tells a few
// kinds apart: not found, already exists, failed precondition, not supported.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace objstore {

// Failures of turning text or a local file name into a `Path`.
enum class PathErrorKind {
  EmptySegment,    // "a//b" given to `Path::parse`
  BadSegment,      // a segment that is ".", ".." or holds a character that must be encoded
  Canonicalize,    // the file system could not resolve a local path
  InvalidPath,     // a local path that is not absolute or cannot become an object path
  NonUnicode,      // a segment that is not valid UTF-8
  PrefixMismatch,  // `Path::strip_prefix` with a prefix the path does not start with
};

class PathError {
 public:
  PathError(PathErrorKind kind, std::string path, std::string detail = {})
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

  PathErrorKind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // For PrefixMismatch the prefix; otherwise the cause, possibly empty.
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

 private:
  PathErrorKind kind_;
  std::string path_;
  std::string detail_;
};

enum class ErrorKind {
  Generic,        // any other failure of the store named by `store()`
  NotFound,       // no object at `path()`
  InvalidPath,    // a path the store cannot represent
  JoinError,      // a worker thread of the store failed
  NotSupported,   // the store cannot do this operation
  AlreadyExists,  // a create-only write or rename met an existing object
  Precondition,   // an entity-tag or version condition did not hold
  NotModified,    // a conditional read of an unchanged object
  NotImplemented,
  UnknownConfigurationKey,
  // A write whose answer was lost may or may not have landed, and the store could not
  // tell which: neither a success nor a conflict (read the object to find out).
  OutcomeUnknown,
};

std::string_view error_kind_name(ErrorKind kind);

// Thread-compatible value type. `source()` is the display text of the underlying cause
// (an operating-system error, an HTTP answer, a transport failure).
class Error {
 public:
  static Error generic(std::string store, std::string source);
  static Error not_found(std::string path, std::string source);
  static Error invalid_path(const PathError& error);
  static Error join_error(std::string source);
  static Error not_supported(std::string source);
  static Error already_exists(std::string path, std::string source);
  static Error precondition(std::string path, std::string source);
  static Error not_modified(std::string path, std::string source);
  static Error not_implemented();
  static Error unknown_configuration_key(std::string store, std::string key);
  static Error outcome_unknown(std::string path, std::string source);

  ErrorKind kind() const { return kind_; }
  const std::string& store() const { return store_; }
  const std::string& path() const { return path_; }
  const std::string& source() const { return source_; }
  std::string to_string() const;

  // A get whose answer began and whose body then failed to arrive whole (broken off, or
  // fewer bytes than the answer said it held). Readers retry such downloads on their own
  // terms, apart from failures of the request itself.
  bool body_failed() const { return body_failed_; }
  Error with_body_failed() && {
    body_failed_ = true;
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string store, std::string path, std::string source)
      : kind_(kind), store_(std::move(store)), path_(std::move(path)), source_(std::move(source)) {}

  ErrorKind kind_;
  std::string store_;
  std::string path_;
  std::string source_;
  bool body_failed_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

// An `Error` from a `PathError`, so that QUARN_TRY can pass path failures on.
inline Error to_error(const PathError& error) {
  return Error::invalid_path(error);
}

}  // namespace objstore
