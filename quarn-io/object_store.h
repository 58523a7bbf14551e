#pragma once

// `ObjectStore`: a shared, immutable handle on one store of the object-storage library
// together with the settings by which readers, the object writer and the I/O scheduler
// size themselves; and `store_from_uri`, which turns a table URI into a store and the
// object path inside it.
//
// Stores for "file", "file-object-store", "memory", "s3" and "s3+ddb", "gs" and "az" are
// built in; other schemes come from providers in an `ObjectStoreRegistry`. Every store
// built here is put in the tracing wrapper ("quarn-io/traced.h"). All values are
// immutable once built and safe to share between threads.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/url.h"
#include "platform/cloud/credentials.h"
#include "platform/objstore/object_store.h"
#include "quarn-core/error.h"
#include "quarn-io/storage_options.h"

namespace quarn_io {

using objstore::Path;

struct ObjectStore {
  std::shared_ptr<objstore::ObjectStore> inner;
  std::string scheme;
  size_t block_size = 4096;
  bool use_constant_size_upload_parts = false;
  bool list_is_lexically_ordered = false;
  size_t io_parallelism = 8;
  size_t download_retry_count = 3;

  // "ObjectStore { inner: …, scheme: "…", block_size: …, … }"
  std::string debug() const;
};
using ObjectStorePtr = std::shared_ptr<const ObjectStore>;

using StoreWrapper =
    std::function<std::shared_ptr<objstore::ObjectStore>(std::shared_ptr<objstore::ObjectStore>)>;

struct SuppliedStore {
  std::shared_ptr<objstore::ObjectStore> store;
  base::Url url;
};

// How a store is built. A default-constructed value holds the defaults.
struct ObjectStoreParams {
  std::optional<size_t> block_size;
  std::optional<SuppliedStore> store;
  std::chrono::seconds credentials_refresh_offset{60};
  cloud::CredentialProviderPtr aws_credentials;
  StoreWrapper store_wrapper;
  std::optional<StorageOptionsMap> storage_options;
  bool use_constant_size_upload_parts = false;
  std::optional<bool> list_is_lexically_ordered;
};

// Builds the store for a URL whose scheme has no built-in store.
using StoreProvider = std::function<Result<ObjectStore>(const base::Url&, const StorageOptions&)>;

// Scheme → provider. Thread-safe.
class ObjectStoreRegistry {
 public:
  void insert(std::string scheme, StoreProvider provider);
  std::optional<StoreProvider> find(std::string_view scheme) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, StoreProvider, std::less<>> providers_;  // guarded by mu_
};

struct ResolvedStore {
  ObjectStorePtr store;
  Path path;
};

// The store and object path of a table URI. A text that is not a URL, or a one-letter
// scheme (a Windows drive), is a local path.
Result<ResolvedStore> store_from_uri(const ObjectStoreRegistry& registry, std::string_view uri,
                                     const ObjectStoreParams& params = {});

// A local path made absolute ("~" and "~/…" start at $HOME; "." and ".." resolved
// lexically) and a local-file store with `scheme`.
Result<ResolvedStore> resolve_local_path(std::string_view path, std::string_view scheme);
inline Result<ResolvedStore> resolve_local_file_uri(std::string_view path) {
  return resolve_local_path(path, "file");
}

// A local-file store without a path: scheme "file", block size 4096, parallelism 8.
ObjectStorePtr local_store();
// A fresh, empty in-memory store in the tracing wrapper.
std::shared_ptr<objstore::ObjectStore> new_memory_store();

bool is_local_scheme(std::string_view scheme);

// The URL of a table URI: a text that is not a URL is a local path that must exist, made
// canonical (`DatasetNotFound` naming the text when it cannot be); a file URL is normalised
// through its local path, which need not exist yet; trailing "/" of the path are removed.
Result<base::Url> uri_to_url(std::string_view uri);

}  // namespace quarn_io
