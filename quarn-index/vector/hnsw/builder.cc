#include "quarn-index/vector/hnsw/builder.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <queue>
#include <unordered_set>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/random.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/data_parallel.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance.h"

namespace quarn_index {
namespace {

using quarn_core::Result;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

const HnswLinkIds& empty_link_ids() {
  static const HnswLinkIds* empty = new HnswLinkIds(std::make_shared<std::vector<std::uint32_t>>());
  return *empty;
}

struct Scored {
  float distance;
  std::uint32_t id;
};

// Heap orders in IEEE total order: `Farther` makes a max-heap, `Nearer` a min-heap.
struct Farther {
  bool operator()(const Scored& a, const Scored& b) const {
    return total_order_key(a.distance) < total_order_key(b.distance);
  }
};
struct Nearer {
  bool operator()(const Scored& a, const Scored& b) const {
    return total_order_key(a.distance) > total_order_key(b.distance);
  }
};

using MaxHeap = std::priority_queue<Scored, std::vector<Scored>, Farther>;

std::vector<Scored> drain_ascending(MaxHeap& heap) {
  std::vector<Scored> out(heap.size());
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = heap.top();
    heap.pop();
  }
  return out;
}

// A binary heap over a vector the caller keeps, ordered as a priority queue of `Order`
// would be (the same pushes and pops give the same order, ties included).
template <class Order>
struct HeapOf {
  std::vector<Scored>& items;
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  const Scored& top() const { return items.front(); }
  void push(Scored s) {
    items.push_back(s);
    std::push_heap(items.begin(), items.end(), Order{});
  }
  void pop() {
    std::pop_heap(items.begin(), items.end(), Order{});
    items.pop_back();
  }
};

// The buffers of one traversal, kept per thread so that a search allocates nothing once its
// thread has run one of its size.
struct TraversalScratch {
  std::vector<Scored> candidates;
  std::vector<Scored> results;
  std::vector<std::uint32_t> collected;
  std::vector<float> distances;
};

TraversalScratch& thread_scratch() {
  thread_local TraversalScratch scratch;
  return scratch;
}

// The raw vectors a graph is built on, and the kernel that compares two of them.
struct Rows {
  std::span<const float> values;
  std::size_t dim;
  quarn_linalg::DistanceFn<float> kernel;

  std::span<const float> row(std::uint32_t i) const { return values.subspan(i * dim, dim); }
  float between(std::uint32_t a, std::uint32_t b) const { return kernel(row(a), row(b)); }
};

// Distances to one stored row (construction). `score` gives out[j] for ids[j], `prefetch`
// rows ahead.
struct RowDistance {
  const Rows& rows;
  std::span<const float> query;
  float distance(std::uint32_t i) const { return rows.kernel(query, rows.row(i)); }
  void prefetch(std::uint32_t i) const {
    prefetch_lines(rows.values.data() + i * rows.dim, rows.dim * sizeof(float));
  }
  void score(std::span<const std::uint32_t> ids, float* out,
             std::optional<std::size_t> ahead) const {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (ahead && j + *ahead < ids.size()) prefetch(ids[j + *ahead]);
      out[j] = distance(ids[j]);
    }
  }
};

// Distances to a search's query through the storage's scorer, a node's neighbours at a
// time (the scorer prefetches for itself).
struct ScorerDistance {
  const DistanceScorer& scorer;
  float distance(std::uint32_t i) const { return scorer.distance(i); }
  void score(std::span<const std::uint32_t> ids, float* out, std::optional<std::size_t>) const {
    scorer.distances(ids, {out, ids.size()});
  }
};

// The lists of one level as construction reads them: a snapshot per node, copied under
// the node's read lock, since other insertions replace lists meanwhile.
struct LockedLists {
  const HNSW& graph;
  std::size_t level;
  HnswLinkIds at(std::uint32_t id) const {
    const HnswNode& node = graph.node(id);
    return level == 0 ? node.base_link_ids() : node.link_ids(level);
  }
  static std::span<const std::uint32_t> view(const HnswLinkIds& ids) { return *ids; }
  void prefetch(std::uint32_t) const {}
};

