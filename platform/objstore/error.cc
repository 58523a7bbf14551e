/*
 * Builds the errors of the object stores and turns them into display text. Each factory function
 * fills the fields that belong to its kind and leaves the others empty, and `to_string` later
 * switches on the kind to pick a message that reads those same fields. The two sides therefore
 * have to agree on which field holds what. Path failures take one more step: their text is
 * rendered first and becomes the source of an `Error`.
 */
#include "platform/objstore/error.h"

#include <fmt/format.h>

namespace objstore {

// What `detail_` means depends on the kind: the cause in some messages, the prefix in the mismatch
// one. The empty-segment and invalid-path messages leave it out, so a detail given with those
// kinds does not show here.
std::string PathError::to_string() const {
  switch (kind_) {
    case PathErrorKind::EmptySegment:
      return fmt::format("Path \"{}\" contained empty path segment", path_);
    case PathErrorKind::BadSegment:
      return fmt::format("Error parsing Path \"{}\": {}", path_, detail_);
    case PathErrorKind::Canonicalize:
      return fmt::format("Failed to canonicalize path \"{}\": {}", path_, detail_);
    case PathErrorKind::InvalidPath:
      return fmt::format("Unable to convert path \"{}\" to an object path", path_);
    case PathErrorKind::NonUnicode:
      return fmt::format("Path \"{}\" contained non-unicode characters: {}", path_, detail_);
    case PathErrorKind::PrefixMismatch:
      return fmt::format("Path {} does not start with prefix {}", path_, detail_);
  }
  // The switch has no default label, so compilers that warn about unhandled enumerators can point
  // at a kind added without a message. This line still gives text for a value outside the
  // enumerators.
  return "unknown path error";
}

// The names are string literals, so the returned view stays valid for the whole run of the
// program.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Generic:
      return "Generic";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::InvalidPath:
      return "InvalidPath";
    case ErrorKind::JoinError:
      return "JoinError";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::Precondition:
      return "Precondition";
    case ErrorKind::NotModified:
      return "NotModified";
    case ErrorKind::NotImplemented:
      return "NotImplemented";
    case ErrorKind::UnknownConfigurationKey:
      return "UnknownConfigurationKey";
    case ErrorKind::OutcomeUnknown:
      return "OutcomeUnknown";
  }
  return "Unknown";
}

Error Error::generic(std::string store, std::string source) {
  return Error(ErrorKind::Generic, std::move(store), {}, std::move(source));
}
Error Error::not_found(std::string path, std::string source) {
  return Error(ErrorKind::NotFound, {}, std::move(path), std::move(source));
}
// Keeps the path on its own for callers and the full text as the source. An empty segment in
// "a//b" is later shown as: Encountered object with invalid path: Path "a//b" contained empty path
// segment.
Error Error::invalid_path(const PathError& error) {
  return Error(ErrorKind::InvalidPath, {}, error.path(), error.to_string());
}
Error Error::join_error(std::string source) {
  return Error(ErrorKind::JoinError, {}, {}, std::move(source));
}
Error Error::not_supported(std::string source) {
  return Error(ErrorKind::NotSupported, {}, {}, std::move(source));
}
Error Error::already_exists(std::string path, std::string source) {
  return Error(ErrorKind::AlreadyExists, {}, std::move(path), std::move(source));
}
Error Error::precondition(std::string path, std::string source) {
  return Error(ErrorKind::Precondition, {}, std::move(path), std::move(source));
}
Error Error::not_modified(std::string path, std::string source) {
  return Error(ErrorKind::NotModified, {}, std::move(path), std::move(source));
}
Error Error::not_implemented() {
  return Error(ErrorKind::NotImplemented, {}, {}, {});
}
// There is no field for a key, so it travels in the path slot; `to_string` reads it back from
// there, and `path()` returns the key for this kind.
Error Error::unknown_configuration_key(std::string store, std::string key) {
  return Error(ErrorKind::UnknownConfigurationKey, std::move(store), std::move(key), {});
}

Error Error::outcome_unknown(std::string path, std::string source) {
  return Error(ErrorKind::OutcomeUnknown, {}, std::move(path), std::move(source));
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Generic:
      return fmt::format("Generic {} error: {}", store_, source_);
    case ErrorKind::NotFound:
      return fmt::format("Object at location {} not found: {}", path_, source_);
    case ErrorKind::InvalidPath:
      return fmt::format("Encountered object with invalid path: {}", source_);
    case ErrorKind::JoinError:
      return fmt::format("Error joining worker thread: {}", source_);
    case ErrorKind::NotSupported:
      return fmt::format("Operation not supported: {}", source_);
    case ErrorKind::AlreadyExists:
      return fmt::format("Object at location {} already exists: {}", path_, source_);
    case ErrorKind::Precondition:
      return fmt::format("Request precondition failure for path {}: {}", path_, source_);
    case ErrorKind::NotModified:
      return fmt::format("Object at location {} not modified: {}", path_, source_);
    case ErrorKind::NotImplemented:
      return "Operation not yet implemented.";
    case ErrorKind::UnknownConfigurationKey:
      return fmt::format("Configuration key: '{}' is not valid for store '{}'.", path_, store_);
    case ErrorKind::OutcomeUnknown:
      return fmt::format("Outcome of the write to {} is unknown: {}", path_, source_);
  }
  return "unknown object store error";
}

}  // namespace objstore
