/*
 * Exercises graph construction and search on small in-memory vectors, from the drawing of levels
 * and the visited set up to recall against an exhaustive scan. Vectors travel as one flat
 * row-major array that is wrapped in a flat storage, built into a graph, and then searched with a
 * storage of the same rows, since the graph contributes links between positions and the storage
 * contributes distances and row ids. Results come back as a batch whose columns are read by
 * position. A structural check runs over built graphs of several shapes, and graphs put together
 * by hand serve where a test needs a list layout or a search path that a build would not
 * guarantee.
 */
#include "quarn-index/vector/hnsw/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "platform/base/log.h"
#include "quarn-core/mask.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/test_batches.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// Row r occupies the `dim` values from r * dim on, and the tests cut their query vectors out with
// `subspan` on that basis.
std::vector<float> random_values(std::size_t rows, std::size_t dim, unsigned seed) {
  return testing::uniform_values(rows * dim, seed);
}

// No row id column is given here, and the tests rely on a row's id then being its position in
// `values`.
std::shared_ptr<const FlatFloatStorage> storage_of(const std::vector<float>& values,
                                                   std::size_t dim,
                                                   DistanceType type = DistanceType::L2) {
  return flat_storage_new(testing::floats(values, static_cast<std::int32_t>(dim)), type).value();
}

// Leaving `ef` empty selects the default that `hnsw_query_ef` derives from k. The refine factor is
// left alone; tests that need one set it on the returned query.
PartitionQuery query_of(std::span<const float> vector, std::size_t k,
                        std::optional<std::uint32_t> ef = std::nullopt) {
  PartitionQuery q;
  q.query = columnar::Float32Array::from(vector);
  q.k = k;
  q.ef = ef;
  return q;
}

// Column 1 of a result batch holds the row ids and column 0 the distances, in matching order. The
// values are copied out, so the vector stays usable after the batch is gone.
std::vector<std::uint64_t> row_ids_of(const columnar::RecordBatch& batch) {
  const auto ids = columnar::as<columnar::UInt64Array>(*batch.column(1))->values();
  return {ids.begin(), ids.end()};
}

std::vector<float> distances_of(const columnar::RecordBatch& batch) {
  const auto d = columnar::as<columnar::Float32Array>(*batch.column(0))->values();
  return {d.begin(), d.end()};
}

// Every list within its level's capacity, and the level counters equal to the nodes that
// hold each level.
void expect_well_formed(const HNSW& graph) {
  // Counted from the nodes themselves, so that the comparison at the end is independent of the
  // graph's own counters.
  std::vector<std::uint64_t> holding(graph.num_levels(), 0);
  for (std::size_t id = 0; id < graph.len(); ++id) {
    const HnswNode& node = graph.node(id);
    for (std::size_t level = 0; level < node.levels(); ++level) {
      ++holding[level];
      const auto links = node.links(level);
      // A failing ASSERT leaves only this helper, not the test that called it, so the caller
      // carries on with its next statement.
      ASSERT_LE(links.size(), hnsw_level_capacity(graph.params(), level)) << id << " " << level;
      // The id list is a second view of the same links and has to match them entry by entry, order
      // included.
      const auto ids = hnsw_link_ids(node, level);
      ASSERT_EQ(ids->size(), links.size());
      for (std::size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ((*ids)[i], links[i].id);
        EXPECT_NE(links[i].id, id);
        // A neighbour must itself exist on this level, because a walk along the level goes on from
        // the neighbour's own list there.
        EXPECT_GT(graph.node(links[i].id).levels(), level);
      }
    }
  }
  EXPECT_EQ(graph.nodes_per_level(), holding);
  // Each node holds level 0, so its counter is also the size of the graph.
  EXPECT_EQ(graph.nodes_per_level()[0], graph.len());
}

