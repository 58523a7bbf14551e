#pragma once

// The two readers of the engine's statistics document of an index (JSON). They differ on
// purpose and are kept apart:
// - statistics (`index_statistics_from_json`) read the document as `IndexStatisticsImpl`,
//   strictly: a named key given twice or a required key missing is refused, a type text
//   must be one of the 17 forms below, letter case included;
// - listing (`index_type_from_statistics`) only wants the top-level "index_type" text and
//   matches it in upper case, taking "LABELLIST" too.
//
// Stateless functions; thread-safe. Input is untrusted: every failure is a value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarndb/error.h"
#include "quarndb/index.h"

namespace quarndb {

// One element of the document's `indices`.
struct IndexStatsEntry {
  std::optional<DistanceType> metric_type;
  std::optional<IndexType> index_type;
  bool operator==(const IndexStatsEntry&) const = default;
};

// The document as the statistics reader sees it, fields in their order. Read from an object
// by key (other keys skipped) or from an array holding the five fields in this order.
struct IndexStatisticsImpl {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  std::vector<IndexStatsEntry> indices;
  std::optional<IndexType> index_type;
  std::optional<uint32_t> num_indices;
  bool operator==(const IndexStatisticsImpl&) const = default;
};

// The reader: the record, or the reader's message ("duplicate field `indices`", "missing
// field `num_indexed_rows`", "unknown variant `Foo`, expected one of `IVF_FLAT`, …",
// "invalid type: string \"x\", expected u64", …).
std::expected<IndexStatisticsImpl, std::string> read_index_statistics(std::string_view json);

// The index type of one of its 17 text forms ("IVF_FLAT", "IvfFlat", …, "FTS", "INVERTED",
// "Inverted"); none for any other text.
std::optional<IndexType> index_type_from_form(std::string_view text);

// `table_index_stats` on the engine's answer. Errors, all `InvalidInput`: "error
// deserializing index statistics: <reader's message>", "index statistics is empty" (no
// entry in `indices`), "index statistics was missing index type" (neither the top level
// nor the last entry names one). The type is the top level's when present, else the last
// entry's; the distance is the last entry's.
Result<IndexStatistics> index_statistics_from_json(std::string_view json);

// `table_list_indices` on the engine's answer: the top-level "index_type" in upper case.
// Errors, all `Runtime`: "error deserializing index statistics: <JSON error>", "index
// statistics was missing index type" (absent or not text), "error parsing index type: "
// followed by the display of `InvalidInput` "the input value <text> is not a valid
// IndexType".
Result<IndexType> index_type_from_statistics(std::string_view json);

}  // namespace quarndb