// The level-0 lists of a finished graph, packed.
struct PackedLists {
  const HNSW::BaseLayer& layer;
  std::span<const std::uint32_t> at(std::uint32_t id) const { return layer.neighbours(id); }
  static std::span<const std::uint32_t> view(std::span<const std::uint32_t> ids) { return ids; }
  void prefetch(std::uint32_t id) const { layer.prefetch(id); }
};

// The lists of one level above 0 of a finished graph, packed.
struct PackedUpperLists {
  const HNSW::BaseLayer& layer;
  std::size_t level;
  std::span<const std::uint32_t> at(std::uint32_t id) const {
    return layer.upper_neighbours(id, level);
  }
  static std::span<const std::uint32_t> view(std::span<const std::uint32_t> ids) { return ids; }
};

// Moves `current` to its nearest neighbour on `lists`' level while that is nearer.
template <class D, class L>
void greedy_step(const L& lists, const D& dist, std::optional<std::size_t> prefetch,
                 Scored& current, std::vector<float>& distances) {
  for (bool moved = true; moved;) {
    moved = false;
    const auto held = lists.at(current.id);
    const std::span<const std::uint32_t> neighbours = L::view(held);
    distances.resize(neighbours.size());
    dist.score(neighbours, distances.data(), prefetch);
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      if (distances[i] < current.distance) {
        current = {distances[i], neighbours[i]};
        moved = true;
      }
    }
  }
}

// The best `ef` nodes of `lists`' level reachable from `entry`, ascending. With `allow`,
// only allowed nodes are results, though every node reached is expanded.
template <class D, class L>
std::vector<Scored> candidate_search(const L& lists, const D& dist, std::size_t ef, Scored entry,
                                     VisitedSet& visited, const VisitedSet* allow,
                                     std::optional<std::size_t> prefetch,
                                     TraversalScratch& scratch) {
  visited.insert(entry.id);
  scratch.candidates.clear();
  scratch.results.clear();
  HeapOf<Nearer> candidates{scratch.candidates};
  HeapOf<Farther> results{scratch.results};
  candidates.push(entry);
  if (!allow || allow->contains(entry.id)) results.push(entry);
  std::vector<std::uint32_t>& collected = scratch.collected;
  std::vector<float>& distances = scratch.distances;
  while (!candidates.empty()) {
    const Scored c = candidates.top();
    candidates.pop();
    // The list of the likely next expansion loads while c's neighbours are scored.
    const std::uint32_t next = candidates.empty() ? c.id : candidates.top().id;
    if (!candidates.empty()) lists.prefetch(next);
    // The bound stays fixed while c's neighbours are scored.
    const float f0 = results.empty() ? kInfinity : results.top().distance;
    if (f0 < c.distance && results.size() >= ef) break;
    const auto held = lists.at(c.id);
    collected.clear();
    // An id listed twice in one list is scored once.
    for (const std::uint32_t id : L::view(held)) {
      if (visited.insert(id)) collected.push_back(id);
    }
    distances.resize(collected.size());
    dist.score(collected, distances.data(), prefetch);
    for (std::size_t i = 0; i < collected.size(); ++i) {
      const std::uint32_t n = collected[i];
      const float d = distances[i];
      if (f0 < d && results.size() >= ef) continue;
      if (!allow || allow->contains(n)) {
        if (results.size() < ef) {
          results.push({d, n});
        } else if (!results.empty() &&
                   total_order_key(d) < total_order_key(results.top().distance)) {
          results.pop();
          results.push({d, n});
        }
      }
      candidates.push({d, n});
    }
    // A neighbour that went to the front is the next expansion instead.
    if (!candidates.empty() && candidates.top().id != next) lists.prefetch(candidates.top().id);
  }
  std::vector<Scored> out(results.size());
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = results.top();
    results.pop();
  }
  return out;
}

