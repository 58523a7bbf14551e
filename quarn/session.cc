/*
 * Builds the entry-bounded caches of a session, makes partition keys, totals counts and sizes for
 * the debug text, and keeps a map of index extensions. A session makes five index caches and one
 * scan-resistant metadata cache at construction; later calls share them, and `mu_` covers the
 * extension map alone. `debug` collects the extension keys first and then reads each count and
 * size without a common lock, so under concurrent use its numbers may belong to different moments.
 */
#include "quarn/session.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace quarn {

namespace {

// One `seen` set serves all the caches of a total. If a 100-byte value sits in two of them, the
// first insert succeeds and adds 100, while the second finds the identity present and adds
// nothing.
void collect_sizes(const std::shared_ptr<IndexCacheMap>& cache,
                   std::unordered_set<const void*>& seen, uint64_t& total) {
  cache->for_each([&](const std::string&, const quarn_core::SizedRecord& record) {
    if (seen.insert(record.identity()).second) total += record.size_bytes();
  });
}

}  // namespace

IndexCache::IndexCache(uint64_t capacity)
    : scalar_cache(quarn_core::new_sized_cache<std::string>(capacity)),
      vector_cache(quarn_core::new_sized_cache<std::string>(capacity)),
      vector_partition_cache(quarn_core::new_sized_cache<std::string>(capacity)),
      metadata_cache(quarn_core::new_sized_cache<std::string>(capacity)),
      type_cache(quarn_core::new_sized_cache<std::string>(capacity)) {}

std::string IndexCache::partition_key(std::string_view index_uuid, uint64_t partition) {
  // Looked up once per partition of every search: built without a format string.
  constexpr std::string_view kInfix = "-ivf-";
  // `digits10` is 19 for `uint64_t`, but the largest value has 20 digits, hence the extra one.
  // With that room `to_chars` cannot fail, so its error code is not read.
  char digits[std::numeric_limits<uint64_t>::digits10 + 1];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), partition).ptr;
  std::string key;
  // Reserves the exact length: "u" and partition 3 need 1 + 5 + 1 characters for "u-ivf-3".
  key.reserve(index_uuid.size() + kInfix.size() + static_cast<std::size_t>(end - digits));
  key.append(index_uuid).append(kInfix).append(digits, end);
  return key;
}

uint64_t IndexCache::entry_count() const {
  uint64_t total = 0;
  // The list holds pointers to the handles, so no `shared_ptr` is copied. `type_cache` is absent
  // here and in `size_bytes`; both lists must stay alike for the debug text to agree with itself.
  for (const auto* cache :
       {&scalar_cache, &vector_cache, &vector_partition_cache, &metadata_cache}) {
    (*cache)->run_pending_tasks();
    total += (*cache)->entry_count();
  }
  return total;
}

uint64_t IndexCache::size_bytes() const {
  std::unordered_set<const void*> seen;
  uint64_t total = sizeof(IndexCache) + sizeof(IndexCacheStats);
  for (const auto* cache :
       {&scalar_cache, &vector_cache, &vector_partition_cache, &metadata_cache}) {
    collect_sizes(*cache, seen, total);
  }
  return total;
}

uint64_t file_metadata_cache_entry_count(const quarn_core::FileMetadataCache& cache) {
  if (!cache.cache) return 0;
  cache.cache->run_pending_tasks();
  return cache.cache->entry_count();
}

uint64_t file_metadata_cache_size_bytes(const quarn_core::FileMetadataCache& cache) {
  return sizeof(quarn_core::FileMetadataCache) + cache.size_bytes();
}

Session::Session(uint64_t index_cache_capacity, uint64_t metadata_cache_capacity)
    : index_cache_(index_cache_capacity) {
  // A scan of a table with more data files than the cache holds opens each file once per
  // pass: plain recency would evict every entry before its next use, so the cache keeps
  // the files it holds and lets in only those read more often.
  quarn_core::SizedCache<quarn_core::MetadataCacheKey>::Options options;
  options.max_capacity = metadata_cache_capacity;
  options.scan_resistant = true;
  file_metadata_cache_.cache =
      std::make_shared<quarn_core::SizedCache<quarn_core::MetadataCacheKey>>(std::move(options));
}

void Session::register_index_extension(IndexExtensionKey key, IndexExtensionPtr extension) {
  std::unique_lock lock(mu_);
  // Assignment through `[]` replaces an extension already registered under an equal key.
  index_extensions_[std::move(key)] = std::move(extension);
}

// The returned handle is a copy taken under the lock, so the extension stays alive for the caller
// even if another thread replaces it afterwards.
IndexExtensionPtr Session::index_extension(EngineIndexType type, std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = index_extensions_.find(IndexExtensionKey{type, std::string(name)});
  return it == index_extensions_.end() ? nullptr : it->second;
}

std::vector<IndexExtensionKey> Session::index_extension_keys() const {
  std::shared_lock lock(mu_);
  std::vector<IndexExtensionKey> keys;
  for (const auto& [key, extension] : index_extensions_) keys.push_back(key);
  return keys;
}

// Must not be called with `mu_` held: `index_extension_keys` locks it, and a `std::shared_mutex`
// may not be locked again by the same thread.
std::string Session::debug() const {
  std::string extensions;
  for (const IndexExtensionKey& key : index_extension_keys()) {
    if (!extensions.empty()) extensions += ", ";
    extensions +=
        fmt::format("({}, \"{}\")", quarn_index::engine_index_type_debug(key.type), key.name);
  }
  return fmt::format(
      "Session {{ index_cache: \"IndexCache(items={}, size_bytes={})\", file_metadata_cache: "
      "\"FileMetadataCache(items={}, size_bytes={})\", index_extensions: [{}] }}",
      index_cache_.entry_count(), index_cache_.size_bytes(),
      file_metadata_cache_entry_count(file_metadata_cache_),
      file_metadata_cache_size_bytes(file_metadata_cache_), extensions);
}

SessionPtr new_session(uint64_t index_cache_capacity, uint64_t metadata_cache_capacity) {
  return std::make_shared<Session>(index_cache_capacity, metadata_cache_capacity);
}

}  // namespace quarn