TEST(HnswParams, DefaultsAndDisplay) {
  const HnswBuildParams params;
  EXPECT_EQ(params.max_level, 7);
  EXPECT_EQ(params.m, 20u);
  EXPECT_EQ(params.ef_construction, 150u);
  EXPECT_EQ(params.prefetch_distance, std::optional<std::uint64_t>(2));
  const HNSW graph(params, 0, 7, 1, 1, 0);
  EXPECT_EQ(graph.to_string(), "HNSW(max_layers: 7)");
  // The base level takes 2 * m = 40 links and each level above it m = 20.
  EXPECT_EQ(hnsw_level_capacity(params, 0), 40u);
  EXPECT_EQ(hnsw_level_capacity(params, 3), 20u);
}

// The generator is asked for 1, 100 and then 64 ids. Capacity goes from 1 to 128, the next power
// of two, and stays there for the smaller request.
TEST(HnswVisited, GrowsInPowersOfTwoAndResetsTouchedIds) {
  VisitedGenerator generator(0);
  EXPECT_EQ(generator.acquire(1).size(), 0u);
  EXPECT_EQ(generator.capacity(), 1u);
  {
    // The inner block ends this set's life before the next `acquire`, so any mark it left behind
    // would show up in the set that follows.
    VisitedSet set = generator.acquire(100);
    EXPECT_EQ(generator.capacity(), 128u);
    EXPECT_TRUE(set.insert(3));
    EXPECT_FALSE(set.insert(3));
    // Id 127 lies beyond the 100 asked for but within the rounded capacity, and is the last id
    // that fits.
    EXPECT_TRUE(set.insert(127));
    EXPECT_TRUE(set.contains(127));
    EXPECT_FALSE(set.contains(4));
    EXPECT_EQ(set.size(), 2u);
  }
  // Since capacity did not shrink to 64, asking about id 127 is still within range.
  VisitedSet again = generator.acquire(64);
  EXPECT_EQ(generator.capacity(), 128u);
  EXPECT_FALSE(again.contains(3));
  EXPECT_FALSE(again.contains(127));
  EXPECT_EQ(generator.to_string(), "VisitedGenerator { visited: 128 bits }");
}

// The level is -ln(U) / ln(m), truncated and capped at max_level - 1, which is 6 with the default
// params. U is made of the top 24 bits of r, so 0x100 gives 2^-24 while 0xff, with only the low
// eight bits set, gives 0.
TEST(HnswLevels, DrawInSinglePrecision) {
  HnswBuildParams params;
  struct Case {
    std::uint32_t r;
    std::uint64_t m;
    std::uint16_t level;
  };
  for (const Case& c : std::vector<Case>{
           {0x80000000u, 20, 0},  // U = 0.5
           {0x00000100u, 20, 5},  // U = 2^-24: 16.64 / 3.00
           {0x000000ffu, 20, 6},  // U = 0: capped at max_level - 1
           {0xffffff00u, 20, 0},
           {0x00010000u, 2, 6},  // 15.94 / 0.69, capped
           {0x00400000u, 4, 2},  // U = 2^-10: 6.93 / 1.39 = 5.0 → 4.99…
           {0x80000000u, 1, 6},  // ln 1 = 0: every level is the top one
           {0xffffff00u, 1, 6},
       }) {
    params.m = c.m;
    // In exact arithmetic this quotient is 10 ln 2 / (2 ln 2) = 5, right on a truncation boundary,
    // so rounding decides between 4 and 5. The expectation is therefore computed with the same
    // float operations instead of being written down.
    if (c.r == 0x00400000u) {
      const float x = -std::log(0x1p-10f) * (1.0f / std::log(4.0f));
      EXPECT_EQ(hnsw_draw_level(c.r, params), static_cast<std::uint16_t>(x));
    } else {
      EXPECT_EQ(hnsw_draw_level(c.r, params), c.level) << std::hex << c.r << " m " << c.m;
    }
  }
}

// `rows` vectors around 100 random centres, each coordinate of the centre plus noise of a
// fifth of its range: random data with the shape that embeddings have.
std::vector<float> clustered_values(std::size_t rows, std::size_t dim, unsigned seed) {
  // Three different seeds keep the centres, the noise and the choice of centre from repeating one
  // another's sequence.
  const auto centres = testing::uniform_values(100 * dim, seed);
  const auto noise = testing::uniform_values(rows * dim, seed + 1);
  std::mt19937 random(seed + 2);
  std::vector<float> values(rows * dim);
  for (std::size_t i = 0; i < rows; ++i) {
    // The raw output of mt19937 is fixed by the standard, whereas the library distributions are
    // not, so the modulus picks the same centres on each platform.
    const std::size_t c = random() % 100;
    for (std::size_t e = 0; e < dim; ++e) {
      values[i * dim + e] = centres[c * dim + e] + 0.2f * noise[i * dim + e];
    }
  }
  return values;
}

