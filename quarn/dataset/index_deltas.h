#pragma once

// The deltas of one named index: the first index and every index that later appends or
// optimisations added under the same name, each an entry of the manifest's index list with
// its own fragment bitmap. The index statistics report the rows each delta covers; the
// legacy vector-index optimiser merges deltas only when every one is a legacy IVF index.
//
// Stateless functions; thread-safe. They read the index list (through the session's cache)
// and change nothing. Row counts are taken from the manifest as recorded, never estimated:
// a fragment without a recorded count is an error.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarn-index/index.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"

namespace quarn {

// Per index entry named `index_name`, in manifest order, copies of the dataset's fragments
// (in manifest order) whose ids its bitmap holds; a bitmap id that names no fragment of the
// dataset is skipped. `Index` "Please upgrade quarn to 0.8+ to use this function" when an
// entry has no bitmap; a bitmap that does not decode and a failed index-list read are
// returned as they come.
Result<std::vector<std::vector<quarn_table::Fragment>>> indexed_fragments_per_delta(
    const Dataset& dataset, std::string_view index_name);

// The live rows the manifest records for a fragment: its physical rows less the deletion
// file's deleted rows; none when either count is missing, or when more rows are recorded
// as deleted than the fragment has.
std::optional<uint64_t> recorded_row_count(const quarn_table::Fragment& fragment);

// Per list, the sum of its fragments' recorded row counts. `Internal` "Fragment should have
// row counts, please upgrade quarn and trigger a single write to fix this" at the first
// fragment without one.
Result<std::vector<uint64_t>> indexed_rows_per_delta(
    std::span<const std::vector<quarn_table::Fragment>> fragment_lists);

// The refusal of a delta that is not a legacy IVF index (`Index`).
quarn_core::QuarnError not_a_legacy_ivf_index(
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current());

// The same indices viewed as the legacy IVF index type `Ivf` (matched by exact type
// identity), in order; the first index of another type fails with
// `not_a_legacy_ivf_index` ("optimizing vector index: it is not a IVF index").
template <class Ivf>
Result<std::vector<std::shared_ptr<const Ivf>>> require_legacy_ivf_indices(
    std::span<const std::shared_ptr<const quarn_index::IndexCore>> indices) {
  std::vector<std::shared_ptr<const Ivf>> out;
  out.reserve(indices.size());
  for (const auto& index : indices) {
    const Ivf* ivf = index ? index->as_any().template as<Ivf>() : nullptr;
    if (ivf == nullptr) return std::unexpected(not_a_legacy_ivf_index());
    // The typed handle shares ownership with the index handle it came from.
    out.push_back(std::shared_ptr<const Ivf>(index, ivf));
  }
  return out;
}

}  // namespace quarn
