/*
 * Checks the stored form of a graph from three sides: the exact batch and JSON text written for a
 * small hand-made graph, a reloaded graph compared link by link with the built one, and malformed
 * batches that loading must refuse. The small cases share a fixture: lists and distance_lists
 * build the list columns, graph_batch joins them with node ids and an unchecked metadata text, and
 * example_batch supplies a valid three-node graph whose metadata a test can replace.
 */
#include "quarn-index/vector/hnsw/format.h"

#include <gtest/gtest.h>

#include <random>

#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/test_batches.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;

// Flattens the rows into one item array plus running end offsets. The rows {1, 2}, {0}, {0, 1}, {}
// become items 1, 2, 0, 0, 1 and offsets 0, 2, 3, 5, 5, where the repeated 5 is the empty last
// row.
std::shared_ptr<const columnar::ListArray> lists(
    const std::vector<std::vector<std::uint32_t>>& rows) {
  std::vector<std::int32_t> offsets{0};
  std::vector<std::uint32_t> items;
  for (const auto& row : rows) {
    items.insert(items.end(), row.begin(), row.end());
    offsets.push_back(static_cast<std::int32_t>(items.size()));
  }
  return columnar::ListArray::make(offsets, columnar::UInt32Array::from(std::move(items))).value();
}

// Computes its offsets from its own rows and not from the id lists, so a test can give a node more
// or fewer distances than neighbours.
std::shared_ptr<const columnar::ListArray> distance_lists(
    const std::vector<std::vector<float>>& rows) {
  std::vector<std::int32_t> offsets{0};
  std::vector<float> items;
  for (const auto& row : rows) {
    items.insert(items.end(), row.begin(), row.end());
    offsets.push_back(static_cast<std::int32_t>(items.size()));
  }
  return columnar::ListArray::make(offsets, columnar::Float32Array::from(std::move(items))).value();
}

// The fields come from hnsw_graph_schema, so these batches can differ from a valid one in values
// and metadata but not in column names or types. The three column arguments need the same number
// of rows.
columnar::RecordBatchRef graph_batch(std::vector<std::uint32_t> ids,
                                     const std::vector<std::vector<std::uint32_t>>& neighbours,
                                     const std::vector<std::vector<float>>& distances,
                                     std::string metadata) {
  auto schema =
      columnar::Schema::make(hnsw_graph_schema()->fields(), {{"quarn:hnsw", std::move(metadata)}});
  return columnar::RecordBatch::make(schema, {columnar::UInt32Array::from(std::move(ids)),
                                              lists(neighbours), distance_lists(distances)})
      .value();
}

// The level offsets 0, 3, 4 make rows 0 to 2 level 0 and row 3 level 1. Key order and the lack of
// spaces matter here, because the writer's output is compared with this text as a string.
const std::string kExample =
    R"({"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]})";

// Nodes 0, 1, 2 at level 0 and node 0 at level 1.
columnar::RecordBatchRef example_batch(std::string metadata = kExample) {
  // The last row is node 0 again, alone at level 1 and so without neighbours. Links need not be
  // mutual: node 2 lists node 1 at 2.0 while node 1 lists only node 0.
  return graph_batch({0, 1, 2, 0}, {{1, 2}, {0}, {0, 1}, {}},
                     {{0.5f, 1.5f}, {0.5f}, {1.5f, 2.0f}, {}}, std::move(metadata));
}

