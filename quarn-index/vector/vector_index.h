#pragma once

// `VectorIndexOps`: what every opened vector index offers beyond `IndexCore`, the query
// record `Query` it answers, the names of the IVF pairs (`SubIndexKind` is flat/index.h's), and the
// statistics an IVF index reports.
//
// Opened indices are immutable and shared (`std::shared_ptr<const VectorIndexOps>`); every
// const operation may run from any number of threads at once. A "boxed" index
// (`BoxedVectorIndex`) is an owned index fresh from a load; only such an owner may `remap`
// it in place. Operations that the Parts describe as asynchronous block their caller here.
//
// An operation a kind does not offer answers an error with a fixed text
// (`sub_index_only_error` and its siblings), never a stop of the process.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "platform/objstore/path.h"
#include "quarn-core/error.h"
#include "quarn-index/index.h"
#include "quarn-index/prefilter.h"
#include "quarn-index/scalar/scalar_index.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-io/object_store.h"
#include "quarn-io/traits.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

// The quantizer family of a quantizer: flat and flat binary are both FLAT.
QuantizationType quantization_type_of(const QuantizerKind& quantizer);

// "IVF_" + the quantizer's text for a FLAT sub-index; otherwise "IVF_" + the sub-index's
// text, and "_" + the quantizer's text when the two texts differ ("IVF_HNSW_PQ").
std::string ivf_index_type_name(SubIndexKind sub_index, QuantizationType quantizer);
// The engine kind of an IVF pair: FLAT with FLAT 101, SQ 102, PQ 103; HNSW with SQ 104,
// PQ 105 and FLAT 100 (`Vector`).
EngineIndexType ivf_engine_index_type(SubIndexKind sub_index, QuantizationType quantizer);

// One nearest-vector query, as the scanner hands it to a vector index.
struct Query {
  std::string column;      // the vector column
  columnar::ArrayRef key;  // the query vector
  std::uint64_t k = 0;
  std::optional<float> lower_bound;  // results have distance >= lower_bound
  std::optional<float> upper_bound;  // results have distance < upper_bound
  std::uint64_t nprobes = 1;
  std::optional<std::uint64_t> ef;             // HNSW breadth; absent: derived from k
  std::optional<std::uint32_t> refine_factor;  // k × this many candidates, re-ranked later
  quarn_linalg::DistanceType metric_type = quarn_linalg::DistanceType::L2;
  bool use_index = true;
};

// The diagnostic text, fields in record order: `Query { column: "v", key: [..], k: 10,
// lower_bound: None, upper_bound: Some(2.5), nprobes: 1, ef: None, refine_factor: None,
// metric_type: L2, use_index: true }`.
std::string to_string(const Query& query);

class VectorIndexOps;
using VectorIndexPtr = std::shared_ptr<const VectorIndexOps>;
using BoxedVectorIndex = std::unique_ptr<VectorIndexOps>;

class VectorIndexOps : public IndexCore {
 public:
  // A text form for diagnostics (and for messages that name a sub-index).
  virtual std::string text() const = 0;

  // The nearest rows of the whole index: `_distance` (Float32) then `_rowid` (UInt64),
  // nearest first.
  virtual Result<columnar::RecordBatchRef> search(const Query& query,
                                                  const PrefilterPtr& prefilter) const = 0;
  // The partitions to probe for `query`.
  virtual Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const Query& query) const = 0;
  // The nearest rows inside one partition, in the same schema as `search`.
  virtual Result<columnar::RecordBatchRef> search_in_partition(
      std::uint64_t partition, const Query& query, const PrefilterPtr& prefilter) const = 0;
  // Whether the index can be a sub-index that a first-layout IVF index loads on demand.
  virtual bool is_loadable() const = 0;
  // Whether a query must become its residual against the partition centroid first.
  virtual bool use_residual() const = 0;
  virtual Result<void> check_can_remap() const = 0;
  // Loads an index of this kind from bytes [offset, offset + length) of `reader`.
  virtual Result<BoxedVectorIndex> load(quarn_io::ReaderPtr reader, std::uint64_t offset,
                                        std::uint64_t length) const = 0;
  // One partition's sub-index; unless a kind overrides it, `load` of the same bytes.
  virtual Result<BoxedVectorIndex> load_partition(quarn_io::ReaderPtr reader, std::uint64_t offset,
                                                  std::uint64_t length,
                                                  std::uint64_t partition) const;
  // The stored rows of one partition: every storage column `with_vector`, else `_rowid`.
  virtual Result<BatchStream> partition_reader(std::uint64_t partition, bool with_vector) const = 0;
  // Every row of a sub-index.
  virtual Result<BatchStream> to_batch_stream(bool with_vector) const = 0;
  virtual Result<std::vector<std::uint64_t>> row_ids() const = 0;
  // Rewrites the row ids of this loaded index in place.
  virtual Result<void> remap(const RowIdMapping& mapping) = 0;
  // Writes a new index with remapped row ids into `index_dir`; `self` is this index's own
  // shared handle (the rebuild reads its partitions through it).
  virtual Result<void> remap_to(const VectorIndexPtr& self, const quarn_io::ObjectStore& store,
                                const RowIdMapping& mapping, const std::string& column,
                                const objstore::Path& index_dir) const = 0;
  virtual quarn_linalg::DistanceType metric_type() const = 0;
  virtual IvfModel ivf_model() const = 0;
  virtual QuantizerKind quantizer() const = 0;
  virtual std::pair<SubIndexKind, QuantizationType> sub_index_type() const = 0;

 protected:
  // `as_vector_index` of a vector index: this very object, through its shared handle.
  Result<VectorIndexPtr> self_as_vector_index() const;
};

// The fixed refusals of operations a kind does not offer (`NotSupported`):
// "not implemented: this method is for only sub index",
// "not yet implemented: this method is for only IVF_HNSW_* index",
// "not implemented: this method is only needed for migrating older manifests, not for this
// new index".
QuarnError sub_index_only_error(SourceLocation where = SourceLocation::current());
QuarnError hnsw_only_error(SourceLocation where = SourceLocation::current());
QuarnError migration_only_error(SourceLocation where = SourceLocation::current());

// What an IVF index knows of itself for its statistics.
struct IvfStatisticsInput {
  std::string uuid;
  SubIndexKind sub_index = SubIndexKind::Flat;
  QuantizationType quantizer = QuantizationType::Flat;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
  const IvfModel* ivf = nullptr;
  // The per-partition sub-index metadata texts ("" for a partition without rows).
  std::span<const std::string> sub_index_metadata;
};

// The statistics of an IVF index: {"centroids", "index_type", "metric_type",
// "num_partitions", "partitions", "sub_index", "uri", "uuid"} (a JSON object keeps its keys
// sorted). A non-finite centroid component is null. `Index` "IVF centroids must be
// FixedSizeList of floating number, got: " + type for other element types than UInt8 and
// the floats, "Invalid centroid" for a null centroid or a model without centroids; `Arrow`
// with the parser's text when the sub-index metadata does not parse.
Result<nlohmann::json> ivf_index_statistics(const IvfStatisticsInput& input);

}  // namespace quarn_index
