/*
 * Keeps opened indices and loaded partitions in the session's two caches through one pair of
 * templates. A handle is wrapped in a small record before it is inserted, and a lookup asks for
 * that record type as well as the key. Both caches report to the same hit and miss counters.
 */
#include "quarn/index/vector/index_cache.h"

#include <memory>
#include <optional>
#include <utility>

namespace quarn {

namespace {

// A record type of its own keeps these entries distinct from CachedVectorIndex records, which
// share the partition cache.
struct CachedPartitionEntry {
  VectorIndexCacheEntryPtr index;
  uint64_t deep_size() const { return index ? index->deep_size_of() : 0; }
};

template <class Record>
decltype(Record::index) lookup(const Session& session, IndexCacheMap& cache,
                               const std::string& key) {
  std::optional<quarn_core::SizedRecord> record = cache.get(key);
  std::shared_ptr<const Record> entry = record ? record->get<Record>() : nullptr;
  IndexCacheStats& stats = *session.index_cache().stats;
  // A missing key, a record of another type and a record with a null handle all count as one miss.
  if (!entry || !entry->index) {
    stats.misses.fetch_add(1);
    return nullptr;
  }
  stats.hits.fetch_add(1);
  // The shared handle is copied out, so the caller's object survives a later eviction.
  return entry->index;
}

// A null handle is stored without complaint, but later lookups treat it as absent.
template <class Record>
void store(IndexCacheMap& cache, std::string key, decltype(Record::index) index) {
  cache.insert(std::move(key), quarn_core::SizedRecord::make(
                                   std::make_shared<const Record>(Record{std::move(index)})));
}

}  // namespace

quarn_index::VectorIndexPtr cached_vector_index(const Session& session, std::string_view uuid) {
  return lookup<CachedVectorIndex>(session, *session.index_cache().vector_cache, std::string(uuid));
}

void cache_vector_index(const Session& session, std::string_view uuid,
                        quarn_index::VectorIndexPtr index) {
  store<CachedVectorIndex>(*session.index_cache().vector_cache, std::string(uuid),
                           std::move(index));
}

quarn_index::VectorIndexPtr cached_vector_partition(const Session& session,
                                                    const std::string& key) {
  return lookup<CachedVectorIndex>(session, *session.index_cache().vector_partition_cache, key);
}

void cache_vector_partition(const Session& session, std::string key,
                            quarn_index::VectorIndexPtr partition) {
  store<CachedVectorIndex>(*session.index_cache().vector_partition_cache, std::move(key),
                           std::move(partition));
}

VectorIndexCacheEntryPtr cached_partition_entry(const Session& session, const std::string& key) {
  return lookup<CachedPartitionEntry>(session, *session.index_cache().vector_partition_cache, key);
}

void cache_partition_entry(const Session& session, std::string key,
                           VectorIndexCacheEntryPtr entry) {
  store<CachedPartitionEntry>(*session.index_cache().vector_partition_cache, std::move(key),
                              std::move(entry));
}

}  // namespace quarn
