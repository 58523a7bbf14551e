/*
 * Decides which commit handler a write uses: the caller's own, or one built by a process-wide
 * factory that is registered beforehand. A mutex guards the factory, which can be replaced at any
 * time.
 */
#include "quarn-io/commit_handler.h"

#include <mutex>

#include "platform/base/immortal.h"

namespace quarn_io {
namespace {

// Built on first use, so registration also works from another file's static initialiser.
std::mutex& factory_mutex() {
  static base::Immortal<std::mutex> mu;
  return *mu;
}
CommitHandlerFactory& factory() {
  static base::Immortal<CommitHandlerFactory> f;
  return *f;
}

}  // namespace

void register_commit_handler_factory(CommitHandlerFactory f) {
  std::lock_guard lock(factory_mutex());
  factory() = std::move(f);
}

Result<CommitHandlerPtr> resolve_commit_handler(std::string_view uri, CommitHandlerPtr handler,
                                                const ObjectStoreParams* params) {
  if (handler) {
    if (uri.starts_with("s3+ddb")) {
      return std::unexpected(quarn_core::invalid_input_error(
          "`s3+ddb://` scheme and custom commit handler are mutually exclusive"));
    }
    return handler;
  }
  if (params != nullptr && params->store) {
    return std::unexpected(quarn_core::invalid_input_error(
        "when creating a dataset with a custom object store the commit_handler must also be "
        "specified"));
  }
  // The factory is copied under the lock and called outside it. A factory that registers another
  // one would otherwise deadlock on this non-recursive mutex.
  CommitHandlerFactory f;
  {
    std::lock_guard lock(factory_mutex());
    f = factory();
  }
  if (!f) return std::unexpected(QuarnError::internal("no commit handler factory is registered"));
  return f(uri, params);
}

}  // namespace quarn_io
