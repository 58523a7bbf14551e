/*
 * Builds the partitions of an IVF vector index in stages: train the centroids, train the
 * quantizer, shuffle the rows into partitions, then encode each partition that has rows into two
 * part files. The stages share one IvfIndexBuilder record: a stage leaves its result there and
 * later ones read it, so the order matters. Scanned batches pass through an IvfTransformer on the
 * compute pool, go to the shuffler and come back by partition through a ShuffleReader. The
 * partition tasks join them with rows refetched for existing indices, reading a shared const
 * PartitionBuildContext instead of the builder.
 */
#include "quarn/index/vector/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "platform/runtime/buffered.h"
#include "platform/runtime/peekable.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/v2/writer.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/pq/transform.h"
#include "quarn-index/vector/sq/storage.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/take.h"
#include "quarn/dataset/training.h"
#include "quarn/index/vector/ivf/train.h"
#include "quarn/io/exec/knn.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_linalg::DistanceType;

// `where` is a default argument so that the error carries the place of the call; asking for the
// current location in the body would name this helper each time.
QuarnError invalid(std::string_view message,
                   quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return quarn_core::invalid_input_error(message, where);
}

// Bridges the two error types: a columnar failure is converted to a QuarnError and a success is
// moved out, so the QUARN_ASSIGN_OR_RETURN macro can be used on columnar calls.
template <class T>
Result<T> from_arrow(columnar::Result<T> value) {
  if (!value) return std::unexpected(quarn_core::arrow_error_to_quarn_error(value.error()));
  return std::move(*value);
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const float seconds =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  return fmt::format("{:02}", seconds);
}

bool is_product(IvfPair pair) {
  return storage_kind_of(pair) == IvfStorageKind::Product;
}

// Residuals are what a product quantizer encodes under L2 and cosine.
bool takes_residuals(IvfPair pair, DistanceType distance_type) {
  // False for any pair without product storage and for any other distance type;
  // collect_partition_rows then leaves refetched vectors whole. The residual condition in
  // ivf_builder_train_quantizer has to agree with this one, or the quantizer would be trained on
  // one form of vector and given another to encode.
  return is_product(pair) &&
         (distance_type == DistanceType::L2 || distance_type == DistanceType::Cosine);
}

// The centroids decide the count when the model has them; otherwise there is one offset per
// partition. A model with 256 centroids gives 256 whatever its offsets hold.
std::size_t partition_count(const quarn_index::IvfModel& model) {
  return model.centroids ? static_cast<std::size_t>(model.centroids->length())
                         : model.offsets.size();
}

// At least 1, since the result is used as the number of tasks in flight and as the scanner's
// readahead.
Result<std::size_t> thread_limit() {
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  return std::max<std::size_t>(threads, 1);
}

// The vectors of `column` in unit length.
Result<RecordBatchRef> normalise_column(const RecordBatchRef& batch, const std::string& column) {
  // No second column name is given, and callers go on reading the result under the name they
  // passed in or at the same position.
  return quarn_index::NormalizeTransformer(column, std::nullopt).transform(batch);
}

// The vectors of `column` minus the centroid of `partition`.
Result<RecordBatchRef> subtract_centroid(const RecordBatchRef& batch, const std::string& column,
                                         const quarn_index::CentroidsRef& centroids,
                                         std::uint64_t partition) {
  auto vectors = columnar::downcast<columnar::FixedSizeListArray>(batch->column_by_name(column));
  if (!vectors) return std::unexpected(QuarnError::schema("column " + column + " not found"));
  // Each row gets the same partition id, e.g. three vectors of partition 7 give {7, 7, 7}. With
  // the ids known, compute_residual needs no distance type to choose a centroid, hence the nullopt
  // below.
  auto ids = columnar::UInt32Array::from(std::vector<std::uint32_t>(
      static_cast<std::size_t>(vectors->length()), static_cast<std::uint32_t>(partition)));
  QUARN_ASSIGN_OR_RETURN(
      auto residuals, quarn_index::compute_residual(*centroids, *vectors, std::nullopt, ids.get()));
  return from_arrow(quarn_arrow::batch_replace_column_by_name(*batch, column, residuals));
}

// The shuffled batch as the partition build takes it: the vector column then `_rowid`.
Result<RecordBatchRef> vector_and_row_id(const RecordBatchRef& batch, const std::string& column) {
  // A missing column becomes -1, which the two checks below turn into a schema error before the
  // index is used.
  const int vector = batch->schema()->index_of(column).value_or(-1);
  const int row_id = batch->schema()->index_of(quarn_core::kRowIdColumn).value_or(-1);
  if (vector < 0) return std::unexpected(QuarnError::schema("column " + column + " not found"));
  if (row_id < 0) return std::unexpected(QuarnError::schema("column _rowid not found"));
  // Already in the wanted layout, so the batch is handed back as it is, without building a new
  // schema.
  if (batch->num_columns() == 2 && vector == 0 && row_id == 1) return batch;
  // The order must match what fetch_vectors_by_row_id yields, vector then `_rowid`, because
  // build_partition_files concatenates both kinds of batch under the schema of the first.
  columnar::Fields fields{batch->schema()->field(vector), batch->schema()->field(row_id)};
  return from_arrow(columnar::RecordBatch::make(columnar::Schema::make(std::move(fields)),
                                                {batch->column(vector), batch->column(row_id)},
                                                batch->num_rows()));
}

