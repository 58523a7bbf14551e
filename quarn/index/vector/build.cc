/*
 * Checks a vector index request, picks the build path from its stage list and runs that build.
 * `build_vector_index` validates first, then `choose_path` maps the stages, format version and
 * element type to a `BuildPath`. The legacy IVF_PQ path trains, scans, shuffles and writes one
 * file here, while the other paths are translated into parameters for the IVF index builder and
 * finished by a partition merge. The later steps rely on what `choose_path` has established about
 * which stage sits where.
 */
#include "quarn/index/vector/build.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/base/log.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/temp_folder.h"
#include "quarn-io/object_writer.h"
#include "quarn/builder.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/scanner.h"
#include "quarn/index/training_source.h"
#include "quarn/index/vector/builder.h"
#include "quarn/index/vector/ivf/legacy_file.h"
#include "quarn/index/vector/ivf/merge.h"
#include "quarn/index/vector/pq/train.h"
#include "quarn/index/vector/pq_partitions.h"
#include "quarn/io/exec/knn.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_linalg::DistanceType;

namespace {

// Gives the bare `std::unexpected`, so the same helper can be returned from functions with
// different result types.
std::unexpected<QuarnError> index_error(std::string message) {
  return std::unexpected(QuarnError::index(std::move(message)));
}

std::unexpected<QuarnError> invalid_stages(const std::vector<BuildStage>& stages) {
  return index_error("Build Vector Index: invalid stages: " + build_stages_debug(stages));
}

// What a valid stage list builds.
enum class BuildPath { IvfFlat, IvfFlatBinary, LegacyIvfPq, IvfPq, IvfHnswPq, IvfHnswSq };

std::string_view path_name(BuildPath path) {
  switch (path) {
    case BuildPath::IvfFlat:
      return "IVF_FLAT";
    case BuildPath::IvfFlatBinary:
      return "IVF flat binary";
    // Both layouts share one name here. `ivf_build` refuses the legacy path before it logs a name.
    case BuildPath::LegacyIvfPq:
    case BuildPath::IvfPq:
      return "IVF_PQ";
    case BuildPath::IvfHnswPq:
      return "IVF_HNSW_PQ";
    case BuildPath::IvfHnswSq:
      return "IVF_HNSW_SQ";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "vector";
}

template <class T>
bool is(const BuildStage& stage) {
  return std::holds_alternative<T>(stage);
}

// The path of a stage list whose first stage is IVF, by its shape; the first matching row
// wins. An IVF stage then an HNSW stage with no quantizer has nothing that builds it.
Result<BuildPath> choose_path(const VectorIndexParams& params,
                              const columnar::DataType& element_type) {
  const std::vector<BuildStage>& stages = params.stages();
  const size_t len = stages.size();
  // With IVF alone the element type decides. Past this block the list has at least two stages,
  // which the indexing with `len - 2` and `1` below depends on; the caller has already refused an
  // empty list.
  if (len == 1) {
    switch (element_type.id()) {
      case columnar::TypeId::Float16:
      case columnar::TypeId::Float32:
      case columnar::TypeId::Float64:
        return BuildPath::IvfFlat;
      case columnar::TypeId::UInt8:
        return BuildPath::IvfFlatBinary;
      default:
        return index_error("Build Vector Index: invalid data type: " + element_type.debug());
    }
  }
  // Looks at the last two stages, so PQ must directly follow an IVF stage. [Ivf, Hnsw, PQ] fails
  // this test because an HNSW stage stands before the PQ, and goes on to the next one.
  if (is<quarn_index::PQBuildParams>(stages[len - 1]) && is<IvfBuildParams>(stages[len - 2])) {
    return params.version() == IndexFormatVersion::Legacy ? BuildPath::LegacyIvfPq
                                                          : BuildPath::IvfPq;
  }
  // HNSW must be the second stage and a quantizer the last; `ivf_build` later fetches them from
  // exactly these positions.
  if (is<quarn_index::HnswBuildParams>(stages[1]) && len >= 3 &&
      (is<quarn_index::PQBuildParams>(stages[len - 1]) ||
       is<quarn_index::SQBuildParams>(stages[len - 1]))) {
    // The graphs are built over single-precision vectors only: refused here, before the
    // training and the shuffle, as the graph build would refuse them after both.
    if (element_type.id() != columnar::TypeId::Float32) {
      return std::unexpected(quarn_core::QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError("not implemented"))));
    }
    return is<quarn_index::PQBuildParams>(stages[len - 1]) ? BuildPath::IvfHnswPq
                                                           : BuildPath::IvfHnswSq;
  }
  // Shapes such as [Ivf, SQ] and [Ivf, Hnsw] match no row above and end here.
  return invalid_stages(stages);
}