// Keeps at most `capacity` entries of a list that outgrew it: nearest first, each kept only
// when it is nearer to the node than to every entry already kept.
void prune(std::vector<HnswLink>& list, std::size_t capacity, const Rows& rows) {
  if (list.size() <= capacity) return;
  std::vector<HnswLink> sorted = list;
  std::sort(sorted.begin(), sorted.end(), [](const HnswLink& a, const HnswLink& b) {
    return total_order_key(a.distance) < total_order_key(b.distance);
  });
  std::vector<HnswLink> selected;
  selected.reserve(capacity);
  for (const HnswLink& p : sorted) {
    if (selected.size() >= capacity) break;
    const bool dominated = std::any_of(selected.begin(), selected.end(), [&](const HnswLink& s) {
      return total_order_key(p.distance) >= total_order_key(rows.between(p.id, s.id));
    });
    if (!dominated) selected.push_back(p);
  }
  list = std::move(selected);
}

// The distance a new back-link must beat: none while the list has room, else its farthest
// entry's. The list is in insertion order until pruned, so its last entry is not the
// farthest one in general.
float back_link_threshold(const std::vector<HnswLink>& list, std::size_t capacity) {
  if (list.size() < capacity || list.empty()) return kInfinity;
  return std::max_element(list.begin(), list.end(),
                          [](const HnswLink& a, const HnswLink& b) {
                            return total_order_key(a.distance) < total_order_key(b.distance);
                          })
      ->distance;
}

// Offers x at distance dn as a neighbour of n at `level`. The read and the update are two
// lock holds: a list that filled up in between is pruned as usual.
void connect_back(HNSW& graph, const Rows& rows, std::uint32_t x, const HnswLink& n,
                  std::size_t level) {
  HnswNode& neighbour = graph.node(n.id);
  if (level >= neighbour.levels()) return;
  const std::size_t capacity = hnsw_level_capacity(graph.params(), level);
  float threshold = kInfinity;
  {
    std::shared_lock lock(neighbour.mutex());
    threshold = back_link_threshold(neighbour.links_locked(level), capacity);
  }
  if (total_order_key(n.distance) >= total_order_key(threshold)) return;
  std::unique_lock lock(neighbour.mutex());
  auto& list = neighbour.links_locked(level);
  list.push_back({x, n.distance});
  prune(list, capacity, rows);
  neighbour.refresh_link_ids_locked(level);
}

void insert(HNSW& graph, const Rows& rows, std::uint32_t x, VisitedGenerator& generator) {
  const HnswBuildParams& params = graph.params();
  const std::optional<std::size_t> prefetch = params.prefetch_distance;
  const RowDistance dist{rows, rows.row(x)};
  const std::uint32_t entry = graph.entry_point();
  Scored current{dist.distance(entry), entry};
  HnswNode& node = graph.node(x);
  const std::size_t top = node.levels() - 1;
  for (std::size_t level = graph.num_levels(); level-- > top + 1;) {
    greedy_step(LockedLists{graph, level}, dist, prefetch, current, thread_scratch().distances);
  }

  std::vector<std::vector<HnswLink>> kept(node.levels());
  {
    // Nobody links to x before its lock is released, so no traversal can wait for it.
    std::unique_lock lock(node.mutex());
    for (std::size_t level = top + 1; level-- > 0;) {
      graph.add_node_at_level(level);
      VisitedSet visited = generator.acquire(graph.len());
      const auto results = candidate_search(LockedLists{graph, level}, dist, params.ef_construction,
                                            current, visited, nullptr, prefetch, thread_scratch());
      auto& list = node.links_locked(level);
      for (const Scored& r : results) list.push_back({r.id, r.distance});
      prune(list, hnsw_level_capacity(params, level), rows);
      node.refresh_link_ids_locked(level);
      kept[level] = list;
      if (!results.empty()) current = results.front();
    }
  }
  for (std::size_t level = 0; level <= top; ++level) {
    for (const HnswLink& n : kept[level]) connect_back(graph, rows, x, n, level);
  }
}

