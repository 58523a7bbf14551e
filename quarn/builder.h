#pragma once

// Opening a table: `DatasetBuilder` turns a table URI into a `Dataset` at the latest
// version, a numbered version or a tag. The URI gives the store, the table's base path and
// the commit handler (`open_store_and_commit_handler`); the handler locates the manifest;
// the manifest is read and the dataset assembled with a new or given session.
//
// A builder is a plain value used once: `load` moves its contents out. Opening writes nothing and
// caches nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarn-io/object_store.h"
#include "quarn-table/commit.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/session.h"

namespace quarn {

// Open options applied to a builder in one step (`with_open_params`).
struct OpenParams {
  std::optional<quarn_io::ObjectStoreParams> store_params;
  std::shared_ptr<quarn_io::ObjectStoreRegistry> store_registry =
      std::make_shared<quarn_io::ObjectStoreRegistry>();
  uint64_t index_cache_capacity = kDefaultIndexCacheCapacity;
  uint64_t metadata_cache_capacity = kDefaultMetadataCacheCapacity;
  SessionPtr session;
  quarn_table::CommitHandlerPtr commit_handler;
};

struct StoreAndHandler {
  quarn_io::ObjectStorePtr store;
  quarn_io::Path base;
  quarn_table::CommitHandlerPtr commit_handler;
};

class DatasetBuilder {
 public:
  static DatasetBuilder from_uri(std::string table_uri);

  DatasetBuilder& with_version(uint64_t version);
  DatasetBuilder& with_tag(std::string tag);
  DatasetBuilder& with_version_ref(VersionRef version);
  DatasetBuilder& with_session(SessionPtr session);
  DatasetBuilder& with_index_cache_capacity(uint64_t capacity);
  DatasetBuilder& with_metadata_cache_capacity(uint64_t capacity);
  DatasetBuilder& with_store_params(quarn_io::ObjectStoreParams params);
  DatasetBuilder& with_store_registry(std::shared_ptr<quarn_io::ObjectStoreRegistry> registry);
  DatasetBuilder& with_commit_handler(quarn_table::CommitHandlerPtr handler);
  // Used unchanged; the requested version is then not consulted.
  DatasetBuilder& with_manifest(quarn_table::Manifest manifest);
  // Capacities and registry always; store parameters, session and handler only when the
  // params carry them.
  DatasetBuilder& with_open_params(const OpenParams& params);

  // A missing or empty "_versions" folder is `DatasetNotFound` naming the base path; a
  // missing manifest of a numbered version is `DatasetNotFound` from the manifest read.
  Result<Dataset> load();

  const std::string& table_uri() const { return table_uri_; }
  uint64_t index_cache_capacity() const { return index_cache_capacity_; }
  uint64_t metadata_cache_capacity() const { return metadata_cache_capacity_; }
  const quarn_io::ObjectStoreParams& store_params() const { return store_params_; }
  const SessionPtr& session() const { return session_; }
  const quarn_table::CommitHandlerPtr& commit_handler() const { return commit_handler_; }

 private:
  explicit DatasetBuilder(std::string table_uri) : table_uri_(std::move(table_uri)) {}
  friend Result<StoreAndHandler> open_store_and_commit_handler(const DatasetBuilder& builder);

  std::string table_uri_;
  std::optional<VersionRef> version_;
  SessionPtr session_;
  uint64_t index_cache_capacity_ = kDefaultIndexCacheCapacity;
  uint64_t metadata_cache_capacity_ = kDefaultMetadataCacheCapacity;
  quarn_io::ObjectStoreParams store_params_;
  std::shared_ptr<quarn_io::ObjectStoreRegistry> store_registry_ =
      std::make_shared<quarn_io::ObjectStoreRegistry>();
  quarn_table::CommitHandlerPtr commit_handler_;
  std::optional<quarn_table::Manifest> manifest_;
};

// The store, base path and commit handler of the builder's URI: the given handler or the
// one the URI's scheme chooses, and the store the parameters carry or the URI names.
Result<StoreAndHandler> open_store_and_commit_handler(const DatasetBuilder& builder);

}  // namespace quarn
