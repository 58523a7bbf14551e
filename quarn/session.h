#pragma once

// `Session`: the caches that the datasets of a process share: loaded indices and the index
// lists of table versions (`IndexCache`), decoded file metadata such as read-back
// transaction files (`FileMetadataCache`), and the registered index extensions.
//
// Every cache is bounded by its number of entries; byte sizes are estimated only for the
// debug text. A session lives in a shared handle and is released with the last dataset or
// caller that holds it. Thread-safe: the caches lock themselves, and the extension map has
// its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn-core/cache.h"
#include "quarn-index/index.h"
#include "quarn-io/framed.h"

namespace quarn {

using quarn_index::EngineIndexType;

inline constexpr uint64_t kDefaultIndexCacheCapacity = 256;
inline constexpr uint64_t kDefaultMetadataCacheCapacity = 256;

using IndexCacheMap = quarn_core::SizedCache<std::string>;

// Lookups of the index caches that found or missed an entry.
struct IndexCacheStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

// Five caches of one capacity each. The first four hold what the debug text counts:
// loaded scalar indices, loaded vector indices, loaded vector-index partitions (keyed by
// `partition_key`) and the index lists of table versions; `type_cache` holds the detected
// kind of each scalar index.
struct IndexCache {
  explicit IndexCache(uint64_t capacity);

  std::shared_ptr<IndexCacheMap> scalar_cache;
  std::shared_ptr<IndexCacheMap> vector_cache;
  std::shared_ptr<IndexCacheMap> vector_partition_cache;
  std::shared_ptr<IndexCacheMap> metadata_cache;
  std::shared_ptr<IndexCacheMap> type_cache;
  std::shared_ptr<IndexCacheStats> stats = std::make_shared<IndexCacheStats>();

  // "<index uuid>-ivf-<partition>"
  static std::string partition_key(std::string_view index_uuid, uint64_t partition);
  // Runs each cache's pending maintenance first, so that the counts are current.
  uint64_t entry_count() const;
  // The entries' estimates, a value cached twice counted once, plus the fixed records.
  uint64_t size_bytes() const;
};

// A registered extension of the index machinery; its operations belong to the index kinds
// that use it.
class IndexExtension {
 public:
  virtual ~IndexExtension() = default;
};
using IndexExtensionPtr = std::shared_ptr<IndexExtension>;

struct IndexExtensionKey {
  EngineIndexType type;
  std::string name;
  bool operator==(const IndexExtensionKey&) const = default;
};

struct IndexExtensionKeyHash {
  size_t operator()(const IndexExtensionKey& key) const {
    return std::hash<std::string>{}(key.name) * 131 + static_cast<size_t>(key.type);
  }
};

class Session {
 public:
  Session(uint64_t index_cache_capacity, uint64_t metadata_cache_capacity);

  const IndexCache& index_cache() const { return index_cache_; }
  // The session's own cache has no base path.
  const quarn_core::FileMetadataCache& file_metadata_cache() const { return file_metadata_cache_; }

  void register_index_extension(IndexExtensionKey key, IndexExtensionPtr extension);
  // The extension under exactly this kind and name, else null.
  IndexExtensionPtr index_extension(EngineIndexType type, std::string_view name) const;
  // The keys, in no fixed order.
  std::vector<IndexExtensionKey> index_extension_keys() const;

  // Session { index_cache: "IndexCache(items=0, size_bytes=…)",
  //   file_metadata_cache: "FileMetadataCache(items=0, size_bytes=…)",
  //   index_extensions: [(Vector, "name")] }
  std::string debug() const;

 private:
  // Constant after construction (the caches lock themselves).
  IndexCache index_cache_;
  quarn_core::FileMetadataCache file_metadata_cache_;

  mutable std::shared_mutex mu_;
  std::unordered_map<IndexExtensionKey, IndexExtensionPtr, IndexExtensionKeyHash>
      index_extensions_;  // guarded by mu_
};
using SessionPtr = std::shared_ptr<Session>;

SessionPtr new_session(uint64_t index_cache_capacity = kDefaultIndexCacheCapacity,
                       uint64_t metadata_cache_capacity = kDefaultMetadataCacheCapacity);

// Entries and estimated bytes of a file-metadata cache (0 and the record's own size without
// a cache).
uint64_t file_metadata_cache_entry_count(const quarn_core::FileMetadataCache& cache);
uint64_t file_metadata_cache_size_bytes(const quarn_core::FileMetadataCache& cache);

// Stores `value` under (the path after the cache's base path, the value's type), replacing
// an earlier value of that type and path. Without a cache the value is only released.
template <class R>
void cache_insert_by_path(const quarn_core::FileMetadataCache& cache, const objstore::Path& path,
                          std::shared_ptr<R> value) {
  quarn_io::metadata_cache_insert(cache, path, std::move(value));
}

// The value of type `T` cached under the path, else null (always null without a cache).
template <class T>
std::shared_ptr<const T> cache_get_by_path(const quarn_core::FileMetadataCache& cache,
                                           const objstore::Path& path) {
  if (!cache.cache) return nullptr;
  auto record = cache.cache->get(
      quarn_core::MetadataCacheKey{quarn_io::metadata_cache_path(cache, path), typeid(T)});
  return record ? record->template get<T>() : nullptr;
}

}  // namespace quarn
