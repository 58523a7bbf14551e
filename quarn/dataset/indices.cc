/*
 * Finds a dataset version's indices and turns them into the catalog that filter planning asks for
 * usable columns. Everything starts from `load_indices`, which shares one cached list per base and
 * version; the lookups by name and by column and the catalog builder walk that list in manifest
 * order. Indices record field ids, so a match on a column first resolves the id to a path through
 * the schema. The catalog pairs that path with the field's type and a query parser chosen by type
 * and, for text columns, by index kind.
 */
#include "quarn/dataset/indices.h"

#include <fmt/format.h>

#include "platform/base/immortal.h"
#include "platform/base/uuid.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn/index/load.h"

namespace quarn {

using quarn_core::QuarnError;

namespace {

// The cached value: the list, reachable through an aliasing handle.
struct CachedIndexList {
  IndexList indices;
  uint64_t deep_size() const {
    uint64_t size = sizeof(*this);
    for (const IndexMetadata& index : indices) {
      // The heap parts are added to the fixed size by hand; an absent bitmap counts as zero bytes.
      size += sizeof(index) + index.fields.size() * sizeof(int32_t) + index.name.size() +
              index.fragment_bitmap.value_or("").size();
      if (index.index_details)
        size += index.index_details->type_url.size() + index.index_details->value.size();
    }
    return size;
  }
};

// The version is part of the key, so a commit needs no invalidation: the new version simply
// misses.
std::string index_list_key(const Dataset& dataset) {
  return fmt::format("{}:{}", dataset.base.as_str(), dataset.version());
}

}  // namespace

std::string_view scalar_index_type_name(ScalarIndexType type) {
  switch (type) {
    case ScalarIndexType::BTree:
      return "BTree";
    case ScalarIndexType::Bitmap:
      return "Bitmap";
    case ScalarIndexType::LabelList:
      return "LabelList";
    case ScalarIndexType::NGram:
      return "NGram";
    case ScalarIndexType::Inverted:
      return "Inverted";
  }
  return "Unknown";
}

std::optional<std::pair<const columnar::DataType*, const ScalarQueryParser*>>
ScalarIndexInfo::get_index(std::string_view column) const {
  auto found = indexed.find(std::string(column));
  if (found == indexed.end()) return std::nullopt;
  // The pointers stay good while this catalog lives and the column's entry is not replaced.
  return std::make_pair(&found->second.first, found->second.second.get());
}

std::optional<quarn_index::ColumnIndexCatalog::Entry> ScalarIndexInfo::lookup(
    std::string_view column) const {
  auto found = get_index(column);
  if (!found) return std::nullopt;
  return Entry{found->first, found->second};
}

std::optional<std::string> field_path_of_id(const quarn_core::Schema& schema, int32_t id) {
  std::optional<std::vector<const quarn_core::Field*>> chain =
      quarn_core::field_path_by_id(schema.fields, id);
  if (!chain) return std::nullopt;
  std::string path;
  for (const quarn_core::Field* field : *chain) {
    if (!path.empty()) path += '.';
    path += field->name;
  }
  return path;
}

Result<IndexListPtr> load_indices(const Dataset& dataset) {
  const std::string key = index_list_key(dataset);
  const auto& cache = dataset.session->index_cache().metadata_cache;
  if (std::optional<quarn_core::SizedRecord> hit = cache->get(key)) {
    // The aliasing handle owns the whole cached record while pointing at its list, so a caller's
    // list outlives eviction. A record of another type counts as a miss and is read and stored
    // anew.
    if (auto cached = hit->get<CachedIndexList>()) return IndexListPtr(cached, &cached->indices);
  }
  QUARN_ASSIGN_OR_RETURN(
      IndexList indices,
      read_index_metadata_future(*dataset.object_store, dataset.manifest_file, *dataset.manifest));
  auto cached = std::make_shared<const CachedIndexList>(CachedIndexList{std::move(indices)});
  cache->insert(key, quarn_core::SizedRecord::make(cached));
  return IndexListPtr(cached, &cached->indices);
}

Result<IndexList> load_indices_by_name(const Dataset& dataset, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(dataset));
  IndexList named;
  for (const IndexMetadata& index : *indices) {
    if (index.name == name) named.push_back(index);
  }
  return named;
}

Result<std::optional<IndexMetadata>> load_scalar_index_for_column(const Dataset& dataset,
                                                                  std::string_view column) {
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(dataset));
  for (const IndexMetadata& index : *indices) {
    // An index over several fields cannot stand for one column. An id missing from the schema just
    // fails to match here, whereas `scalar_index_info` reports it as an error.
    if (index.fields.size() != 1) continue;
    std::optional<std::string> path = field_path_of_id(dataset.manifest->schema, index.fields[0]);
    if (path && *path == column) return index;
  }
  return std::nullopt;
}

Result<ScalarIndexType> detect_scalar_index_type(const Dataset& dataset, const IndexMetadata& index,
                                                 std::string_view column) {
  return scalar_index_kind_of(dataset, column, index);
}

Result<ScalarIndexInfo> scalar_index_info(const Dataset& dataset) {
  // The parsers are built once, on the first call, and shared by the catalogs this function
  // returns.
  static const base::Immortal<ScalarQueryParserPtr> kSargable(
      std::make_shared<const quarn_index::SargableQueryParser>());
  static const base::Immortal<ScalarQueryParserPtr> kText(
      std::make_shared<const quarn_index::TextQueryParser>());
  static const base::Immortal<ScalarQueryParserPtr> kLabels(
      std::make_shared<const quarn_index::LabelListQueryParser>());
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(dataset));
  const quarn_core::Schema& schema = dataset.manifest->schema;
  ScalarIndexInfo info;
  for (const IndexMetadata& index : *indices) {
    if (index.fields.size() != 1) continue;
    std::optional<std::vector<const quarn_core::Field*>> chain =
        quarn_core::field_path_by_id(schema.fields, index.fields[0]);
    if (!chain) {
      return std::unexpected(QuarnError::internal(
          fmt::format("Index referenced a field with id {} which did not exist in the schema",
                      index.fields[0])));
    }
    const quarn_core::Field& field = *chain->back();
    columnar::DataType type = quarn_core::field_arrow_data_type(field);
    if (type.id() == columnar::TypeId::FixedSizeList) continue;  // a vector index
    // Cannot be empty: the same id was resolved in the same schema just above.
    std::string path = *field_path_of_id(schema, index.fields[0]);
    ScalarQueryParserPtr parser = *kSargable;
    if (type.id() == columnar::TypeId::List || type.id() == columnar::TypeId::LargeList) {
      parser = *kLabels;
    } else if (type.is_string()) {
      // Text is the one type whose parser depends on the index kind, so the kind is looked up only
      // here; a failure ends the whole catalog.
      QUARN_ASSIGN_OR_RETURN(ScalarIndexType kind, detect_scalar_index_type(dataset, index, path));
      if (kind == ScalarIndexType::NGram) {
        parser = *kText;
      } else if (kind != ScalarIndexType::BTree && kind != ScalarIndexType::Bitmap) {
        // Skipping leaves an entry that an earlier index made for this column in place, since only
        // the assignment below replaces it.
        continue;
      }
    }
    info.indexed.insert_or_assign(std::move(path), std::make_pair(std::move(type), parser));
  }
  return info;
}

}  // namespace quarn
