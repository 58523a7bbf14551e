#pragma once
// Buffers of the process-wide pool that local reads fill: a buffer of `n` bytes, left
// unfilled, whose pages are already present, and which goes back to the pool when the last
// owner drops it (its size may be lowered meanwhile; its capacity must stay). For writers
// that fill buffers of the same large size again and again, so that each one does not fault
// in fresh pages. Thread-safe.
#include <cstddef>
#include <memory>
#include <string>

namespace quarn_io {

std::shared_ptr<std::string> take_pooled_buffer(size_t n);

}  // namespace quarn_io
