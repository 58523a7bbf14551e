/*
 * Computes the JSON statistics of a named index and drops a name's records in one transaction. For
 * statistics, each record's index is opened for its own figures, then the fragments covered by the
 * records are combined and set against the version's totals. If that coverage step reports
 * outdated metadata, an empty delete is committed on a copy of the handle and the whole
 * computation restarts there with migration barred, which limits the recursion to one round.
 */
#include "quarn/index/statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "quarn/commit.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scan.h"
#include "quarn/index/create.h"
#include "quarn/index/load.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::QuarnErrorKind;

namespace {

// `is_outdated_metadata` recognises this error by the words "trigger a single write"; rewording
// them would stop the overlap from starting a migration.
constexpr std::string_view kOverlapMessage =
    "Overlap in indexed fragments. Please upgrade to quarn >= 0.23.0 and trigger a single write "
    "to fix this";

// Changes the bytes A to Z alone, whatever the locale: 'T' (84) becomes 't' (116), and bytes
// outside ASCII pass through.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower;
}

// Success means at least one record, which lets `statistics_of` call `front()` without a check.
Result<IndexList> records_named(const Dataset& dataset, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(IndexList records, load_indices_by_name(dataset, name));
  if (records.empty()) {
    return std::unexpected(QuarnError::index_not_found(fmt::format("name={}", name)));
  }
  return records;
}

// The indexed column's path: the field of the first record's first field id.
Result<std::string> indexed_column(const Dataset& dataset, std::string_view name,
                                   const IndexMetadata& first) {
  if (first.fields.empty()) {
    return std::unexpected(QuarnError::index(fmt::format("Index {} records no field", name)));
  }
  std::optional<std::string> path = field_path_of_id(dataset.manifest->schema, first.fields[0]);
  if (!path) return std::unexpected(QuarnError::index_not_found(std::string(name)));
  return *path;
}

// What the records cover, or the error that says the fragment metadata is out of date.
struct Coverage {
  std::vector<uint64_t> rows_per_delta;
  uint64_t fragments = 0;
};

Result<Coverage> coverage_of(const Dataset& dataset, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(auto lists, covered_fragments(dataset, name));
  Coverage coverage;
  // Comes before the overlap check, so when row counts are missing and fragments overlap too, the
  // row count error is the one returned.
  QUARN_ASSIGN_OR_RETURN(coverage.rows_per_delta, indexed_rows_per_delta(lists));
  std::unordered_set<uint64_t> seen;
  for (const auto& list : lists) {
    for (const quarn_table::Fragment& fragment : list) {
      // With deltas covering {0, 1} and {1, 2}, the second 1 is not inserted and the overlap is
      // reported. Going on would count the rows of fragment 1 twice.
      if (!seen.insert(fragment.id).second) {
        return std::unexpected(QuarnError::internal(std::string(kOverlapMessage)));
      }
    }
  }
  coverage.fragments = seen.size();
  return coverage;
}

// The kind alone is not enough, as Internal can stand for other failures; both outdated-metadata
// messages share this phrase.
bool is_outdated_metadata(const QuarnError& error) {
  return error.kind() == QuarnErrorKind::Internal &&
         error.text().find("trigger a single write") != std::string::npos;
}

// Declared ahead because this function and `migrate_then_statistics` call each other.
Result<std::string> statistics_of(const Dataset& dataset, std::string_view name, bool may_migrate);

// An empty delete committed on a copy of the handle rewrites the fragment metadata (and,
// through the commit's repair, the records' bitmaps); the statistics are taken there.
Result<std::string> migrate_then_statistics(const Dataset& dataset, std::string_view name) {
  base::log_warn(kIndexLogTarget,
                 "Detecting out-dated fragment metadata, migrating dataset. To disable migration, "
                 "set QUARN_AUTO_MIGRATION=false");
  // The delete moves the handle it is given to the new version, so it gets a copy and the caller's
  // handle is untouched.
  Dataset copy = dataset;
  // The predicate matches no row, so no data goes; the commit itself is what is wanted.
  if (auto deleted = delete_rows_by_predicate(copy, "false", index_fragments_opener()); !deleted) {
    return std::unexpected(QuarnError::execution(fmt::format(
        "Failed to migrate dataset while calculating index statistics. To disable migration, set "
        "QUARN_AUTO_MIGRATION=false. Original error: {}",
        deleted.error().to_string())));
  }
  return statistics_of(copy, name, /*may_migrate=*/false);
}

