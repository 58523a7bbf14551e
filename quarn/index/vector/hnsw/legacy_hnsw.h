#pragma once

// IVF-HNSW indices of the older two-file layout ("0.2"), both files legacy-layout data files
// that describe themselves:
//
//   index.idx      the HNSW graph rows of every partition, partition after partition
//                  (`__vector_id`, `__neighbors`, `_distance`); schema metadata
//                  "quarn:index" (IndexMetadata JSON, type "IVF_HNSW_PQ" or "IVF_HNSW_SQ"),
//                  "quarn:ivf" ({"pb_position":P}: the framed `Ivf` message at byte P, its
//                  offsets and lengths counted in rows of this file) and, possibly absent,
//                  "quarn:ivf:partition" (a JSON array of one HnswMetadata per partition).
//   auxiliary.idx  the quantized rows of every partition (`_rowid`, then `__pq_code` or
//                  `__sq_code`, codes row-major); "quarn:index" (its type the quantizer's),
//                  "quarn:ivf" (its own model, no centroids) and "quarn:pq" (with the
//                  codebook framed at its "codebook_position") or "quarn:sq".
//
// Opening builds a `LegacyIVFIndex` over a template `LegacyHNSWIndex` that holds the
// auxiliary file's storage and the per-partition graph metadata; each partition is loaded
// on first use into an object holding that partition's graph and quantized rows. Both
// forms are immutable and shared by concurrent searches.
//
// Stored bytes are input: a partition id past the metadata list or past the auxiliary
// file's model, rows outside a file and a graph over more nodes than its stored rows are
// `Index` errors, never a read outside the data.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn-file/reader.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/sq/storage.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn/dataset.h"

namespace quarn {

inline constexpr std::string_view kIvfPartitionMetadataKey = "quarn:ivf:partition";  // stored

using LegacyFileReaderPtr = std::shared_ptr<const quarn_file::FileReader>;

// The quantized rows of a legacy `auxiliary.idx`: its reader, distance, model and the
// quantizer read from its metadata. A plain value; copies share the reader.
struct LegacyIvfQuantizationStorage {
  LegacyFileReaderPtr reader;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
  // No centroids; per partition the rows of `auxiliary.idx`.
  quarn_index::IvfModel ivf;
  // Exactly one is set, the one of the quantizer the file names.
  std::optional<quarn_index::ProductQuantizationMetadata> pq;
  std::optional<quarn_index::ScalarQuantizationMetadata> sq;
  // The quantizer those metadata describe.
  quarn_index::QuantizerKind quantizer;

  std::uint64_t memory_size() const;
};

// Reads "quarn:index" (`Index` "Reading quantization storage: index key quarn:index not
// found", "Failed to parse index metadata: <text>"), the model ("quarn:ivf") and the
// quantizer's metadata of the opened file. `product` picks PQ over SQ. Reads no rows.
quarn_core::Result<LegacyIvfQuantizationStorage> legacy_storage_open(LegacyFileReaderPtr reader,
                                                                     bool product);

// The rows of partition `partition` as the quantizer's storage. `Index` for a partition the
// model does not list or whose rows lie outside the file.
quarn_core::Result<quarn_index::PartitionStoragePtr> legacy_storage_load_partition(
    const LegacyIvfQuantizationStorage& storage, std::uint64_t partition);

// The graph search of one loaded partition: k′ = k × refine factor (none counts 1) and ef
// the query's, else k′ + ⌊k′ / 2⌋; the bounds carried over.
quarn_index::PartitionQuery legacy_hnsw_partition_query(const quarn_index::Query& query);

class LegacyHNSWIndex final : public quarn_index::VectorIndexOps {
 public:
  // A template (no graph, no storage) or a loaded partition.
  LegacyHNSWIndex(LegacyIvfQuantizationStorage partition_storage,
                  std::optional<std::vector<quarn_index::HnswMetadata>> partition_metadata,
                  quarn_index::HnswPtr graph, quarn_index::PartitionStoragePtr storage,
                  bool use_residual)
      : partition_storage_(std::move(partition_storage)),
        partition_metadata_(std::move(partition_metadata)),
        graph_(std::move(graph)),
        storage_(std::move(storage)),
        use_residual_(use_residual) {}

  const LegacyIvfQuantizationStorage& partition_storage() const { return partition_storage_; }
  const std::optional<std::vector<quarn_index::HnswMetadata>>& partition_metadata() const {
    return partition_metadata_;
  }
  const quarn_index::HnswPtr& graph() const { return graph_; }
  const quarn_index::PartitionStoragePtr& storage() const { return storage_; }

