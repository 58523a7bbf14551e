/*
 * Converts a graph to a columnar batch and back. The batch has one row for each node on each
 * level, level after level, holding the node id and two parallel lists of neighbour ids and
 * distances; entry point, build params and the row range of each level travel as JSON in the
 * schema metadata. Writing fills the columns and the level offsets in one pass and encodes the
 * JSON last. Reading goes the other way, metadata first, and checks offsets, columns and the
 * levels of each node before it allocates the graph, because each of these steps indexes with
 * values that the one before has checked.
 */
#include "quarn-index/vector/hnsw/format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/json_fields.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnError;
using quarn_core::Result;
using Json = nlohmann::json;

// Errors from the JSON layer carry the arrow kind. `hnsw_from_batch` turns them into index errors
// and adds the offending text.
std::unexpected<QuarnError> json_error(std::string message) {
  return std::unexpected(QuarnError::arrow(std::move(message)));
}

// The fields of a record written as an object (by name) or as an array (by position).
class Fields {
 public:
  // The only way to obtain a `Fields`. An array must have exactly `count` elements, which is what
  // later allows `get` to index by position without a check. For an object the size is not looked
  // at; a missing name is left to the lookup in `get`.
  static Result<Fields> of(const Json& value, std::string_view record, std::size_t count) {
    if (value.is_array()) {
      if (value.size() != count) {
        return json_error(fmt::format("invalid length {}, expected struct {} with {} elements",
                                      value.size(), record, count));
      }
    } else if (!value.is_object()) {
      return json_error(fmt::format("invalid type: {} `{}`, expected struct {}", value.type_name(),
                                    value.dump(), record));
    }
    return Fields(value);
  }

  // Position and name must denote the same field. The positions follow the order in which
  // `hnsw_metadata_to_json` writes the names.
  Result<const Json*> get(std::size_t position, std::string_view name) const {
    if (value_.is_array()) return &value_[position];
    return json_member(value_, name);
  }

 private:
  explicit Fields(const Json& value) : value_(value) {}
  // Borrowed, so the JSON document must outlive this object and the pointers that `get` returns.
  const Json& value_;
};

Result<HnswBuildParams> params_from_json(const Json& value) {
  QUARN_ASSIGN_OR_RETURN(const Fields fields, Fields::of(value, "HnswBuildParams", 4));
  HnswBuildParams params;
  QUARN_ASSIGN_OR_RETURN(const Json* max_level, fields.get(0, "max_level"));
  // The upper bound is what keeps the cast below from wrapping: 65536 would otherwise turn into 0.
  QUARN_ASSIGN_OR_RETURN(const auto level, json_unsigned(*max_level, "max_level", UINT16_MAX));
  params.max_level = static_cast<std::uint16_t>(level);
  QUARN_ASSIGN_OR_RETURN(const Json* m, fields.get(1, "m"));
  QUARN_ASSIGN_OR_RETURN(params.m, json_unsigned(*m, "m"));
  QUARN_ASSIGN_OR_RETURN(const Json* ef, fields.get(2, "ef_construction"));
  QUARN_ASSIGN_OR_RETURN(params.ef_construction, json_unsigned(*ef, "ef_construction"));
  QUARN_ASSIGN_OR_RETURN(const Json* prefetch, fields.get(3, "prefetch_distance"));
  // An explicit null stands for no prefetch distance, matching what the writer emits for an empty
  // optional.
  if (prefetch->is_null()) {
    params.prefetch_distance = std::nullopt;
  } else {
    QUARN_ASSIGN_OR_RETURN(params.prefetch_distance, json_unsigned(*prefetch, "prefetch_distance"));
  }
  return params;
}

Result<HnswMetadata> metadata_from_json(const Json& value) {
  QUARN_ASSIGN_OR_RETURN(const Fields fields, Fields::of(value, "HnswMetadata", 3));
  HnswMetadata metadata;
  QUARN_ASSIGN_OR_RETURN(const Json* entry, fields.get(0, "entry_point"));
  // Only the 32-bit range is enforced here. Whether the entry point is an existing node can be
  // told only with the level offsets, in `hnsw_from_batch`.
  QUARN_ASSIGN_OR_RETURN(const auto entry_point, json_unsigned(*entry, "entry_point", UINT32_MAX));
  metadata.entry_point = static_cast<std::uint32_t>(entry_point);
  QUARN_ASSIGN_OR_RETURN(const Json* params, fields.get(1, "params"));
  QUARN_ASSIGN_OR_RETURN(metadata.params, params_from_json(*params));
  QUARN_ASSIGN_OR_RETURN(const Json* offsets, fields.get(2, "level_offsets"));
  // Iterating a JSON object visits its values, and iterating a single number visits that number,
  // so without this test both would pass as offsets.
  if (!offsets->is_array()) {
    return json_error(fmt::format("invalid type: {} `{}`, expected a sequence for `level_offsets`",
                                  offsets->type_name(), offsets->dump()));
  }
  for (const Json& offset : *offsets) {
    QUARN_ASSIGN_OR_RETURN(const auto o, json_unsigned(offset, "level_offsets"));
    metadata.level_offsets.push_back(o);
  }
  return metadata;
}