// The steady clock does not jump when the system time is adjusted, so a measured duration cannot
// turn negative.
std::chrono::steady_clock::time_point now() {
  return std::chrono::steady_clock::now();
}

// The first broken rule decides the message: with both a partitions file and shuffle buffers set
// but no centroids, the error names the partitions file, and the mutual exclusion is reported only
// once centroids are given. Partition numbers have meaning only for the centroids they were
// assigned with, hence the first two rules.
Result<void> check_precomputed_settings(const IvfBuildParams& ivf,
                                        const quarn_index::PQBuildParams& pq) {
  if (ivf.precomputed_partitions_file && !ivf.centroids) {
    return index_error("precomputed_partitions_file requires centroids to be set");
  }
  if (ivf.precomputed_shuffle_buffers && !ivf.centroids) {
    return index_error("precomputed_shuffle_buffers requires centroids to be set");
  }
  if (ivf.precomputed_shuffle_buffers && ivf.precomputed_partitions_file) {
    return index_error(
        "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive");
  }
  if (ivf.precomputed_shuffle_buffers && !pq.codebook) {
    return index_error("precomputed_shuffle_buffers requires codebooks to be set");
  }
  return {};
}

// Looks a column up by name and checks its concrete array type, so the column order in the file
// does not matter. The result shares ownership with the batch's column and stays valid after the
// batch is released.
template <class T>
Result<std::shared_ptr<const T>> partition_file_column(const columnar::RecordBatch& batch,
                                                       std::string_view name,
                                                       std::string_view type_name) {
  const columnar::ArrayRef column = batch.column_by_name(name);
  if (!column) {
    return index_error(fmt::format("malformed partition file: missing {} column", name));
  }
  auto typed = std::dynamic_pointer_cast<const T>(column);
  if (!typed) {
    return index_error(fmt::format("malformed partition file: {} column is {}, not {}", name,
                                   column->type().to_string(), type_name));
  }
  return typed;
}

}  // namespace

Result<quarn_index::PartitionMapRef> load_precomputed_partitions(
    const std::string& uri, const std::optional<quarn_io::StorageOptionsMap>& storage_options) {
  base::log_info(kIvfLogTarget, "Loading precomputed partitions from file: {}", uri);
  DatasetBuilder builder = DatasetBuilder::from_uri(uri);
  // Without options the builder keeps its own default store settings.
  if (storage_options) {
    quarn_io::ObjectStoreParams store_params;
    store_params.storage_options = *storage_options;
    builder.with_store_params(std::move(store_params));
  }
  QUARN_ASSIGN_OR_RETURN(Dataset opened, builder.load());
  // The scanner takes a shared dataset, so the loaded value is moved behind a pointer first.
  const auto dataset = std::make_shared<const Dataset>(std::move(opened));
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream stream, scanner_stream(scanner));
  // Serves only to reserve the map up front and avoid rehashing while it fills; the entries come
  // from the batches read.
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, count_rows(*dataset));
  auto map = std::make_shared<quarn_index::PartitionMap>();
  map->reserve(rows);
  quarn_index::BatchStream batches = engine_errors(std::move(stream.batches));
  // An error item, or a batch with a missing or wrongly typed column, leaves the function at once
  // and the partly filled map is discarded. Callers get either the whole assignment or an error.
  while (auto item = batches.next()) {
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, std::move(*item));
    QUARN_ASSIGN_OR_RETURN(
        auto row_ids, partition_file_column<columnar::UInt64Array>(*batch, "row_id", "UInt64"));
    QUARN_ASSIGN_OR_RETURN(auto partitions, partition_file_column<columnar::UInt32Array>(
                                                *batch, "partition", "UInt32"));
    // Bounds the loop by the shorter column, so neither array is read past its end.
    const int64_t n = std::min(row_ids->length(), partitions->length());
    for (int64_t i = 0; i < n; ++i) {
      (*map)[row_ids->value(i)] = partitions->value(i);
    }
  }
  return quarn_index::PartitionMapRef(std::move(map));
}

