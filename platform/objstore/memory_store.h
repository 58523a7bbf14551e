#pragma once

// An object store in memory. Thread-safe; the objects live as long as the store. Lists in
// lexical order of the location. Supports every put mode, multipart uploads and atomic
// copy-if-not-exists and rename-if-not-exists.

#include <memory>

#include "platform/objstore/object_store.h"

namespace objstore {

std::shared_ptr<ObjectStore> new_memory_store();

// Whether `store` is a store made by `new_memory_store` itself (not a wrapper around one):
// its reads never wait for anything but its own lock.
bool is_memory_store(const ObjectStore& store);

}  // namespace objstore