std::unique_ptr<VisitedGenerator> take_or_new(const HNSW& graph, std::size_t rows) {
  auto generator = graph.take_generator();
  return generator ? std::move(generator) : std::make_unique<VisitedGenerator>(rows);
}

std::vector<Scored> exhaustive(const DistanceScorer& scorer, std::span<const std::uint32_t> allowed,
                               std::size_t k, std::optional<std::size_t> prefetch) {
  MaxHeap best;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (prefetch && i + *prefetch < allowed.size()) scorer.prefetch(allowed[i + *prefetch]);
    const float d = scorer.distance(allowed[i]);
    if (best.size() < k) {
      best.push({d, allowed[i]});
    } else if (!best.empty() && total_order_key(d) < total_order_key(best.top().distance)) {
      best.pop();
      best.push({d, allowed[i]});
    }
  }
  return drain_ascending(best);
}

columnar::RecordBatchRef result_batch(const std::vector<Scored>& results,
                                      const PartitionStorage& storage) {
  std::vector<float> distances;
  std::vector<std::uint64_t> row_ids;
  distances.reserve(results.size());
  row_ids.reserve(results.size());
  // A short list is searched for a repeat in place; a long one goes through a set.
  constexpr std::size_t kLinearRepeatCheck = 64;
  std::unordered_set<std::uint64_t> emitted;
  for (const Scored& r : results) {
    const std::uint64_t row_id = storage.row_id(r.id);
    // Results come nearest first, so the first occurrence of a row id is its nearer one.
    if (results.size() <= kLinearRepeatCheck) {
      if (std::find(row_ids.begin(), row_ids.end(), row_id) != row_ids.end()) continue;
    } else if (!emitted.insert(row_id).second) {
      continue;
    }
    distances.push_back(r.distance);
    row_ids.push_back(row_id);
  }
  const auto rows = static_cast<std::int64_t>(row_ids.size());
  return columnar::RecordBatch::make_unchecked(partition_result_schema(),
                                               {columnar::Float32Array::from(std::move(distances)),
                                                columnar::UInt64Array::from(std::move(row_ids))},
                                               rows);
}

}  // namespace

void HnswNode::init_levels(std::size_t levels) {
  levels_ = levels;
  links_.assign(levels, {});
  link_ids_.assign(levels, empty_link_ids());
  base_link_ids_ = empty_link_ids();
}

HnswLinkIds HnswNode::link_ids(std::size_t level) const {
  if (level >= levels_) return empty_link_ids();
  std::shared_lock lock(mutex_);
  return link_ids_[level];
}

HnswLinkIds HnswNode::base_link_ids() const {
  if (levels_ == 0) return empty_link_ids();
  std::shared_lock lock(mutex_);
  return base_link_ids_;
}

std::vector<HnswLink> HnswNode::links(std::size_t level) const {
  if (level >= levels_) return {};
  std::shared_lock lock(mutex_);
  return links_[level];
}

void HnswNode::set_links(std::size_t level, std::vector<HnswLink> links) {
  std::unique_lock lock(mutex_);
  links_[level] = std::move(links);
  refresh_link_ids_locked(level);
}

void HnswNode::refresh_link_ids_locked(std::size_t level) {
  auto ids = std::make_shared<std::vector<std::uint32_t>>();
  ids->reserve(links_[level].size());
  for (const HnswLink& link : links_[level]) ids->push_back(link.id);
  link_ids_[level] = ids;
  if (level == 0) base_link_ids_ = std::move(ids);
}

