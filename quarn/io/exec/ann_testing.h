/*
 * Answers partition lookups and partition searches by brute force, so a test can work out the
 * right result beforehand. FakeOpener hands an index out by uuid; find_partitions then ranks the
 * centroids and search_in_partition scans one partition, both measuring with distance(). The
 * search methods are const yet may run on several threads at once, so what they change (the
 * recorded keys, the running and peak search counts) is mutable and kept behind a mutex or in
 * atomics. The hooks and failure flags are plain members that nothing guards: set them before the
 * first search starts.
 */
#pragma once

// A vector index for the tests of the indexed-search nodes and planner: partitions of
// (row id, vector) held in memory, centroids chosen by the test, an exact distance plus a
// fixed offset (so that a test can tell the index's distance from an exact one), the
// prefilter applied as a real index applies it. It records the keys it was asked with and
// lets a test hold a search back (`before_search`) to choose the order searches finish.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "quarn-index/vector/vector_index.h"
#include "quarn/io/exec/ann.h"
#include "quarn/io/exec/knn.h"

namespace quarn::testing {

// Row i is row_ids[i] with vectors[i]. The scan runs over row_ids and uses the same i in vectors,
// so vectors must be at least as long.
struct FakePartition {
  std::vector<uint64_t> row_ids;
  std::vector<std::vector<float>> vectors;
};

class FakeIvfIndex final : public quarn_index::VectorIndexOps {
 public:
  // A centroid's position is its partition id: find_partitions returns positions in `centroids`,
  // and a search uses such an id as a position in `partitions`, so both lists must be in the same
  // order.
  FakeIvfIndex(quarn_linalg::DistanceType type, std::vector<std::vector<float>> centroids,
               std::vector<FakePartition> partitions, float offset = 0.0f)
      : type_(type),
        centroids_(std::move(centroids)),
        partitions_(std::move(partitions)),
        offset_(offset) {}

  // The distance this index reports: the exact one of its type, plus the offset.
  float distance(const std::vector<float>& a, const std::vector<float>& b) const {
    // The sums are kept in double and narrowed to float only at the end. The loop runs over the
    // length of `a`, so `b` must have at least as many values.
    double dot = 0, aa = 0, bb = 0, l2 = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      dot += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
      l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    // For a = (1, 0) and b = (0, 1), Cosine gives 1 - 0/1 = 1, Dot gives 1 - 0 = 1, and the
    // default, squared L2 without the root, gives 1 + 1 = 2; the offset comes on top of each.
    switch (type_) {
      case quarn_linalg::DistanceType::Cosine:
        return float(1.0 - dot / std::sqrt(aa * bb)) + offset_;
      case quarn_linalg::DistanceType::Dot:
        return float(1.0 - dot) + offset_;
      default:
        return float(l2) + offset_;
    }
  }

  // The cast is unchecked, so the key must be a non-null Float32 array. The values are copied, and
  // the result does not depend on the key's lifetime.
  static std::vector<float> floats(const columnar::ArrayRef& key) {
    const auto& values = static_cast<const columnar::Float32Array&>(*key).values();
    return {values.begin(), values.end()};
  }

  Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const quarn_index::Query& query) const override {
    const std::vector<float> key = floats(query.key);
    // Recorded before the failure check, so a call that fails on purpose still shows up in keys().
    record_key(key);
    if (fail_partitions) return std::unexpected(quarn_core::QuarnError::index("no centroids"));
    std::vector<uint32_t> ids(centroids_.size());
    std::iota(ids.begin(), ids.end(), 0u);
    // Stable, so centroids at equal distance keep the lower id first and the probe order is
    // repeatable. With distances 4, 1, 9 and nprobes 2 the ids come out as 1, 0.
    std::ranges::stable_sort(ids, {}, [&](uint32_t id) { return distance(key, centroids_[id]); });
    ids.resize(std::min<size_t>(ids.size(), query.nprobes));
    return columnar::UInt32Array::from(std::move(ids));
  }