// The columns of a graph batch, checked for type and nulls.
struct GraphColumns {
  // The spans own nothing and point into the batch, which has to stay alive while they are used.
  std::span<const std::uint32_t> ids;
  std::shared_ptr<const columnar::ListArray> neighbours;
  // This is the whole child array and not just the part the lists cover, because the list offsets
  // count from its start.
  std::span<const std::uint32_t> neighbour_items;
  std::shared_ptr<const columnar::ListArray> distances;
  std::span<const float> distance_items;
};

// Fetches a list column together with its items, where A is the array type of the items and T
// their value type. A column that is not a list and a list of another item type end in the same
// error.
template <class A, class T>
Result<std::pair<std::shared_ptr<const columnar::ListArray>, std::span<const T>>> list_column(
    const columnar::RecordBatch& batch, std::string_view name, std::string_view item) {
  auto list = columnar::downcast<columnar::ListArray>(batch.column_by_name(name));
  const auto items = list ? columnar::downcast<A>(list->values()) : nullptr;
  if (!items)
    return index_error(fmt::format("HNSW graph batch has no List<{}> column {}", item, name));
  if (list->null_count() != 0) return index_error(fmt::format("HNSW column {} holds nulls", name));
  const auto values = items->values();
  // The first offset may be above 0, as in a sliced list.
  const auto first = list->value_offset(0);
  const auto last = list->value_offset(list->length());
  // The signed comparisons come first: once `first` is not negative and `last` is not below it,
  // the cast of `last` cannot wrap.
  if (first < 0 || last < first || static_cast<std::size_t>(last) > values.size()) {
    return index_error(fmt::format("HNSW column {} has offsets outside its items", name));
  }
  // Only the items between the first and last offset are examined, so a null outside that range
  // does no harm.
  for (auto i = first; i < last; ++i) {
    if (items->is_null(i)) return index_error(fmt::format("HNSW column {} holds nulls", name));
  }
  return std::pair{std::move(list), std::span<const T>(values.data(), values.size())};
}

Result<GraphColumns> graph_columns(const columnar::RecordBatch& batch) {
  GraphColumns columns;
  const auto ids = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(kVectorIdColumn));
  if (!ids) return index_error("HNSW graph batch has no UInt32 column __vector_id");
  if (ids->null_count() != 0) return index_error("HNSW column __vector_id holds nulls");
  columns.ids = ids->values();
  // The extra parentheses around the call keep the comma between its template arguments from
  // splitting the macro's argument.
  QUARN_ASSIGN_OR_RETURN(
      std::tie(columns.neighbours, columns.neighbour_items),
      (list_column<columnar::UInt32Array, std::uint32_t>(batch, kNeighborsColumn, "UInt32")));
  QUARN_ASSIGN_OR_RETURN(
      std::tie(columns.distances, columns.distance_items),
      (list_column<columnar::Float32Array, float>(batch, kHnswDistanceColumn, "Float32")));
  return columns;
}

// L levels need L + 1 offsets, so two is the minimum. For 7 rows, [0, 5, 7] puts rows 0 to 4 on
// level 0 and rows 5 and 6 on level 1. Equal neighbours pass and mean a level without nodes.
Result<void> check_level_offsets(const std::vector<std::uint64_t>& offsets, std::uint64_t rows) {
  if (offsets.size() < 2 || offsets.front() != 0 || offsets.back() != rows ||
      !std::is_sorted(offsets.begin(), offsets.end())) {
    return index_error(
        fmt::format("HNSW level_offsets [{}] do not delimit the {} rows of the graph batch",
                    fmt::join(offsets, ","), rows));
  }
  return {};
}

}  // namespace

