#pragma once

// The pool that runs the storage layer's blocking work (local reads, part uploads, the
// scheduler's dispatch and reads) when the caller is not on a pool of its own: threads
// named "quarn-io", created on first use and kept for the life of the process.

#include "platform/runtime/thread_pool.h"

namespace quarn_io {

// The caller's pool when it runs on one, otherwise the process-wide storage pool.
runtime::PoolHandle io_pool();

}  // namespace quarn_io
