/*
 * Builds the database's error value and renders it as text. An error is a kind plus up to three
 * parts: a text, a reason and an owned cause. The factories and converting constructors fill in
 * the parts that suit the kind, and to_string and debug later switch on the kind to decide which
 * parts to print. A factory and its cases in both switches therefore have to agree on what the
 * text means, be it a name, a path or a message.
 */
#include "quarndb/error.h"

#include <array>

#include "platform/base/quoted.h"

namespace quarndb {

namespace {

// Indexed by the numeric value of the kind, so the order must follow the enum exactly. A missing
// entry would still compile and leave an empty name at the end, while one too many would not
// compile.
constexpr std::array<std::string_view, kDatabaseErrorKindCount> kNames = {
    "InvalidTableName",
    "InvalidInput",
    "TableNotFound",
    "DatabaseNotFound",
    "DatabaseAlreadyExists",
    "IndexNotFound",
    "EmbeddingFunctionNotFound",
    "TableAlreadyExists",
    "CreateDir",
    "Schema",
    "Runtime",
    "ObjectStore",
    "Quarn",
    "Arrow",
    "NotSupported",
    "Other",
};

std::string quoted(const std::string& text) {
  return base::debug_quoted(text);
}

// Accepts null, so an error without a cause can still be printed.
std::string source_debug(const quarn_core::ErrorCause* source) {
  return source == nullptr ? "None" : source->debug();
}

}  // namespace

std::string_view database_error_kind_name(DatabaseErrorKind kind) {
  // There is no range check: the kind has to be one of the enum's values.
  return kNames[static_cast<size_t>(kind)];
}

// The text holds the name and the reason is kept apart, because debug() prints the two as separate
// fields.
DatabaseError DatabaseError::invalid_table_name(std::string name, std::string reason) {
  return DatabaseError(DatabaseErrorKind::InvalidTableName, std::move(name), std::move(reason));
}
DatabaseError DatabaseError::invalid_input(std::string message) {
  return DatabaseError(DatabaseErrorKind::InvalidInput, std::move(message));
}
DatabaseError DatabaseError::table_not_found(std::string name) {
  return DatabaseError(DatabaseErrorKind::TableNotFound, std::move(name));
}
DatabaseError DatabaseError::database_not_found(std::string name) {
  return DatabaseError(DatabaseErrorKind::DatabaseNotFound, std::move(name));
}
DatabaseError DatabaseError::database_already_exists(std::string name) {
  return DatabaseError(DatabaseErrorKind::DatabaseAlreadyExists, std::move(name));
}
DatabaseError DatabaseError::index_not_found(std::string name) {
  return DatabaseError(DatabaseErrorKind::IndexNotFound, std::move(name));
}
DatabaseError DatabaseError::embedding_function_not_found(std::string name, std::string reason) {
  return DatabaseError(DatabaseErrorKind::EmbeddingFunctionNotFound, std::move(name),
                       std::move(reason));
}
DatabaseError DatabaseError::table_already_exists(std::string name) {
  return DatabaseError(DatabaseErrorKind::TableAlreadyExists, std::move(name));
}
// The system error code is wrapped as the cause. The reason stays empty, as the message is formed
// from the path and the cause's own text.
DatabaseError DatabaseError::create_dir(std::string path, std::error_code source) {
  return DatabaseError(DatabaseErrorKind::CreateDir, std::move(path), {},
                       std::make_unique<quarn_core::IoError>(source, std::string_view()));
}
DatabaseError DatabaseError::schema(std::string message) {
  return DatabaseError(DatabaseErrorKind::Schema, std::move(message));
}
DatabaseError DatabaseError::runtime(std::string message) {
  return DatabaseError(DatabaseErrorKind::Runtime, std::move(message));
}
DatabaseError DatabaseError::not_supported(std::string message) {
  return DatabaseError(DatabaseErrorKind::NotSupported, std::move(message));
}
// The source may be null; debug() then prints None for it.
DatabaseError DatabaseError::other(std::string message, quarn_core::BoxedError source) {
  return DatabaseError(DatabaseErrorKind::Other, std::move(message), {}, std::move(source));
}

// This and the next two constructors take ownership of a lower layer's error. Text and reason stay
// empty, since the whole message comes from the cause.
DatabaseError::DatabaseError(quarn_core::QuarnError source)
    : DatabaseError(DatabaseErrorKind::Quarn, {}, {},
                    std::make_unique<quarn_core::QuarnErrorCause>(std::move(source))) {}
DatabaseError::DatabaseError(objstore::Error source)
    : DatabaseError(DatabaseErrorKind::ObjectStore, {}, {},
                    quarn_core::make_boxed_error(std::move(source))) {}
DatabaseError::DatabaseError(columnar::Error source)
    : DatabaseError(DatabaseErrorKind::Arrow, {}, {},
                    quarn_core::make_boxed_error(std::move(source))) {}

// Gives back the wrapped error, or null for any other kind. The pointer refers into the cause this
// object owns, so it must not outlive it.
const quarn_core::QuarnError* DatabaseError::quarn_error() const {
  if (kind_ != DatabaseErrorKind::Quarn) return nullptr;
  // The kind alone does not prove the cause's type, so the cast result is checked as well.
  auto* cause = quarn_core::cause_as<quarn_core::QuarnErrorCause>(source_.get());
  return cause ? &cause->get() : nullptr;
}

std::string DatabaseError::to_string() const {
  // Rendered once for the four kinds that print their cause: CreateDir, ObjectStore, Quarn and
  // Arrow. Without a cause it is an empty string, so those cases need no null check.
  const std::string source = source_ ? source_->display() : std::string();
  switch (kind_) {
    case DatabaseErrorKind::InvalidTableName:
      return fmt::format("Invalid table name (\"{}\"): {}", text_, reason_);
    case DatabaseErrorKind::InvalidInput:
      // The table tests compare this wording in full, prefix and comma included, so changing it
      // breaks them.
      return "Invalid input, " + text_;
    case DatabaseErrorKind::TableNotFound:
      return fmt::format("Table '{}' was not found", text_);
    case DatabaseErrorKind::DatabaseNotFound:
      return fmt::format("Database '{}' was not found", text_);
    case DatabaseErrorKind::DatabaseAlreadyExists:
      return fmt::format("Database '{}' already exists.", text_);
    case DatabaseErrorKind::IndexNotFound:
      return fmt::format("Index '{}' was not found", text_);
    case DatabaseErrorKind::EmbeddingFunctionNotFound:
      return fmt::format("Embedding function '{}' was not found. : {}", text_, reason_);
    case DatabaseErrorKind::TableAlreadyExists:
      return fmt::format("Table '{}' already exists", text_);
    case DatabaseErrorKind::CreateDir:
      return fmt::format("Unable to created quarn dataset at {}: {}", text_, source);
    case DatabaseErrorKind::Schema:
      return "Schema Error: " + text_;
    case DatabaseErrorKind::Runtime:
      return "Runtime error: " + text_;
    case DatabaseErrorKind::ObjectStore:
      return "Object store error: " + source;
    case DatabaseErrorKind::Quarn:
      return "quarn error: " + source;
    case DatabaseErrorKind::Arrow:
      return "Arrow error: " + source;
    case DatabaseErrorKind::NotSupported:
      return "QuarnDBError: not supported: " + text_;
    // Shows the message alone. The cause is left out here and appears only in debug().
    case DatabaseErrorKind::Other:
      return text_;
  }
  // Reached only by a value outside the enum. Having no default label lets compilers warn when a
  // new kind lacks a message.
  return text_;
}

// Prints the kind's name and its fields in braces, with texts quoted. For example, schema("x")
// gives Schema { message: "x" }, where to_string gives Schema Error: x.
std::string DatabaseError::debug() const {
  const std::string_view name = database_error_kind_name(kind_);
  switch (kind_) {
    case DatabaseErrorKind::InvalidTableName:
    case DatabaseErrorKind::EmbeddingFunctionNotFound:
      return fmt::format("{} {{ name: {}, reason: {} }}", name, quoted(text_), quoted(reason_));
    case DatabaseErrorKind::InvalidInput:
    case DatabaseErrorKind::Schema:
    case DatabaseErrorKind::Runtime:
    case DatabaseErrorKind::NotSupported:
      return fmt::format("{} {{ message: {} }}", name, quoted(text_));
    case DatabaseErrorKind::CreateDir:
      return fmt::format("{} {{ path: {}, source: {} }}", name, quoted(text_),
                         source_debug(source_.get()));
    case DatabaseErrorKind::ObjectStore:
    case DatabaseErrorKind::Quarn:
    case DatabaseErrorKind::Arrow:
      return fmt::format("{} {{ source: {} }}", name, source_debug(source_.get()));
    // The cause is optional for this kind, so it is printed as Some(...) or None, whereas the
    // wrapping kinds above print theirs bare.
    case DatabaseErrorKind::Other:
      return fmt::format("{} {{ message: {}, source: {} }}", name, quoted(text_),
                         source_ ? "Some(" + source_->debug() + ")" : std::string("None"));
    // Covers the five kinds that carry just a name, such as TableNotFound. A newly added kind
    // would land here without a warning and have its text labelled as a name.
    default:
      return fmt::format("{} {{ name: {} }}", name, quoted(text_));
  }
}

// Depends on the kind alone, so two errors with different messages can share it: every schema
// error gives "Error :: Schema".
std::string DatabaseError::description() const {
  return fmt::format("Error :: {}", database_error_kind_name(kind_));
}

}  // namespace quarndb