// Stands in for a real shuffle when there are no rows. It reports size 0 for each partition in
// range, so the partition stage still runs over the full partition count and records an empty size
// for each, unless existing indices bring rows.
class EmptyShuffleReader final : public quarn_index::ShuffleReader {
 public:
  explicit EmptyShuffleReader(std::size_t partitions) : partitions_(partitions) {}
  Result<std::optional<BatchStream>> read_partition(std::size_t) const override {
    // No stream at all, for any partition number. collect_partition_rows asks for the size first
    // and stops at 0, so it does not take this nullopt for an error.
    return std::optional<BatchStream>();
  }
  Result<std::size_t> partition_size(std::size_t partition) const override {
    // Valid partitions run from 0 to partitions_ - 1: with 4 partitions, 3 has size 0 and 4 is an
    // index error.
    if (partition >= partitions_) {
      return std::unexpected(QuarnError::index(
          fmt::format("shuffle reader: partition {} of {} partitions", partition, partitions_)));
    }
    return 0;
  }

 private:
  std::size_t partitions_;
};

Result<quarn_core::Schema> engine_schema_of(const columnar::Schema& schema) {
  return quarn_core::schema_from_arrow(schema);
}

}  // namespace

// Writes to the local store whatever store the dataset lives in, since part files are intermediate
// output. The schema is converted to the engine's form first, and callers take the returned number
// as the row count of the part.
Result<std::uint64_t> write_part_file(const objstore::Path& path,
                                      const columnar::SchemaRef& schema,
                                      const std::vector<RecordBatchRef>& batches) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema engine, engine_schema_of(*schema));
  return quarn_file::v2::write_file_from_batches(*quarn_io::local_store(), path, std::move(engine),
                                                 batches, {});
}

namespace {

// The storage part's batches of the partition batch (vector column then `_rowid`).
Result<std::vector<RecordBatchRef>> storage_batches(const PartitionBuildContext& context,
                                                    const RecordBatchRef& batch) {
  const columnar::ArrayRef vectors = batch->column_by_name(context.column);
  if (!vectors) {
    return std::unexpected(QuarnError::schema(fmt::format("column {} not found", context.column)));
  }
  const columnar::ArrayRef row_ids = batch->column_by_name(quarn_core::kRowIdColumn);
  if (!row_ids) return std::unexpected(QuarnError::schema("column _rowid not found"));
  // Shared by the flat and scalar cases: builds a single batch of `_rowid` followed by the codes.
  // The quantizer's JSON goes into the schema metadata under kStorageMetadataKey, so it travels
  // with the batch into the part file. `codes` must have one entry per row of `batch`, in the same
  // order.
  auto with_codes = [&](std::string_view name, columnar::ArrayRef codes,
                        std::string metadata) -> Result<std::vector<RecordBatchRef>> {
    columnar::Fields fields{columnar::Field::make(std::string(quarn_core::kRowIdColumn),
                                                  columnar::DataType::uint64(), true),
                            columnar::Field::make(std::string(name), codes->type(), true)};
    auto schema = columnar::Schema::make(
        std::move(fields), {{std::string(quarn_index::kStorageMetadataKey), std::move(metadata)}});
    QUARN_ASSIGN_OR_RETURN(auto out, from_arrow(columnar::RecordBatch::make(
                                         schema, {row_ids, std::move(codes)}, batch->num_rows())));
    return std::vector<RecordBatchRef>{std::move(out)};
  };
  return std::visit(
      [&](const auto& quantizer) -> Result<std::vector<RecordBatchRef>> {
        using Q = std::decay_t<decltype(quantizer)>;
        // Flat storage has no encoding step: the vector column itself is stored as the codes,
        // under the flat column name.
        if constexpr (std::is_same_v<Q, quarn_index::FlatQuantizer> ||
                      std::is_same_v<Q, quarn_index::FlatBinQuantizer>) {
          return with_codes(quarn_index::kFlatColumn, vectors,
                            quarn_index::flat_metadata_to_json(quantizer).dump());
        } else if constexpr (std::is_same_v<Q, quarn_index::ProductQuantizer>) {
          // The product case hands the whole batch to its own builder, which needs the column name
          // and the index's distance type. Where residuals apply, the batch already holds them by
          // now.
          quarn_index::PQStorageBuilder builder{context.column, quantizer, context.distance_type};
          QUARN_ASSIGN_OR_RETURN(quarn_index::PQStoragePtr storage, builder.build(batch));
          return quarn_index::pq_storage_write_metadata(*storage);
        } else {
          // The remaining alternative is scalar quantization, which encodes the vectors column
          // alone; the row ids are added by with_codes.
          QUARN_ASSIGN_OR_RETURN(auto codes, quarn_index::sq_encode_column(quantizer, *vectors));
          return with_codes(quarn_index::kSqCodeColumn, codes,
                            quarn_index::sq_metadata_to_json(quantizer).dump());
        }
      },
      context.quantizer);
}

// The sub-index part's one batch.
Result<RecordBatchRef> sub_index_batch(const PartitionBuildContext& context,
                                       const RecordBatchRef& batch) {
  // The variant decides the kind of sub-index. Without HNSW parameters the result is the flat
  // batch, which does not depend on the partition's rows.
  const auto* params = std::get_if<quarn_index::HnswBuildParams>(&context.sub_index_params);
  if (!params) return quarn_index::flat_index_batch();
  auto vectors =
      columnar::downcast<columnar::FixedSizeListArray>(batch->column_by_name(context.column));
  if (!vectors) {
    return std::unexpected(QuarnError::schema(fmt::format("column {} not found", context.column)));
  }
  // The graph is built from the same batch that storage_batches encodes, in the same row order, so
  // the two parts of a partition describe the same rows. Reordering the batch between the two
  // calls would break that.
  QUARN_ASSIGN_OR_RETURN(quarn_index::HnswPtr graph,
                         quarn_index::hnsw_build(*params, vectors, context.distance_type));
  return quarn_index::hnsw_to_batch(*graph);
}

// Checks that the parameter variant belongs to the pair's storage kind. Both flat kinds take
// std::monostate, meaning there is nothing to configure. Later code picks its path by the variant
// alone, so a mismatch has to be stopped when the builder is made.
bool pair_matches(IvfPair pair, const QuantizerBuildParams& params) {
  switch (storage_kind_of(pair)) {
    case IvfStorageKind::FlatFloat:
    case IvfStorageKind::FlatBin:
      return std::holds_alternative<std::monostate>(params);
    case IvfStorageKind::Product:
      return std::holds_alternative<quarn_index::PQBuildParams>(params);
    case IvfStorageKind::Scalar:
      return std::holds_alternative<quarn_index::SQBuildParams>(params);
  }
  return false;
}

}  // namespace

