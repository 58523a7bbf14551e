#pragma once

// The engine's single error type. Every engine operation that can fail returns
// `Result<T>`; errors of the libraries the engine calls become a `QuarnError` where they
// enter engine code, through the conversion functions below.
//
// A `QuarnError` is a move-only value (its causes are owned) and may be moved between
// threads. Where one failure must reach several consumers, each gets `clone_error`: a
// `Cloned` error carrying the original's display text.
//
// Location rule: every factory and conversion takes `SourceLocation::current()` as a
// defaulted argument, so the recorded position is that of the caller. Moving an error (as
// QUARN_TRY and QUARN_ASSIGN_OR_RETURN do) keeps the position where it was first built.
// A foreign error converted implicitly inside std::expected (a `return` of a foreign
// `std::unexpected`) would record a position inside the standard library; convert at the
// boundary with the named functions instead.
//
// The query engine's errors convert both ways: `sql_error_to_quarn_error` on the way in and
// `quarn_error_to_sql_error` for engine code that runs inside a query plan. Any other foreign
// error object can be carried as a cause with `make_boxed_error` and
// `boxed_error_to_quarn_error`. JSON errors convert in "quarn-core/json_error.h", which keeps the
// JSON headers out of this one.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/columnar/error.h"
#include "platform/objstore/error.h"
#include "platform/query/error.h"
#include "platform/runtime/join_error.h"

namespace quarn_core {

// The position of a call, taken as a defaulted argument `SourceLocation::current()`.
using SourceLocation = std::source_location;

// Where an error was built or converted. `file` is relative to the source tree.
struct Location {
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;

  static Location from(const SourceLocation& where);
  // "file:line:column"
  std::string to_string() const;
  // "Location { file: "…", line: …, column: … }"
  std::string debug() const;
  friend bool operator==(const Location&, const Location&) = default;
};

// The cause of an error: an owned, immutable, type-erased error object with a display text
// and possibly a cause of its own. Implementations must be safe to share between threads
// (their const members may be called concurrently).
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  // Debug form; must not show secrets. Defaults to the quoted display text.
  virtual std::string debug() const;
  virtual const ErrorCause* cause() const { return nullptr; }
};
using BoxedError = std::unique_ptr<ErrorCause>;

// A message text as a cause (what `invalid_input_error` boxes).
class MessageError final : public ErrorCause {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// An operating-system I/O failure: the error code and, where known, what was being done
// ("open /a/b"). Displays as "context: system text" or the system text alone.
class IoError final : public ErrorCause {
 public:
  IoError(std::error_code code, std::string_view context);
  // An error whose complete text is already written (a filesystem error's own text).
  static IoError with_text(std::error_code code, std::string text);
  std::string display() const override { return text_; }
  std::string debug() const override;
  std::error_code code() const { return code_; }

 private:
  IoError() = default;
  std::error_code code_;
  std::string text_;
};

// An error of the base library as a cause; displays its message.
class BaseErrorCause final : public ErrorCause {
 public:
  explicit BaseErrorCause(base::Error error) : error_(std::move(error)) {}
  std::string display() const override { return error_.message(); }
  std::string debug() const override;
  const base::Error& get() const { return error_; }

 private:
  base::Error error_;
};

// A protocol-buffers message that failed to decode.
class DecodeError final : public ErrorCause {
 public:
  DecodeError(std::string message_type, std::string detail)
      : message_type_(std::move(message_type)), detail_(std::move(detail)) {}
  // "failed to decode Protobuf message: <type>: <detail>"
  std::string display() const override;
  const std::string& message_type() const { return message_type_; }

 private:
  std::string message_type_;
  std::string detail_;
};

// Any error value with a display text (a fmt formatter, a `to_string()` member or a
// `to_string` found by ADL)
// held as a cause. `const E*` is reachable through `cause_as<E>`.
template <class E>
class ErrorBox final : public ErrorCause {
 public:
  explicit ErrorBox(E error) : error_(std::move(error)) {}
  std::string display() const override {
    if constexpr (fmt::is_formattable<E>::value) {
      return fmt::format("{}", error_);
    } else if constexpr (requires { error_.to_string(); }) {
      return error_.to_string();
    } else {
      using std::to_string;
      return to_string(error_);
    }
  }
  const E& get() const { return error_; }

