#pragma once

// `IvfIndexBuilder`: the record through which an IVF index of the current layout is built
// from a table, or an existing one optimised, for each of the five (sub-index, quantizer)
// pairs. Its stages, each skipped when its result is already in the record: the IVF model
// (trained unless given), the quantizer (trained unless given), the shuffle of the table's
// rows by partition, and the partition build, which leaves two part files per partition in
// the builder's private temporary folder:
//
//   storage_part<p>  the partition's quantizer storage: `_rowid` then the code column
//                    (`flat`, `__pq_code` or `__sq_code`), the quantizer's metadata JSON
//                    under "storage_metadata";
//   index_part<p>    the partition's sub-index as one batch: an empty batch for the flat
//                    sub-index, the graph's batch with "quarn:hnsw" for HNSW.
//
// Both are current-format data files written with the default options through the local
// file store. A partition without rows writes neither and records (0, 0). The merge of the
// part files into `index.idx` and `auxiliary.idx` reads `partition_sizes` and the folder.
//
// Shuffled rows reach the partition build as the vector column then `_rowid`, in the form
// the shuffle transform gave them: unit length for cosine, and for a product quantizer
// under L2 or cosine the residual to the partition's centroid. Rows carried over from
// existing indices are fetched from the table by row id (rows deleted since are dropped
// first) and brought into that same form, so one quantizer encodes both alike.
//
// The record is thread-compatible: one operation uses it at a time. Its temporary folder
// is deleted with everything in it when the record (and any reader of it) is dropped.
//
// Log target: "quarn::index::vector::builder".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn-index/vector/build_params.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-index/vector/sq/scalar_quantizer.h"
#include "quarn-index/vector/temp_folder.h"
#include "quarn-index/vector/transform.h"
#include "quarn-index/vector/v3/shuffler.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-io/object_store.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/dataset.h"
#include "quarn/index/vector/ivf/v2.h"

namespace quarn {

inline constexpr std::string_view kBuilderLogTarget = "quarn::index::vector::builder";

// The quantizer's build parameters: none for the flat quantizers.
using QuantizerBuildParams =
    std::variant<std::monostate, quarn_index::PQBuildParams, quarn_index::SQBuildParams>;
// The sub-index's build parameters: none for the flat sub-index.
using SubIndexBuildParams = std::variant<std::monostate, quarn_index::HnswBuildParams>;

using ShufflerRef = std::shared_ptr<quarn_index::Shuffler>;
using BatchStream = quarn_index::BatchStream;
// (rows of the storage part file, rows of the sub-index part file).
using PartitionSize = std::pair<std::uint64_t, std::uint64_t>;

struct IvfIndexBuilder {
  IvfPair pair = IvfPair::FlatFlat;
  quarn_io::ObjectStorePtr store;  // a copy of the table's store
  std::string column;
  quarn_io::Path index_dir;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
  DatasetPtr dataset;
  ShufflerRef shuffler;
  std::optional<quarn_index::IvfBuildParams> ivf_params;
  std::optional<QuantizerBuildParams> quantizer_params;
  std::optional<SubIndexBuildParams> sub_index_params;
  quarn_index::TempFolderRef temp_folder;
  std::optional<quarn_index::IvfModel> ivf;
  std::optional<quarn_index::QuantizerKind> quantizer;
  quarn_index::ShuffleReaderRef shuffle_reader;
  std::vector<PartitionSize> partition_sizes;
  std::vector<quarn_index::VectorIndexPtr> existing_indices;

