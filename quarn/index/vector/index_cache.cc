#include "quarn/index/vector/index_cache.h"

#include <memory>
#include <optional>
#include <utility>

namespace quarn {

namespace {

quarn_index::VectorIndexPtr lookup(const Session& session, IndexCacheMap& cache,
                                   const std::string& key) {
  std::optional<quarn_core::SizedRecord> record = cache.get(key);
  std::shared_ptr<const CachedVectorIndex> entry =
      record ? record->get<CachedVectorIndex>() : nullptr;
  IndexCacheStats& stats = *session.index_cache().stats;
  if (!entry || !entry->index) {
    stats.misses.fetch_add(1);
    return nullptr;
  }
  stats.hits.fetch_add(1);
  return entry->index;
}

void store(IndexCacheMap& cache, std::string key, quarn_index::VectorIndexPtr index) {
  cache.insert(std::move(key),
               quarn_core::SizedRecord::make(
                   std::make_shared<const CachedVectorIndex>(CachedVectorIndex{std::move(index)})));
}

}  // namespace

quarn_index::VectorIndexPtr cached_vector_index(const Session& session, std::string_view uuid) {
  return lookup(session, *session.index_cache().vector_cache, std::string(uuid));
}

void cache_vector_index(const Session& session, std::string_view uuid,
                        quarn_index::VectorIndexPtr index) {
  store(*session.index_cache().vector_cache, std::string(uuid), std::move(index));
}

quarn_index::VectorIndexPtr cached_vector_partition(const Session& session,
                                                    const std::string& key) {
  return lookup(session, *session.index_cache().vector_partition_cache, key);
}

void cache_vector_partition(const Session& session, std::string key,
                            quarn_index::VectorIndexPtr partition) {
  store(*session.index_cache().vector_partition_cache, std::move(key), std::move(partition));
}

}  // namespace quarn