// Named by partition id and not by build order, so partition 3 is `storage_part3` even though
// partitions are built largest first.
std::string storage_part_name(std::uint64_t partition) {
  return fmt::format("storage_part{}", partition);
}
std::string index_part_name(std::uint64_t partition) {
  return fmt::format("index_part{}", partition);
}

// ---- the record ----

Result<IvfIndexBuilder> ivf_builder_new(IvfPair pair, DatasetPtr dataset, std::string column,
                                        quarn_io::Path index_dir, DistanceType distance_type,
                                        ShufflerRef shuffler,
                                        std::optional<quarn_index::IvfBuildParams> ivf_params,
                                        std::optional<QuantizerBuildParams> quantizer_params,
                                        SubIndexBuildParams sub_index_params) {
  // Absent quantizer parameters are accepted here, because a ready quantizer can be set later;
  // training without them fails in ivf_builder_train_quantizer.
  if (quantizer_params && !pair_matches(pair, *quantizer_params)) {
    return std::unexpected(
        invalid(fmt::format("quantizer build params do not fit the pair {}", to_string(pair))));
  }
  // Must agree in both directions: HNSW parameters are refused for a pair without an HNSW
  // sub-index, and a pair with one is refused without them.
  if (has_hnsw_sub_index(pair) !=
      std::holds_alternative<quarn_index::HnswBuildParams>(sub_index_params)) {
    return std::unexpected(
        invalid(fmt::format("sub index params do not fit the pair {}", to_string(pair))));
  }
  IvfIndexBuilder builder;
  QUARN_ASSIGN_OR_RETURN(builder.temp_folder, quarn_index::TempFolder::create("quarn-ivf-builder"));
  builder.pair = pair;
  // Reads `dataset` before the next line moves it away. The builder gets its own copy of the
  // object store; with no dataset both stay unset, and the stages that need the dataset report it.
  if (dataset) builder.store = std::make_shared<quarn_io::ObjectStore>(*dataset->object_store);
  builder.dataset = std::move(dataset);
  builder.column = std::move(column);
  builder.index_dir = std::move(index_dir);
  builder.distance_type = distance_type;
  builder.shuffler = std::move(shuffler);
  builder.ivf_params = std::move(ivf_params);
  builder.quantizer_params = std::move(quantizer_params);
  builder.sub_index_params = std::move(sub_index_params);
  return builder;
}

// Setting a model before ivf_builder_build makes that call skip centroid training; the quantizer
// setter below does the same for its stage.
void ivf_builder_set_ivf(IvfIndexBuilder& builder, quarn_index::IvfModel ivf) {
  builder.ivf = std::move(ivf);
}
void ivf_builder_set_quantizer(IvfIndexBuilder& builder, quarn_index::QuantizerKind quantizer) {
  builder.quantizer = std::move(quantizer);
}
// Rows of these indices are added to the new partitions by number: partition p of an existing
// index feeds partition p of this build. The new IVF model must therefore number its partitions
// the same way.
void ivf_builder_set_existing_indices(IvfIndexBuilder& builder,
                                      std::vector<quarn_index::VectorIndexPtr> indices) {
  builder.existing_indices = std::move(indices);
}

// Runs only the stages whose result is not yet in the builder, so a caller can supply a model, a
// quantizer or a shuffle reader and start from there. The order is fixed: quantizer training may
// subtract the centroids, and the shuffle needs both model and quantizer. Partitions are built on
// each call.
Result<void> ivf_builder_build(IvfIndexBuilder& builder) {
  if (!builder.ivf) {
    QUARN_ASSIGN_OR_RETURN(builder.ivf, ivf_builder_train_ivf(builder));
  }
  if (!builder.quantizer) {
    QUARN_ASSIGN_OR_RETURN(builder.quantizer, ivf_builder_train_quantizer(builder));
  }
  if (!builder.shuffle_reader) QUARN_TRY(ivf_builder_shuffle_table(builder));
  return ivf_builder_build_partitions(builder);
}