HNSW::HNSW(HnswBuildParams params, std::size_t nodes, std::size_t levels,
           std::size_t queue_capacity, std::size_t generators, std::size_t generator_capacity)
    : params_(params), nodes_per_level_(levels), nodes_(nodes) {
  queue_capacity = std::max<std::size_t>(queue_capacity, 1);
  queue_.set_capacity(static_cast<std::ptrdiff_t>(queue_capacity));
  for (std::size_t i = 0; i < std::min(generators, queue_capacity); ++i) {
    queue_.try_push(std::make_unique<VisitedGenerator>(generator_capacity));
  }
}

std::vector<std::uint64_t> HNSW::nodes_per_level() const {
  std::vector<std::uint64_t> counts;
  counts.reserve(nodes_per_level_.size());
  for (const auto& count : nodes_per_level_)
    counts.push_back(count.load(std::memory_order_relaxed));
  return counts;
}

std::unique_ptr<VisitedGenerator> HNSW::take_generator() const {
  std::unique_ptr<VisitedGenerator> generator;
  if (!queue_.try_pop(generator)) return nullptr;
  return generator;
}

bool HNSW::return_generator(std::unique_ptr<VisitedGenerator> generator) const {
  return queue_.try_push(std::move(generator));
}

std::string HNSW::to_string() const {
  return fmt::format("HNSW(max_layers: {})", params_.max_level);
}

const HNSW::BaseLayer& HNSW::base_layer() const {
  std::call_once(base_layer_once_, [this] {
    base_layer_.upper_offsets.assign(nodes_.size() + 1, 0);
    for (std::size_t id = 0; id < nodes_.size(); ++id) {
      for (std::size_t level = 1; level < nodes_[id].levels(); ++level) {
        const HnswLinkIds ids = nodes_[id].link_ids(level);
        base_layer_.upper_ids.push_back(static_cast<std::uint32_t>(ids->size()));
        base_layer_.upper_ids.insert(base_layer_.upper_ids.end(), ids->begin(), ids->end());
      }
      base_layer_.upper_offsets[id + 1] = base_layer_.upper_ids.size();
    }
    std::size_t total = 0;
    std::size_t longest = 0;
    for (const HnswNode& node : nodes_) {
      const std::size_t size = node.base_link_ids()->size();
      total += size;
      longest = std::max(longest, size);
    }
    const std::size_t n = nodes_.size();
    const std::size_t stride = longest + 1;
    // Slots of one width cost at most four times the packed form's room (count included)
    // in any graph whose lists are of comparable length, as built ones are.
    if (n > 0 && longest < std::numeric_limits<std::uint32_t>::max() &&
        stride <= 4 * (total + n) / n) {
      base_layer_.stride = stride;
      base_layer_.ids.assign(n * stride, 0);
      for (std::size_t id = 0; id < n; ++id) {
        const HnswLinkIds ids = nodes_[id].base_link_ids();
        std::uint32_t* slot = base_layer_.ids.data() + id * stride;
        slot[0] = static_cast<std::uint32_t>(ids->size());
        std::copy(ids->begin(), ids->end(), slot + 1);
      }
      return;
    }
    base_layer_.offsets.assign(n + 1, 0);
    for (std::size_t id = 0; id < n; ++id) {
      base_layer_.offsets[id + 1] = base_layer_.offsets[id] + nodes_[id].base_link_ids()->size();
    }
    base_layer_.ids.reserve(total);
    for (const HnswNode& node : nodes_) {
      const HnswLinkIds ids = node.base_link_ids();
      base_layer_.ids.insert(base_layer_.ids.end(), ids->begin(), ids->end());
    }
  });
  return base_layer_;
}

std::size_t hnsw_level_capacity(const HnswBuildParams& params, std::size_t level) {
  return static_cast<std::size_t>(level == 0 ? 2 * params.m : params.m);
}

