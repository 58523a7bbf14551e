#pragma once

// `DatabaseError`: the error of every operation of the database layer. It describes a
// failure of the layer itself (a bad table name, a missing table, an unsupported request)
// or carries an error of a lower layer whole: the engine's `QuarnError`, an object-store
// error, an Arrow error, an operating-system error. Its display text is the form in which
// it reaches a user; it records no source location and no retry hint.
//
// A move-only value (its sources are owned); may be moved between threads.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/columnar/error.h"
#include "platform/objstore/error.h"
#include "quarn-core/error.h"

namespace quarndb {

// The variant's ordinal; the order is part of the contract.
enum class DatabaseErrorKind : uint8_t {
  InvalidTableName,
  InvalidInput,
  TableNotFound,
  DatabaseNotFound,
  DatabaseAlreadyExists,
  IndexNotFound,
  EmbeddingFunctionNotFound,
  TableAlreadyExists,
  CreateDir,
  Schema,
  Runtime,
  ObjectStore,
  Quarn,
  Arrow,
  NotSupported,
  Other,
};
inline constexpr size_t kDatabaseErrorKindCount = 16;

// The variant's name as written in code ("TableNotFound").
std::string_view database_error_kind_name(DatabaseErrorKind kind);

class [[nodiscard]] DatabaseError {
 public:
  DatabaseError(DatabaseError&&) noexcept = default;
  DatabaseError& operator=(DatabaseError&&) noexcept = default;

  static DatabaseError invalid_table_name(std::string name, std::string reason);
  static DatabaseError invalid_input(std::string message);
  static DatabaseError table_not_found(std::string name);
  static DatabaseError database_not_found(std::string name);
  static DatabaseError database_already_exists(std::string name);
  static DatabaseError index_not_found(std::string name);
  static DatabaseError embedding_function_not_found(std::string name, std::string reason);
  static DatabaseError table_already_exists(std::string name);
  static DatabaseError create_dir(std::string path, std::error_code source);
  static DatabaseError schema(std::string message);
  static DatabaseError runtime(std::string message);
  static DatabaseError not_supported(std::string message);
  static DatabaseError other(std::string message, quarn_core::BoxedError source = nullptr);

  // Lower layers' errors, carried whole (also what QUARN_TRY converts with).
  DatabaseError(quarn_core::QuarnError source);  // NOLINT: implicit on purpose
  DatabaseError(objstore::Error source);         // NOLINT
  DatabaseError(columnar::Error source);         // NOLINT

  DatabaseErrorKind kind() const { return kind_; }
  // The first text field: name, message or path; empty for the wrapping variants.
  const std::string& text() const { return text_; }
  // `reason` of InvalidTableName and EmbeddingFunctionNotFound.
  const std::string& reason() const { return reason_; }

  std::string to_string() const;
  // The variant's name and its named fields in braces, in their declared order.
  std::string debug() const;
  // "Error :: <variant name>".
  std::string description() const;
  // The wrapped error of CreateDir, ObjectStore, Quarn, Arrow and Other (when present).
  const quarn_core::ErrorCause* source() const { return source_.get(); }
  // The engine error of `Quarn`; null for the other variants.
  const quarn_core::QuarnError* quarn_error() const;

 private:
  DatabaseError(DatabaseErrorKind kind, std::string text, std::string reason = {},
                quarn_core::BoxedError source = nullptr)
      : kind_(kind),
        text_(std::move(text)),
        reason_(std::move(reason)),
        source_(std::move(source)) {}

  DatabaseErrorKind kind_;
  std::string text_;
  std::string reason_;
  quarn_core::BoxedError source_;
};

template <class T>
using Result = std::expected<T, DatabaseError>;

// A DatabaseError as the cause of an error of another layer (its display text).
class DatabaseErrorCause final : public quarn_core::ErrorCause {
 public:
  explicit DatabaseErrorCause(DatabaseError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.to_string(); }
  std::string debug() const override { return error_.debug(); }
  const quarn_core::ErrorCause* cause() const override { return error_.source(); }
  const DatabaseError& get() const { return error_; }

 private:
  DatabaseError error_;
};

inline std::ostream& operator<<(std::ostream& out, const DatabaseError& error) {
  return out << error.to_string();
}

}  // namespace quarndb

template <>
struct fmt::formatter<quarndb::DatabaseError> : fmt::formatter<std::string_view> {
  auto format(const quarndb::DatabaseError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