TEST(HnswFormat, ThreeNodeExampleIsByteExact) {
  HnswBuildParams params;
  // The other parameters keep their defaults, so the comparison with kExample also pins m at 20,
  // ef_construction at 150 and prefetch_distance at 2.
  params.max_level = 2;
  HNSW graph(params, 3, 2, 1, 1, 0);
  graph.node(0).init_levels(2);
  graph.node(1).init_levels(1);
  graph.node(2).init_levels(1);
  graph.node(0).set_links(0, {{1, 0.5f}, {2, 1.5f}});
  graph.node(1).set_links(0, {{0, 0.5f}});
  graph.node(2).set_links(0, {{0, 1.5f}, {1, 2.0f}});
  // This graph is filled by hand, so the node counts per level are set by hand too and must agree
  // with init_levels above. Their running sums 0, 3, 4 are the expected level_offsets.
  graph.set_nodes_at_level(0, 3);
  graph.set_nodes_at_level(1, 1);
  const auto batch = hnsw_to_batch(graph).value();
  EXPECT_EQ(batch->schema()->metadata(), (columnar::Metadata{{"quarn:hnsw", kExample}}));
  EXPECT_EQ(*batch, *example_batch());
  EXPECT_EQ(batch->schema()->field(1)->type().to_string(),
            hnsw_graph_schema()->field(1)->type().to_string());
}

TEST(HnswFormat, OneNodeOfSevenLevelsIsSevenRows) {
  const auto storage =
      flat_storage_new(testing::floats({1.0f, 2.0f}, 2), quarn_linalg::DistanceType::L2).value();
  const auto graph = hnsw_build(HnswBuildParams{}, *storage).value();
  const auto batch = hnsw_to_batch(*graph).value();
  // A single node under the default parameters sits on all seven levels, and each level gives it a
  // row of its own.
  ASSERT_EQ(batch->num_rows(), 7);
  const auto metadata =
      hnsw_metadata_from_json(*metadata_value(batch->schema()->metadata(), "quarn:hnsw")).value();
  EXPECT_EQ(metadata.level_offsets, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(metadata.params, HnswBuildParams{});
  const auto ids = columnar::as<columnar::UInt32Array>(*batch->column(0))->values();
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()), std::vector<std::uint32_t>(7, 0));
}

TEST(HnswFormat, WriteThenReadReproducesTheGraph) {
  constexpr std::size_t kRows = 800, kDim = 8;
  const std::vector<float> values = testing::uniform_values(kRows * kDim, 3);
  const auto storage =
      flat_storage_new(testing::floats(values, kDim), quarn_linalg::DistanceType::L2).value();
  HnswBuildParams params;
  params.m = 4;  // a low m gives several populated levels
  const auto graph = hnsw_build(params, *storage).value();
  const auto batch = hnsw_to_batch(*graph).value();
  const auto read = hnsw_from_batch(*batch).value();
  ASSERT_EQ(read->len(), kRows);
  EXPECT_EQ(read->params(), params);
  EXPECT_EQ(read->nodes_per_level(), graph->nodes_per_level());
  // Guards the test itself: if no node reached level 2, comparing the upper levels would show
  // little.
  EXPECT_GT(graph->nodes_per_level()[2], 0u);
  EXPECT_EQ(read->num_levels(), 7u);
  for (std::size_t id = 0; id < kRows; ++id) {
    for (std::size_t level = 0; level < 7; ++level) {
      // Levels above a node's own are asked for as well; they read as empty lists, so a link
      // loaded into too high a level would show up here.
      ASSERT_EQ(read->node(id).links(level), graph->node(id).links(level)) << id << " " << level;
      EXPECT_EQ(*hnsw_link_ids(read->node(id), level), *hnsw_link_ids(graph->node(id), level));
    }
    EXPECT_EQ(*hnsw_base_link_ids(read->node(id)), *hnsw_base_link_ids(graph->node(id)));
  }
  EXPECT_EQ(*hnsw_to_batch(*read).value(), *batch);
  // Twice the compute threads' generators after loading.
  const std::size_t threads = quarn_core::compute_thread_count().value();
  EXPECT_EQ(read->queue_capacity(), std::max<std::size_t>(2 * threads, 1));

  PartitionQuery query;
  // The query is vector 0 itself, and both searches use the same storage, so a differing result
  // would come from the reloaded graph.
  query.query = columnar::Float32Array::from(std::span<const float>(values).subspan(0, kDim));
  query.k = 5;
  EXPECT_EQ(*hnsw_search(*read, query, *storage, *no_prefilter()).value(),
            *hnsw_search(*graph, query, *storage, *no_prefilter()).value());
}

