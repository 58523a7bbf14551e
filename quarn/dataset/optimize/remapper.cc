/*
 * Carries a table's indices over to new row addresses once fragments have been rewritten.
 * `remap_indices` picks the affected records by fragment bitmap and hands them one by one to
 * `remap_one_index`, which finds the record, turns its single field id into a column path, opens
 * the index and lets the scalar or vector code write the translated copy. The factory gives each
 * remapper its own copy of the dataset, so record lookup and index loading refer to the same
 * version.
 */
#include "quarn/dataset/optimize/remapper.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>

#include "platform/base/uuid.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/load.h"
#include "quarn/index/store.h"
#include "quarn/index/vector/ivf/remap.h"
#include "quarn/manifest_builder.h"

namespace quarn {

namespace {

using quarn_core::QuarnError;
using quarn_index::EngineIndexType;

std::string uuid_text(const IndexId& id) { return base::Uuid(id).to_string(); }

// Whether the record's fragments meet the rewritten ones; a record without a bitmap may
// cover any of them.
Result<bool> needs_remapping(const IndexMetadata& index,
                             const std::unordered_set<uint64_t>& affected) {
  if (!index.fragment_bitmap) return true;
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered,
                         parse_fragment_bitmap(*index.fragment_bitmap));
  // With a bitmap of {1, 4} and rewritten fragments {4, 7}, 1 misses and 4 hits, so the index is
  // remapped. An empty bitmap meets nothing and the index is skipped, unlike a missing one.
  for (uint32_t id : covered.to_vector()) {
    if (affected.contains(id)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::pair<IndexId, IndexId>>> TableIndexRemapper::remap_indices(
    const RowAddressMap& map, std::span<const uint64_t> affected) {
  const std::unordered_set<uint64_t> affected_ids(affected.begin(), affected.end());
  QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(*dataset_));
  std::vector<std::pair<IndexId, IndexId>> remapped;
  for (const IndexMetadata& index : *indices) {
    QUARN_ASSIGN_OR_RETURN(bool needed, needs_remapping(index, affected_ids));
    if (!needed) continue;
    // An error here drops the pairs gathered so far, though the indices they name have already
    // been written.
    QUARN_ASSIGN_OR_RETURN(IndexId fresh, remap_one_index(*dataset_, index.uuid, map));
    remapped.emplace_back(index.uuid, fresh);
  }
  return remapped;
}

Result<std::unique_ptr<IndexRemapper>> DefaultIndexRemapperFactory::create_remapper(
    const Dataset& dataset) const {
  return std::make_unique<TableIndexRemapper>(std::make_shared<const Dataset>(dataset));
}

Result<IndexId> remap_one_index(const Dataset& dataset, const IndexId& uuid,
                                const RowAddressMap& map) {
  const std::string old_text = uuid_text(uuid);
  QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> found, find_index_by_uuid(dataset, old_text));
  if (!found) {
    return std::unexpected(
        QuarnError::index(fmt::format("Index with id {} does not exist", old_text)));
  }
  const IndexMetadata& record = *found;
  // Together with the empty check below, this guarantees that `fields[0]` exists and is the whole
  // key of the index.
  if (record.fields.size() > 1) {
    return std::unexpected(
        QuarnError::index("Remapping indices with multiple fields is not supported"));
  }
  if (record.fields.empty()) {
    return std::unexpected(QuarnError::index(fmt::format("Index {} has no field", old_text)));
  }
  const auto path = quarn_core::field_path_by_id(dataset.manifest->schema.fields, record.fields[0]);
  if (!path || path->empty()) {
    return std::unexpected(
        QuarnError::index(fmt::format("Index {} refers to field id {} which is not in the "
                                      "dataset schema",
                                      old_text, record.fields[0])));
  }
  // A nested field is reached by its dotted path.
  std::string column;
  // The dot is added only once the text has begun: the path a, b, c gives "a.b.c", and a top-level
  // field gives its bare name.
  for (const quarn_core::Field* field : *path) {
    if (!column.empty()) column += '.';
    column += field->name;
  }

  const IndexId fresh = base::Uuid::new_v4().bytes();
  const std::string new_text = uuid_text(fresh);
  QUARN_ASSIGN_OR_RETURN(IndexCorePtr opened, open_any_index(dataset, column, old_text));
  // `opened` serves only to tell the type; the scalar branch loads the index again through the
  // interface that has `remap`.
  const EngineIndexType type = opened->index_type();
  if (quarn_index::is_scalar_index_type(type)) {
    QUARN_ASSIGN_OR_RETURN(IndexStorePtr store, index_store_for(dataset, new_text));
    QUARN_ASSIGN_OR_RETURN(ScalarIndexPtr scalar, load_index_cached(dataset, column, old_text));
    QUARN_TRY(scalar->remap(map, *store));
  } else if (quarn_index::is_vector_index_type(type)) {
    QUARN_TRY(write_or_remap_vector_index(dataset, column, old_text, new_text, record, map));
  } else {
    return std::unexpected(QuarnError::index(
        fmt::format("Index type {} is not supported", quarn_index::to_string(type))));
  }
  // Reached only after a branch has succeeded, so a pair in `remap_indices` never names a failed
  // remap.
  return fresh;
}

}  // namespace quarn
