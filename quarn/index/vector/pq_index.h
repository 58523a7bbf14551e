#pragma once

// `PQIndex`: the product-quantizer sub-index of layout-0.1 vector index files. Opening
// builds a template (the quantizer and the distance, no rows); `load` of the template reads
// one partition's block and returns a loaded `PQIndex` holding its codes and row ids, which
// answers nearest-row searches over them.
//
// Partition block (stored): at byte P, rows × `num_sub_vectors` code bytes row-major (row 0's
// codes for sub-vectors 0, 1, …, then row 1's), then rows × 8 bytes of row ids, u64
// little-endian. One code byte per sub-vector whatever `num_bits` is. In memory the codes
// are held column-major: all rows' codes of sub-vector 0, then those of sub-vector 1, …, so
// that the distance tables are summed over contiguous bytes.
//
// Search results: `_distance` (Float32) then `_rowid` (UInt64), nearest first. A loaded
// object is immutable and shared by concurrent searches, except that its single owner may
// `remap` it in place before sharing it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/vector_index.h"

namespace quarn_index {
struct PqCodebookLanes;
}  // namespace quarn_index

namespace quarn_index {
class NearestBound;
}  // namespace quarn_index

namespace quarn {

// `_distance` (Float32, nullable) then `_rowid` (UInt64, nullable); built once.
const columnar::SchemaRef& pq_search_result_schema();

class PQIndex final : public quarn_index::VectorIndexOps {
 public:
  using CodesPtr = std::shared_ptr<const columnar::UInt8Array>;
  using RowIdsPtr = std::shared_ptr<const columnar::UInt64Array>;

  // The template of a file's PQ stage: no rows. The quantizer is checked by the opener; its
  // codebook's lanes are laid out here, once, for the tables of every loaded partition.
  PQIndex(quarn_index::ProductQuantizer pq, quarn_linalg::DistanceType metric_type);
  // A loaded partition: column-major `code` (rows × num_sub_vectors) and `row_ids`; `lanes`
  // (those of the quantizer's codebook, or null) are shared with the template.
  PQIndex(quarn_index::ProductQuantizer pq, quarn_linalg::DistanceType metric_type, CodesPtr code,
          RowIdsPtr row_ids, std::shared_ptr<const quarn_index::PqCodebookLanes> lanes = nullptr)
      : code_(std::move(code)),
        row_ids_(std::move(row_ids)),
        pq_(std::move(pq)),
        lanes_(std::move(lanes)),
        metric_type_(metric_type) {}

  const CodesPtr& code() const { return code_; }
  const RowIdsPtr& row_ids_array() const { return row_ids_; }
  const quarn_index::ProductQuantizer& pq() const { return pq_; }
  std::size_t num_sub_vectors() const { return pq_.num_sub_vectors; }

  // IndexCore.
  uint64_t deep_size_of() const override { return quarn_index::deep_size_with_record(*this); }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext& context) const override;
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  quarn_core::Result<quarn_index::VectorIndexPtr> as_vector_index() const override {
    return self_as_vector_index();
  }
  // {"dimension", "index_type": "PQ", "metric_type", "nbits", "num_sub_vectors"}.
  quarn_core::Result<nlohmann::json> statistics() const override;
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::Vector;
  }
  // The fragment ids (upper 32 bits) of the loaded row ids.
  quarn_core::Result<quarn_core::Bitmap32> calculate_included_frags() const override;

  // VectorIndexOps.
  // "PQ(m=16, nbits=8, l2)".
  std::string text() const override;
  // The limit k × refine_factor nearest rows (or those with lower ≤ d < upper), as one
  // task on the compute pool. `Index` "PQIndex::search: PQ is not initialized" on a
  // template.
  quarn_core::Result<columnar::RecordBatchRef> search(
      const quarn_index::Query& query, const quarn_index::PrefilterPtr& prefilter) const override;
  // The same, leaving out of a search without bounds on the distance the rows that
  // `bound` (when given) does not admit: a partition of a whole-index search.
  quarn_core::Result<columnar::RecordBatchRef> search_within(
      const quarn_index::Query& query, const quarn_index::PrefilterPtr& prefilter,
      const quarn_index::NearestBound* bound) const;
  quarn_core::Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const quarn_index::Query& query) const override;
  quarn_core::Result<columnar::RecordBatchRef> search_in_partition(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter) const override;
  bool is_loadable() const override { return true; }
  // True for L2 and Cosine.
  bool use_residual() const override;
  quarn_core::Result<void> check_can_remap() const override { return {}; }
  // The partition block of `length` rows at byte `offset`. A block that does not lie
  // inside the file is `Index` before anything is read; so is a 4-bit code ≥ 16.
  quarn_core::Result<quarn_index::BoxedVectorIndex> load(quarn_io::ReaderPtr reader,
                                                         std::uint64_t offset,
                                                         std::uint64_t length) const override;
  quarn_core::Result<quarn_index::BatchStream> partition_reader(std::uint64_t partition,
                                                                bool with_vector) const override;
  // One batch: `_rowid`, and with `with_vector` the row-major `__pq_code` lists.
  quarn_core::Result<quarn_index::BatchStream> to_batch_stream(bool with_vector) const override;
  quarn_core::Result<std::vector<std::uint64_t>> row_ids() const override;
  // Drops the rows mapped to none, renames the mapped ones, keeps the others.
  quarn_core::Result<void> remap(const quarn_index::RowIdMapping& mapping) override;
  quarn_core::Result<void> remap_to(const quarn_index::VectorIndexPtr& self,
                                    const quarn_io::ObjectStore& store,
                                    const quarn_index::RowIdMapping& mapping,
                                    const std::string& column,
                                    const objstore::Path& index_dir) const override;
  quarn_linalg::DistanceType metric_type() const override { return metric_type_; }
  // Not an IVF index: an empty model.
  quarn_index::IvfModel ivf_model() const override { return {}; }
  // The product quantizer itself.
  quarn_index::QuantizerKind quantizer() const override { return pq_; }
  std::pair<quarn_index::SubIndexKind, quarn_index::QuantizationType> sub_index_type()
      const override {
    return {quarn_index::SubIndexKind::Flat, quarn_index::QuantizationType::Product};
  }

 private:
  CodesPtr code_;
  RowIdsPtr row_ids_;
  quarn_index::ProductQuantizer pq_;
  std::shared_ptr<const quarn_index::PqCodebookLanes> lanes_;
  quarn_linalg::DistanceType metric_type_;
};

// k × refine_factor (a missing factor counts as 1), saturated: how many rows a search keeps.
std::int64_t search_limit(const quarn_index::Query& query);

// The refusal of an operation a kind does not offer (`NotSupported` with `text`).
quarn_core::QuarnError not_offered(
    std::string text, quarn_core::SourceLocation where = quarn_core::SourceLocation::current());

}  // namespace quarn