Result<std::string> hnsw_metadata_to_json(const HnswMetadata& metadata) {
  // The ordered variant keeps keys in the order they are assigned, where plain `json` would sort
  // them by name.
  nlohmann::ordered_json params;
  params["max_level"] = metadata.params.max_level;
  params["m"] = metadata.params.m;
  params["ef_construction"] = metadata.params.ef_construction;
  params["prefetch_distance"] = metadata.params.prefetch_distance
                                    ? nlohmann::ordered_json(*metadata.params.prefetch_distance)
                                    : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json json;
  json["entry_point"] = metadata.entry_point;
  json["params"] = std::move(params);
  json["level_offsets"] = metadata.level_offsets;
  // `dump` reports failure by throwing, and this keeps the exception from leaving a function whose
  // callers expect a `Result`.
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    return json_error(error.what());
  }
}

Result<HnswMetadata> hnsw_metadata_from_json(std::string_view text) {
  QUARN_ASSIGN_OR_RETURN(const Json json, parse_json_unique_keys(text));
  return metadata_from_json(json);
}

// Created once on first use and never deleted, so the reference remains valid even while other
// statics are being destroyed. `hnsw_to_batch` supplies its columns by position and depends on
// this order.
const columnar::SchemaRef& hnsw_graph_schema() {
  static const columnar::SchemaRef* schema = new columnar::SchemaRef(columnar::Schema::make({
      columnar::Field::make(std::string(kVectorIdColumn), columnar::DataType::uint32(), true),
      columnar::Field::make(std::string(kNeighborsColumn),
                            columnar::DataType::list(columnar::DataType::uint32()), true),
      columnar::Field::make(std::string(kHnswDistanceColumn),
                            columnar::DataType::list(columnar::DataType::float32()), true),
  }));
  return *schema;
}

// Each node on a level yields a row even when it has no links, as the reader demands one row at
// each level up to the node's top. If node 0 has three links and node 1 none, the list offsets run
// 0, 3, 3.
Result<columnar::RecordBatchRef> hnsw_to_batch(const HNSW& graph) {
  std::vector<std::uint32_t> ids;
  std::vector<std::int32_t> offsets{0};
  std::vector<std::uint32_t> neighbours;
  std::vector<float> distances;
  HnswMetadata metadata{graph.entry_point(), graph.params(), {0}};
  for (std::size_t level = 0; level < graph.num_levels(); ++level) {
    // Going through all nodes again for each level leaves the ids ascending within a level.
    for (std::size_t id = 0; id < graph.len(); ++id) {
      const HnswNode& node = graph.node(id);
      if (node.levels() <= level) continue;
      for (const HnswLink& link : node.links(level)) {
        neighbours.push_back(link.id);
        distances.push_back(link.distance);
      }
      // Tested before the count is narrowed to the 32-bit list offset below, which could not
      // represent it.
      if (neighbours.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return index_error("HNSW graph has too many links for one batch: 2^31 or more");
      }
      ids.push_back(static_cast<std::uint32_t>(id));
      offsets.push_back(static_cast<std::int32_t>(neighbours.size()));
    }
    // The offsets count the rows written, which are the level's node count.
    metadata.level_offsets.push_back(ids.size());
  }
  QUARN_ASSIGN_OR_RETURN(auto json, hnsw_metadata_to_json(metadata));

  // The offsets are copied for the first list and moved into the second, so these two calls cannot
  // trade places.
  auto neighbour_lists =
      columnar::ListArray::make(offsets, columnar::UInt32Array::from(std::move(neighbours)));
  auto distance_lists = columnar::ListArray::make(
      std::move(offsets), columnar::Float32Array::from(std::move(distances)));
  if (!neighbour_lists)
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(neighbour_lists.error()));
  if (!distance_lists)
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(distance_lists.error()));
  // Taken before `ids` is moved into its column.
  const auto rows = static_cast<std::int64_t>(ids.size());
  auto schema = columnar::Schema::make(hnsw_graph_schema()->fields(),
                                       {{std::string(kHnswMetadataKey), std::move(json)}});
  // The unchecked constructor relies on equal column lengths. The loop above gives that, pushing
  // exactly one id and one offset for each row, with the leading 0 as the extra offset that a list
  // array needs.
  return columnar::RecordBatch::make_unchecked(
      std::move(schema),
      {columnar::UInt32Array::from(std::move(ids)), *neighbour_lists, *distance_lists}, rows);
}

