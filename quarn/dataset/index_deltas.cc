/*
 * Matches the index entries that share a name to the manifest fragments their bitmaps cover, then
 * totals the live rows recorded for those fragments. The lists from the first step feed the
 * second, and both keep one element per entry, so equal positions describe the same delta. The
 * first error ends either call, and no partial result is returned.
 */
#include "quarn/dataset/index_deltas.h"

#include <limits>

#include "quarn/dataset/indices.h"
#include "quarn/manifest_builder.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_table::Fragment;

Result<std::vector<std::vector<Fragment>>> indexed_fragments_per_delta(
    const Dataset& dataset, std::string_view index_name) {
  QUARN_ASSIGN_OR_RETURN(IndexList indices, load_indices_by_name(dataset, index_name));
  std::vector<std::vector<Fragment>> out;
  out.reserve(indices.size());
  for (const IndexMetadata& index : indices) {
    // An absent bitmap means the coverage is unknown, while a present but empty one is valid and
    // gives an empty list.
    if (!index.fragment_bitmap) {
      return std::unexpected(
          QuarnError::index("Please upgrade quarn to 0.8+ to use this function"));
    }
    QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 bitmap,
                           parse_fragment_bitmap(*index.fragment_bitmap));
    // Added before any fragment is matched, so an entry that covers nothing still keeps its
    // position.
    std::vector<Fragment>& covered = out.emplace_back();
    covered.reserve(bitmap.cardinality());
    for (const Fragment& fragment : *dataset.manifest->fragments) {
      // Bitmaps hold 32-bit ids: a larger fragment id is never covered.
      if (fragment.id <= std::numeric_limits<uint32_t>::max() &&
          bitmap.contains(static_cast<uint32_t>(fragment.id))) {
        covered.push_back(fragment);
      }
    }
  }
  return out;
}

std::optional<uint64_t> recorded_row_count(const Fragment& fragment) {
  if (!fragment.physical_rows) return std::nullopt;
  if (!fragment.deletion_file) return *fragment.physical_rows;
  const std::optional<uint64_t>& deleted = fragment.deletion_file->num_deleted_rows;
  // The counts are unsigned: 7 physical rows less 8 deleted would wrap to a huge number instead of
  // going negative.
  if (!deleted || *deleted > *fragment.physical_rows) return std::nullopt;
  return *fragment.physical_rows - *deleted;
}

Result<std::vector<uint64_t>> indexed_rows_per_delta(
    std::span<const std::vector<Fragment>> fragment_lists) {
  std::vector<uint64_t> out;
  out.reserve(fragment_lists.size());
  for (const std::vector<Fragment>& fragments : fragment_lists) {
    uint64_t rows = 0;
    for (const Fragment& fragment : fragments) {
      const std::optional<uint64_t> count = recorded_row_count(fragment);
      // A recorded count of 0 passes; only an absent one stops the sum.
      if (!count) {
        return std::unexpected(QuarnError::internal(
            "Fragment should have row counts, please upgrade quarn and trigger a single write "
            "to fix this"));
      }
      rows += *count;
    }
    out.push_back(rows);
  }
  return out;
}

QuarnError not_a_legacy_ivf_index(quarn_core::SourceLocation where) {
  return QuarnError::index("optimizing vector index: it is not a IVF index", where);
}

}  // namespace quarn
