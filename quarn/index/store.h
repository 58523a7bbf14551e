#pragma once

// The file stores of a dataset's indices: each index version keeps its files in the folder
// `_indices/<uuid>` under the table's base path, named by the lower-case hyphenated text of
// its uuid, on the dataset's object store, with the session's file-metadata cache. Index
// loading, training, optimising and remapping open their files through these stores.
//
// Stateless functions; thread-safe. Opening a store reads nothing.

#include <memory>
#include <string_view>

#include "quarn-core/cache.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn/dataset.h"

namespace quarn {

using IndexStorePtr = std::shared_ptr<const quarn_index::QuarnIndexStore>;

// A store over `index_dir` of `object_store`, caching file metadata in `cache` (none when
// the cache holds no cache), reading through a scheduler of its own with a budget of the
// I/O thread count × 32 MiB. Fails only on a malformed `QUARN_IO_THREADS`.
Result<IndexStorePtr> index_store_with_scheduler(quarn_io::ObjectStorePtr object_store,
                                                 objstore::Path index_dir,
                                                 quarn_core::FileMetadataCache cache);

// The store of the dataset's index `uuid` (its text form).
Result<IndexStorePtr> index_store_for(const Dataset& dataset, std::string_view uuid);

}  // namespace quarn