// ---- stages 1 and 2 ----

Result<quarn_index::IvfModel> ivf_builder_train_ivf(const IvfIndexBuilder& builder) {
  // Both checks matter only when training is really needed; a builder that was given its model
  // does not come through here from ivf_builder_build.
  if (!builder.dataset)
    return std::unexpected(invalid("dataset not set before loading or building IVF"));
  if (!builder.ivf_params) return std::unexpected(invalid("IVF build params not set"));
  QUARN_ASSIGN_OR_RETURN(std::int64_t dim,
                         vector_column_dim(builder.dataset->manifest->schema, builder.column));
  return train_ivf_centroids(builder.dataset, builder.column, static_cast<std::uint64_t>(dim),
                             builder.distance_type, *builder.ivf_params);
}

// Samples vectors from the dataset, brings them into the form that will later be encoded (unit
// length for cosine, then residuals for product storage) and trains on that. The flat kinds skip
// sampling. The result is returned rather than stored, so the caller must put it in the builder.
Result<quarn_index::QuantizerKind> ivf_builder_train_quantizer(const IvfIndexBuilder& builder) {
  if (!builder.dataset) {
    return std::unexpected(invalid("dataset not set before loading or building quantizer"));
  }
  if (!builder.quantizer_params) return std::unexpected(invalid("quantizer build params not set"));
  const QuantizerBuildParams& params = *builder.quantizer_params;
  std::uint64_t sample_size = 0;
  if (const auto* pq = std::get_if<quarn_index::PQBuildParams>(&params)) {
    // The sample grows with the number of codes: 8 bits and a sample rate of 256 give 2^8 * 256 =
    // 65536 vectors. The shift is done in 64 bits so that the product is not cut to int.
    sample_size = (std::uint64_t{1} << pq->num_bits) * pq->sample_rate;
  } else if (const auto* sq = std::get_if<quarn_index::SQBuildParams>(&params)) {
    sample_size = (std::uint64_t{1} << sq->num_bits) * sq->sample_rate;
  }
  auto start = std::chrono::steady_clock::now();
  base::log_info(kBuilderLogTarget, "loading training data for quantizer. sample size: {}",
                 sample_size);
  if (std::holds_alternative<std::monostate>(params)) {
    // The flat quantizers keep the vectors: only the dimension is needed.
    QUARN_ASSIGN_OR_RETURN(std::int64_t dim,
                           vector_column_dim(builder.dataset->manifest->schema, builder.column));
    base::log_info(kBuilderLogTarget, "Finished loading training data in {} seconds",
                   seconds_since(start));
    base::log_info(kBuilderLogTarget, "Start to train quantizer");
    base::log_info(kBuilderLogTarget, "Trained quantizer in {} seconds",
                   seconds_since(std::chrono::steady_clock::now()));
    // Both flat kinds share the monostate parameters, so the pair has to tell binary from float
    // here.
    if (storage_kind_of(builder.pair) == IvfStorageKind::FlatBin) {
      return quarn_index::QuantizerKind(
          quarn_index::FlatBinQuantizer{static_cast<std::uint64_t>(dim), builder.distance_type});
    }
    return quarn_index::QuantizerKind(
        quarn_index::FlatQuantizer{static_cast<std::uint64_t>(dim), builder.distance_type});
  }
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef data,
                         sample_training_vectors(builder.dataset, builder.column, sample_size));
  base::log_info(kBuilderLogTarget, "Finished loading training data in {} seconds",
                 seconds_since(start));
  if (builder.distance_type == DistanceType::Cosine) {
    // normalise_column works on a batch, so the sample is wrapped in a one-column batch under the
    // throwaway name `v` and unwrapped again as column 0.
    auto batch = from_arrow(columnar::RecordBatch::make(
        columnar::Schema::make({columnar::Field::make("v", data->type(), true)}), {data},
        data->length()));
    if (!batch) return std::unexpected(std::move(batch).error());
    auto normalised = normalise_column(*batch, "v");
    if (!normalised) return std::unexpected(QuarnError::arrow(normalised.error().to_string()));
    data = (*normalised)->column(0);
  }
  // Same rule as takes_residuals, with the addition that a model must be present. Called directly
  // on a builder without one, this trains on whole vectors; ivf_builder_build sets the model
  // first.
  if (is_product(builder.pair) && builder.ivf &&
      (builder.distance_type == DistanceType::L2 ||
       builder.distance_type == DistanceType::Cosine)) {
    if (!builder.ivf->centroids) {
      return std::unexpected(QuarnError::internal("IVF model has no centroids to take residuals"));
    }
    auto vectors = columnar::downcast<columnar::FixedSizeListArray>(data);
    if (!vectors) {
      return std::unexpected(QuarnError::index(
          fmt::format("PQ builder: input is not a FixedSizeList: {}", data->type().to_string())));
    }
    // No partition ids are known for a sample, unlike in subtract_centroid, so a distance type is
    // passed to match vectors with centroids. L2 serves cosine too, as the vectors have unit
    // length by now.
    QUARN_ASSIGN_OR_RETURN(data, quarn_index::compute_residual(*builder.ivf->centroids, *vectors,
                                                               DistanceType::L2, nullptr));
  }
  base::log_info(kBuilderLogTarget, "Start to train quantizer");
  start = std::chrono::steady_clock::now();
  quarn_index::QuantizerKind quantizer;
  if (const auto* pq = std::get_if<quarn_index::PQBuildParams>(&params)) {
    QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizer trained,
                           quarn_index::pq_build(*data, *pq, training_random().next_u64()));
    // Set to L2 whatever the index uses. The index's own distance type reaches the product storage
    // separately, through context.distance_type in storage_batches.
    trained.distance_type = DistanceType::L2;
    quantizer = std::move(trained);
  } else {
    QUARN_ASSIGN_OR_RETURN(quantizer, quarn_index::sq_train_bounds(
                                          std::get<quarn_index::SQBuildParams>(params), *data));
  }
  base::log_info(kBuilderLogTarget, "Trained quantizer in {} seconds", seconds_since(start));
  return quantizer;
}

