#pragma once

// Process-wide caches of decoded objects (file metadata, row-id masks, index parts) whose
// values are of unrelated types. Each value is held type-erased in a `SizedRecord` together
// with a way to tell its memory size; sizes are computed when they are reported, never at
// insertion. The caches are bounded by their number of entries, not by bytes.
//
// Thread-safety: the cache synchronises itself (see "platform/base/cache.h"); records are
// shared handles, so a value stays alive while a reader holds it after its eviction.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "platform/base/cache.h"
#include "platform/base/immortal.h"
#include "platform/base/random.h"

namespace quarn_core {

// A value that reports its deep size (itself plus everything it owns), by a member
// `deep_size()` or a `deep_size(const T&)` found by argument-dependent lookup.
template <class T>
concept DeepSized = requires(const T& value) {
  { value.deep_size() } -> std::convertible_to<uint64_t>;
}
|| requires(const T& value) {
  { deep_size(value) } -> std::convertible_to<uint64_t>;
};

template <class T>
uint64_t deep_size_of(const T& value) {
  if constexpr (requires { value.deep_size(); }) {
    return static_cast<uint64_t>(value.deep_size());
  } else {
    return static_cast<uint64_t>(deep_size(value));
  }
}

class SizedRecord {
 public:
  using SizeAccessor = std::function<uint64_t(const std::shared_ptr<const void>&)>;

  template <DeepSized T>
  static SizedRecord make(std::shared_ptr<const T> value) {
    static const base::Immortal<std::shared_ptr<const SizeAccessor>> accessor(
        std::make_shared<const SizeAccessor>([](const std::shared_ptr<const void>& record) {
          return deep_size_of(*static_cast<const T*>(record.get()));
        }));
    return SizedRecord(std::move(value), typeid(T), *accessor);
  }

  // The value if it is a `T`, else null.
  template <class T>
  std::shared_ptr<const T> get() const {
    if (!record_ || type_ != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<const T>(record_);
  }
  std::type_index type() const { return type_; }
  // The address of the value: one value cached under several keys has one identity.
  const void* identity() const { return record_.get(); }
  uint64_t size_bytes() const { return record_ ? (*size_)(record_) : 0; }
  // SizedRecord { record: <type name> } (the value itself is not printed: it may be large
  // and is opaque here).
  std::string debug() const;

 private:
  SizedRecord(std::shared_ptr<const void> record, std::type_index type,
              std::shared_ptr<const SizeAccessor> size)
      : record_(std::move(record)), type_(type), size_(std::move(size)) {}

  std::shared_ptr<const void> record_;
  std::type_index type_;
  std::shared_ptr<const SizeAccessor> size_;
};

// std::hash mixed with a per-cache random seed, so that keys chosen by outside input do
// not all land in one bucket.
template <class K>
struct SeededHash {
  uint64_t seed = base::random_u64();
  size_t operator()(const K& key) const {
    uint64_t h = static_cast<uint64_t>(std::hash<K>{}(key)) ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
};

template <class K>
using SizedCache = base::Cache<K, SizedRecord, SeededHash<K>>;

// At most `capacity` entries whatever their sizes; no expiry.
template <class K>
std::shared_ptr<SizedCache<K>> new_sized_cache(uint64_t capacity) {
  typename SizedCache<K>::Options options;
  options.max_capacity = capacity;
  return std::make_shared<SizedCache<K>>(std::move(options));
}

// 0 without a cache; otherwise the sum of the sizes of the entries the walk meets.
template <class K>
uint64_t sized_cache_size_bytes(const std::shared_ptr<SizedCache<K>>& cache) {
  if (!cache) return 0;
  return cache->size_bytes([](const SizedRecord& record) { return record.size_bytes(); });
}

// Keys of the file-metadata cache: an object path and the type of the cached record, so
// that records of different types under one path never collide.
struct MetadataCacheKey {
  std::string path;
  std::type_index type = typeid(void);
  bool operator==(const MetadataCacheKey&) const = default;
};

}  // namespace quarn_core

template <>
struct std::hash<quarn_core::MetadataCacheKey> {
  size_t operator()(const quarn_core::MetadataCacheKey& key) const {
    return std::hash<std::string>{}(key.path) * 31 + key.type.hash_code();
  }
};

namespace quarn_core {

// The session's cache of decoded file metadata; `base_path`, when present, is put in
// front of the path of every key.
struct FileMetadataCache {
  std::shared_ptr<SizedCache<MetadataCacheKey>> cache;
  std::optional<std::string> base_path;

  // FileMetadataCache { base_path: Some("...") }
  std::string debug() const;
  uint64_t size_bytes() const { return sized_cache_size_bytes(cache); }
};

}  // namespace quarn_core
