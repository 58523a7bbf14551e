/*
 * Finds the smallest and largest field id in the schema message stored inside a legacy data file.
 * The metadata cache is asked first. On a miss the object is opened, its metadata gives the
 * position of the schema message, and one pass over the fields gives the range, which is then put
 * in the cache.
 */
#include "quarn-file/stored_field_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "quarn-file/reader.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"
#include "quarn/file/legacy.pb.h"

namespace quarn_file {

namespace {

// The range as the metadata cache keeps it.
struct StoredFieldIdRange {
  std::pair<int32_t, int32_t> range;
  uint64_t deep_size() const { return sizeof(*this); }
};

}  // namespace

quarn_core::Result<std::pair<int32_t, int32_t>> stored_field_id_range(
    const quarn_io::ObjectStore& store, const objstore::Path& path,
    const quarn_core::FileMetadataCache* cache) {
  if (cache && cache->cache) {
    // The record type is part of the key, which keeps this range apart from other kinds of record
    // cached under the same path.
    auto record = cache->cache->get(quarn_core::MetadataCacheKey{
        quarn_io::metadata_cache_path(*cache, path), typeid(StoredFieldIdRange)});
    if (record) {
      if (auto hit = record->template get<StoredFieldIdRange>()) return hit->range;
    }
  }
  QUARN_ASSIGN_OR_RETURN(quarn_io::ReaderPtr reader, quarn_io::open_object_reader(store, path));
  QUARN_ASSIGN_OR_RETURN(auto metadata, read_v1_metadata(reader, cache));
  if (!metadata->manifest_position) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("legacy data file {} has no schema position to place its retired fields by",
                    path.as_str())));
  }
  QUARN_ASSIGN_OR_RETURN(auto manifest,
                         quarn_io::read_framed_message<::quarn::file::SchemaManifest>(
                             *reader, *metadata->manifest_position));
  // Must come before the seeding below, which reads field 0.
  if (manifest.fields().empty()) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("legacy data file {} stores a schema without fields", path.as_str())));
  }
  // Seeded from a real field, not zero, and widened without assuming sorted ids: 4, 2, 7 gives (2,
  // 7).
  std::pair<int32_t, int32_t> range{manifest.fields(0).id(), manifest.fields(0).id()};
  for (const auto& field : manifest.fields()) {
    range.first = std::min(range.first, field.id());
    range.second = std::max(range.second, field.id());
  }
  if (cache) {
    quarn_io::metadata_cache_insert(
        *cache, path, std::make_shared<const StoredFieldIdRange>(StoredFieldIdRange{range}));
  }
  return range;
}

}  // namespace quarn_file