// The order is fixed by what each step needs: settings and column are checked before the costly
// work, centroids come before the quantizer, and both come before the scan is turned into
// partitions. The metadata goes in last, through the same writer that already holds the partition
// data.
Result<void> legacy_ivf_pq_build(const DatasetPtr& dataset, std::string_view column,
                                 std::string_view name, std::string_view uuid,
                                 DistanceType distance_type, const IvfBuildParams& ivf_params,
                                 const quarn_index::PQBuildParams& pq_params) {
  QUARN_TRY(check_precomputed_settings(ivf_params, pq_params));
  base::log_info(kIvfLogTarget, "Building vector index: IVF{},PQ{}, metric={}",
                 ivf_params.num_partitions, pq_params.num_sub_vectors,
                 quarn_linalg::to_string(distance_type));
  const quarn_core::Schema& schema = dataset->manifest->schema;
  // `build_vector_index` has made this check already, but this function is declared in the header
  // and can be called directly.
  QUARN_TRY(check_vector_column(schema, column));
  QUARN_ASSIGN_OR_RETURN(int64_t dim, vector_column_dim(schema, column));

  QUARN_ASSIGN_OR_RETURN(
      quarn_index::IvfModel ivf,
      train_ivf_centroids(dataset, column, uint64_t(dim), distance_type, ivf_params));
  // For L2 and Cosine the quantizer learns the differences between vectors and their centroids, so
  // it needs the trained model. For the other distances it gets none. The model is passed as a
  // copy because it is used again for the partitions and the metadata.
  const bool residual = distance_type == DistanceType::L2 || distance_type == DistanceType::Cosine;
  QUARN_ASSIGN_OR_RETURN(
      quarn_index::ProductQuantizer pq,
      train_legacy_pq(dataset, column, uint64_t(dim), distance_type, pq_params,
                      residual ? std::optional<quarn_index::IvfModel>(ivf) : std::nullopt));

  // Rows with a null vector stay in the stream: the shuffle drops every unusable vector.
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
  // The row id travels with each vector so that index entries can point back to their rows;
  // precomputed partitions are keyed by it too.
  scanner.set_with_row_id();
  QUARN_TRY(project_by_column_names(scanner, {std::string(column)}));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream scan, scanner_stream(scanner));

  IvfPqPartitionOptions options;
  // The upper bound comes from the centroids actually obtained, not from the requested
  // `num_partitions`.
  options.partition_range = {0, uint32_t(ivf.centroids->length())};
  options.shuffle_partition_batches = ivf_params.shuffle_partition_batches;
  options.shuffle_partition_concurrency = ivf_params.shuffle_partition_concurrency;
  options.precomputed_shuffle_buffers = ivf_params.precomputed_shuffle_buffers;
  // Left unset otherwise. `check_precomputed_settings` has already ensured that centroids
  // accompany the file.
  if (ivf_params.precomputed_partitions_file) {
    QUARN_ASSIGN_OR_RETURN(options.precomputed_partitions,
                           load_precomputed_partitions(*ivf_params.precomputed_partitions_file,
                                                       ivf_params.storage_options));
  }

  const objstore::Path path = quarn_index::vector_index_file(dataset->base, uuid);
  // The index file is opened only after training and loading have succeeded, so a failure in those
  // steps leaves no file behind.
  QUARN_ASSIGN_OR_RETURN(auto writer, quarn_io::ObjectWriter::create(*dataset->object_store, path));
  const auto start = now();
  // Only the `batches` member is moved out of `scan`; its schema stays valid for the reference
  // passed beside it.
  QUARN_TRY(build_ivf_pq_partitions(*writer, *scan.schema, engine_errors(std::move(scan.batches)),
                                    column, ivf, pq, distance_type, options));
  base::log_info(kIvfLogTarget, "Built IVF partitions: {}s",
                 std::chrono::duration<float>(now() - start).count());

  LegacyIvfPqMetadata metadata;
  metadata.name = std::string(name);
  metadata.column = std::string(column);
  // Read from the quantizer before it is moved into the metadata below; these moves must also stay
  // after the partition build, which uses both models.
  metadata.dimension = uint32_t(pq.dimension);
  metadata.dataset_version = dataset->version();
  metadata.metric_type = distance_type;
  metadata.ivf = std::move(ivf);
  metadata.pq = std::move(pq);
  return finish_legacy_ivf_pq_file(*writer, metadata);
}