  // IndexCore.
  uint64_t deep_size_of() const override { return quarn_index::deep_size_with_record(*this); }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext& context) const override;
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  quarn_core::Result<quarn_index::VectorIndexPtr> as_vector_index() const override {
    return self_as_vector_index();
  }
  // {"distance_type", "index_type": "HNSW"}.
  quarn_core::Result<nlohmann::json> statistics() const override;
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::Vector;
  }
  // Not offered: "not implemented".
  quarn_core::Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // VectorIndexOps.
  // "None" for a template, "Some(HNSW(max_layers: 7))" for a loaded partition.
  std::string text() const override;
  // `Index` "HNSW index not loaded" / "vector storage not loaded" on a template; otherwise
  // the graph search of `legacy_hnsw_partition_query`, in the caller's thread.
  quarn_core::Result<columnar::RecordBatchRef> search(
      const quarn_index::Query& query, const quarn_index::PrefilterPtr& prefilter) const override;
  quarn_core::Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const quarn_index::Query& query) const override;
  quarn_core::Result<columnar::RecordBatchRef> search_in_partition(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter) const override;
  bool is_loadable() const override { return true; }
  bool use_residual() const override { return use_residual_; }
  quarn_core::Result<void> check_can_remap() const override { return {}; }
  // The whole-file form: a file holding one graph, over partition 0's stored rows.
  quarn_core::Result<quarn_index::BoxedVectorIndex> load(quarn_io::ReaderPtr reader,
                                                         std::uint64_t offset,
                                                         std::uint64_t length) const override;
  // Rows [offset, offset + length) of the graph file with the partition's metadata, and
  // the partition's stored rows. `Index` "No partition metadata found" without a list;
  // `Index` for a partition past it.
  quarn_core::Result<quarn_index::BoxedVectorIndex> load_partition(
      quarn_io::ReaderPtr reader, std::uint64_t offset, std::uint64_t length,
      std::uint64_t partition) const override;
  quarn_core::Result<quarn_index::BatchStream> partition_reader(std::uint64_t partition,
                                                                bool with_vector) const override;
  // The storage's batches (only `_rowid` without `with_vector`).
  quarn_core::Result<quarn_index::BatchStream> to_batch_stream(bool with_vector) const override;
  // The stored row ids in storage order; a loaded partition only.
  quarn_core::Result<std::vector<std::uint64_t>> row_ids() const override;
  // `Index` "Remapping HNSW in this way not supported".
  quarn_core::Result<void> remap(const quarn_index::RowIdMapping& mapping) override;
  quarn_core::Result<void> remap_to(const quarn_index::VectorIndexPtr& self,
                                    const quarn_io::ObjectStore& store,
                                    const quarn_index::RowIdMapping& mapping,
                                    const std::string& column,
                                    const objstore::Path& index_dir) const override;
  quarn_linalg::DistanceType metric_type() const override {
    return partition_storage_.distance_type;
  }
  quarn_index::IvfModel ivf_model() const override;
  quarn_index::QuantizerKind quantizer() const override { return partition_storage_.quantizer; }
  std::pair<quarn_index::SubIndexKind, quarn_index::QuantizationType> sub_index_type()
      const override;

 private:
  quarn_core::Result<quarn_index::BoxedVectorIndex> loaded(const columnar::RecordBatchRef& rows,
                                                           std::uint64_t partition) const;

  LegacyIvfQuantizationStorage partition_storage_;
  std::optional<std::vector<quarn_index::HnswMetadata>> partition_metadata_;
  quarn_index::HnswPtr graph_;
  quarn_index::PartitionStoragePtr storage_;
  bool use_residual_;
};

// Layout 0.2 of `open_vector_index`, over the opened `index.idx`: "Index Metadata not
// found"; "IVF_HNSW_PQ" (residual queries) and "IVF_HNSW_SQ" open a `LegacyIVFIndex` over a
// template `LegacyHNSWIndex`; other names go to the session's vector index extensions
// (`Index` "Unsupported index type: <name>" without one, `Internal` "unable to cast index
// extension to vector" for an extension that is no `VectorIndexExtension`).
quarn_core::Result<quarn_index::VectorIndexPtr> open_hnsw_vector_index(const Dataset& dataset,
                                                                       std::string_view column,
                                                                       std::string_view uuid,
                                                                       LegacyFileReaderPtr reader);

}  // namespace quarn
