#pragma once

// The session's caches of opened vector indices (under their uuid) and of loaded IVF
// partitions (under `IndexCache::partition_key`). Every lookup counts one hit or one miss
// in the session's index-cache counters. Thread-safe, as the caches are.

#include <string>
#include <string_view>

#include "quarn-index/vector/vector_index.h"
#include "quarn/session.h"

namespace quarn {

// A loaded partition of a current-layout IVF index as its holders see it: a text form, its
// memory and a downcast to the partition record of the index kind that loaded it.
class VectorIndexCacheEntry {
 public:
  virtual ~VectorIndexCacheEntry() = default;
  virtual std::string text() const = 0;
  virtual uint64_t deep_size_of() const = 0;
  virtual uint64_t deep_size_of_children(quarn_index::DeepSizeContext& context) const = 0;
  virtual quarn_index::AnyRef as_any() const = 0;
};
using VectorIndexCacheEntryPtr = std::shared_ptr<const VectorIndexCacheEntry>;

// A cached vector index: one handle, sized by the index's own accounting.
struct CachedVectorIndex {
  quarn_index::VectorIndexPtr index;
  uint64_t deep_size() const { return index ? index->deep_size_of() : 0; }
};

// The opened index stored under `uuid`, else null.
quarn_index::VectorIndexPtr cached_vector_index(const Session& session, std::string_view uuid);
void cache_vector_index(const Session& session, std::string_view uuid,
                        quarn_index::VectorIndexPtr index);

// The loaded partition stored under `key`, else null.
quarn_index::VectorIndexPtr cached_vector_partition(const Session& session, const std::string& key);
void cache_vector_partition(const Session& session, std::string key,
                            quarn_index::VectorIndexPtr partition);

// The same cache holding partition entries of current-layout indices: the entry under
// `key`, else null (an entry of the other form counts as a miss).
VectorIndexCacheEntryPtr cached_partition_entry(const Session& session, const std::string& key);
void cache_partition_entry(const Session& session, std::string key, VectorIndexCacheEntryPtr entry);

}  // namespace quarn