// Translates the chosen path into a builder variant, quantizer parameters and graph parameters.
// The `std::get` calls throw if a stage has another type, so `path` must be the one `choose_path`
// gave for these same `params`.
Result<void> ivf_build(BuildPath path, const DatasetPtr& dataset, std::string_view column,
                       std::string_view uuid, const VectorIndexParams& params) {
  const std::vector<BuildStage>& stages = params.stages();
  // These defaults are already the full setup for plain IVF_FLAT, which is why its case only
  // breaks. The binary case changes the variant alone.
  IvfPair pair = IvfPair::FlatFlat;
  std::optional<QuantizerBuildParams> quantizer_params = QuantizerBuildParams();
  SubIndexBuildParams sub_index_params;
  switch (path) {
    case BuildPath::IvfFlat:
      break;
    case BuildPath::IvfFlatBinary:
      pair = IvfPair::FlatFlatBin;
      break;
    case BuildPath::IvfPq:
      pair = IvfPair::FlatPq;
      quantizer_params = std::get<quarn_index::PQBuildParams>(stages.back());
      break;
    case BuildPath::IvfHnswPq:
      pair = IvfPair::HnswPq;
      quantizer_params = std::get<quarn_index::PQBuildParams>(stages.back());
      // The HNSW stage is the second one, the position `choose_path` tested; the quantizer is
      // taken from the end of the list.
      sub_index_params = std::get<quarn_index::HnswBuildParams>(stages[1]);
      break;
    case BuildPath::IvfHnswSq:
      pair = IvfPair::HnswSq;
      quantizer_params = std::get<quarn_index::SQBuildParams>(stages.back());
      sub_index_params = std::get<quarn_index::HnswBuildParams>(stages[1]);
      break;
    // `build_vector_index` branches off before calling here with this path, so only another caller
    // could reach this error.
    case BuildPath::LegacyIvfPq:
      return index_error("the legacy IVF_PQ build has a path of its own");
  }
  base::log_info(kIvfLogTarget, "Building vector index: {}, metric={}", path_name(path),
                 quarn_linalg::to_string(params.metric_type()));
  // The builder writes into the folder named by `uuid` and then carries what the merge needs; the
  // merge must therefore run on this same builder, after it.
  QUARN_ASSIGN_OR_RETURN(
      IvfIndexBuilder builder,
      build_ivf_index_partitions(pair, dataset, std::string(column),
                                 quarn_index::vector_index_folder(dataset->base, uuid),
                                 params.metric_type(), std::get<IvfBuildParams>(stages.front()),
                                 std::move(quantizer_params), std::move(sub_index_params)));
  return ivf_index_merge_partitions(builder);
}

Result<void> build_vector_index(const DatasetPtr& dataset, std::string_view column,
                                std::string_view name, std::string_view uuid,
                                const VectorIndexParams& params) {
  const std::vector<BuildStage>& stages = params.stages();
  // Must come first, because `front()` on an empty vector in the next check is undefined.
  if (stages.empty()) return index_error("Build Vector Index: must have at least 1 stage");
  if (!is<IvfBuildParams>(stages.front())) return invalid_stages(stages);
  QUARN_ASSIGN_OR_RETURN(VectorColumnType types,
                         check_vector_column(dataset->manifest->schema, column));
  // A `List` column is a multivector, holding several vectors per row.
  if (types.vector_type.id() == columnar::TypeId::List &&
      params.metric_type() != DistanceType::Cosine) {
    return index_error("Build Vector Index: multivector type supports only cosine distance");
  }
  // The shape is settled before anything exists on disk.
  QUARN_ASSIGN_OR_RETURN(BuildPath path, choose_path(params, types.element_type));

  // Lives until this call returns, whatever the path: its handle removes it.
  QUARN_ASSIGN_OR_RETURN(quarn_index::TempFolderRef temp_folder,
                         quarn_index::TempFolder::create("quarn-vector-build"));
  // Both `std::get` calls hold here: the first stage was checked to be IVF above, and this path is
  // chosen only when the last stage is PQ.
  if (path == BuildPath::LegacyIvfPq) {
    return legacy_ivf_pq_build(dataset, column, name, uuid, params.metric_type(),
                               std::get<IvfBuildParams>(stages.front()),
                               std::get<quarn_index::PQBuildParams>(stages.back()));
  }
  return ivf_build(path, dataset, column, uuid, params);
}

}  // namespace quarn
