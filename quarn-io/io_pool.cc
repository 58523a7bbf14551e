#include "quarn-io/io_pool.h"

#include <cstdio>
#include <cstdlib>

namespace quarn_io {

runtime::PoolHandle io_pool() {
  if (auto current = runtime::PoolHandle::current()) return *current;
  static runtime::ThreadPool* pool = [] {
    auto made = runtime::ThreadPool::create({.name = "quarn-io", .worker_threads = 1});
    if (!made) {
      // No thread can be started: nothing in the storage layer could run.
      std::fprintf(stderr, "quarn-io: cannot start the I/O pool\n");
      std::abort();
    }
    return new runtime::ThreadPool(std::move(*made));
  }();
  return pool->handle();
}

}  // namespace quarn_io