// ---- stage 3 ----

BatchStream transform_tasks(BatchStream input,
                            std::shared_ptr<const quarn_index::IvfTransformer> transformer,
                            std::size_t limit) {
  // Returns a stream and not a Result, so a failure to get the pool has to be delivered as a
  // stream item.
  auto pool = quarn_core::compute_runtime();
  if (!pool) {
    // The error sits in shared state so that the stream yields it once and then ends: the first
    // pull moves it out and resets the optional, the second finds it empty.
    auto error = std::make_shared<std::optional<quarn_core::QuarnError>>(std::move(pool).error());
    return BatchStream::from_fn([error]() -> runtime::StreamItem<RecordBatchRef, QuarnError> {
      if (!*error) return std::nullopt;
      QuarnError out = std::move(**error);
      error->reset();
      return std::unexpected(std::move(out));
    });
  }
  // Runs up to `limit` transforms at once on the blocking pool; a limit of 0 is raised to 1. The
  // transformer is shared and const, so the tasks can use it together, and a failed task join
  // comes out as an ordinary stream error.
  return runtime::buffered(
      std::move(input), std::max<std::size_t>(limit, 1), pool->blocking(),
      [transformer = std::move(transformer)](RecordBatchRef batch) -> Result<RecordBatchRef> {
        return transformer->transform(batch);
      },
      [](runtime::JoinError error) {
        return quarn_core::join_error_to_quarn_error(std::move(error));
      });
}

quarn_index::ShuffleReaderRef empty_shuffle_reader(std::size_t partitions) {
  return std::make_shared<EmptyShuffleReader>(partitions);
}

// Assigns the rows of `data` to partitions and leaves the reader in the builder. Missing data and
// a stream without batches both end in an empty reader, so the partition stage need not tell them
// apart from a real shuffle.
Result<void> ivf_builder_shuffle_data(IvfIndexBuilder& builder, std::optional<BatchStream> data) {
  if (!data) {
    // Without a model the partition count is unknown, so no reader is set and the call still
    // succeeds; ivf_builder_build_partitions would then ask for the model.
    if (builder.ivf) builder.shuffle_reader = empty_shuffle_reader(partition_count(*builder.ivf));
    return {};
  }
  if (!builder.ivf) return std::unexpected(invalid("IVF not set before shuffle data"));
  if (!builder.quantizer) return std::unexpected(invalid("quantizer not set before shuffle data"));
  if (!builder.shuffler) return std::unexpected(invalid("shuffler not set before shuffle data"));
  if (!builder.ivf->centroids) {
    return std::unexpected(QuarnError::internal("IVF model has no centroids to assign rows by"));
  }
  const std::size_t partitions = partition_count(*builder.ivf);
  // The range covers all partitions, from 0 up to the count, so no row is left out for belonging
  // to another range.
  auto transformer = std::make_shared<const quarn_index::IvfTransformer>(
      quarn_index::ivf_transformer_for_quantizer(
          builder.ivf->centroids, builder.distance_type, builder.column, *builder.quantizer,
          quarn_index::PartitionRange{0, static_cast<std::uint32_t>(partitions)}));
  QUARN_ASSIGN_OR_RETURN(std::size_t limit, thread_limit());
  // Shared ownership lets the lambda given to the shuffler keep the stream alive after this
  // scope's own handle is gone.
  auto peekable = std::make_shared<runtime::Peekable<RecordBatchRef, QuarnError>>(
      transform_tasks(std::move(*data), std::move(transformer), limit));
  // Looks at the first transformed batch without consuming it. The shuffler is thus not started
  // for an empty input or for one that fails at once, and on success next() still yields this
  // batch first.
  const auto& first = peekable->peek();
  if (!first) {
    base::log_info(kBuilderLogTarget, "no data to shuffle");
    builder.shuffle_reader = empty_shuffle_reader(partitions);
    return {};
  }
  if (!first->has_value()) {
    // peek only lends the item, so it is taken with next() to move the error out.
    auto item = peekable->next();
    return std::unexpected(std::move(*item).error());
  }
  QUARN_ASSIGN_OR_RETURN(
      quarn_index::ShuffleReaderRef reader,
      builder.shuffler->shuffle(BatchStream::from_fn([peekable] { return peekable->next(); })));
  builder.shuffle_reader = std::move(reader);
  return {};
}