std::uint16_t hnsw_draw_level(std::uint32_t r, const HnswBuildParams& params) {
  const float u = static_cast<float>(r >> 8) * 0x1p-24f;
  const float x = -std::log(u) * (1.0f / std::log(static_cast<float>(params.m)));
  if (std::isnan(x)) return 0;
  const auto level = static_cast<std::uint16_t>(std::clamp(x, 0.0f, 65535.0f));
  return std::min<std::uint16_t>(level, static_cast<std::uint16_t>(params.max_level - 1));
}

namespace {

Result<void> check_float32_vectors(const columnar::FixedSizeListArray& vectors) {
  if (vectors.values()->type().id() != columnar::TypeId::Float32) {
    return std::unexpected(quarn_core::QuarnError::not_supported(
        quarn_core::make_boxed_error(quarn_core::MessageError("not implemented"))));
  }
  return {};
}

}  // namespace

Result<HnswPtr> hnsw_build(const HnswBuildParams& params, const FlatFloatStorage& storage) {
  if (params.max_level == 0) return invalid_input("HNSW max_level must be at least 1");
  QUARN_TRY(check_float32_vectors(*storage.vectors()));
  const std::size_t n = storage.len();
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return invalid_input(fmt::format("an HNSW graph holds at most 2^32 - 1 nodes, got {}", n));
  }
  const auto kernel = quarn_linalg::distance_func<float>(storage.distance_type());
  if (!kernel) {
    return index_error(
        fmt::format("HNSW cannot be built for distance type {}", storage.distance_type()));
  }
  QUARN_ASSIGN_OR_RETURN(const std::size_t threads, quarn_core::compute_thread_count());
  auto graph = std::make_shared<HNSW>(params, n, params.max_level, threads, threads, 0);
  if (n > 0) {
    graph->node(0).init_levels(params.max_level);
    base::Random random(base::random_u64());
    for (std::size_t i = 1; i < n; ++i) {
      const auto r = static_cast<std::uint32_t>(random.next_u64() >> 32);
      graph->node(i).init_levels(std::size_t{hnsw_draw_level(r, params)} + 1);
    }
  }
  base::log_info(kHnswLogTarget,
                 "Building HNSW graph: num={}, max_levels={}, m={}, ef_construction={}, "
                 "distance_type:{}",
                 n, params.max_level, params.m, params.ef_construction, storage.distance_type());
  if (n == 0) return graph;
  for (std::size_t level = 0; level < params.max_level; ++level) graph->add_node_at_level(level);

  const Rows rows{vector_values<float>(*storage.vectors()), storage.dim(), *kernel};
  tbb::enumerable_thread_specific<VisitedGenerator> generators([n] { return VisitedGenerator(n); });
  QUARN_TRY(run_data_parallel([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(1, static_cast<std::uint32_t>(n)),
                      [&](const tbb::blocked_range<std::uint32_t>& range) {
                        VisitedGenerator& generator = generators.local();
                        for (std::uint32_t x = range.begin(); x != range.end(); ++x) {
                          insert(*graph, rows, x, generator);
                        }
                      });
  }));
  (void)graph->base_layer();
  return graph;
}

Result<HnswPtr> hnsw_build(const HnswBuildParams& params,
                           const std::shared_ptr<const columnar::FixedSizeListArray>& vectors,
                           quarn_linalg::DistanceType distance_type) {
  QUARN_TRY(check_float32_vectors(*vectors));
  QUARN_ASSIGN_OR_RETURN(auto storage, flat_storage_new(vectors, distance_type));
  return hnsw_build(params, *storage);
}

namespace {

// Whether a search under `allowed` of `rows` rows scores the allowed rows one by one rather
// than walking the graph: below a tenth of the rows always; under Dot below half of them,
// since a graph built by dot distances keeps few links into rows of smaller norm (a row
// nearer by dot to a neighbour's neighbour is pruned away), so that many rows a filter
// leaves cannot be reached from the entry however wide the walk.
bool score_allowed_rows(std::size_t allowed, std::size_t rows, quarn_linalg::DistanceType type) {
  if (allowed < rows / 10) return true;
  return type == quarn_linalg::DistanceType::Dot && allowed < rows / 2;
}

}  // namespace

