#pragma once

// Work that a scheduler hands off so that scheduling never waits for it: the job runs on
// the compute pool at once and the returned wait yields its result, once.

#include <utility>

#include "quarn-core/compute_pool.h"
#include "quarn-encoding/decoder.h"

namespace quarn_encoding::internal {

template <class F>
auto spawn_deferred(F job) -> Deferred<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto future = quarn_core::spawn_compute_task(std::move(job));
  return [future = std::move(future)]() mutable -> Result<T> { return future.get(); };
}

// The shared handle of an I/O adapter, which the handed-off work keeps alive. Every
// adapter of a read is owned by a shared pointer (the scheduling context's).
inline Result<std::shared_ptr<EncodingsIo>> shared_io(EncodingsIo& io) {
  auto shared = io.weak_from_this().lock();
  if (!shared)
    return std::unexpected(
        quarn_core::QuarnError::internal("an I/O adapter is not owned by a shared pointer"));
  return shared;
}

}  // namespace quarn_encoding::internal
