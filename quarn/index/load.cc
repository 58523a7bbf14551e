/*
 * Resolves a uuid text and a column to a loaded index, doing as little store work as the session's
 * caches allow. The widest path tries the scalar cache, then the vector caches, then asks the
 * store whether a vector file exists, and falls back to the scalar load. That load finds the
 * metadata record, settles the kind, runs the matching loader and caches the result. Failures
 * return early through the assign-or-return macro, ahead of the insertion that would follow.
 */
#include "quarn/index/load.h"

#include <fmt/format.h>

#include "platform/base/uuid.h"
#include "quarn-index/scalar/bitmap.h"
#include "quarn-index/scalar/btree.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn-index/scalar/label_list.h"
#include "quarn-index/scalar/ngram.h"
#include "quarn-index/vector/index_files.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/store.h"
#include "quarn/index/vector/index_cache.h"
#include "quarn/index/vector/open.h"

namespace quarn {

using quarn_core::QuarnError;

namespace {

// Gives the bare enum a `deep_size`, as `LoadedIndexRecord` has, so a kind can be stored as a
// `SizedRecord`.
struct CachedIndexKind {
  ScalarIndexKind kind;
  uint64_t deep_size() const { return sizeof(*this); }
};

// Separates "absent" from "could not tell". If a dropped connection counted as absent, probing
// would go on to a wrong kind and cache it for the uuid.
Result<bool> object_exists(const Dataset& dataset, const quarn_io::Path& path) {
  auto meta = dataset.object_store->inner->head(path);
  if (meta) return true;
  if (meta.error().kind() == objstore::ErrorKind::NotFound) return false;
  return std::unexpected(quarn_core::object_storage_error_to_quarn_error(std::move(meta.error())));
}

// Costs at most two head requests, one after the other. The order decides: a folder holding both
// marker files is Bitmap after a single request.
Result<ScalarIndexKind> probe_index_kind(const Dataset& dataset, std::string_view column,
                                         std::string_view uuid) {
  // The lookup comes before any request, so an unknown column fails without touching the store.
  const quarn_core::Field* field = quarn_core::field_by_path(dataset.manifest->schema, column);
  if (!field) {
    return std::unexpected(QuarnError::internal(
        fmt::format("Index refers to column {} which does not exist in dataset schema", column)));
  }
  // Label lists are the only index on a List column, so no file need be asked.
  if (quarn_core::field_arrow_data_type(*field).id() == columnar::TypeId::List)
    return ScalarIndexKind::LabelList;
  const quarn_io::Path dir = quarn_index::index_directory(dataset.base, uuid);
  QUARN_ASSIGN_OR_RETURN(bool bitmap, object_exists(dataset, dir.child(kBitmapLookupFile)));
  if (bitmap) return ScalarIndexKind::Bitmap;
  QUARN_ASSIGN_OR_RETURN(bool inverted, object_exists(dataset, dir.child(kInvertedListFile)));
  // BTree is what remains, not something confirmed: an empty folder gives it too, and it is then
  // left to the loader to find its files.
  return inverted ? ScalarIndexKind::Inverted : ScalarIndexKind::BTree;
}

QuarnError no_loader(ScalarIndexKind kind) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
          "loading a {} index is not available in this build", scalar_index_type_name(kind)))));
}

// Each loader has its own result type, so every case converts to the common `ScalarIndexPtr`. The
// store is moved into the one loader that runs.
Result<ScalarIndexPtr> load_by_kind(ScalarIndexKind kind, IndexStorePtr store) {
  switch (kind) {
    case ScalarIndexKind::BTree: {
      QUARN_ASSIGN_OR_RETURN(auto index, quarn_index::btree_load(std::move(store)));
      return ScalarIndexPtr(std::move(index));
    }
    case ScalarIndexKind::Bitmap: {
      QUARN_ASSIGN_OR_RETURN(auto index, quarn_index::bitmap_load(std::move(store)));
      return ScalarIndexPtr(std::move(index));
    }
    case ScalarIndexKind::LabelList: {
      QUARN_ASSIGN_OR_RETURN(auto index, quarn_index::label_list_load(std::move(store)));
      return ScalarIndexPtr(std::move(index));
    }
    case ScalarIndexKind::NGram: {
      QUARN_ASSIGN_OR_RETURN(auto index, quarn_index::ngram_load(std::move(store)));
      return ScalarIndexPtr(std::move(index));
    }
    case ScalarIndexKind::Inverted: {
      QUARN_ASSIGN_OR_RETURN(auto index, quarn_index::inverted_index_load(std::move(store)));
      return ScalarIndexPtr(std::move(index));
    }
  }
  // Reached only by a value that matches no case, since each case returns. A new kind needs its
  // own case here, or opening it ends in this error.
  return std::unexpected(no_loader(kind));
}

// Null means a miss. `T` must be the type inserted into that cache: `CachedIndexKind` for kinds,
// `LoadedIndexRecord` for scalar indices. The returned pointer shares ownership, so the value
// outlives a later eviction.
template <class T>
std::shared_ptr<const T> cached(IndexCacheMap& cache, const std::string& key) {
  std::optional<quarn_core::SizedRecord> hit = cache.get(key);
  return hit ? hit->get<T>() : nullptr;
}

}  // namespace