  const objstore::Path& temp_path() const { return temp_folder->store_path(); }
};

// A builder for a new index of `pair`: a fresh temporary folder (`IO` when it cannot be made),
// a copy of the dataset's store, no model, quantizer or shuffle reader yet. The parameters
// must be of the pair's kinds (`InvalidInput` otherwise).
Result<IvfIndexBuilder> ivf_builder_new(IvfPair pair, DatasetPtr dataset, std::string column,
                                        quarn_io::Path index_dir,
                                        quarn_linalg::DistanceType distance_type,
                                        ShufflerRef shuffler,
                                        std::optional<quarn_index::IvfBuildParams> ivf_params,
                                        std::optional<QuantizerBuildParams> quantizer_params,
                                        SubIndexBuildParams sub_index_params);

// What optimisation hands over from the index it extends; each replaces the field.
void ivf_builder_set_ivf(IvfIndexBuilder& builder, quarn_index::IvfModel ivf);
void ivf_builder_set_quantizer(IvfIndexBuilder& builder, quarn_index::QuantizerKind quantizer);
void ivf_builder_set_existing_indices(IvfIndexBuilder& builder,
                                      std::vector<quarn_index::VectorIndexPtr> indices);

// Stages 1 to 4 in order, each skipped when its result is present; the first error ends the
// build and fields set by earlier stages keep their values. The index folder is not
// written: the merge of the part files (`partition_sizes`, `temp_path`) is the next step.
Result<void> ivf_builder_build(IvfIndexBuilder& builder);

// Stage 1: `InvalidInput` "dataset not set before loading or building IVF", "IVF build
// params not set"; the column checks' and training's errors.
Result<quarn_index::IvfModel> ivf_builder_train_ivf(const IvfIndexBuilder& builder);
// Stage 2: `InvalidInput` "dataset not set before loading or building quantizer",
// "quantizer build params not set". Samples 2^num_bits × sample_rate vectors (0 for the flat
// quantizers, which read only the dimension), normalises them for cosine, takes residuals
// for a product quantizer under L2 or cosine (`Internal` for a model without centroids).
Result<quarn_index::QuantizerKind> ivf_builder_train_quantizer(const IvfIndexBuilder& builder);

// Stage 3 over the table: `InvalidInput` "dataset not set before shuffling", "column <c>
// not found in dataset"; scans the vector column then `_rowid` (null vectors filtered out of
// a nullable column) into `ivf_builder_shuffle_data`.
Result<void> ivf_builder_shuffle_table(IvfIndexBuilder& builder);

// Sets the shuffle reader. Without a stream: a reader of no rows when the builder has a
// model, nothing otherwise. With one: `InvalidInput` "IVF not set before shuffle data",
// "quantizer not set before shuffle data", "shuffler not set before shuffle data" (in this
// order); the batches (vector column then `_rowid`) through `transform_tasks`; an empty
// stream logs "no data to shuffle" and gives a reader of no rows; a first error is
// returned; otherwise the transformed stream goes to the shuffler. On failure the reader
// is left as it was.
Result<void> ivf_builder_shuffle_data(IvfIndexBuilder& builder, std::optional<BatchStream> data);

// One task per input item on the compute pool, at most `limit` in flight (a finished one
// waiting behind an earlier one included), results in input order: the transformed batch,
// the transform's first error, or the input's own error unchanged, each at its position.
BatchStream transform_tasks(BatchStream input,
                            std::shared_ptr<const quarn_index::IvfTransformer> transformer,
                            std::size_t limit);

// A shuffle reader that holds no rows for each of `partitions` partitions.
quarn_index::ShuffleReaderRef empty_shuffle_reader(std::size_t partitions);

// Stage 4: the checks ("dataset not set before building partitions", "IVF not set before
// building partitions", "quantizer not set before building partition", "sub index params not
// set before building partition", "shuffle reader not set before building partitions"),
// then every partition's shuffled row count, the partitions largest first through
// `build_partition_files`, and `partition_sizes` by partition id.
Result<void> ivf_builder_build_partitions(IvfIndexBuilder& builder);

// What every partition task of one build shares (read-only).
struct PartitionBuildContext {
  IvfPair pair = IvfPair::FlatFlat;
  DatasetPtr dataset;
  quarn_index::ShuffleReaderRef shuffle_reader;
  std::vector<quarn_index::VectorIndexPtr> existing_indices;
  quarn_io::ObjectStorePtr store;  // its block size bounds each take
  std::string column;
  objstore::Path temp_path;
  quarn_index::QuantizerKind quantizer;
  SubIndexBuildParams sub_index_params;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
  // The centroids the shuffled rows were assigned by (residuals of old rows need them).
  quarn_index::CentroidsRef centroids;
};

// One pair per entry of `partitions`, in that order, with at most `compute_thread_count`
// partitions in progress; the first error in list order ends the stage.
Result<std::vector<PartitionSize>> build_partition_files(
    const PartitionBuildContext& context, const std::vector<std::uint64_t>& partitions);

// The batches of partition p, each of the vector column then `_rowid`: the rows of every
// existing index (in list order, each in its storage's order) then the shuffled rows.
// `InvalidInput` "existing index is not IVF index" for an index of another kind or pair;
// `IO` "partition p is empty" when the reader counts rows but has no stream.
Result<std::vector<columnar::RecordBatchRef>> collect_partition_rows(
    const PartitionBuildContext& context, std::uint64_t partition);

// The live rows among `row_ids` (in their order; deleted ones dropped), taken in chunks of
// the store's block size, each batch the vector column then `_rowid`. `Schema` "Column c does
// not exist" for a column the table lacks; take errors pass through.
Result<std::vector<columnar::RecordBatchRef>> fetch_vectors_by_row_id(
    const PartitionBuildContext& context, const std::vector<std::uint64_t>& row_ids);

// Writes the two part files of the partition batch; their row counts.
Result<PartitionSize> encode_and_write_partition(const PartitionBuildContext& context,
                                                 const columnar::RecordBatchRef& batch,
                                                 std::uint64_t partition);

// A storage part batch of no rows, with the columns and metadata a partition's storage part
// has: the vector column's type from the table when the builder has one, else Float32 (UInt8
// for the flat binary quantizer) of the quantizer's dimension. `InvalidInput` without a
// quantizer.
Result<columnar::RecordBatchRef> empty_storage_batch(const IvfIndexBuilder& builder);

// Writes `batches` as one part file at `path` through the local file store, with `schema`
// (and its metadata) as the file's schema and the default writer options; the rows written.
Result<std::uint64_t> write_part_file(const objstore::Path& path,
                                      const columnar::SchemaRef& schema,
                                      const std::vector<columnar::RecordBatchRef>& batches);

// "storage_part<p>" and "index_part<p>".
std::string storage_part_name(std::uint64_t partition);
std::string index_part_name(std::uint64_t partition);

// The build of a current-layout IVF index of `pair` into `index_dir`, stages 1 to 4 with a
// shuffler of its own; `build_vector_index` merges the part files of the builder it returns.
Result<IvfIndexBuilder> build_ivf_index_partitions(
    IvfPair pair, DatasetPtr dataset, std::string column, quarn_io::Path index_dir,
    quarn_linalg::DistanceType distance_type, quarn_index::IvfBuildParams ivf_params,
    std::optional<QuantizerBuildParams> quantizer_params, SubIndexBuildParams sub_index_params);

}  // namespace quarn