Result<HnswPtr> hnsw_from_batch(const columnar::RecordBatch& batch) {
  // With no rows the metadata is not read at all, so an empty graph comes back with default params
  // whatever it was written with.
  if (batch.num_rows() == 0) return std::make_shared<const HNSW>(HnswBuildParams{}, 0, 0, 1, 0, 0);
  const std::string* text = metadata_value(batch.schema()->metadata(), kHnswMetadataKey);
  if (!text) return index_error(fmt::format("{} not found", kHnswMetadataKey));
  auto metadata = hnsw_metadata_from_json(*text);
  if (!metadata) {
    return index_error(fmt::format("Failed to decode HNSW metadata: {}, json: {}",
                                   metadata.error().text(), *text));
  }
  const auto rows = static_cast<std::uint64_t>(batch.num_rows());
  QUARN_TRY(check_level_offsets(metadata->level_offsets, rows));
  QUARN_ASSIGN_OR_RETURN(const GraphColumns columns, graph_columns(batch));
  const std::vector<std::uint64_t>& offsets = metadata->level_offsets;
  const std::size_t levels = offsets.size() - 1;
  // Each node has one row on level 0, so the size of that level is the number of nodes. The
  // offsets check has already made sure that index 1 exists.
  const std::size_t n = offsets[1];
  // This also refuses a batch whose level 0 is empty while higher levels have rows, as no entry
  // point is below 0.
  if (metadata->entry_point >= n) {
    return index_error(
        fmt::format("HNSW entry point {} is not one of the {} nodes", metadata->entry_point, n));
  }

  // A node holding level l holds every level below it, with one row at each: so the lists
  // to allocate never outnumber the rows.
  std::vector<std::size_t> node_levels(n, 0);
  for (std::size_t level = 0; level < levels; ++level) {
    for (std::uint64_t row = offsets[level]; row < offsets[level + 1]; ++row) {
      const std::uint32_t id = columns.ids[row];
      if (id >= n) {
        return index_error(
            fmt::format("HNSW node id {} at level {} is not below the {} nodes", id, level, n));
      }
      // A second row for a node on level 0 finds 1 instead of 0 and fails; a node with rows at
      // levels 0 and 2 finds 1 at level 2 and fails. As level 0 has n rows with ids below n and no
      // repeats, each node ends up with at least one level.
      if (node_levels[id] != level) {
        return index_error(fmt::format(
            "HNSW node {} has a row at level {} without exactly one at each level up to it", id,
            level));
      }
      node_levels[id] = level + 1;
    }
  }

  QUARN_ASSIGN_OR_RETURN(const std::size_t threads, quarn_core::compute_thread_count());
  auto graph = std::make_shared<HNSW>(metadata->params, n, levels, 2 * threads, 2 * threads, 0);
  graph->set_entry_point(metadata->entry_point);
  // The levels must exist before the loop below stores links into them.
  for (std::size_t id = 0; id < n; ++id) graph->node(id).init_levels(node_levels[id]);
  for (std::size_t level = 0; level < levels; ++level) {
    for (std::uint64_t row = offsets[level]; row < offsets[level + 1]; ++row) {
      const auto r = static_cast<std::int64_t>(row);
      const auto ids = columns.neighbour_items.subspan(
          static_cast<std::size_t>(columns.neighbours->value_offset(r)),
          static_cast<std::size_t>(columns.neighbours->value_length(r)));
      const auto distances = columns.distance_items.subspan(
          static_cast<std::size_t>(columns.distances->value_offset(r)),
          static_cast<std::size_t>(columns.distances->value_length(r)));
      std::vector<HnswLink> links;
      links.reserve(std::min(ids.size(), distances.size()));
      // Ids and distances are paired up to the shorter of the two lists.
      for (std::size_t i = 0; i < std::min(ids.size(), distances.size()); ++i) {
        // Neighbour ids are used to index nodes during a search, so one out of range is refused
        // here.
        if (ids[i] >= n) {
          return index_error(
              fmt::format("HNSW neighbour id {} of node {} at level {} is not below the {} nodes",
                          ids[i], columns.ids[row], level, n));
        }
        links.push_back({ids[i], distances[i]});
      }
      graph->node(columns.ids[row]).set_links(level, std::move(links));
    }
    // Storing links does not update the counters, so they are taken from the offsets. The packed
    // base layer is requested only after this loop, once all the lists are in place.
    graph->set_nodes_at_level(level, offsets[level + 1] - offsets[level]);
  }
  (void)graph->base_layer();
  // The graph is changeable up to this point; the returned pointer gives access to a const graph
  // only.
  return graph;
}

}  // namespace quarn_index