// Scans the vector column together with its row ids and feeds the batches to
// ivf_builder_shuffle_data. The column is looked up first because its nullability decides whether
// a filter is needed.
Result<void> ivf_builder_shuffle_table(IvfIndexBuilder& builder) {
  if (!builder.dataset) return std::unexpected(invalid("dataset not set before shuffling"));
  const quarn_core::Field* field =
      quarn_core::field_by_path(builder.dataset->manifest->schema, builder.column);
  if (!field) {
    return std::unexpected(invalid(fmt::format("column {} not found in dataset", builder.column)));
  }
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, thread_limit());
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(builder.dataset));
  scanner.set_batch_readahead(threads);
  QUARN_TRY(project_by_column_names(scanner, {builder.column}));
  // The row id has to travel with each vector: vector_and_row_id fails without it, and it becomes
  // the `_rowid` column of the storage part.
  scanner.set_with_row_id();
  // Null vectors cannot be assigned to a centroid, so they are filtered out in the scan. A column
  // declared non-nullable skips the filter.
  if (field->nullable) {
    std::string quoted;
    // A backtick inside the name is doubled so that it does not end the quoted identifier: a`b
    // becomes `a``b` in the filter text.
    for (char c : builder.column) {
      quoted += c;
      if (c == '`') quoted += '`';
    }
    scanner_set_filter_text(scanner, fmt::format("`{}` IS NOT NULL", quoted));
  }
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream stream, scanner_stream(scanner));
  // Held by shared pointer so that the lambda owns the scan for as long as the returned stream
  // lives.
  auto batches = std::make_shared<quarn_sql::SqlBatchStream>(std::move(stream.batches));
  BatchStream data =
      BatchStream::from_fn([batches]() -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        auto item = batches->next();
        if (!item) return std::nullopt;
        if (!item->has_value()) {
          // The two streams have different error types; only the message text is carried over, as
          // an I/O error.
          return std::unexpected(quarn_core::io_error_from_message(item->error().to_string()));
        }
        return std::move(**item);
      });
  return ivf_builder_shuffle_data(builder, std::move(data));
}

// ---- stage 4 ----

Result<void> ivf_builder_build_partitions(IvfIndexBuilder& builder) {
  // The checks follow the order of the stages and matter to callers who run this stage by itself.
  // Past them, the optional members read below are known to be set.
  if (!builder.dataset)
    return std::unexpected(invalid("dataset not set before building partitions"));
  if (!builder.ivf) return std::unexpected(invalid("IVF not set before building partitions"));
  if (!builder.quantizer) {
    return std::unexpected(invalid("quantizer not set before building partition"));
  }
  if (!builder.sub_index_params) {
    return std::unexpected(invalid("sub index params not set before building partition"));
  }
  if (!builder.shuffle_reader) {
    return std::unexpected(invalid("shuffle reader not set before building partitions"));
  }
  const std::size_t n = partition_count(*builder.ivf);
  std::vector<std::pair<std::size_t, std::uint64_t>> counts;
  for (std::size_t p = 0; p < n; ++p) {
    QUARN_ASSIGN_OR_RETURN(std::size_t count, builder.shuffle_reader->partition_size(p));
    counts.emplace_back(count, p);
  }
  // Largest first, so that a big partition does not start last and run on alone while the other
  // threads are idle. Sizes {5, 40, 12} give the order {1, 2, 0}. Only shuffled rows are counted,
  // not those of existing indices; this affects the schedule, not the result.
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::uint64_t> order;
  for (const auto& [count, p] : counts) order.push_back(p);

  PartitionBuildContext context;
  context.pair = builder.pair;
  context.dataset = builder.dataset;
  context.shuffle_reader = builder.shuffle_reader;
  context.existing_indices = builder.existing_indices;
  // The builder's own store wins over the dataset's. fetch_vectors_by_row_id takes its chunk size
  // from it.
  context.store = builder.store ? builder.store : builder.dataset->object_store;
  context.column = builder.column;
  context.temp_path = builder.temp_path();
  context.quantizer = *builder.quantizer;
  context.sub_index_params = *builder.sub_index_params;
  context.distance_type = builder.distance_type;
  context.centroids = builder.ivf->centroids;
  QUARN_ASSIGN_OR_RETURN(std::vector<PartitionSize> results, build_partition_files(context, order));
  std::vector<PartitionSize> sizes(n, PartitionSize{0, 0});
  // Undoes the sort: results[i] belongs to partition order[i], so with the order {1, 2, 0}
  // results[0] lands in sizes[1]. This relies on build_partition_files returning its results in
  // the order of its input.
  for (std::size_t i = 0; i < order.size(); ++i) sizes[order[i]] = results[i];
  builder.partition_sizes = std::move(sizes);
  return {};
}

// Builds the listed partitions in parallel on the compute pool and returns one size per entry, in
// the order given. Each task gathers its rows, joins them into one batch and writes the part
// files. The caller's thread drains the stream, and the first error ends the call without partial
// results.
Result<std::vector<PartitionSize>> build_partition_files(
    const PartitionBuildContext& context, const std::vector<std::uint64_t>& partitions) {
  if (partitions.empty()) return std::vector<PartitionSize>();
  QUARN_ASSIGN_OR_RETURN(std::size_t limit, thread_limit());
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  // Each task holds the context by shared copy: a dropped stage leaves nothing dangling.
  auto shared = std::make_shared<const PartitionBuildContext>(context);
  auto tasks = runtime::buffered(
      runtime::Stream<std::uint64_t, QuarnError>::from_values(partitions), limit, pool.blocking(),
      [shared](std::uint64_t p) -> Result<PartitionSize> {
        QUARN_ASSIGN_OR_RETURN(auto batches, collect_partition_rows(*shared, p));
        std::int64_t rows = 0;
        for (const auto& batch : batches) rows += batch->num_rows();
        // An empty partition gets no part files, and {0, 0} tells the caller so. The check also
        // covers an empty batch list, which makes the front() below valid.
        if (rows == 0) return PartitionSize{0, 0};
        QUARN_ASSIGN_OR_RETURN(auto batch, from_arrow(columnar::compute::concat_batches(
                                               batches.front()->schema(), batches)));
        return encode_and_write_partition(*shared, batch, p);
      },
      [](runtime::JoinError error) {
        return quarn_core::join_error_to_quarn_error(std::move(error));
      });
  std::vector<PartitionSize> results;
  while (auto item = tasks.next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    results.push_back(**item);
  }
  return results;
}

