#pragma once

// Conversions of object-storage and task-join errors. Kept apart from
// "quarn-core/error.h" so that the core library does not link the object stores or the
// runtime; the libraries that do (storage I/O and above) include this header.

#include "platform/objstore/error.h"
#include "platform/runtime/join_error.h"
#include "quarn-core/error.h"

namespace quarn_core {

// A foreign error value with a `to_string()` member, held as a cause; `get()` gives it
// back (`cause_as<ForeignErrorCause<objstore::Error>>`).
template <class E>
class ForeignErrorCause final : public ErrorCause {
 public:
  explicit ForeignErrorCause(E error) : error_(std::move(error)) {}
  std::string display() const override { return error_.to_string(); }
  const E& get() const { return error_; }

 private:
  E error_;
};

using ObjectStoreErrorCause = ForeignErrorCause<objstore::Error>;
using PathErrorCause = ForeignErrorCause<objstore::PathError>;
using JoinErrorCause = ForeignErrorCause<runtime::JoinError>;

// `IO` holding the store's error itself.
inline QuarnError object_storage_error_to_quarn_error(
    objstore::Error error, SourceLocation where = SourceLocation::current()) {
  return QuarnError::io(std::make_unique<ObjectStoreErrorCause>(std::move(error)), where);
}

// `IO` holding the path error itself.
inline QuarnError path_error_to_quarn_error(const objstore::PathError& error,
                                            SourceLocation where = SourceLocation::current()) {
  return QuarnError::io(std::make_unique<PathErrorCause>(error), where);
}

// `IO` holding the join error (a task cancelled or failed).
inline QuarnError join_error_to_quarn_error(runtime::JoinError error,
                                            SourceLocation where = SourceLocation::current()) {
  return QuarnError::io(std::make_unique<JoinErrorCause>(std::move(error)), where);
}

}  // namespace quarn_core
