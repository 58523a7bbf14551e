#pragma once

// The statistics of a named index and the removal of every record of a name. A name may
// stand for several records at once: the first index and the deltas that later
// optimisations added, each with its own fragment bitmap.
//
// Statistics change nothing except through migration: when the version's fragment
// metadata is out of date (a fragment without row counts, or deltas of one name covering
// one fragment twice) and `QUARN_AUTO_MIGRATION` is on, an empty delete is committed as a
// new version, which rewrites that metadata, and the statistics are taken once more on
// it; the caller's own handle stays where it was. The recomputation never migrates again.
//
// `QUARN_AUTO_MIGRATION` is read once per process: unset is on; set, it is on when it
// equals (ignoring ASCII case) "1", "true", "on", "yes" or "y", and off otherwise.
//
// Stateless functions; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/dataset.h"
#include "quarn/dataset/index_deltas.h"

namespace quarn {

inline constexpr std::string_view kIndexLogTarget = "quarn::index";

// Whether a `QUARN_AUTO_MIGRATION` value (none: unset) turns migration on.
bool auto_migration_from(std::optional<std::string_view> setting);
// The process's setting, read at the first call.
bool auto_migration();

// Per record of `name`, the fragments of the version (in manifest order) it covers.
inline Result<std::vector<std::vector<quarn_table::Fragment>>> covered_fragments(
    const Dataset& dataset, std::string_view name) {
  return indexed_fragments_per_delta(dataset, name);
}

// The statistics as compact JSON with nine members in ascending key order: index_type,
// indices, name, num_indexed_fragments, num_indexed_rows, num_indexed_rows_per_delta,
// num_indices, num_unindexed_fragments, num_unindexed_rows. Errors:
//   no record of the name: IndexNotFound "name=<name>";
//   a first record without any field id: Index "Index <name> records no field";
//   its field missing from the schema: IndexNotFound "<name>";
//   opening a record's index fails as the opening fails;
//   with migration off (or on the recomputation): Internal "Fragment should have row
//     counts, please upgrade quarn and trigger a single write to fix this", Internal
//     "Overlap in indexed fragments. Please upgrade to quarn >= 0.23.0 and trigger a
//     single write to fix this";
//   a failing migration: Execution "Failed to migrate dataset while calculating index
//     statistics. To disable migration, set QUARN_AUTO_MIGRATION=false. Original error: "
//     and the delete's error text;
//   JSON that cannot be written (text that is not UTF-8): Index "Failed to serialize index
//     statistics: <cause>".
Result<std::string> index_statistics(const Dataset& dataset, std::string_view name);

// Commits a version that no longer lists any record of `name` (20 attempts) and moves
// `dataset` there; the index files stay. IndexNotFound "name=<name>" when there is none.
Result<void> remove_named_index(Dataset& dataset, std::string_view name);

}  // namespace quarn