// Gathers one partition's rows as batches of vector then `_rowid`: first those of the existing
// indices, then the shuffled ones. May return an empty list.
Result<std::vector<RecordBatchRef>> collect_partition_rows(const PartitionBuildContext& context,
                                                           std::uint64_t partition) {
  std::vector<RecordBatchRef> batches;
  for (const quarn_index::VectorIndexPtr& index : context.existing_indices) {
    // The pair must be equal as well, because the storage is loaded below by the storage kind of
    // this build's pair.
    const auto* ivf = dynamic_cast<const IVFIndex*>(index.get());
    if (!ivf || ivf->pair() != context.pair) {
      return std::unexpected(invalid("existing index is not IVF index"));
    }
    QUARN_ASSIGN_OR_RETURN(
        quarn_index::PartitionStoragePtr storage,
        storage_load_partition(ivf->storage(), storage_kind_of(context.pair), partition));
    // Only the row ids are taken from the old storage. The vectors are read again from the
    // dataset, so they can be encoded with the new quantizer instead of reusing the old codes.
    std::vector<std::uint64_t> row_ids(storage->len());
    for (std::size_t i = 0; i < row_ids.size(); ++i) row_ids[i] = storage->row_id(i);
    QUARN_ASSIGN_OR_RETURN(auto fetched, fetch_vectors_by_row_id(context, row_ids));
    for (auto& batch : fetched) {
      // Old rows in the form the shuffle gives new ones, so one quantizer fits both.
      if (context.distance_type == DistanceType::Cosine) {
        // Must come before the centroid is subtracted: the residual is taken from the unit vector,
        // as in quantizer training. Normalising afterwards would scale the residual itself.
        QUARN_ASSIGN_OR_RETURN(batch, normalise_column(batch, context.column));
      }
      if (takes_residuals(context.pair, context.distance_type)) {
        if (!context.centroids) {
          return std::unexpected(
              QuarnError::internal("IVF model has no centroids to take residuals"));
        }
        QUARN_ASSIGN_OR_RETURN(
            batch, subtract_centroid(batch, context.column, context.centroids, partition));
      }
      batches.push_back(std::move(batch));
    }
  }
  QUARN_ASSIGN_OR_RETURN(std::size_t count, context.shuffle_reader->partition_size(partition));
  // A size of 0 ends the work before the reader is asked for a stream. From here on a missing
  // stream contradicts the reported size and is an error.
  if (count == 0) return batches;
  QUARN_ASSIGN_OR_RETURN(std::optional<BatchStream> stream,
                         context.shuffle_reader->read_partition(partition));
  if (!stream) {
    return std::unexpected(
        quarn_core::io_error_from_message(fmt::format("partition {} is empty", partition)));
  }
  while (auto item = stream->next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    // The shuffle's partition id column is not part of a partition's rows.
    QUARN_ASSIGN_OR_RETURN(auto batch, vector_and_row_id(**item, context.column));
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Reads the current vectors of the given rows from the dataset in chunks, each batch holding the
// vector column then `_rowid`. Fewer rows than asked for may come back, and if none is live the
// list is empty.
Result<std::vector<RecordBatchRef>> fetch_vectors_by_row_id(
    const PartitionBuildContext& context, const std::vector<std::uint64_t>& row_ids) {
  std::vector<RecordBatchRef> batches;
  if (row_ids.empty()) return batches;
  const std::vector<std::string> columns{context.column};
  QUARN_ASSIGN_OR_RETURN(
      quarn_core::Schema projected,
      quarn_core::project_schema_columns(context.dataset->manifest->schema, columns));
  // A row deleted since the index was built has nothing left to take.
  QUARN_ASSIGN_OR_RETURN(std::vector<std::uint64_t> live,
                         filter_live_row_ids(*context.dataset, row_ids));
  // The store's block size is used as a number of rows per take. At least 1, or the loop below
  // would not advance. With 10 live rows and a chunk of 4 the slices are 0-4, 4-8 and 8-10.
  const std::size_t chunk = std::max<std::size_t>(context.store->block_size, 1);
  const auto request = ProjectionRequest::from_schema(projected);
  const auto row_id_field = columnar::Field::make(std::string(quarn_core::kRowIdColumn),
                                                  columnar::DataType::uint64(), true);
  for (std::size_t start = 0; start < live.size(); start += chunk) {
    const std::size_t end = std::min(live.size(), start + chunk);
    std::vector<std::uint64_t> ids(live.begin() + static_cast<std::ptrdiff_t>(start),
                                   live.begin() + static_cast<std::ptrdiff_t>(end));
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef taken, take_rows(*context.dataset, ids, request));
    // The same ids that were taken are attached as the row id column, so each batch needs its own
    // slice. They are moved only here, after take_rows has used them.
    QUARN_ASSIGN_OR_RETURN(auto batch,
                           from_arrow(quarn_arrow::batch_with_appended_column(
                               *taken, row_id_field, columnar::UInt64Array::from(std::move(ids)))));
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Writes the storage part, then the sub-index part, both from the same batch and both named by
// partition. The returned size pairs the two row counts, which need not be equal.
Result<PartitionSize> encode_and_write_partition(const PartitionBuildContext& context,
                                                 const RecordBatchRef& batch,
                                                 std::uint64_t partition) {
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> storage, storage_batches(context, batch));
  QUARN_ASSIGN_OR_RETURN(std::uint64_t storage_rows,
                         write_part_file(context.temp_path.child(storage_part_name(partition)),
                                    storage.front()->schema(), storage));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef sub_index, sub_index_batch(context, batch));
  QUARN_ASSIGN_OR_RETURN(std::uint64_t index_rows,
                         write_part_file(context.temp_path.child(index_part_name(partition)),
                                    sub_index->schema(), {sub_index}));
  return PartitionSize{storage_rows, index_rows};
}

// Gives a batch with no rows but with the schema and metadata that this quantizer's storage parts
// have, for when no partition supplies one. It runs the normal storage_batches path on empty
// input, so the two layouts cannot drift apart.
Result<RecordBatchRef> empty_storage_batch(const IvfIndexBuilder& builder) {
  if (!builder.quantizer)
    return std::unexpected(invalid("quantizer not set before merge partitions"));
  columnar::FieldRef vector_field;
  if (builder.dataset) {
    const std::vector<std::string> columns{builder.column};
    QUARN_ASSIGN_OR_RETURN(
        quarn_core::Schema projected,
        quarn_core::project_schema_columns(builder.dataset->manifest->schema, columns));
    // The projection holds just the one vector column, hence field 0. Taking it from the dataset
    // keeps the real element type.
    vector_field = quarn_core::schema_to_arrow(projected)->field(0);
  } else {
    // Without a dataset the vector type is derived from the quantizer: uint8 elements for the
    // binary kind, float32 for the others. The product quantizer calls its length `dimension`,
    // which is why it has a branch of its own.
    const auto [element, dim] = std::visit(
        [](const auto& q) -> std::pair<columnar::DataType, std::uint64_t> {
          using Q = std::decay_t<decltype(q)>;
          if constexpr (std::is_same_v<Q, quarn_index::FlatBinQuantizer>) {
            return {columnar::DataType::uint8(), q.dim};
          } else if constexpr (std::is_same_v<Q, quarn_index::ProductQuantizer>) {
            return {columnar::DataType::float32(), q.dimension};
          } else {
            return {columnar::DataType::float32(), q.dim};
          }
        },
        *builder.quantizer);
    vector_field = columnar::Field::make(
        builder.column,
        columnar::DataType::fixed_size_list(element, static_cast<std::int32_t>(dim)), true);
  }
  const auto row_id_field = columnar::Field::make(std::string(quarn_core::kRowIdColumn),
                                                  columnar::DataType::uint64(), true);
  const RecordBatchRef input =
      columnar::RecordBatch::make_empty(columnar::Schema::make({vector_field, row_id_field}));
  // storage_batches reads only the column, quantizer and distance type from the context, so the
  // dataset, reader, store and temp path can stay at their defaults.
  PartitionBuildContext context;
  context.pair = builder.pair;
  context.column = builder.column;
  context.quantizer = *builder.quantizer;
  context.distance_type = builder.distance_type;
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> batches, storage_batches(context, input));
  if (batches.empty()) return quarn_index::index_error("no storage batch for an empty partition");
  return batches.front();
}

