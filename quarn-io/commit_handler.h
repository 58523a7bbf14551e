#pragma once

// The commit handler of a write is chosen here, but built by the table format, which lies
// above this library: it registers its factory once at start-up
// (`register_commit_handler_factory`), so that this library does not depend on it.

#include <functional>
#include <memory>
#include <string_view>

#include "quarn-io/object_store.h"

namespace quarn_io {

// Implemented by the table format's commit handlers.
class CommitHandler {
 public:
  virtual ~CommitHandler() = default;
};
using CommitHandlerPtr = std::shared_ptr<CommitHandler>;

// Chooses and builds the handler for a table URI (`commit_handler_from_url`).
using CommitHandlerFactory =
    std::function<Result<CommitHandlerPtr>(std::string_view uri, const ObjectStoreParams* params)>;

// Replaces the registered factory. Thread-safe.
void register_commit_handler_factory(CommitHandlerFactory factory);

// A given handler is the result (refused with "s3+ddb" URIs); with none, parameters that
// carry their own store are refused; otherwise the registered factory builds it
// (`Internal` when nothing was registered).
Result<CommitHandlerPtr> resolve_commit_handler(std::string_view uri, CommitHandlerPtr handler,
                                                const ObjectStoreParams* params);

}  // namespace quarn_io