 private:
  E error_;
};

template <class E>
BoxedError make_boxed_error(E error) {
  if constexpr (std::derived_from<E, ErrorCause>) {
    return std::make_unique<E>(std::move(error));
  } else {
    return std::make_unique<ErrorBox<E>>(std::move(error));
  }
}

// The error object of a cause if it is an `E` (held directly or in an `ErrorBox<E>`).
template <class E>
const E* cause_as(const ErrorCause* cause) {
  if (cause == nullptr) return nullptr;
  if constexpr (std::derived_from<E, ErrorCause>) {
    return dynamic_cast<const E*>(cause);
  } else {
    auto* box = dynamic_cast<const ErrorBox<E>*>(cause);
    return box ? &box->get() : nullptr;
  }
}

// The variant's ordinal; the order is part of the contract.
enum class QuarnErrorKind : uint8_t {
  InvalidInput,
  DatasetAlreadyExists,
  SchemaMismatch,
  DatasetNotFound,
  CorruptFile,
  NotSupported,
  CommitConflict,
  Internal,
  PrerequisiteFailed,
  Arrow,
  Schema,
  NotFound,
  IO,
  Index,
  IndexNotFound,
  InvalidTableLocation,
  Stop,
  Wrapped,
  Cloned,
  Execution,
  InvalidRef,
  RefConflict,
  RefNotFound,
  Cleanup,
  VersionNotFound,
  VersionConflict,
  CommitOutcomeUnknown,
};
inline constexpr size_t kQuarnErrorKindCount = 27;

// The variant's name as written in code ("InvalidInput", "IO", ...).
std::string_view quarn_error_kind_name(QuarnErrorKind kind);

// A tagged union of 27 variants. Each variant's fields, in their stored order:
//   InvalidInput(source, location)         DatasetAlreadyExists(uri, location)
//   SchemaMismatch(difference, location)   DatasetNotFound(path, source, location)
//   CorruptFile(path, source, location)    NotSupported(source, location)
//   CommitConflict(version, source, location)
//   Internal, PrerequisiteFailed, Arrow, Schema, Index, Cloned, Execution (message, location)
//   NotFound(uri, location)  IO(source, location)  IndexNotFound(identity, location)
//   InvalidTableLocation, InvalidRef, RefConflict, RefNotFound, Cleanup, VersionNotFound
//   (message)   Stop()   Wrapped(error, location)
//   VersionConflict(message, major_version, minor_version, location)
//   CommitOutcomeUnknown(version, source, location): the commit of `version` may have
//   landed or not (a lost answer, a failed sync, a claim whose finishing failed); unlike
//   any other commit failure, the caller must reload before it assumes either.
// The variant's one text field (message, uri, difference, path or identity) is `text()`;
// its one boxed error (source, or Wrapped's error) is `held_error()`.
class [[nodiscard]] QuarnError {
 public:
  QuarnError(QuarnError&&) noexcept = default;
  QuarnError& operator=(QuarnError&&) noexcept = default;
  QuarnError(const QuarnError&) = delete;
  QuarnError& operator=(const QuarnError&) = delete;