// Creates a file shuffler, makes the builder and runs all stages. The builder is returned because
// it holds the results: the model, the quantizer, the partition sizes and the temp folder with the
// part files.
Result<IvfIndexBuilder> build_ivf_index_partitions(
    IvfPair pair, DatasetPtr dataset, std::string column, quarn_io::Path index_dir,
    DistanceType distance_type, quarn_index::IvfBuildParams ivf_params,
    std::optional<QuantizerBuildParams> quantizer_params, SubIndexBuildParams sub_index_params) {
  // Given centroids override num_partitions, as the shuffler must be sized for the model in use:
  // 256 centroids with num_partitions 100 give 256. This is read before ivf_params is moved into
  // the builder.
  const std::size_t partitions = ivf_params.centroids
                                     ? static_cast<std::size_t>(ivf_params.centroids->length())
                                     : static_cast<std::size_t>(ivf_params.num_partitions);
  QUARN_ASSIGN_OR_RETURN(auto shuffler,
                         quarn_index::FileShuffler::create(std::nullopt, partitions));
  QUARN_ASSIGN_OR_RETURN(
      IvfIndexBuilder builder,
      ivf_builder_new(pair, std::move(dataset), std::move(column), std::move(index_dir),
                      distance_type, ShufflerRef(std::move(shuffler)), std::move(ivf_params),
                      std::move(quantizer_params), std::move(sub_index_params)));
  QUARN_TRY(ivf_builder_build(builder));
  return builder;
}

}  // namespace quarn
