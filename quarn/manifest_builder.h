#pragma once

// The next manifest of a table: what a transaction makes of the current manifest and its
// index list, with no I/O. Each operation kind decides the fragments and indices; the
// common steps choose the schema, number new fragments, hand out stable row ids, fix the
// data storage format and fill the bookkeeping fields. Stateless; thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn-core/roaring_bitmap.h"
#include "quarn-table/manifest.h"
#include "quarn/transaction.h"

namespace quarn {

// How manifests are written (shared by the builder, the manifest write and the commit loop).
struct ManifestWriteConfig {
  bool auto_set_feature_flags = true;
  // Commit time stored in the manifest; absent = now.
  std::optional<std::chrono::system_clock::time_point> timestamp;
  bool use_move_stable_row_ids = false;
  // Requested data storage version: true = legacy, false = 2.0.
  std::optional<bool> use_legacy_format;
  // The same as text; wins over `use_legacy_format`.
  std::optional<std::string> storage_format;
};

// The write config's time, else now, in nanoseconds since the Unix epoch.
unsigned __int128 now_timestamp_nanos(const ManifestWriteConfig& config);

using IndexList = std::vector<IndexMetadata>;

// `current` is absent only when a table is created. Never called for `Restore` (an
// `Internal` error). Errors leave nothing changed outside.
Result<std::pair<quarn_table::Manifest, IndexList>> build_manifest_from_transaction(
    const quarn_table::Manifest* current, IndexList current_indices, const Transaction& transaction,
    const std::string& transaction_file, const ManifestWriteConfig& config,
    std::optional<uint64_t> new_blob_version);

// Fragments with id 0 get the counter's next value; others keep theirs.
void fragments_with_ids(std::vector<Fragment>& fragments, uint64_t& next_id);
// Each fragment's row ids become the one range [next, next + physical rows).
Result<void> assign_row_ids(std::vector<Fragment>& fragments, uint64_t& next_row_id);
// Keeps indices whose fields all exist and that cover a remaining fragment (or record no
// bitmap, or an empty one: an index built on an empty table).
Result<void> retain_relevant_indices(IndexList& indices, const quarn_core::Schema& schema,
                                     const std::vector<Fragment>& fragments);
// The bitmap after the rewrite groups replaced their old fragments by the new ones.
Result<quarn_core::Bitmap32> recalculate_fragment_bitmap(const quarn_core::Bitmap32& bitmap,
                                                         const std::vector<RewriteGroup>& groups);

// The stored form of a fragment bitmap and back.
std::string serialize_fragment_bitmap(const quarn_core::Bitmap32& bitmap);
Result<quarn_core::Bitmap32> parse_fragment_bitmap(const std::string& bytes);

}  // namespace quarn