  using Where = SourceLocation;
#define QUARN_INTERNAL_HERE Where where = Where::current()
  static QuarnError invalid_input(BoxedError source, QUARN_INTERNAL_HERE);
  static QuarnError dataset_already_exists(std::string uri, QUARN_INTERNAL_HERE);
  static QuarnError schema_mismatch(std::string difference, QUARN_INTERNAL_HERE);
  static QuarnError dataset_not_found(std::string path, BoxedError source, QUARN_INTERNAL_HERE);
  static QuarnError corrupt_file(std::string path, BoxedError source, QUARN_INTERNAL_HERE);
  static QuarnError not_supported(BoxedError source, QUARN_INTERNAL_HERE);
  static QuarnError commit_conflict(uint64_t version, BoxedError source, QUARN_INTERNAL_HERE);
  static QuarnError internal(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError prerequisite_failed(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError arrow(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError schema(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError not_found(std::string uri, QUARN_INTERNAL_HERE);
  static QuarnError io(BoxedError source, QUARN_INTERNAL_HERE);
  static QuarnError index(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError index_not_found(std::string identity, QUARN_INTERNAL_HERE);
  static QuarnError invalid_table_location(std::string message);
  static QuarnError stop();
  static QuarnError wrapped(BoxedError error, QUARN_INTERNAL_HERE);
  static QuarnError cloned(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError execution(std::string message, QUARN_INTERNAL_HERE);
  static QuarnError invalid_ref(std::string message);
  static QuarnError ref_conflict(std::string message);
  static QuarnError ref_not_found(std::string message);
  static QuarnError cleanup(std::string message);
  static QuarnError version_not_found(std::string message);
  static QuarnError version_conflict(std::string message, uint16_t major_version,
                                     uint16_t minor_version, QUARN_INTERNAL_HERE);
  static QuarnError commit_outcome_unknown(uint64_t version, BoxedError source,
                                           QUARN_INTERNAL_HERE);

  // Conversions of foreign errors, for QUARN_TRY across a boundary and for `return` from a
  // catch block. See the location rule above.
  QuarnError(std::error_code code, QUARN_INTERNAL_HERE);
  QuarnError(const std::filesystem::filesystem_error& error, QUARN_INTERNAL_HERE);
  QuarnError(DecodeError error, QUARN_INTERNAL_HERE);
  QuarnError(base::Error error, QUARN_INTERNAL_HERE);
  QuarnError(const columnar::Error& error, QUARN_INTERNAL_HERE);
  QuarnError(objstore::Error error, QUARN_INTERNAL_HERE);
  QuarnError(objstore::PathError error, QUARN_INTERNAL_HERE);
  QuarnError(query::QueryError error, QUARN_INTERNAL_HERE);
#undef QUARN_INTERNAL_HERE

  QuarnErrorKind kind() const {
    return kind_;
  }
  // The variant's text field; empty for the variants without one.
  const std::string& text() const {
    return text_;
  }
  // The variant's boxed error (its source, or Wrapped's error); null for the others.
  const ErrorCause* held_error() const {
    return held_.get();
  }
  // The table version of CommitConflict and CommitOutcomeUnknown.
  uint64_t version() const {
    return version_;
  }
  // VersionConflict's numbers.
  uint16_t major_version() const {
    return major_version_;
  }
  uint16_t minor_version() const {
    return minor_version_;
  }

  // The display text (`fmt_quarn_error`, `quarn_error_to_string`).
  std::string to_string() const;
  // The variant's name and fields by name; causes in their own debug forms.
  std::string debug() const;
  // The underlying cause: `source` of InvalidInput, DatasetNotFound, CorruptFile,
  // NotSupported, CommitConflict, IO and CommitOutcomeUnknown; none for every other variant.
  const ErrorCause* cause() const;
  // The recorded position; none for the variants that carry none.
  const Location* location() const {
    return location_ ? &*location_ : nullptr;
  }

 private:
  QuarnError(QuarnErrorKind kind, std::string text, BoxedError held,
             std::optional<Location> location)
      : kind_(kind), text_(std::move(text)), held_(std::move(held)), location_(location) {}

  QuarnErrorKind kind_;
  std::string text_;
  BoxedError held_;
  uint64_t version_ = 0;
  uint16_t major_version_ = 0;
  uint16_t minor_version_ = 0;
  std::optional<Location> location_;
};

// The engine's result type.
template <class T>
using Result = std::expected<T, QuarnError>;

// "Error :: <variant name>".
std::string_view quarn_error_description(const QuarnError& error);
inline std::string quarn_error_to_string(const QuarnError& error) {
  return error.to_string();
}

// The copy handed to each of several consumers: `Cloned` with the display text of `error`
// and the position of the code that makes the copy.
QuarnError clone_error(const QuarnError& error, SourceLocation where = SourceLocation::current());
template <class T>
Result<T> clone_result(const Result<T>& result, SourceLocation where = SourceLocation::current()) {
  if (result.has_value()) return *result;
  return std::unexpected(clone_error(result.error(), where));
}

// A QuarnError held as the cause of another error (for `Wrapped`, or as a source).
class QuarnErrorCause final : public ErrorCause {
 public:
  explicit QuarnErrorCause(QuarnError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.to_string(); }
  std::string debug() const override { return error_.debug(); }
  const ErrorCause* cause() const override { return error_.cause(); }
  const QuarnError& get() const { return error_; }

 private:
  QuarnError error_;
};

QuarnError invalid_input_error(std::string_view message,
                               SourceLocation where = SourceLocation::current());
QuarnError invalid_input_error_owned(std::string message,
                                     SourceLocation where = SourceLocation::current());
QuarnError io_error_from_message(std::string_view message,
                                 SourceLocation where = SourceLocation::current());

// Operating-system errors become `IO` holding an `IoError`.
QuarnError io_error_to_quarn_error(std::error_code code, std::string context = {},
                                   SourceLocation where = SourceLocation::current());
QuarnError io_error_to_quarn_error(const std::filesystem::filesystem_error& error,
                                   SourceLocation where = SourceLocation::current());
// The current `errno`, with what was being done.
QuarnError errno_to_quarn_error(int error_number, std::string context,
                                SourceLocation where = SourceLocation::current());
QuarnError decode_error_to_quarn_error(DecodeError error,
                                       SourceLocation where = SourceLocation::current());
// Object-store errors and object-path errors become `IO` holding the error itself.
QuarnError object_storage_error_to_quarn_error(objstore::Error error,
                                               SourceLocation where = SourceLocation::current());
QuarnError path_error_to_quarn_error(objstore::PathError error,
                                     SourceLocation where = SourceLocation::current());
// A task that was cancelled or failed becomes `IO` holding the join error.
QuarnError join_error_to_quarn_error(runtime::JoinError error,
                                     SourceLocation where = SourceLocation::current());
// Errors of the columnar library become `Arrow` with their display text.
QuarnError arrow_error_to_quarn_error(const columnar::Error& error,
                                      SourceLocation where = SourceLocation::current());
// Errors of the base library: InvalidInput and Io keep the base error as their cause,
// NotFound and Internal keep its message.
QuarnError base_error_to_quarn_error(base::Error error,
                                     SourceLocation where = SourceLocation::current());
QuarnError boxed_error_to_quarn_error(BoxedError error,
                                      SourceLocation where = SourceLocation::current());

// Errors of the query engine, by kind: Arrow, Schema and Execution keep the complete display
// text (with the engine's own prefix) as their message; parser, planning and configuration
// errors become `InvalidInput`, not-implemented errors `NotSupported`, and every other kind
// `IO`, each holding the query error itself as its source (`cause_as<query::QueryError>`).
QuarnError sql_error_to_quarn_error(query::QueryError error,
                                    SourceLocation where = SourceLocation::current());
// The query engine's execution error carrying the display text of `error`, for engine code
// that runs inside a query plan; the position is that of the caller.
query::QueryError quarn_error_to_sql_error(
    const QuarnError& error, query::SourceLocation where = query::SourceLocation::current());

inline std::ostream& operator<<(std::ostream& out, const QuarnError& error) {
  return out << error.to_string();
}

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::QuarnError> : fmt::formatter<std::string_view> {
  auto format(const quarn_core::QuarnError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<quarn_core::Location> : fmt::formatter<std::string_view> {
  auto format(const quarn_core::Location& location, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(location.to_string(), ctx);
  }
};