// Recall is the share of the exact ten nearest rows that the graph search also returns, taken over
// all queries of a case. The default params are used for the build, so a change to them shows
// here.
TEST(HnswBuild, RecallAgainstExactSearch) {
  constexpr std::size_t kRows = 10'000, kDim = 64, kQueries = 100, kK = 10;
  struct Case {
    const char* data;
    std::vector<float> values;  // the rows, then the queries
    std::optional<std::uint32_t> ef;
  };
  // `rows` is taken by value and extended, which puts the queries directly behind the rows, the
  // layout that `clustered_values` yields when asked for kRows + kQueries vectors. Drawing the
  // clustered queries in that same call gives them the same centres as the rows.
  auto with_queries = [](std::vector<float> rows, const std::vector<float>& queries) {
    rows.insert(rows.end(), queries.begin(), queries.end());
    return rows;
  };
  // Uniform data in 64 dimensions has no structure to exploit: no graph of this m reaches
  // 0.95 there at the query default ef of 15 (the bench measures the peer library at about
  // 0.55 on these very rows), so that case is held to a wider candidate list.
  const std::vector<Case> cases{
      {"clustered, default ef", clustered_values(kRows + kQueries, kDim, 7), std::nullopt},
      {"uniform, ef 150",
       with_queries(random_values(kRows, kDim, 7), random_values(kQueries, kDim, 8)), 150},
  };
  for (const Case& c : cases) {
    // Only the first kRows vectors are stored. The queries stay out of the graph, so no query can
    // score by finding itself.
    const auto rows = std::span<const float>(c.values).subspan(0, kRows * kDim);
    const auto storage = storage_of({rows.begin(), rows.end()}, kDim);
    // The capture has to exist before the build starts, or the message it looks for would already
    // have gone by.
    base::LogCapture capture(base::LevelFilter::Info);
    const auto graph = hnsw_build(HnswBuildParams{}, *storage).value();
    EXPECT_TRUE(
        capture.contains("Building HNSW graph: num=10000, max_levels=7, m=20, "
                         "ef_construction=150, distance_type:l2"));
    expect_well_formed(*graph);
    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const auto vector = std::span<const float>(c.values).subspan((kRows + q) * kDim, kDim);
      // The exhaustive scan over the same storage is the ground truth, and needs no `ef`.
      const auto exact =
          flat_sub_index_search(query_of(vector, kK), *no_prefilter(), *storage).value();
      const auto approximate =
          hnsw_search(*graph, query_of(vector, kK, c.ef), *storage, *no_prefilter());
      ASSERT_TRUE(approximate.has_value()) << approximate.error().to_string();
      const auto got = row_ids_of(**approximate);
      ASSERT_EQ(got.size(), kK);
      const auto d = distances_of(**approximate);
      EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
      const auto want = row_ids_of(*exact);
      const std::set<std::uint64_t> truth(want.begin(), want.end());
      // Only membership counts, not the rank. With 100 queries of 10 results there are 1000
      // possible hits, and the bound below asks for 950.
      for (const auto id : got) found += truth.count(id);
    }
    EXPECT_GE(static_cast<double>(found) / (kQueries * kK), 0.95) << c.data;
  }
}