Result<std::string> write_json(const nlohmann::json& stats) {
  // `dump` throws on text that is not valid UTF-8, which the index name could bring in; the
  // exception is turned into an error result here.
  try {
    return stats.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(
        QuarnError::index(fmt::format("Failed to serialize index statistics: {}", error.what())));
  }
}

Result<std::string> statistics_of(const Dataset& dataset, std::string_view name, bool may_migrate) {
  QUARN_ASSIGN_OR_RETURN(IndexList records, records_named(dataset, name));
  // One column, taken from the first record, is used to open the indexes of all the records.
  QUARN_ASSIGN_OR_RETURN(std::string column, indexed_column(dataset, name, records.front()));
  nlohmann::json indices = nlohmann::json::array();
  std::string index_type;
  for (const IndexMetadata& record : records) {
    QUARN_ASSIGN_OR_RETURN(IndexCorePtr index,
                           open_any_index(dataset, column, base::Uuid(record.uuid).to_string()));
    QUARN_ASSIGN_OR_RETURN(nlohmann::json stats, index->statistics());
    // The first record sets the type reported for the whole name.
    if (index_type.empty()) index_type = std::string(quarn_index::to_string(index->index_type()));
    indices.push_back(std::move(stats));
  }

  Result<Coverage> coverage = coverage_of(dataset, name);
  if (!coverage) {
    // Any other coverage error goes to the caller as it is. When migration runs, the figures
    // gathered above are dropped and taken again on the new version.
    if (may_migrate && auto_migration() && is_outdated_metadata(coverage.error()))
      return migrate_then_statistics(dataset, name);
    return std::unexpected(std::move(coverage.error()));
  }
  // The sum counts no fragment twice, because `coverage_of` fails on overlap.
  uint64_t indexed_rows = 0;
  for (uint64_t rows : coverage->rows_per_delta) indexed_rows += rows;
  QUARN_ASSIGN_OR_RETURN(uint64_t total_rows, count_rows(dataset));
  const uint64_t total_fragments = dataset.manifest->fragments->size();

  // The default object keeps its members in ascending key order.
  nlohmann::json stats = nlohmann::json::object();
  stats["index_type"] = index_type;
  stats["indices"] = std::move(indices);
  stats["name"] = std::string(name);
  stats["num_indexed_fragments"] = coverage->fragments;
  stats["num_indexed_rows"] = indexed_rows;
  stats["num_indexed_rows_per_delta"] = coverage->rows_per_delta;
  stats["num_indices"] = uint64_t(records.size());
  // Coverage counts only fragments of the version, so neither difference can go below 0
  // unless the recorded counts disagree with the manifest; saturate rather than wrap.
  stats["num_unindexed_fragments"] =
      total_fragments - std::min<uint64_t>(total_fragments, coverage->fragments);
  // With 350 rows in total and 300 indexed this gives 50; with 300 and 350 it gives 0.
  stats["num_unindexed_rows"] = total_rows - std::min(total_rows, indexed_rows);
  return write_json(stats);
}

}  // namespace

bool auto_migration_from(std::optional<std::string_view> setting) {
  if (!setting) return true;
  // The case is folded but nothing is trimmed, so " true" with its leading space counts as off.
  const std::string value = ascii_lower(*setting);
  return value == "1" || value == "true" || value == "on" || value == "yes" || value == "y";
}

bool auto_migration() {
  // A function-local static is initialised once, even when several threads call first, so a later
  // change of the variable has no effect in this process.
  static const bool on = [] {
    const char* value = std::getenv("QUARN_AUTO_MIGRATION");
    return auto_migration_from(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return on;
}

Result<std::string> index_statistics(const Dataset& dataset, std::string_view name) {
  return statistics_of(dataset, name, /*may_migrate=*/true);
}

Result<void> remove_named_index(Dataset& dataset, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(IndexList records, records_named(dataset, name));
  // The first list, of records to add, is empty and the second names those to remove, so the first
  // index and its deltas vanish in the same version.
  return commit_index_transaction(
      dataset, new_transaction(dataset.version(), CreateIndex{{}, std::move(records)}));
}

}  // namespace quarn
