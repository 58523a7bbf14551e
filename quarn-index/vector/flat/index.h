#pragma once

// The FLAT sub-index: answers a query inside one IVF partition by the exact distance to
// every stored row, and the names by which sub-index kinds are written. It holds no state:
// its schema is one column `__flat_marker`, and its batch form is an empty batch with an
// empty schema, so a flat partition stores nothing besides its storage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-index/prefilter.h"
#include "quarn-index/vector/storage.h"

namespace quarn_index {

// Stored as the exact texts "FLAT" and "HNSW".
enum class SubIndexKind : std::uint8_t { Flat = 0, Hnsw = 1 };

std::string_view to_string(SubIndexKind kind);
// `Index` "unknown sub index type <text>" for any text but the two (case matters).
quarn_core::Result<SubIndexKind> sub_index_type_from_str(std::string_view text);

// The per-partition query an IVF index hands to a sub-index.
struct PartitionQuery {
  // A primitive array holding one vector.
  columnar::ArrayRef query;
  std::size_t k = 1;
  // Candidate list size of a graph search.
  std::optional<std::uint32_t> ef;
  // Only rows with lower ≤ distance < upper are returned when either is set.
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
  // k × refine factor rows are returned when set.
  std::optional<std::uint32_t> refine_factor;
};

// `__flat_marker` (UInt64, not nullable).
const columnar::SchemaRef& flat_index_schema();
// The empty batch with the empty schema.
columnar::RecordBatchRef flat_index_batch();

// The best rows of `storage` for the query, best first: `_distance` then `_rowid`
// (`partition_result_schema`), at most k × refine factor rows, in ascending total order of
// the distances (negative NaN first, positive NaN last; equal distances in no fixed order).
// Without a prefilter (an empty one) every row is scored in one pass (`distance_all`);
// otherwise only rows whose row id the mask selects. Runs as a blocking task on the
// caller's pool (or the storage layer's) and waits for it. Errors: the scorer's (a query
// the storage cannot take), the prefilter's failure to get ready.
quarn_core::Result<columnar::RecordBatchRef> flat_sub_index_search(const PartitionQuery& query,
                                                                   const Prefilter& prefilter,
                                                                   const PartitionStorage& storage);

// The same search on the calling thread, for callers that already run on a blocking thread
// of a pool (the IVF partition search's compute task).
quarn_core::Result<columnar::RecordBatchRef> flat_sub_index_scan(const PartitionQuery& query,
                                                                   const Prefilter& prefilter,
                                                                   const PartitionStorage& storage);

}  // namespace quarn_index