  Result<columnar::RecordBatchRef> search_in_partition(
      uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter) const override {
    // Counted before the hook runs, so a search held back in before_search is already part of the
    // peak.
    const int now = ++in_flight_;
    // Raises the peak to `now` unless it is already as high. A failed exchange reloads `seen` with
    // the current peak, so if another thread has meanwhile stored 3, a thread with now = 2 stops
    // instead of lowering it.
    for (int seen = max_in_flight_.load();
         now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    const std::vector<float> key = floats(query.key);
    record_key(key);
    if (before_search) before_search(partition);
    // The outcome is held as a Result rather than returned at once, so that a failed search also
    // lowers the count and reaches after_search.
    Result<columnar::RecordBatchRef> out = search_partition(partition, key, query, prefilter);
    --in_flight_;
    // Runs after the count went down: a test woken from here no longer has this search among those
    // in flight.
    if (after_search) after_search(partition);
    return out;
  }

  // Calls of find_partitions and search_in_partition, in the order they came.
  std::vector<std::vector<float>> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  int max_in_flight() const { return max_in_flight_.load(); }

  // Called on whichever thread runs the search, with the partition id, and possibly by several
  // searches at the same time; a hook must guard its own state.
  std::function<void(uint64_t)> before_search;
  std::function<void(uint64_t)> after_search;
  bool fail_partitions = false;
  bool fail_search = false;

  // ---- the rest of the interface: not used by the nodes ----
  uint64_t deep_size_of() const override { return sizeof(*this); }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext&) const override { return 0; }
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  Result<quarn_index::VectorIndexPtr> as_vector_index() const override {
    return self_as_vector_index();
  }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::IvfPq;
  }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return std::unexpected(quarn_index::migration_only_error());
  }
  std::string text() const override { return "FakeIvfIndex"; }
  Result<columnar::RecordBatchRef> search(const quarn_index::Query&,
                                          const quarn_index::PrefilterPtr&) const override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return false; }
  Result<void> check_can_remap() const override { return {}; }
  Result<quarn_index::BoxedVectorIndex> load(quarn_io::ReaderPtr, uint64_t,
                                             uint64_t) const override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  Result<quarn_index::BatchStream> partition_reader(uint64_t, bool) const override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  Result<quarn_index::BatchStream> to_batch_stream(bool) const override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  Result<std::vector<uint64_t>> row_ids() const override {
    return std::unexpected(quarn_index::hnsw_only_error());
  }
  Result<void> remap(const quarn_index::RowIdMapping&) override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  Result<void> remap_to(const quarn_index::VectorIndexPtr&, const quarn_io::ObjectStore&,
                        const quarn_index::RowIdMapping&, const std::string&,
                        const objstore::Path&) const override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  quarn_linalg::DistanceType metric_type() const override { return type_; }
  quarn_index::IvfModel ivf_model() const override { return {}; }
  quarn_index::QuantizerKind quantizer() const override { return quarn_index::FlatQuantizer{4}; }
  std::pair<quarn_index::SubIndexKind, quarn_index::QuantizationType> sub_index_type()
      const override {
    return {quarn_index::SubIndexKind::Flat, quarn_index::QuantizationType::Flat};
  }

 private:
  void record_key(std::vector<float> key) const {
    std::lock_guard lock(mu_);
    keys_.push_back(std::move(key));
  }

  Result<columnar::RecordBatchRef> search_partition(
      uint64_t partition, const std::vector<float>& key, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter) const {
    // The mask is read below, so the prefilter has to be ready first. Its error therefore wins
    // over fail_search.
    QUARN_TRY(prefilter->wait_for_ready());
    if (fail_search) return std::unexpected(quarn_core::QuarnError::index("partition unreadable"));
    // at() throws on a partition id beyond the list, instead of reading past its end.
    const FakePartition& part = partitions_.at(partition);
    std::vector<std::pair<float, uint64_t>> rows;
    for (size_t i = 0; i < part.row_ids.size(); ++i) {
      if (!prefilter->is_empty() && !prefilter->mask()->selected(part.row_ids[i])) continue;
      const float d = distance(key, part.vectors[i]);
      // The bounds apply to the distance with its offset, the lower one inclusive and the upper
      // one exclusive: with bounds 1 and 2, a row at 1.0 stays and a row at 2.0 goes.
      if (query.lower_bound && d < *query.lower_bound) continue;
      if (query.upper_bound && d >= *query.upper_bound) continue;
      rows.emplace_back(d, part.row_ids[i]);
    }
    // Pairs compare by distance first and then by row id, so ties come out in row id order.
    // Sorting has to precede the cut below, which keeps the front of the list.
    std::ranges::sort(rows);
    // With k = 2 and a refine factor of 3, up to 6 rows are returned; without a factor, up to 2.
    rows.resize(std::min<size_t>(rows.size(), query.k * query.refine_factor.value_or(1)));
    std::vector<float> distances;
    std::vector<uint64_t> ids;
    for (const auto& [d, id] : rows) distances.push_back(d), ids.push_back(id);
    // Taken before `ids` is moved into its array, after which its size could no longer be relied
    // on.
    const int64_t n = int64_t(ids.size());
    auto batch = columnar::RecordBatch::make(distance_row_id_schema(),
                                             {columnar::Float32Array::from(std::move(distances)),
                                              columnar::UInt64Array::from(std::move(ids))},
                                             n);
    if (!batch) return std::unexpected(quarn_core::QuarnError::arrow(batch.error().to_string()));
    return std::move(*batch);
  }

  quarn_linalg::DistanceType type_;
  std::vector<std::vector<float>> centroids_;
  std::vector<FakePartition> partitions_;
  float offset_;
  mutable std::atomic<int> in_flight_{0};
  mutable std::atomic<int> max_in_flight_{0};
  // Guards keys_ only; the counters are atomics and need no lock.
  mutable std::mutex mu_;
  mutable std::vector<std::vector<float>> keys_;
};

// Opens the fakes by uuid and counts the opens; an unknown uuid is `Index` "no index <uuid>".
class FakeOpener {
 public:
  void add(std::string uuid, std::shared_ptr<const FakeIvfIndex> index) {
    std::lock_guard lock(mu_);
    indices_.emplace_back(std::move(uuid), std::move(index));
  }
  int opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  // The returned function holds a bare pointer to this object, so the FakeOpener must outlive
  // every copy of it. The dataset and the column name are ignored.
  VectorIndexOpener opener() {
    return [this](const Dataset&, std::string_view,
                  std::string_view uuid) -> Result<quarn_index::VectorIndexPtr> {
      std::lock_guard lock(mu_);
      // Counted before the lookup, so an open that fails on an unknown uuid counts too. If a uuid
      // was added twice, the scan below finds the one added first.
      ++opens_;
      for (const auto& [id, index] : indices_) {
        if (id == uuid) return quarn_index::VectorIndexPtr(index);
      }
      return std::unexpected(quarn_core::QuarnError::index("no index " + std::string(uuid)));
    };
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const FakeIvfIndex>>> indices_;
  int opens_ = 0;
};

}  // namespace quarn::testing
