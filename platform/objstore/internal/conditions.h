#pragma once

// The conditions of a get, checked against an object's metadata by the stores that keep
// their own metadata (local, memory).

#include "platform/objstore/object_store.h"

namespace objstore::internal {

Result<void> check_get_conditions(const ObjectMeta& meta, const GetOptions& options);

}  // namespace objstore::internal
