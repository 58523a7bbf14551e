#pragma once

// The wrapper every store built by the engine is put in, so that instrumentation can be
// attached to storage calls in one place. Every call is forwarded unchanged to `target`;
// multipart uploads are wrapped in turn. Thread-safety is that of the wrapped store.

#include <memory>

#include "platform/base/result.h"
#include "platform/objstore/object_store.h"

namespace quarn_io {

// Display: "TracedObjectStore(" + the target's display + ")".
std::shared_ptr<objstore::ObjectStore> traced(std::shared_ptr<objstore::ObjectStore> target);

// True when `store` is a wrapper made by `traced`.
bool is_traced(const objstore::ObjectStore& store);

// The store a `traced` wrapper forwards to; any other store itself. For callers that choose
// a path by the kind of store (an object of the memory store is read without a hand-over).
const objstore::ObjectStore& untraced(const objstore::ObjectStore& store);

}  // namespace quarn_io
