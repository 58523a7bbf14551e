#pragma once

// The HNSW graph sub-index: one hierarchical navigable small-world graph per IVF
// partition, whose node ids are the partition's storage row positions. It is built over the
// partition's raw Float32 vectors (`FlatFloatStorage`) and searched over any storage that
// holds the same rows in the same order (the scalar- or product-quantized one).
//
// A graph is built once (`hnsw_build`) or loaded (hnsw/format.h) and is immutable
// afterwards: any number of searches may share it. During construction every node sits
// behind its own reader-writer lock; each level's neighbour ids are kept a second time as
// an immutable shared array that is replaced whole after every change, so a traversal
// copies the handle under the read lock and reads it without the lock.
//
// Log target: `quarn_index::vector::hnsw::builder`.

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/error.h"
#include "quarn-index/prefilter.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/hnsw/visited.h"
#include "quarn-index/vector/storage.h"

namespace quarn_index {

inline constexpr std::string_view kHnswLogTarget = "quarn_index::vector::hnsw::builder";

// Field order as stored: max_level, m, ef_construction, prefetch_distance.
struct HnswBuildParams {
  // Number of levels (0 … max_level − 1).
  std::uint16_t max_level = 7;
  // Neighbour capacity on levels ≥ 1; level 0 holds 2·m.
  std::uint64_t m = 20;
  // Candidate list size while inserting.
  std::uint64_t ef_construction = 150;
  // How many neighbours ahead to prefetch while scoring; absent: no prefetch.
  std::optional<std::uint64_t> prefetch_distance = 2;

  bool operator==(const HnswBuildParams&) const = default;
};

struct HnswLink {
  std::uint32_t id;
  float distance;
  bool operator==(const HnswLink&) const = default;
};

using HnswLinkIds = std::shared_ptr<const std::vector<std::uint32_t>>;

// One node: per level it holds, its neighbour list (`links`, in insertion order until
// pruned, ascending by distance after a prune) and the ids of that list as a shared
// snapshot. The number of levels is fixed at creation. Thread-safe.
class HnswNode {
 public:
  HnswNode() = default;
  HnswNode(const HnswNode&) = delete;
  HnswNode& operator=(const HnswNode&) = delete;

  // Gives the node `levels` empty lists; only before the node is shared.
  void init_levels(std::size_t levels);
  std::size_t levels() const { return levels_; }

  // The snapshot of the ids at `level` (empty for a level the node does not hold); the
  // read lock is held only to copy the handle.
  HnswLinkIds link_ids(std::size_t level) const;
  HnswLinkIds base_link_ids() const;
  // A copy of the list at `level` (empty for a level the node does not hold).
  std::vector<HnswLink> links(std::size_t level) const;

  // Replaces the list at `level` and its snapshots. Requires level < levels().
  void set_links(std::size_t level, std::vector<HnswLink> links);

  // For the builder, which holds `mutex()` itself around these.
  std::shared_mutex& mutex() const { return mutex_; }
  std::vector<HnswLink>& links_locked(std::size_t level) { return links_[level]; }
  void refresh_link_ids_locked(std::size_t level);

 private:
  mutable std::shared_mutex mutex_;
  std::size_t levels_ = 0;  // constant once shared
  std::vector<std::vector<HnswLink>> links_;
  std::vector<HnswLinkIds> link_ids_;
  HnswLinkIds base_link_ids_;
};

// The graph. Node ids are storage row positions; the entry point is always node 0.
class HNSW {
 public:
  // A graph of `nodes` nodes without levels, `levels` zeroed level counters and a
  // generator queue of `queue_capacity` (at least 1) holding `generators` generators of
  // `generator_capacity` bits.
  HNSW(HnswBuildParams params, std::size_t nodes, std::size_t levels, std::size_t queue_capacity,
       std::size_t generators, std::size_t generator_capacity);

  const HnswBuildParams& params() const { return params_; }
  std::uint32_t entry_point() const { return entry_point_; }
  void set_entry_point(std::uint32_t id) { entry_point_ = id; }
  std::size_t len() const { return nodes_.size(); }
  const HnswNode& node(std::size_t id) const { return nodes_[id]; }
  HnswNode& node(std::size_t id) { return nodes_[id]; }
  // Counter l: the nodes that hold level l, the entry node included.
  std::vector<std::uint64_t> nodes_per_level() const;
  std::size_t num_levels() const { return nodes_per_level_.size(); }
  void add_node_at_level(std::size_t level) {
    nodes_per_level_[level].fetch_add(1, std::memory_order_relaxed);
  }
  void set_nodes_at_level(std::size_t level, std::uint64_t count) {
    nodes_per_level_[level].store(count, std::memory_order_relaxed);
  }

  // A pooled generator, or none when the queue is empty.
  std::unique_ptr<VisitedGenerator> take_generator() const;
  // False (and the generator dropped) when the queue is full.
  bool return_generator(std::unique_ptr<VisitedGenerator> generator) const;
  std::size_t queue_capacity() const { return static_cast<std::size_t>(queue_.capacity()); }

  // "HNSW(max_layers: <max_level>)".
  std::string to_string() const;