// Also run with QUARN_CPU_THREADS=8, where insertions interleave on eight threads.
TEST(HnswBuildThreads, ListsStayWithinCapacity) {
  constexpr std::size_t kDim = 16;
  // The base level may hold 4, 10 and 40 links for these m, the upper levels 2, 5 and 20. Small
  // capacities make lists overflow often, which is when they have to be cut back. The value of m
  // doubles as the seed.
  for (const std::uint64_t m : {2u, 5u, 20u}) {
    const auto values = random_values(3'000, kDim, static_cast<unsigned>(m));
    const auto storage = storage_of(values, kDim);
    HnswBuildParams params;
    params.m = m;
    params.ef_construction = 40;
    const auto graph = hnsw_build(params, *storage).value();
    expect_well_formed(*graph);
    // Every row finds itself.
    std::size_t self = 0;
    // Steps of 97 visit rows 0, 97, ... 2910, which is 31 rows, so the bound of 30 below tolerates
    // one miss.
    for (std::size_t row = 0; row < 3'000; row += 97) {
      const auto vector = std::span<const float>(values).subspan(row * kDim, kDim);
      const auto result = hnsw_search(*graph, query_of(vector, 1, 64), *storage, *no_prefilter());
      self += row_ids_of(**result).front() == row;
    }
    // Two neighbours a level leave the graph too sparse for that.
    if (m >= 5) {
      EXPECT_GE(self, 30u) << "m " << m;
    }
  }
}

// A drawn level would hardly ever be the top one at m = 20, so seven levels here show that the
// only node is put on each level and can serve as entry point from the top.
TEST(HnswBuild, OneRowIsOneSearchableNode) {
  const std::vector<float> values{1.0f, 2.0f};
  const auto storage = storage_of(values, 2);
  const auto graph = hnsw_build(HnswBuildParams{}, *storage).value();
  ASSERT_EQ(graph->len(), 1u);
  EXPECT_EQ(graph->node(0).levels(), 7u);
  EXPECT_EQ(graph->nodes_per_level(), std::vector<std::uint64_t>(7, 1));
  for (std::size_t level = 0; level < 7; ++level) EXPECT_TRUE(graph->node(0).links(level).empty());
  const auto result =
      hnsw_search(*graph, query_of(std::vector<float>{0.0f, 0.0f}, 3), *storage, *no_prefilter());
  // Three results are asked for and the single row is returned without an error. Its distance is 1
  // + 4 = 5, the squared L2 distance with no root taken.
  EXPECT_EQ(row_ids_of(**result), std::vector<std::uint64_t>{0});
  EXPECT_EQ(distances_of(**result), std::vector<float>{5.0f});
}

// An empty storage is valid input: the build gives a graph of no nodes that still has seven level
// counters, and a search of it gives an empty batch with the usual result schema. Refusals, in
// contrast, come back as errors whose kind is checked.
TEST(HnswBuild, NoRowsAndRefusals) {
  const auto empty = storage_of({}, 4);
  const auto graph = hnsw_build(HnswBuildParams{}, *empty).value();
  EXPECT_EQ(graph->len(), 0u);
  EXPECT_EQ(graph->nodes_per_level(), std::vector<std::uint64_t>(7, 0));
  const auto result =
      hnsw_search(*graph, query_of(std::vector<float>(4, 0.0f), 3), *empty, *no_prefilter());
  EXPECT_EQ((*result)->num_rows(), 0);
  EXPECT_EQ(*(*result)->schema(), *partition_result_schema());

  HnswBuildParams no_levels;
  no_levels.max_level = 0;
  EXPECT_EQ(hnsw_build(no_levels, *storage_of({1.0f}, 1)).error().kind(),
            QuarnErrorKind::InvalidInput);
  // This overload takes the vector column and a distance type directly. Two columns of the same
  // shape differ only in item type: 32-bit floats are accepted and 64-bit floats refused.
  const auto floats32 = testing::floats({1.0f, 2.0f}, 2);
  auto doubles = fixed_size_list_from_values(columnar::Float64Array::from({1.0, 2.0}), 2).value();
  EXPECT_TRUE(hnsw_build(HnswBuildParams{}, floats32, DistanceType::L2).has_value());
  const auto refused = hnsw_build(HnswBuildParams{}, doubles, DistanceType::L2);
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_TRUE(refused.error().to_string().starts_with("Not supported: not implemented"))
      << refused.error().to_string();
}

// With m = 1 the divisor ln 1 is 0, so each draw ends at the cap. All 60 nodes then hold all seven
// levels, with room for just two links at the base and one above it.
TEST(HnswBuild, OneAsMPutsEveryNodeOnTop) {
  const auto values = random_values(60, 4, 3);
  const auto storage = storage_of(values, 4);
  HnswBuildParams params;
  params.m = 1;
  const auto graph = hnsw_build(params, *storage).value();
  for (std::size_t id = 0; id < 60; ++id) EXPECT_EQ(graph->node(id).levels(), 7u);
  EXPECT_EQ(graph->nodes_per_level(), std::vector<std::uint64_t>(7, 60));
  expect_well_formed(*graph);
}

// The candidate list must be able to hold all results, counted after the refine factor is applied.
// Equality is the smallest `ef` accepted.
TEST(HnswSearch, EfAgainstK) {
  const auto values = random_values(50, 4, 4);
  const auto storage = storage_of(values, 4);
  const auto graph = hnsw_build(HnswBuildParams{}, *storage).value();
  const auto vector = std::span<const float>(values).subspan(0, 4);
  const auto equal = hnsw_search(*graph, query_of(vector, 5, 5), *storage, *no_prefilter());
  ASSERT_TRUE(equal.has_value());
  EXPECT_EQ((*equal)->num_rows(), 5);
  const auto below = hnsw_search(*graph, query_of(vector, 5, 4), *storage, *no_prefilter());
  EXPECT_EQ(below.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(below.error().text(), "ef must be greater than or equal to k");
  auto refined = query_of(vector, 5, 9);
  refined.refine_factor = 2;  // k' = 10 > ef
  EXPECT_EQ(hnsw_search(*graph, refined, *storage, *no_prefilter()).error().text(),
            "ef must be greater than or equal to k");

  struct Case {
    std::size_t k;
    std::optional<std::uint32_t> refine, ef;
    std::size_t want_k, want_ef;
  };
  // The default `ef` is k plus half of k, rounded down: 10 gives 15 and 1 gives 1. A refine factor
  // of 2 makes k 20 first, hence 30. An explicit `ef` of 40 is taken as it is.
  for (const Case& c : std::vector<Case>{
           {10, {}, {}, 10, 15}, {10, 2, {}, 20, 30}, {1, {}, {}, 1, 1}, {3, {}, 40, 3, 40}}) {
    auto q = query_of(vector, c.k, c.ef);
    q.refine_factor = c.refine;
    EXPECT_EQ(hnsw_query_k(q), c.want_k);
    EXPECT_EQ(hnsw_query_ef(q), c.want_ef);
  }
}

// A graph of `n` nodes without any links: a graph search reaches only node 0, so a result
// beyond it shows the exhaustive path.
HnswPtr unlinked_graph(std::size_t n) {
  auto graph = std::make_shared<HNSW>(HnswBuildParams{}, n, 1, 1, 1, 0);
  for (std::size_t id = 0; id < n; ++id) graph->node(id).init_levels(1);
  // The counters do not follow from `init_levels`, so the level's node count is set by hand, as
  // `hnsw_from_batch` does too.
  graph->set_nodes_at_level(0, n);
  return graph;
}

// The packed lists a search walks hold every node's lists as the nodes do, in slots of one
// width while the lists are of comparable length and packed tight past that.
TEST(HnswSearch, PackedListsHoldTheNodesLists) {
  struct Case {
    std::size_t longest;
    bool slots;
  };
  // All lists but one have at most three entries. The base list of node 5 is either 3 long, in
  // line with the rest, or 200 long, and that one outlier is enough to change the layout.
  for (const Case c : {Case{3, true}, Case{200, false}}) {
    SCOPED_TRACE(c.longest);
    constexpr std::size_t n = 20;
    auto graph = std::make_shared<HNSW>(HnswBuildParams{}, n, 3, 1, 1, 0);
    // Nodes hold 1, 2 or 3 levels in turn; node 5 gets three.
    for (std::size_t id = 0; id < n; ++id) graph->node(id).init_levels(1 + id % 3);
    for (std::uint32_t id = 0; id < n; ++id) {
      for (std::size_t level = 0; level < graph->node(id).levels(); ++level) {
        std::vector<HnswLink> links;
        const std::size_t size = id == 5 && level == 0 ? c.longest : (id + level) % 4;
        for (std::size_t k = 0; k < size; ++k) {
          // These ids only have to be below n. A node may link to itself here, as with k = 0 at
          // level 0, because the test compares lists and never searches the graph.
          links.push_back({static_cast<std::uint32_t>((id + 7 * k + level) % n), float(k)});
        }
        graph->node(id).set_links(level, std::move(links));
      }
    }
    // Asked for only after the last `set_links`, as the packed form is compared with the finished
    // lists. A stride of 0 marks the tight layout.
    const HNSW::BaseLayer& layer = graph->base_layer();
    EXPECT_EQ(layer.stride != 0, c.slots);
    for (std::uint32_t id = 0; id < n; ++id) {
      const auto base = layer.neighbours(id);
      EXPECT_EQ(std::vector<std::uint32_t>(base.begin(), base.end()),
                *graph->node(id).base_link_ids());
      // Both upper levels are asked about for each node, including nodes such as 0 that hold only
      // the base, so the two forms must also agree on a level that is absent.
      for (std::size_t level = 1; level < 3; ++level) {
        const auto upper = layer.upper_neighbours(id, level);
        EXPECT_EQ(std::vector<std::uint32_t>(upper.begin(), upper.end()),
                  *graph->node(id).link_ids(level))
            << id << " level " << level;
      }
    }
  }
}

PrefilterPtr allowing(std::span<const std::uint64_t> rows) {
  quarn_core::RowIdTreeMap allow;
  for (const auto row : rows) allow.insert(row);
  return mask_prefilter(quarn_core::RowIdMask::allow(std::move(allow)));
}

TEST(HnswSearch, FewAllowedRowsAreScoredExhaustively) {
  const auto values = random_values(100, 4, 5);
  const auto storage = storage_of(values, 4);
  const auto graph = unlinked_graph(100);
  const auto vector = std::span<const float>(values).subspan(0, 4);

  // Five of a hundred rows is below a tenth, which selects the exhaustive path. Row 0 is left out
  // on purpose: it is the only node a graph search could reach, so any result at all proves the
  // path.
  const std::vector<std::uint64_t> five{11, 23, 47, 68, 90};
  const auto few = hnsw_search(*graph, query_of(vector, 3), *storage, *allowing(five)).value();
  const auto exact = flat_sub_index_search(query_of(vector, 3), *allowing(five), *storage).value();
  EXPECT_EQ(row_ids_of(*few), row_ids_of(*exact));
  EXPECT_EQ(distances_of(*few), distances_of(*exact));
  // Asking for more rows than are allowed returns the five there are.
  const auto all_five =
      hnsw_search(*graph, query_of(vector, 10), *storage, *allowing(five)).value();
  EXPECT_EQ(all_five->num_rows(), 5);

  // Ten of a hundred is not below a tenth: the graph is searched, and it reaches no allowed
  // row from node 0.
  const std::vector<std::uint64_t> ten{11, 23, 47, 68, 90, 91, 92, 93, 94, 95};
  const auto many = hnsw_search(*graph, query_of(vector, 10), *storage, *allowing(ten)).value();
  EXPECT_EQ(many->num_rows(), 0);
  // With node 0 allowed, only it is found.
  std::vector<std::uint64_t> with_entry = ten;
  // Eleven allowed rows are still too many for the exhaustive path, so the other ten stay out of
  // reach.
  with_entry.push_back(0);
  const auto entry =
      hnsw_search(*graph, query_of(vector, 10), *storage, *allowing(with_entry)).value();
  EXPECT_EQ(row_ids_of(*entry), std::vector<std::uint64_t>{0});
}

TEST(HnswSearch, FilteredGraphSearchReturnsOnlyAllowedRows) {
  const auto values = random_values(2'000, 8, 6);
  const auto storage = storage_of(values, 8);
  const auto graph = hnsw_build(HnswBuildParams{}, *storage).value();
  std::vector<std::uint64_t> even;
  // Half of the rows are allowed, far above the tenth at which the search turns exhaustive, so
  // this runs through the graph.
  for (std::uint64_t r = 0; r < 2'000; r += 2) even.push_back(r);
  const auto vector = std::span<const float>(values).subspan(8, 8);  // row 1, not allowed
  const auto result =
      hnsw_search(*graph, query_of(vector, 10, 50), *storage, *allowing(even)).value();
  ASSERT_EQ(result->num_rows(), 10);
  for (const auto id : row_ids_of(*result)) EXPECT_EQ(id % 2, 0u);
}

TEST(HnswSearch, DuplicateRowIdsKeepTheNearer) {
  const std::vector<float> values{0.0f, 0.0f, 1.0f, 0.0f, 3.0f, 0.0f, 6.0f, 0.0f};
  // The graph is built from a storage without the custom ids. Its links refer to positions, so it
  // fits any storage that holds the same rows in the same order.
  const auto graph = hnsw_build(HnswBuildParams{}, *storage_of(values, 2)).value();
  // Rows 0 and 2 are both row 42.
  auto batch = testing::make_batch({{"_rowid", columnar::UInt64Array::from({42, 7, 42, 9})},
                                    {"flat", testing::floats(values, 2)}});
  const auto storage = flat_storage_from_batch(batch, DistanceType::L2).value();
  const auto result =
      hnsw_search(*graph, query_of(std::vector<float>{2.9f, 0.0f}, 4), *storage, *no_prefilter())
          .value();
  // From 2.9 the squared distances are 8.41, 3.61, 0.01 and 9.61. Row id 42 keeps the 0.01 of row
  // 2 and loses the 8.41 of row 0, which leaves three results although four were asked for.
  EXPECT_EQ(row_ids_of(*result), (std::vector<std::uint64_t>{42, 7, 9}));
  EXPECT_NEAR(distances_of(*result)[0], 0.01f, 1e-6f);
}

// Ten nodes against eleven stored rows is refused with an Index error before any result is
// returned, since node ids and storage positions would no longer correspond.
TEST(HnswSearch, RefusesAStorageOfAnotherRowCount) {
  const auto values = random_values(10, 4, 9);
  const auto graph = hnsw_build(HnswBuildParams{}, *storage_of(values, 4)).value();
  const std::vector<float> more = random_values(11, 4, 9);
  const auto result = hnsw_search(*graph, query_of(std::span<const float>(more).subspan(0, 4), 1),
                                  *storage_of(more, 4), *no_prefilter());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::Index);
}

TEST(HnswSearch, ConcurrentSearchesAgreeWithSequentialOnes) {
  constexpr std::size_t kDim = 16, kQueries = 64;
  const auto values = random_values(3'000, kDim, 10);
  const auto storage = storage_of(values, kDim);
  const auto graph = hnsw_build(HnswBuildParams{}, *storage).value();
  const auto queries = random_values(kQueries, kDim, 11);
  std::vector<std::uint64_t> even;
  for (std::uint64_t r = 0; r < 3'000; r += 2) even.push_back(r);
  const auto filter = allowing(even);
  // Odd queries are filtered and even ones are not, so both kinds of search overlap on the one
  // graph and storage.
  auto run = [&](std::size_t q) {
    const auto vector = std::span<const float>(queries).subspan(q * kDim, kDim);
    const Prefilter& prefilter = q % 2 ? *filter : *no_prefilter();
    return row_ids_of(*hnsw_search(*graph, query_of(vector, 10), *storage, prefilter).value());
  };
  std::vector<std::vector<std::uint64_t>> expected(kQueries);
  // The sequential answers are computed before any thread starts and serve as the reference.
  for (std::size_t q = 0; q < kQueries; ++q) expected[q] = run(q);
  std::vector<std::vector<std::uint64_t>> got(kQueries);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    // Thread t takes queries t, t + 8, t + 16 and so on. Each element of `got` has one writer and
    // the outer vector is never resized, so no lock is needed. `t` is captured by value because
    // the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (std::size_t q = t; q < kQueries; q += 8) got[q] = run(q);
    });
  }
  // Joining comes before the comparison, which reads what the threads wrote.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quarn_index
