// Arbitrary graph batches and metadata texts handed to the graph loader: refusals are fine,
// crashes and reads outside the nodes are not. A graph that loads is searched over a storage
// of its own node count, as a partition search would.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/hnsw/format.h"

namespace {

// Keeps batches small. The same bound limits the plausible ids, and since valid ids lie below the
// level-0 row count, the id 64 is outside every batch made here.
constexpr std::size_t kMaxRows = 64;

// Draws up to six items per row and fills one of the two vectors, ids or distances, as floats
// chooses. Neighbours and distances come from separate calls, so their row lengths may differ.
// Returns null when the array cannot be made.
std::shared_ptr<const columnar::ListArray> list_of(FuzzedDataProvider& input, std::size_t rows,
                                                   bool floats) {
  std::vector<std::int32_t> offsets{0};
  std::vector<std::uint32_t> ids;
  std::vector<float> distances;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < length; ++i) {
      if (floats) {
        distances.push_back(input.ConsumeFloatingPoint<float>());
      } else {
        // One branch keeps ids near the real node range so that some graphs can load; the other
        // takes any 32-bit value.
        ids.push_back(input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, kMaxRows)
                                          : input.ConsumeIntegral<std::uint32_t>());
      }
    }
    offsets.push_back(static_cast<std::int32_t>(floats ? distances.size() : ids.size()));
  }
  auto list = floats ? columnar::ListArray::make(offsets, columnar::Float32Array::from(distances))
                     : columnar::ListArray::make(offsets, columnar::UInt32Array::from(ids));
  return list ? *list : nullptr;
}

// Returns either raw text, which exercises the JSON reader, or well-formed metadata, which can get
// past it to the checks on offsets and entry point.
std::string metadata_text(FuzzedDataProvider& input, std::size_t rows) {
  if (input.ConsumeBool()) return input.ConsumeRandomLengthString(256);
  nlohmann::ordered_json params = {{"max_level", input.ConsumeIntegralInRange<int>(0, 9)},
                                   {"m", input.ConsumeIntegralInRange<int>(0, 40)},
                                   {"ef_construction", input.ConsumeIntegralInRange<int>(0, 200)},
                                   {"prefetch_distance", nullptr}};
  if (input.ConsumeBool()) params["prefetch_distance"] = input.ConsumeIntegralInRange<int>(0, 8);
  std::vector<std::uint64_t> offsets{0};
  const std::size_t levels = input.ConsumeIntegralInRange<std::size_t>(0, 5);
  for (std::size_t l = 0; l < levels; ++l) {
    // Drawing rows itself helps the last offset match the batch. The range goes one past it, so
    // with 4 rows an offset may be 5, and the draws are unordered, so offsets may decrease.
    offsets.push_back(
        input.ConsumeBool() ? rows : input.ConsumeIntegralInRange<std::uint64_t>(0, rows + 1));
  }
  nlohmann::ordered_json json = {{"entry_point", input.ConsumeIntegralInRange<int>(0, 2)},
                                 {"params", params},
                                 {"level_offsets", offsets}};
  return json.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t rows = input.ConsumeIntegralInRange<std::size_t>(0, kMaxRows);
  std::vector<std::uint32_t> ids(rows);
  for (auto& id : ids) id = input.ConsumeIntegralInRange<std::uint32_t>(0, kMaxRows);
  const auto neighbours = list_of(input, rows, false);
  const auto distances = list_of(input, rows, true);
  if (!neighbours || !distances) return 0;
  const std::string metadata = metadata_text(input, rows);
  (void)quarn_index::hnsw_metadata_from_json(metadata);

  auto schema = columnar::Schema::make(quarn_index::hnsw_graph_schema()->fields(),
                                       {{"quarn:hnsw", metadata}});
  auto batch = columnar::RecordBatch::make(
      schema, {columnar::UInt32Array::from(std::move(ids)), neighbours, distances});
  if (!batch) return 0;
  // From here on a graph has passed the loader's checks, so writing it back and searching it must
  // both cope with whatever links it holds.
  const auto graph = quarn_index::hnsw_from_batch(**batch);
  if (!graph) return 0;
  (void)quarn_index::hnsw_to_batch(**graph);

  const std::size_t n = (*graph)->len();
  // Two values per node give the storage one vector for each node id the search can reach. The
  // vectors repeat after seven nodes, node 7 equalling node 0 at (0, 1), so larger graphs also
  // meet equal distances.
  std::vector<float> values(n * 2);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7);
  auto vectors = columnar::FixedSizeListArray::make(columnar::Float32Array::from(values), 2);
  if (!vectors) return 0;
  auto storage = quarn_index::flat_storage_new(*vectors, quarn_linalg::DistanceType::L2);
  if (!storage) return 0;
  quarn_index::PartitionQuery query;
  query.query = columnar::Float32Array::from({1.0f, 2.0f});
  query.k = 3;
  (void)quarn_index::hnsw_search(**graph, query, **storage, *quarn_index::no_prefilter());
  return 0;
}
