#pragma once

// The field-id range of a legacy data file as the file itself records it: the smallest and
// largest field ids of the schema it stores, which its page table spans. A dataset needs it
// where a data file's field list no longer names every field the file holds: a column
// rewritten in place retires its entry (-2) in the older files, and when that entry was the
// file's first, the list no longer tells where the page table starts.
//
// Thread-safe; the answer is cached in the session's file-metadata cache under the path.

#include <cstdint>
#include <utility>

#include "quarn-core/cache.h"
#include "quarn-core/error.h"
#include "quarn-io/object_store.h"

namespace quarn_file {

// `IO` for a file without a schema position, or whose schema has no field; the errors of
// reading the file's metadata and schema message are returned unchanged.
quarn_core::Result<std::pair<int32_t, int32_t>> stored_field_id_range(
    const quarn_io::ObjectStore& store, const objstore::Path& path,
    const quarn_core::FileMetadataCache* cache = nullptr);

}  // namespace quarn_file
