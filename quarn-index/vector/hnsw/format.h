#pragma once

// The stored form of an HNSW graph: one record batch per partition with one row per
// (node, level) pair, grouped by level and ascending by node id inside a level, and the
// `HnswMetadata` JSON in the schema metadata under `quarn:hnsw` telling where each level's
// rows begin.
//
// Columns (stored): `__vector_id` (UInt32, the node id), `__neighbors` (List<UInt32>, the
// node's neighbour ids at the row's level) and `_distance` (List<Float32>, their
// distances, same order), all nullable, list items named "item".
//
// Stored batches are input: a batch whose ids, neighbour ids or level offsets do not
// describe a graph of its own level-0 row count is refused with `Index`, so every graph
// that loads can be searched without reading outside its nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/hnsw/builder.h"

namespace quarn_index {

inline constexpr std::string_view kHnswMetadataKey = "quarn:hnsw";    // stored
inline constexpr std::string_view kVectorIdColumn = "__vector_id";    // stored
inline constexpr std::string_view kNeighborsColumn = "__neighbors";   // stored
inline constexpr std::string_view kHnswDistanceColumn = "_distance";  // stored

// Fields in stored order.
struct HnswMetadata {
  std::uint32_t entry_point = 0;
  HnswBuildParams params;
  // 0 followed by the running sums of the rows of each level: rows level_offsets[l] up to
  // level_offsets[l + 1] are level l.
  std::vector<std::uint64_t> level_offsets;

  bool operator==(const HnswMetadata&) const = default;
};

// {"entry_point":E,"params":{"max_level":L,"m":M,"ef_construction":F,"prefetch_distance":P},
// "level_offsets":[...]}, P null when absent.
quarn_core::Result<std::string> hnsw_metadata_to_json(const HnswMetadata& metadata);
// Objects with their keys in any order (others ignored; each field required; a key given
// twice refused) or arrays of the values in field order; `max_level` fits 16 bits,
// `entry_point` 32; text after the value is refused. Failures are `Arrow` with the
// reader's text.
quarn_core::Result<HnswMetadata> hnsw_metadata_from_json(std::string_view text);

// The graph batch's schema without metadata.
const columnar::SchemaRef& hnsw_graph_schema();

// The batch of `graph`, reading each node under its read lock. `Index` when the neighbour
// lists together reach 2^31 entries (the list offsets are 32-bit).
quarn_core::Result<columnar::RecordBatchRef> hnsw_to_batch(const HNSW& graph);

// The graph of a stored batch, with a generator queue of twice `compute_thread_count`. A
// batch of no rows is the empty graph with the default parameters. Errors (`Index`):
// "quarn:hnsw not found"; "Failed to decode HNSW metadata: <reader's text>, json: <text>";
// missing or mistyped columns, nulls, level offsets that do not start at 0, decrease or
// end elsewhere than at the row count, and node or neighbour ids not below the level-0
// row count.
quarn_core::Result<HnswPtr> hnsw_from_batch(const columnar::RecordBatch& batch);

}  // namespace quarn_index