std::size_t hnsw_query_k(const PartitionQuery& query) {
  return query.k * query.refine_factor.value_or(1);
}

std::size_t hnsw_query_ef(const PartitionQuery& query) {
  if (query.ef) return *query.ef;
  const std::size_t k = hnsw_query_k(query);
  return k + k / 2;
}

Result<columnar::RecordBatchRef> hnsw_search(const HNSW& graph, const PartitionQuery& query,
                                             const PartitionStorage& storage,
                                             const Prefilter& prefilter) {
  const std::size_t k = hnsw_query_k(query);
  const std::size_t ef = hnsw_query_ef(query);
  if (ef < k) return index_error("ef must be greater than or equal to k");
  if (storage.len() != graph.len()) {
    return index_error(fmt::format("HNSW graph of {} nodes searched over a storage of {} rows",
                                   graph.len(), storage.len()));
  }
  if (graph.len() == 0) return columnar::RecordBatch::make_empty(partition_result_schema());
  QUARN_ASSIGN_OR_RETURN(const auto scorer, storage.query_scorer(*query.query));
  const std::size_t rows = storage.len();
  const std::optional<std::size_t> prefetch = graph.params().prefetch_distance;

  // The allowed rows' marks take a generator of their own, only when there is a filter.
  std::unique_ptr<VisitedGenerator> first;
  std::optional<VisitedSet> allow;
  if (!prefilter.is_empty()) {
    first = take_or_new(graph, rows);
    QUARN_TRY(prefilter.wait_for_ready());
    std::vector<std::uint64_t> row_ids(rows);
    for (std::size_t i = 0; i < rows; ++i) row_ids[i] = storage.row_id(i);
    allow.emplace(first->acquire(rows));
    for (const std::uint64_t position : prefilter.selected_positions(row_ids)) {
      if (position < rows) allow->insert(static_cast<std::uint32_t>(position));
    }
  }

  std::vector<Scored> results;
  if (allow && score_allowed_rows(allow->size(), graph.len(), storage.distance_type())) {
    results = exhaustive(*scorer, allow->ids(), k, prefetch);
  } else {
    auto second = take_or_new(graph, rows);
    {
      const ScorerDistance dist{*scorer};
      const std::uint32_t entry = graph.entry_point();
      Scored current{dist.distance(entry), entry};
      TraversalScratch& scratch = thread_scratch();
      // Greedy steps above level 0 only: the level-0 search starts from the upper levels'
      // nearest node, so that its candidate list explores from there rather than from a
      // level-0 local minimum (which costs a greedy walk and loses recall).
      const HNSW::BaseLayer& layer = graph.base_layer();
      for (std::size_t level = graph.num_levels(); level-- > 1;) {
        greedy_step(PackedUpperLists{layer, level}, dist, prefetch, current, scratch.distances);
      }
      VisitedSet visited = second->acquire(rows);
      results = candidate_search(PackedLists{layer}, dist, ef, current, visited,
                                 allow ? &*allow : nullptr, prefetch, scratch);
      if (results.size() > k) results.resize(k);
    }
    if (!graph.return_generator(std::move(second))) {
      base::log_warn(kHnswLogTarget, "visited_generator_queue is full");
    }
  }
  allow.reset();
  if (first) graph.return_generator(std::move(first));
  return result_batch(results, storage);
}

HnswLinkIds hnsw_link_ids(const HnswNode& node, std::size_t level) {
  return node.link_ids(level);
}
HnswLinkIds hnsw_base_link_ids(const HnswNode& node) {
  return node.base_link_ids();
}

}  // namespace quarn_index