  // The level-0 lists packed into one block, node after node: what a search walks, without
  // a lock, a reference count or a pointer to follow per node. Each node has a slot of
  // `stride` words, its list's length then its ids, so that a list's place is known without
  // a load of its own; a graph with a list far longer than the others (only a loaded one can
  // have it) is packed tight instead, with `offsets` (stride 0). Made on the first call
  // (building and loading call it); the nodes must not change after that.
  struct BaseLayer {
    std::size_t stride = 0;
    std::vector<std::size_t>
        offsets;  // stride 0: node i's ids are ids[offsets[i] .. offsets[i + 1])
    std::vector<std::uint32_t> ids;
    std::span<const std::uint32_t> neighbours(std::uint32_t id) const {
      if (stride != 0) {
        const std::uint32_t* slot = ids.data() + std::size_t{id} * stride;
        return {slot + 1, slot[0]};
      }
      return {ids.data() + offsets[id], offsets[id + 1] - offsets[id]};
    }
    void prefetch(std::uint32_t id) const {
      if (stride != 0) {
        const auto* slot = reinterpret_cast<const char*>(ids.data() + std::size_t{id} * stride);
        for (std::size_t at = 0; at < stride * sizeof(std::uint32_t); at += 64) {
          __builtin_prefetch(slot + at);
        }
      } else {
        __builtin_prefetch(ids.data() + offsets[id]);
      }
    }
    // The lists of the levels above 0, node after node: node i's are in
    // upper_ids[upper_offsets[i] .. upper_offsets[i + 1]), level 1 first, each its length
    // then its ids. What a search's greedy descent reads, without a lock.
    std::vector<std::size_t> upper_offsets;
    std::vector<std::uint32_t> upper_ids;
    std::span<const std::uint32_t> upper_neighbours(std::uint32_t id, std::size_t level) const {
      std::size_t at = upper_offsets[id];
      const std::size_t end = upper_offsets[id + 1];
      for (std::size_t l = 1; at < end; ++l) {
        const std::size_t count = upper_ids[at];
        if (l == level) return {upper_ids.data() + at + 1, count};
        at += 1 + count;
      }
      return {};
    }
  };
  const BaseLayer& base_layer() const;

 private:
  HnswBuildParams params_;
  std::vector<std::atomic<std::uint64_t>> nodes_per_level_;
  std::vector<HnswNode> nodes_;
  std::uint32_t entry_point_ = 0;
  mutable std::once_flag base_layer_once_;
  mutable BaseLayer base_layer_;
  mutable tbb::concurrent_bounded_queue<std::unique_ptr<VisitedGenerator>> queue_;
};

using HnswPtr = std::shared_ptr<const HNSW>;

// Neighbour capacity of level l: 2·m at level 0, m above.
std::size_t hnsw_level_capacity(const HnswBuildParams& params, std::size_t level);

// The level a node draws from the 32-bit random value r: (−ln U) / ln m with
// U = (r >> 8) · 2^−24, in single precision, truncated and capped at max_level − 1 (a NaN
// gives 0). Requires max_level ≥ 1.
std::uint16_t hnsw_draw_level(std::uint32_t r, const HnswBuildParams& params);

// Builds the graph over every row of `storage` on the data-parallel pool (as many threads
// as `compute_thread_count`). `InvalidInput` for max_level 0; `NotSupported` "not
// implemented" for a storage of other than Float32 vectors; the errors of reading the
// thread count. The graph depends on scheduling.
quarn_core::Result<HnswPtr> hnsw_build(const HnswBuildParams& params,
                                       const FlatFloatStorage& storage);
// The same over a vector column: `NotSupported` "not implemented" unless it holds Float32.
quarn_core::Result<HnswPtr> hnsw_build(
    const HnswBuildParams& params,
    const std::shared_ptr<const columnar::FixedSizeListArray>& vectors,
    quarn_linalg::DistanceType distance_type);

// The number of results a graph search of `query` keeps: k × refine factor (k without one).
std::size_t hnsw_query_k(const PartitionQuery& query);
// The candidate list size of a graph search: the query's ef when set, else
// k′ + ⌊k′ / 2⌋ with k′ = `hnsw_query_k`.
std::size_t hnsw_query_ef(const PartitionQuery& query);

// The nearest `hnsw_query_k` rows of `storage` through the graph, best first: `_distance`
// then `_rowid` (`partition_result_schema`). A prefilter leaving fewer than a tenth of the
// nodes is answered by scoring the allowed rows exhaustively; a row id reached twice keeps
// its nearer distance. Errors: `Index` "ef must be greater than or equal to k"; `Index`
// when the storage's row count differs from the graph's node count; the scorer's and the
// prefilter's failures.
quarn_core::Result<columnar::RecordBatchRef> hnsw_search(const HNSW& graph,
                                                         const PartitionQuery& query,
                                                         const PartitionStorage& storage,
                                                         const Prefilter& prefilter);

// The snapshots of `node`'s ids (the read lock held only to copy them).
HnswLinkIds hnsw_link_ids(const HnswNode& node, std::size_t level);
HnswLinkIds hnsw_base_link_ids(const HnswNode& node);

}  // namespace quarn_index