Result<std::optional<IndexMetadata>> find_index_by_uuid(const Dataset& dataset,
                                                        std::string_view uuid) {
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(dataset));
  for (const IndexMetadata& index : *indices) {
    // Formats each stored uuid instead of parsing the argument, so malformed text is simply not
    // found rather than a parse error.
    if (base::Uuid(index.uuid).to_string() == uuid) return index;
  }
  return std::nullopt;
}

Result<ScalarIndexKind> scalar_index_kind_of(const Dataset& dataset, std::string_view column,
                                             const IndexMetadata& index) {
  const std::string uuid = base::Uuid(index.uuid).to_string();
  // Both outcomes return inside this block, so a record with details never reaches the kind cache
  // or the store.
  if (index.index_details) {
    QUARN_ASSIGN_OR_RETURN(std::optional<ScalarIndexKind> kind,
                           decode_index_details(*index.index_details));
    if (kind) return *kind;
    return std::unexpected(QuarnError::internal(
        fmt::format("Index details for index {} are not a recognized scalar index type", uuid)));
  }
  const auto& cache = dataset.session->index_cache().type_cache;
  // The key is the uuid alone; on a hit the column is not looked at.
  if (auto hit = cached<CachedIndexKind>(*cache, uuid)) return hit->kind;
  QUARN_ASSIGN_OR_RETURN(ScalarIndexKind kind, probe_index_kind(dataset, column, uuid));
  cache->insert(uuid, quarn_core::SizedRecord::make(
                          std::make_shared<const CachedIndexKind>(CachedIndexKind{kind})));
  return kind;
}

Result<ScalarIndexPtr> load_index_cached(const Dataset& dataset, std::string_view column,
                                         std::string_view uuid) {
  const std::string key(uuid);
  const auto& cache = dataset.session->index_cache().scalar_cache;
  if (auto hit = cached<LoadedIndexRecord>(*cache, key)) {
    // The record holds the base pointer, so it is cast back to the scalar interface. A record that
    // fails the cast counts as a miss, and the insertion below replaces it.
    if (auto scalar = std::dynamic_pointer_cast<const quarn_index::ScalarIndexOps>(hit->index))
      return scalar;
  }
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index, find_index_by_uuid(dataset, uuid));
  if (!index) {
    return std::unexpected(QuarnError::index(fmt::format("Index with id {} does not exist", uuid)));
  }
  QUARN_ASSIGN_OR_RETURN(IndexStorePtr store, index_store_for(dataset, uuid));
  // The kind is settled before loading, and may itself cost head requests when the record has no
  // details.
  QUARN_ASSIGN_OR_RETURN(ScalarIndexKind kind, scalar_index_kind_of(dataset, column, *index));
  QUARN_ASSIGN_OR_RETURN(ScalarIndexPtr loaded, load_by_kind(kind, std::move(store)));
  cache->insert(key, quarn_core::SizedRecord::make(
                         std::make_shared<const LoadedIndexRecord>(LoadedIndexRecord{loaded})));
  // Returns this call's own object, not the cache's. When two threads load at once, one of them
  // can hold a handle that later opens do not share.
  return loaded;
}

Result<IndexCorePtr> open_any_index(const Dataset& dataset, std::string_view column,
                                    std::string_view uuid) {
  const std::string key(uuid);
  const IndexCache& caches = dataset.session->index_cache();
  // No downcast is needed here, as the caller wants only the base interface; an empty record is
  // passed over.
  if (auto hit = cached<LoadedIndexRecord>(*caches.scalar_cache, key); hit && hit->index)
    return hit->index;
  if (quarn_index::VectorIndexPtr hit = cached_vector_index(*dataset.session, uuid))
    return IndexCorePtr(std::move(hit));
  // A scalar index pays for this extra head request on its first open only; once loaded, the cache
  // check above answers.
  QUARN_ASSIGN_OR_RETURN(
      bool vector, object_exists(dataset, quarn_index::vector_index_file(dataset.base, uuid)));
  if (vector) {
    QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr opened,
                           open_vector_index(dataset, column, uuid));
    return IndexCorePtr(std::move(opened));
  }
  // Looks in the scalar cache again, so a load that another thread finished in the meantime is
  // reused.
  QUARN_ASSIGN_OR_RETURN(ScalarIndexPtr loaded, load_index_cached(dataset, column, uuid));
  return IndexCorePtr(std::move(loaded));
}

// The lambda captures nothing and takes the dataset at each call. Opening goes through the caches,
// so a scalar index opened for this stays loaded in that dataset's session.
IndexFragmentsFn index_fragments_opener() {
  return [](const Dataset& dataset, const std::string& column,
            const IndexMetadata& index) -> Result<quarn_core::Bitmap32> {
    QUARN_ASSIGN_OR_RETURN(IndexCorePtr opened,
                           open_any_index(dataset, column, base::Uuid(index.uuid).to_string()));
    return opened->calculate_included_frags();
  };
}

}  // namespace quarn