TEST(HnswFormat, NullPrefetchReadsBackAsNone) {
  const auto read =
      hnsw_from_batch(
          *example_batch(
              R"({"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":null},"level_offsets":[0,3,4]})"))
          .value();
  EXPECT_EQ(read->params().prefetch_distance, std::nullopt);
  EXPECT_EQ(read->node(2).links(0), (std::vector<HnswLink>{{0, 1.5f}, {1, 2.0f}}));
  // The number of levels follows from how many rows carry the node: node 0 is in rows 0 and 3,
  // node 1 in row 1 alone.
  EXPECT_EQ(read->node(0).levels(), 2u);
  EXPECT_EQ(read->node(1).levels(), 1u);
  EXPECT_TRUE(read->node(1).links(1).empty());
  HnswMetadata metadata{0, read->params(), {0, 3, 4}};
  EXPECT_EQ(
      hnsw_metadata_to_json(metadata).value(),
      R"({"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":null},"level_offsets":[0,3,4]})");
}

TEST(HnswFormat, EmptyBatchIsTheDefaultEmptyGraph) {
  const auto empty = columnar::RecordBatch::make_empty(hnsw_graph_schema());
  // This batch carries no quarn:hnsw entry and still loads, so the row count has to be looked at
  // before the metadata.
  const auto graph = hnsw_from_batch(*empty).value();
  EXPECT_EQ(graph->len(), 0u);
  EXPECT_EQ(graph->params(), HnswBuildParams{});
  EXPECT_EQ(graph->num_levels(), 0u);
  EXPECT_EQ(graph->entry_point(), 0u);
  EXPECT_EQ(graph->queue_capacity(), 1u);
  EXPECT_EQ(graph->take_generator(), nullptr);
}

TEST(HnswFormat, MetadataJsonForms) {
  const HnswMetadata example{0, {2, 20, 150, 2}, {0, 3, 4}};
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted cases mix object and array forms, even an array for params inside an object.
  // Among the refused, 65536 is one above the largest 16-bit max_level, and a missing
  // prefetch_distance fails although an explicit null is accepted.
  for (
      const Case& c : std::vector<Case>{
          {kExample, true},
          {R"({"level_offsets":[0,3,4],"params":{"prefetch_distance":2,"ef_construction":150,"m":20,"max_level":2},"entry_point":0,"other":[1]})",
           true},
          {R"([0,[2,20,150,2],[0,3,4]])", true},
          {R"({"entry_point":0,"params":[2,20,150,2],"level_offsets":[0,3,4]})", true},
          {R"( {"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]} )",
           true},
          {kExample + "x", false},
          {kExample + "{}", false},
          {R"({"entry_point":0,"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]})",
           false},
          {R"({"entry_point":0,"params":{"max_level":2,"m":20,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]})",
           false},
          {R"({"entry_point":0,"params":{"max_level":65536,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]})",
           false},
          {R"({"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150},"level_offsets":[0,3,4]})",
           false},
          {R"({"entry_point":-1,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]})",
           false},
          {R"([0,[2,20,150],[0,3,4]])", false},
          {R"([0,[2,20,150,2],[0,3,4],5])", false},
          {R"("text")", false},
          {"", false},
      }) {
    const auto parsed = hnsw_metadata_from_json(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*parsed, example) << c.text;
    } else {
      EXPECT_EQ(parsed.error().kind(), QuarnErrorKind::Arrow) << c.text;
    }
  }
  // The same parse failure reaches a caller of hnsw_from_batch as Index instead of Arrow, wrapped
  // so that both the reader's text and the refused JSON stay visible.
  const auto refused = hnsw_from_batch(*example_batch(kExample + "x"));
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to decode HNSW metadata: "));
  EXPECT_TRUE(refused.error().text().ends_with(", json: " + kExample + "x"));
}

