/*
 * Opens index file stores: the uuid form derives the folder from the dataset's base, then passes
 * it with the dataset's object store and session cache to the general form.
 */
#include "quarn/index/store.h"

namespace quarn {

Result<IndexStorePtr> index_store_with_scheduler(quarn_io::ObjectStorePtr object_store,
                                                 objstore::Path index_dir,
                                                 quarn_core::FileMetadataCache cache) {
  return quarn_index::QuarnIndexStore::create(std::move(object_store), std::move(index_dir),
                                              std::move(cache));
}

Result<IndexStorePtr> index_store_for(const Dataset& dataset, std::string_view uuid) {
  // `dataset` is const, so its object store pointer is copied here and the dataset keeps its own.
  return index_store_with_scheduler(dataset.object_store,
                                    quarn_index::index_directory(dataset.base, uuid),
                                    dataset.session->file_metadata_cache());
}

}  // namespace quarn
