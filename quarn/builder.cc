/*
 * Collects the options for opening a table and turns them into a `Dataset`. The setters only store
 * values and touch no storage, so their order matters just where two of them write the same
 * member. `load` then does the work in a fixed order: session, store and handler, requested
 * version, manifest location, manifest contents. Each step needs the result of an earlier one, and
 * the first failure is returned without a dataset.
 */
#include "quarn/builder.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_table::Manifest;
using quarn_table::ManifestLocation;

DatasetBuilder DatasetBuilder::from_uri(std::string table_uri) {
  return DatasetBuilder(std::move(table_uri));
}

// The number, tag and ref setters share one member, so the last call wins:
// `with_version(1).with_tag("a")` opens the tag.
DatasetBuilder& DatasetBuilder::with_version(uint64_t version) {
  version_ = VersionRef::version(version);
  return *this;
}
DatasetBuilder& DatasetBuilder::with_tag(std::string tag) {
  version_ = VersionRef::tag(std::move(tag));
  return *this;
}
DatasetBuilder& DatasetBuilder::with_version_ref(VersionRef version) {
  version_ = std::move(version);
  return *this;
}
DatasetBuilder& DatasetBuilder::with_session(SessionPtr session) {
  session_ = std::move(session);
  return *this;
}
DatasetBuilder& DatasetBuilder::with_index_cache_capacity(uint64_t capacity) {
  index_cache_capacity_ = capacity;
  return *this;
}
DatasetBuilder& DatasetBuilder::with_metadata_cache_capacity(uint64_t capacity) {
  metadata_cache_capacity_ = capacity;
  return *this;
}
DatasetBuilder& DatasetBuilder::with_store_params(quarn_io::ObjectStoreParams params) {
  store_params_ = std::move(params);
  return *this;
}
DatasetBuilder& DatasetBuilder::with_store_registry(
    std::shared_ptr<quarn_io::ObjectStoreRegistry> registry) {
  store_registry_ = std::move(registry);
  return *this;
}
DatasetBuilder& DatasetBuilder::with_commit_handler(quarn_table::CommitHandlerPtr handler) {
  commit_handler_ = std::move(handler);
  return *this;
}
DatasetBuilder& DatasetBuilder::with_manifest(Manifest manifest) {
  manifest_ = std::move(manifest);
  return *this;
}

// Values set earlier on the builder are overwritten even by the defaults in `params`:
// `with_index_cache_capacity(3)` followed by default params ends at `kDefaultIndexCacheCapacity`.
// Call this first and the single setters after it.
DatasetBuilder& DatasetBuilder::with_open_params(const OpenParams& params) {
  index_cache_capacity_ = params.index_cache_capacity;
  metadata_cache_capacity_ = params.metadata_cache_capacity;
  store_registry_ = params.store_registry;
  if (params.store_params) store_params_ = *params.store_params;
  if (params.session) session_ = params.session;
  if (params.commit_handler) commit_handler_ = params.commit_handler;
  return *this;
}

// The builder is const here, so a given handler is copied and the builder keeps its own.
Result<StoreAndHandler> open_store_and_commit_handler(const DatasetBuilder& builder) {
  quarn_table::CommitHandlerPtr handler = builder.commit_handler_;
  if (!handler) {
    QUARN_ASSIGN_OR_RETURN(
        handler, quarn_table::commit_handler_from_url(builder.table_uri_, &builder.store_params_));
  }
  // The registry is dereferenced, so a caller that replaces the default one must pass a non-null
  // pointer.
  QUARN_ASSIGN_OR_RETURN(quarn_io::ResolvedStore resolved,
                         quarn_io::store_from_uri(*builder.store_registry_, builder.table_uri_,
                                                  builder.store_params_));
  return StoreAndHandler{std::move(resolved.store), std::move(resolved.path), std::move(handler)};
}

Result<Dataset> DatasetBuilder::load() {
  // The two capacities count only when a session is made here; a given session keeps its own.
  SessionPtr session =
      session_ ? session_ : new_session(index_cache_capacity_, metadata_cache_capacity_);
  QUARN_ASSIGN_OR_RETURN(StoreAndHandler opened, open_store_and_commit_handler(*this));
  const quarn_io::ObjectStore& store = *opened.store;
  std::optional<uint64_t> requested;
  if (version_) {
    if (const auto* n = std::get_if<uint64_t>(&version_->value)) {
      requested = *n;
    } else {
      // A tag costs a lookup in the store before the manifest can be located, which is why the
      // store and handler are opened first.
      Tags tags{opened.store, opened.commit_handler, opened.base};
      QUARN_ASSIGN_OR_RETURN(requested, tags.tag_version(std::get<std::string>(version_->value)));
    }
  }
  ManifestLocation location;
  Manifest manifest;
  if (manifest_) {
    // The location follows the version inside the supplied manifest. It is needed for the path and
    // naming scheme of the dataset, and for reading dictionary values that the manifest may lack.
    QUARN_ASSIGN_OR_RETURN(location, opened.commit_handler->version_manifest_location(
                                         opened.base, manifest_->version, *store.inner));
    manifest = std::move(*manifest_);
    QUARN_TRY(load_manifest_dictionaries(store, location, manifest));
  } else {
    if (requested) {
      QUARN_ASSIGN_OR_RETURN(location, opened.commit_handler->version_manifest_location(
                                           opened.base, *requested, *store.inner));
    } else {
      auto latest = opened.commit_handler->latest_manifest_location(opened.base, store);
      if (!latest) {
        // Whatever kept the latest manifest from being found is reported as a missing dataset,
        // with the original error kept as the cause.
        return std::unexpected(QuarnError::dataset_not_found(
            opened.base.as_str(),
            std::make_unique<quarn_core::QuarnErrorCause>(std::move(latest.error()))));
      }
      location = std::move(*latest);
    }
    QUARN_ASSIGN_OR_RETURN(manifest, load_manifest(store, location));
  }
  // The URI, base path and handler are moved out here, which is why a builder serves for one load.
  return make_dataset_from_manifest(opened.store, std::move(opened.base), std::move(table_uri_),
                                    std::make_shared<const Manifest>(std::move(manifest)),
                                    location.path, std::move(session),
                                    std::move(opened.commit_handler), location.naming_scheme);
}

}  // namespace quarn
