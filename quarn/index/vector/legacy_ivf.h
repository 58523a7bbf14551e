#pragma once

// `LegacyIVFIndex`: an IVF index of the two older file layouts, whose partitions are not
// held in memory but loaded on first probe from the one index file by a template sub-index
// (a `PQIndex` for layout 0.1) and kept in the session's index cache under
// "<uuid>-ivf-<partition>".
//
// The object never changes after construction and is shared by concurrent queries. Loads
// of one partition are serialised by that partition's lock, with the cache checked before
// and again after the lock, so a partition is read once however many searches need it at
// the same moment; loads of different partitions run in parallel. The session is held
// weakly (its cache holds index objects): once the dataset and its session are gone,
// every partition load fails.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/semaphore.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-io/traits.h"
#include "quarn/index/vector/ivf/remap.h"
#include "quarn/index/vector/ivf/search.h"
#include "quarn/session.h"

namespace quarn {

// One lock per partition, created for the index's partition count. The load under the lock
// waits for reads and decoding on other threads, so the lock is waited for as the runtime's
// waits are: a compute-pool thread waiting for it lets another thread of the pool run in its
// place. A plain mutex would keep that place taken, and once every place of the pool is
// held by searches waiting for a partition whose loader is itself waiting for one, the load
// could never go on.
class PartitionLoadLock {
 public:
  explicit PartitionLoadLock(std::size_t partitions);
  std::size_t size() const { return locks_.size(); }
  // Blocks until the partition's lock is free; it is held while the permit lives. Requires
  // `partition < size()`.
  quarn_core::Result<runtime::SemaphorePermit> lock(std::size_t partition) const;

 private:
  std::vector<runtime::Semaphore> locks_;
};

class LegacyIVFIndex final : public quarn_index::VectorIndexOps,
                             public LegacyIvfRemapSource,
                             public IvfSharedPartitionSearch {
 public:
  LegacyIVFIndex(std::string uuid, quarn_index::IvfModel ivf, quarn_io::ReaderPtr reader,
                 quarn_index::VectorIndexPtr sub_index, quarn_linalg::DistanceType metric_type,
                 std::weak_ptr<Session> session);

  const std::string& uuid() const { return uuid_; }
  const quarn_index::VectorIndexPtr& sub_index() const { return sub_index_; }
  quarn_index::VectorIndexPtr legacy_sub_index() const override { return sub_index_; }
  std::optional<quarn_index::ProductQuantizer> legacy_product_quantizer() const override;
  const quarn_io::ReaderPtr& reader() const { return reader_; }
  // Centroid rows, else offsets.
  std::size_t num_partitions() const { return partition_locks_.size(); }

  // The loaded partition: from the session's cache, else read under the partition's lock
  // and, with `write_cache`, inserted. `Internal` "attempt to use index after dataset was
  // destroyed" once the session is gone; `Index` "partition id {} is out of range of {}
  // partitions" before any lock.
  quarn_core::Result<quarn_index::VectorIndexPtr> load_ivf_partition(std::uint64_t partition,
                                                                     bool write_cache) const;

  // IndexCore.
  uint64_t deep_size_of() const override { return quarn_index::deep_size_with_record(*this); }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext& context) const override;
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  quarn_core::Result<quarn_index::VectorIndexPtr> as_vector_index() const override {
    return self_as_vector_index();
  }
  // The IVF statistics with "uri" the index file's path and "sub_index" the sub-index's own.
  quarn_core::Result<nlohmann::json> statistics() const override;
  // `IvfPq` over a `PQIndex`, `IvfHnswSq` and `IvfHnswPq` over a graph of scalar or
  // product codes, `Vector` over any other kind.
  quarn_index::EngineIndexType index_type() const override;
  // The fragments of every partition, each loaded without entering the cache.
  quarn_core::Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // VectorIndexOps.
  // "Ivf(l2) -> PQ(m=16, nbits=8, l2)".
  std::string text() const override;
  // Normalises a cosine query, probes `nprobes` partitions with at most
  // `compute_thread_count` searches in flight and keeps the k × refine_factor nearest rows.
  // `nprobes` 0 gives an empty (`_distance`, `_rowid`) batch.
  quarn_core::Result<columnar::RecordBatchRef> search(
      const quarn_index::Query& query, const quarn_index::PrefilterPtr& prefilter) const override;
  // By L2 for a cosine index, else by the index's distance.
  quarn_core::Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const quarn_index::Query& query) const override;
  // The partition's own search, with the query's residual when the sub-index asks for it.
  quarn_core::Result<columnar::RecordBatchRef> search_in_partition(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter) const override;
  // The same as a share of a whole-index search runs it: a PQ partition leaves out the
  // rows `bound` does not admit.
  quarn_core::Result<columnar::RecordBatchRef> search_in_partition_within(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter,
      const quarn_index::NearestBound& bound) const override;
  bool is_loadable() const override { return false; }
  bool use_residual() const override { return false; }
  quarn_core::Result<void> check_can_remap() const override { return {}; }
  quarn_core::Result<quarn_index::BoxedVectorIndex> load(quarn_io::ReaderPtr reader,
                                                         std::uint64_t offset,
                                                         std::uint64_t length) const override;
  // The partition's rows, loaded without entering the cache.
  quarn_core::Result<quarn_index::BatchStream> partition_reader(std::uint64_t partition,
                                                                bool with_vector) const override;
  quarn_core::Result<quarn_index::BatchStream> to_batch_stream(bool with_vector) const override;
  quarn_core::Result<std::vector<std::uint64_t>> row_ids() const override;
  quarn_core::Result<void> remap(const quarn_index::RowIdMapping& mapping) override;
  quarn_core::Result<void> remap_to(const quarn_index::VectorIndexPtr& self,
                                    const quarn_io::ObjectStore& store,
                                    const quarn_index::RowIdMapping& mapping,
                                    const std::string& column,
                                    const objstore::Path& index_dir) const override;
  quarn_linalg::DistanceType metric_type() const override { return metric_type_; }
  quarn_index::IvfModel ivf_model() const override { return ivf_; }
  // The sub-index's quantizer.
  quarn_index::QuantizerKind quantizer() const override { return sub_index_->quantizer(); }
  std::pair<quarn_index::SubIndexKind, quarn_index::QuantizationType> sub_index_type()
      const override {
    return sub_index_->sub_index_type();
  }

 private:
  std::string uuid_;
  quarn_index::IvfModel ivf_;
  quarn_io::ReaderPtr reader_;
  quarn_index::VectorIndexPtr sub_index_;
  PartitionLoadLock partition_locks_;
  quarn_linalg::DistanceType metric_type_;
  std::weak_ptr<Session> session_;
};

// Builds the index over a loadable template; `Index` "IVF sub index must be loadable, got: "
// + the sub-index's text otherwise.
quarn_core::Result<std::shared_ptr<const LegacyIVFIndex>> legacy_ivf_new(
    const SessionPtr& session, std::string uuid, quarn_index::IvfModel ivf,
    quarn_io::ReaderPtr reader, quarn_index::VectorIndexPtr sub_index,
    quarn_linalg::DistanceType metric_type);

// `index.load_ivf_partition(partition, write_cache)`.
quarn_core::Result<quarn_index::VectorIndexPtr> legacy_ivf_load_partition(
    const LegacyIVFIndex& index, std::uint64_t partition, bool write_cache);

}  // namespace quarn
