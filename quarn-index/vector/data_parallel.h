#pragma once

// The one arena in which the data-parallel loops of index builds run (k-means, product
// quantizer training, HNSW graph building): as many threads as `compute_thread_count`, so
// that `QUARN_CPU_THREADS` bounds a build's training as it bounds the compute pool. Loops
// nested inside the arena share its threads. Thread-safe; the arena is made on first use and
// lives for the process.

#include <functional>

#include "quarn-core/error.h"

namespace quarn_index {

// Runs `work` inside the arena and returns when it and every loop it started are done. The
// errors of reading the thread count, before anything runs.
quarn_core::Result<void> run_data_parallel(const std::function<void()>& work);

}  // namespace quarn_index
