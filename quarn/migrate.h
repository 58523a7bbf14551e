#pragma once

// Repairs of metadata that older writers left, run on every candidate manifest before it
// is written: fragment row counts, field ids given to two columns, the data storage
// version against the data files, and index fragment bitmaps. Each is a no-op, decided
// cheaply, for a table written by this engine. Old versions are never rewritten.
// Stateless; thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarn-core/roaring_bitmap.h"
#include "quarn/dataset.h"
#include "quarn/manifest_builder.h"

namespace quarn {

// Fills in missing physical row counts and deleted-row counts; with `recompute_stats`
// every fragment is counted again.
Result<void> migrate_manifest(const Dataset& dataset, quarn_table::Manifest& manifest,
                              bool recompute_stats);
Result<std::vector<Fragment>> migrate_fragments(const Dataset& dataset,
                                                const std::vector<Fragment>& fragments,
                                                bool recompute_stats);

// Gives field ids that two data files of one fragment share new ids (the later file gets
// the new one) and drops data files left without any schema field.
Result<void> fix_schema(quarn_table::Manifest& manifest);

// Raises a legacy data storage version to that of the data files (with a warning); any
// other stored version must match the files.
Result<void> check_storage_version(quarn_table::Manifest& manifest);

// The fragments an opened index covers, given the indexed column's name. Index kinds are
// opened by the index layer, which hands this in.
using IndexFragmentsFn = std::function<Result<quarn_core::Bitmap32>(
    const Dataset& dataset, const std::string& column, const IndexMetadata& index)>;

// Recomputes the fragment bitmaps of indices that lack one, that an old writer wrote, or
// whose delta indices overlap. Without `index_fragments` such an index is `NotSupported`.
Result<void> migrate_indices(const Dataset& dataset, IndexList& indices,
                             const IndexFragmentsFn& index_fragments);

// Names of indices whose delta indices share a fragment.
std::vector<std::string> detect_overlapping_fragments(const IndexList& indices);
// No bitmap, no writer version, or a writer older than 0.8.15. A version text that is not
// three numbers counts as old.
bool must_recalculate_fragment_bitmap(const IndexMetadata& index,
                                      const std::optional<quarn_table::WriterVersion>& writer);

}  // namespace quarn