TEST(HnswFormat, BatchesThatDoNotDescribeAGraphAreRefused) {
  const std::string head =
      R"({"entry_point":0,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":)";
  struct Case {
    const char* what;
    columnar::RecordBatchRef batch;
  };
  auto without_metadata = example_batch()->with_metadata({});
  auto nullable_ids =
      columnar::UInt32Array::from(std::vector<std::optional<std::uint32_t>>{0, std::nullopt, 2, 0});
  // With three rows at level 0 the valid ids are 0 to 2, at upper levels too, so 3 is the first
  // one refused. In the case with five rows, node 1 has rows at levels 0 and 2 but none at level
  // 1. The decreasing offsets 0, 3, 2, 4 start at 0 and end at the row count, so checking the ends
  // alone would let them through.
  for (
      const Case& c : std::vector<Case>{
          {"neighbour id at n",
           graph_batch({0, 1, 2, 0}, {{1, 3}, {0}, {0}, {}}, {{1, 1}, {1}, {1}, {}}, kExample)},
          {"upper-level neighbour id at n",
           graph_batch({0, 1, 2, 0}, {{1}, {0}, {0}, {7}}, {{1}, {1}, {1}, {1}}, kExample)},
          {"node id outside level 0",
           graph_batch({0, 1, 3, 0}, {{}, {}, {}, {}}, {{}, {}, {}, {}}, kExample)},
          {"node twice at level 0",
           graph_batch({0, 1, 1, 0}, {{}, {}, {}, {}}, {{}, {}, {}, {}}, kExample)},
          {"upper level without the level below",
           graph_batch({0, 1, 2, 0, 1}, {{}, {}, {}, {}, {}}, {{}, {}, {}, {}, {}},
                       head + "[0,3,4,5]}")},
          {"upper node id outside level 0",
           graph_batch({0, 1, 2, 5}, {{}, {}, {}, {}}, {{}, {}, {}, {}}, kExample)},
          {"decreasing offsets", example_batch(head + "[0,3,2,4]}")},
          {"offsets short of the rows", example_batch(head + "[0,3]}")},
          {"offsets past the rows", example_batch(head + "[0,3,5]}")},
          {"offsets not from 0", example_batch(head + "[1,3,4]}")},
          {"no offsets", example_batch(head + "[]}")},
          {"entry point outside",
           example_batch(
               R"({"entry_point":3,"params":{"max_level":2,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,3,4]})")},
          {"no metadata", without_metadata},
          {"null id", testing::make_batch({{"__vector_id", nullable_ids},
                                           {"__neighbors", lists({{}, {}, {}, {}})},
                                           {"_distance", distance_lists({{}, {}, {}, {}})}})
                          ->with_metadata({{"quarn:hnsw", kExample}})},
          {"mistyped ids",
           testing::make_batch({{"__vector_id", columnar::UInt64Array::from({0, 1, 2, 0})},
                                {"__neighbors", lists({{}, {}, {}, {}})},
                                {"_distance", distance_lists({{}, {}, {}, {}})}})
               ->with_metadata({{"quarn:hnsw", kExample}})},
          {"missing distances",
           testing::make_batch({{"__vector_id", columnar::UInt32Array::from({0, 1, 2, 0})},
                                {"__neighbors", lists({{}, {}, {}, {}})}})
               ->with_metadata({{"quarn:hnsw", kExample}})},
      }) {
    const auto result = hnsw_from_batch(*c.batch);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().kind(), QuarnErrorKind::Index) << c.what;
  }
  EXPECT_EQ(hnsw_from_batch(*without_metadata).error().text(), "quarn:hnsw not found");
  // Lists of unequal length pair up to the shorter one.
  const auto paired = hnsw_from_batch(*graph_batch({0, 1, 2, 0}, {{1, 2}, {0}, {}, {}},
                                                   {{0.5f}, {0.5f, 9.0f}, {}, {}}, kExample))
                          .value();
  // Node 0 has ids 1 and 2 but one distance, so the link to 2 is dropped; node 1 loses its spare
  // distance 9.0.
  EXPECT_EQ(paired->node(0).links(0), (std::vector<HnswLink>{{1, 0.5f}}));
  EXPECT_EQ(paired->node(1).links(0), (std::vector<HnswLink>{{0, 0.5f}}));
}

}  // namespace
}  // namespace quarn_index
