/*
 * Rebuilds an IVF index whose partitions are HNSW graphs by merging existing indices with optional
 * new rows into an index file of graphs and an auxiliary file of row ids and quantizer codes. A
 * first pass gathers the rows of one partition after another and starts a compute task for each
 * partition that has rows; the task writes a pair of part files in a scratch folder. A second pass
 * waits for the tasks in partition order and copies their parts into the two final files. Row ids
 * and codes travel as parallel lists, so both must keep the same row order from gathering to
 * writing. The partition models and remaining metadata are written after the rows, before the
 * writers are finished.
 */
#include "quarn/index/vector/hnsw/ivf_hnsw_partitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/sq/scalar_quantizer.h"
#include "quarn-index/vector/sq/storage.h"
#include "quarn-index/vector/temp_folder.h"
#include "quarn-index/vector/tensor.h"
#include "quarn-index/vector/transform.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/store_ops.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/dataset/projection.h"
#include "quarn/dataset/take.h"
#include "quarn/index/vector/pq_index.h"
#include "quarn/index/vector/pq_partitions.h"

namespace quarn {

namespace {

using columnar::ArrayRef;
using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;
using quarn_linalg::DistanceType;

// What the shuffle of new rows is given (stored in no file, but fixed for the rebuild).
constexpr std::uint64_t kShufflePartitionBatches = 10000;
constexpr std::uint64_t kShufflePartitionConcurrency = 2;

// The default argument is evaluated where the function is called, so the converted error carries
// the caller's location unless one is passed in.
std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

// Turns a columnar result into a quarn result, which lets the callers here pass columnar failures
// up with the same macros as their other errors.
template <class T>
Result<T> from_arrow(columnar::Result<T> value) {
  if (!value) return arrow_failure(value.error());
  return std::move(*value);
}

// The names a quantizer kind stores under, and its code bytes per row.
struct QuantizerNames {
  std::string_view type;
  std::string_view code_column;
  std::string_view metadata_key;
  std::size_t code_width = 0;
};

// The one place where a quantizer kind is mapped to its stored names. The auxiliary schema, the
// type in the index metadata and the metadata key are all taken from here, so they agree with each
// other.
QuantizerNames names_of(const quarn_index::QuantizerKind& quantizer) {
  return std::visit(
      [](const auto& q) -> QuantizerNames {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, quarn_index::ProductQuantizer>) {
          // Two 4-bit codes share a byte: 16 sub-vectors take 8 bytes at 4 bits and 16 bytes at
          // any other width.
          return {"PQ", quarn_index::kPqCodeColumn, quarn_index::kPqMetadataKey,
                  q.num_bits == 4 ? q.num_sub_vectors / 2 : q.num_sub_vectors};
        } else if constexpr (std::is_same_v<Q, quarn_index::ScalarQuantizer>) {
          return {"SQ", quarn_index::kSqCodeColumn, quarn_index::kSqMetadataKey,
                  static_cast<std::size_t>(q.dim)};
        } else {
          // The width here is the dimension, which the writer later stores as "dim" in the
          // metadata of this kind.
          return {"FLAT", "flat", "flat", static_cast<std::size_t>(q.dim)};
        }
      },
      quantizer);
}

// {"distance_type":…,"type":…}: a JSON value, so its keys come sorted.
std::string index_metadata_json(DistanceType distance_type, std::string type) {
  nlohmann::json json;
  json["distance_type"] = std::string(quarn_linalg::to_string(distance_type));
  json["type"] = std::move(type);
  return json.dump();
}

// The metadata as a JSON value (keys sorted, nested objects too).
Result<nlohmann::json> hnsw_metadata_value(const quarn_index::HnswMetadata& metadata) {
  // The text is parsed back into a value so that it nests in the array of partition metadata as an
  // object; pushed as text it would become an escaped string.
  QUARN_ASSIGN_OR_RETURN(std::string text, quarn_index::hnsw_metadata_to_json(metadata));
  // The parser reports bad input by throwing, while callers here expect a Result, so the exception
  // is converted before it can leave.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(QuarnError::arrow(e.what()));
  }
}

// Stands in for the graph metadata of a partition without rows, so that the metadata array still
// has an entry at that partition's position.
quarn_index::HnswMetadata default_hnsw_metadata() {
  quarn_index::HnswMetadata metadata;
  metadata.level_offsets.assign(7, 0);
  return metadata;
}

// Opens a final output file over a sink it takes ownership of. The schema converted from the
// columnar one gets its field ids before the writer receives it.
Result<std::unique_ptr<quarn_file::FileWriter>> legacy_writer(
    std::unique_ptr<quarn_io::Writer> sink, const columnar::SchemaRef& schema) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema engine, quarn_core::schema_from_arrow(*schema));
  quarn_core::schema_assign_field_ids(engine);
  return quarn_file::FileWriter::from_writer(std::move(sink), std::move(engine));
}

// Same schema preparation as legacy_writer, but the file is created at a path in the local store,
// where take_part_file later reads it back.
Result<std::unique_ptr<quarn_file::FileWriter>> part_writer(const objstore::Path& path,
                                                            const columnar::SchemaRef& schema) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema engine, quarn_core::schema_from_arrow(*schema));
  quarn_core::schema_assign_field_ids(engine);
  return quarn_file::FileWriter::create(*quarn_io::local_store(), path, std::move(engine));
}

// A file that holds no row still needs a page per field to be complete.
Result<void> finish_writer(quarn_file::FileWriter& writer, const columnar::SchemaRef& schema) {
  if (writer.metadata().len() == 0) {
    const RecordBatchRef empty = columnar::RecordBatch::make_empty(schema);
    QUARN_TRY(writer.write(std::span(&empty, 1)));
  }
  // Finishing comes last: rows, framed messages and schema metadata have to be added before this
  // call.
  QUARN_TRY(writer.finish());
  return {};
}

// Row-major lists of the storage's column-major codes, in its row order.
Result<ArrayRef> row_major_codes(const quarn_index::ProductQuantizationStorage& storage) {
  // Entry (r, j) moves from j * rows + r to r * width + j. With 3 rows of width 2, the second byte
  // of row 1 is read at 1 * 3 + 1 = 4 and written at 1 * 2 + 1 = 3, so a0 a1 a2 b0 b1 b2 becomes
  // a0 b0 a1 b1 a2 b2.
  const std::size_t width = storage.code_width();
  const std::size_t rows = storage.len();
  const auto column_major = storage.parts().pq_code->values();
  // The size check keeps the index arithmetic below within the buffer, and a width of zero could
  // not form a list per row.
  if (width == 0 || column_major.size() != rows * width) {
    return index_error(fmt::format("a stored partition holds {} code bytes for {} rows of {}",
                                   column_major.size(), rows, width));
  }
  std::vector<std::uint8_t> row_major(column_major.size());
  for (std::size_t j = 0; j < width; ++j) {
    for (std::size_t r = 0; r < rows; ++r) row_major[r * width + j] = column_major[j * rows + r];
  }
  QUARN_ASSIGN_OR_RETURN(auto list, quarn_index::fixed_size_list_from_values(
                                        columnar::UInt8Array::from(std::move(row_major)),
                                        static_cast<std::int32_t>(width)));
  return ArrayRef(std::move(list));
}

// The rows of partition `partition` of a merged index: its row ids and, for PQ, its codes.
Result<void> append_merged_partition(const LegacyIVFIndex& index, std::uint32_t partition,
                                     bool product, std::vector<ArrayRef>& row_ids,
                                     std::vector<ArrayRef>& codes) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr loaded,
                         legacy_ivf_load_partition(index, partition, /*write_cache=*/false));
  // This pointer and the storage reference below borrow from `loaded`, which has to stay in scope
  // until the ids and codes have been copied out.
  const auto* hnsw = loaded->as_any().as<LegacyHNSWIndex>();
  if (!hnsw || !hnsw->storage()) return index_error("Invalid sub index");
  const quarn_index::PartitionStorage& storage = *hnsw->storage();
  std::vector<std::uint64_t> ids(storage.len());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = storage.row_id(i);
  // Nothing is appended for an empty partition. The caller takes an empty `row_ids` list to mean
  // that the partition has no rows, so a zero-length array here would start a needless task.
  if (ids.empty()) return {};
  // The codes are appended in the same step as the ids and in the same storage order, which keeps
  // entry i of one list matched with entry i of the other.
  if (product) {
    const auto* pq = dynamic_cast<const quarn_index::ProductQuantizationStorage*>(&storage);
    if (!pq) return index_error("Invalid sub index");
    QUARN_ASSIGN_OR_RETURN(ArrayRef list, row_major_codes(*pq));
    codes.push_back(std::move(list));
  }
  row_ids.push_back(columnar::UInt64Array::from(std::move(ids)));
  return {};
}

// Joins the id arrays in list order. The code arrays are concatenated in that order as well, so a
// position in the result also names a row of the joined codes.
Result<std::vector<std::uint64_t>> concat_row_ids(std::span<const ArrayRef> arrays) {
  std::vector<std::uint64_t> ids;
  for (const ArrayRef& array : arrays) {
    const auto* typed = dynamic_cast<const columnar::UInt64Array*>(array.get());
    if (!typed) return std::unexpected(QuarnError::arrow("row ids are not UInt64"));
    const auto values = typed->values();
    ids.insert(ids.end(), values.begin(), values.end());
  }
  return ids;
}

// The codes at `kept` positions of the concatenated lists.
Result<ArrayRef> kept_codes(std::span<const ArrayRef> codes,
                            const std::vector<std::uint64_t>& kept) {
  // The positions in `kept` count across all the lists, not within one, so the lists are joined
  // before rows are picked.
  QUARN_ASSIGN_OR_RETURN(ArrayRef all, from_arrow(columnar::compute::concat(codes)));
  return from_arrow(columnar::compute::take(
      *all, *columnar::UInt64Array::from(std::vector<std::uint64_t>(kept))));
}

// Reads the vectors of the given rows from the dataset, projected to the one column. The result is
// expected to be in the order of `ids`, since the graph is built from it and the codes are stored
// in that same order.
Result<std::shared_ptr<const columnar::FixedSizeListArray>> take_vectors(
    const Dataset& dataset, std::string_view column, const std::vector<std::uint64_t>& ids) {
  const std::vector<std::string> columns{std::string(column)};
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema projected,
                         quarn_core::project_schema_columns(dataset.manifest->schema, columns));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef taken,
                         take_rows(dataset, ids, ProjectionRequest::from_schema(projected)));
  auto vectors = columnar::downcast<columnar::FixedSizeListArray>(taken->column_by_name(column));
  if (!vectors) return index_error(fmt::format("column {} is not a vector column", column));
  // A shortfall would shift the later vectors against their row ids and codes, so a differing
  // count stops the build.
  if (static_cast<std::size_t>(vectors->length()) != ids.size()) {
    return index_error(
        fmt::format("took {} vectors for {} row ids", vectors->length(), ids.size()));
  }
  return vectors;
}

// Builds one partition and returns the number of rows it kept. Rows that are no longer live are
// dropped first, then the vectors are fetched, the ids and codes go to the auxiliary part, and
// last the graph is built and written. Only a product quantizer gets past the checks at the top.
Result<std::uint64_t> build_partition(
    const DatasetPtr& dataset, std::string_view column, const quarn_index::HnswBuildParams& params,
    DistanceType distance_type, const quarn_index::QuantizerKind& quantizer,
    quarn_file::FileWriter* part, quarn_file::FileWriter* auxiliary,
    const std::vector<ArrayRef>& row_id_list, const std::vector<ArrayRef>& code_list) {
  QUARN_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids, concat_row_ids(row_id_list));
  if (std::holds_alternative<quarn_index::FlatQuantizer>(quantizer)) {
    return index_error("Flat quantizer is not supported for IVF_HNSW");
  }
  const auto* pq = std::get_if<quarn_index::ProductQuantizer>(&quantizer);
  if (!pq) return std::unexpected(not_offered("IVF_HNSW_SQ has been moved to v2 index builder"));
  if (!part || !auxiliary) return index_error("IVF_HNSW_PQ partition without its part files");

  // A row deleted since the merged index was built has no vector left; its code goes too.
  QUARN_ASSIGN_OR_RETURN(std::vector<std::uint64_t> live, filter_live_row_ids(*dataset, ids));
  std::vector<ArrayRef> codes(code_list.begin(), code_list.end());
  // Equal counts are taken to mean that no row was dropped. Otherwise positions are collected too,
  // since codes can only be selected by position: with ids 7, 9, 12 and live ids 7, 12, `kept` is
  // 0, 2 and `kept_ids` is 7, 12.
  if (live.size() != ids.size()) {
    const std::unordered_set<std::uint64_t> alive(live.begin(), live.end());
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> kept_ids;
    // Walking the original ids, rather than using `live` directly, keeps the surviving ids in the
    // order in which the codes are selected.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (alive.contains(ids[i])) {
        kept.push_back(i);
        kept_ids.push_back(ids[i]);
      }
    }
    QUARN_ASSIGN_OR_RETURN(ArrayRef narrowed, kept_codes(code_list, kept));
    codes = {std::move(narrowed)};
    ids = std::move(kept_ids);
  }
  const std::uint64_t n = ids.size();
  QUARN_ASSIGN_OR_RETURN(auto vectors, take_vectors(*dataset, column, ids));
  // Cosine is handled by scaling the vectors to unit length and measuring L2. For unit vectors the
  // squared L2 distance is 2 - 2cos, so both rank neighbours alike. A vector (3, 4), for example,
  // becomes (0.6, 0.8).
  if (distance_type == DistanceType::Cosine) {
    if (vectors->values()->type().id() != columnar::TypeId::Float32) {
      return std::unexpected(QuarnError::arrow("Normalize only supports float array, got: " +
                                               vectors->type().to_string()));
    }
    auto unit = quarn_linalg::normalize_vectors(quarn_index::vector_values<float>(*vectors),
                                                static_cast<std::size_t>(vectors->list_size()));
    if (!unit) return std::unexpected(QuarnError::arrow(quarn_linalg::to_string(unit.error())));
    QUARN_ASSIGN_OR_RETURN(
        vectors, quarn_index::fixed_size_list_from_values(
                     columnar::Float32Array::from(std::move(*unit)), vectors->list_size()));
    // Changes only this call's copy, for the storage check and the graph below. The metadata of
    // the final files still records the metric of the first index.
    distance_type = DistanceType::L2;
  }
  // Ids, codes and vectors all follow the order of `ids` at this point; reordering one of them
  // alone would attach graph entries to the wrong rows.
  QUARN_TRY(write_pq_storage_partition(distance_type,
                                       columnar::UInt64Array::from(std::vector<std::uint64_t>(ids)),
                                       codes, *pq, *auxiliary));
  // The graph is built from the vectors read from the dataset, not from the quantized codes, so
  // merged graphs are not reused and each partition's graph is built anew.
  QUARN_ASSIGN_OR_RETURN(quarn_index::HnswPtr graph,
                         quarn_index::hnsw_build(params, vectors, distance_type));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, quarn_index::hnsw_to_batch(*graph));
  // The graph's metadata travels in the batch schema. It is copied to the part file because the
  // second pass looks up the HNSW entry there and fails if it is absent.
  for (const auto& [key, value] : batch->schema()->metadata()) {
    part->add_schema_metadata_entry(key, value);
  }
  QUARN_TRY(part->write(std::span(&batch, 1)));
  QUARN_TRY(finish_writer(*part, ivf_hnsw_index_schema()));
  return n;
}

// All rows of a part file, its schema metadata, and then the file removed.
struct PartFile {
  RecordBatchRef rows;
  quarn_core::Metadata metadata;
};

// Reads a whole part file into memory and deletes it, so a given path can be taken only once.
Result<PartFile> take_part_file(const objstore::Path& path) {
  const quarn_io::ObjectStorePtr store = quarn_io::local_store();
  PartFile out;
  {
    // The reader lives in its own block so that it is released before the file is deleted.
    QUARN_ASSIGN_OR_RETURN(LegacyFileReaderPtr reader,
                           quarn_file::open_self_described_legacy_file(*store, path));
    // The length is signed, so it is clamped at zero before the cast; a negative value would
    // otherwise turn into a huge row count.
    QUARN_ASSIGN_OR_RETURN(
        out.rows, reader->read_range(0, static_cast<std::uint64_t>(std::max(reader->len(), 0)),
                                     reader->schema()));
    out.metadata = reader->schema().metadata;
  }
  QUARN_TRY(quarn_io::delete_object(*store, path));
  return out;
}

// A batch of `schema`'s columns (by name) from a part file's rows.
Result<RecordBatchRef> under_schema(const RecordBatchRef& rows, const columnar::SchemaRef& schema) {
  // Columns are looked up by name and laid out in the schema's order. Columns of the part file
  // that the schema does not name are left out, and a missing one is an error.
  std::vector<ArrayRef> columns;
  for (const auto& field : schema->fields()) {
    ArrayRef column = rows->column_by_name(field->name());
    if (!column) return index_error("a part file lacks the column " + field->name());
    columns.push_back(std::move(column));
  }
  return from_arrow(columnar::RecordBatch::make(schema, std::move(columns), rows->num_rows()));
}

}  // namespace

// The part files and the final index file share this schema, which lets the second pass copy graph
// rows across without converting them.
const columnar::SchemaRef& ivf_hnsw_index_schema() {
  return quarn_index::hnsw_graph_schema();
}

// Describes the auxiliary rows: a row id and a fixed-size list of code bytes. With 16 sub-vectors
// of 4 bits the list holds 8 bytes.
Result<columnar::SchemaRef> ivf_hnsw_auxiliary_schema(const quarn_index::QuantizerKind& quantizer) {
  const QuantizerNames names = names_of(quantizer);
  // The list size is a signed 32-bit number, so a larger width would not survive the cast below;
  // zero is refused as well.
  if (names.code_width == 0 ||
      names.code_width > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return index_error(fmt::format("a code width of {}", names.code_width));
  }
  const auto item = columnar::Field::make("item", columnar::DataType::uint8(), true);
  return columnar::Schema::make({
      columnar::Field::make(std::string(quarn_core::kRowIdColumn), columnar::DataType::uint64(),
                            true),
      columnar::Field::make(
          std::string(names.code_column),
          columnar::DataType::fixed_size_list(item, static_cast<std::int32_t>(names.code_width)),
          false),
  });
}

// Stores the model as a framed message and records where it starts, so a reader finds it through
// the schema metadata. A message at position 4096 gives {"pb_position":4096}; the doubled braces
// in the format string are escapes. Call it before the writer is finished.
Result<void> write_ivf_model(const quarn_index::IvfModel& model, quarn_file::FileWriter& writer) {
  QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Ivf message, quarn_index::ivf_model_to_pb(model));
  QUARN_ASSIGN_OR_RETURN(std::uint64_t position, writer.write_framed_message(message));
  writer.add_schema_metadata_entry(std::string(quarn_index::kIvfMetadataKey),
                                   fmt::format("{{\"pb_position\":{}}}", position));
  return {};
}

// Writes all the rows of one partition as a single batch and finishes the writer, so it can be
// called once per auxiliary part file. The codes must be row-major and, once joined, match the row
// ids in number and order.
Result<void> write_pq_storage_partition(DistanceType distance_type,
                                        const std::shared_ptr<const columnar::UInt64Array>& row_ids,
                                        std::span<const ArrayRef> codes,
                                        const quarn_index::ProductQuantizer& quantizer,
                                        quarn_file::FileWriter& auxiliary) {
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema, ivf_hnsw_auxiliary_schema(quantizer));
  // Checked before the concatenation, which needs at least one array to take its type from.
  if (codes.empty()) {
    return index_error(fmt::format("{} row ids without PQ codes", row_ids->length()));
  }
  QUARN_ASSIGN_OR_RETURN(ArrayRef all, from_arrow(columnar::compute::concat(codes)));
  if (all->length() != row_ids->length()) {
    return index_error(fmt::format("{} PQ codes for {} row ids", all->length(), row_ids->length()));
  }
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, from_arrow(columnar::RecordBatch::make(
                                                   schema, {row_ids, all}, row_ids->length())));
  // The storage checks the codes against the quantizer before anything is written; the
  // file keeps them row-major ("transposed" false in its metadata).
  QUARN_TRY(quarn_index::pq_storage_from_batch(quantizer.codebook, batch, quantizer.num_bits,
                                               quantizer.num_sub_vectors, quantizer.dimension,
                                               distance_type, /*transposed=*/false));
  QUARN_TRY(auxiliary.write(std::span(&batch, 1)));
  QUARN_TRY(auxiliary.finish());
  return {};
}

// The body of a partition's compute task. It waits for a permit, then hands over to
// build_partition and returns its row count or its error.
Result<std::uint64_t> build_hnsw_partition(
    const DatasetPtr& dataset, std::string_view column, const quarn_index::HnswBuildParams& params,
    DistanceType distance_type, const quarn_index::QuantizerKind& quantizer,
    std::shared_ptr<quarn_file::FileWriter> part, std::shared_ptr<quarn_file::FileWriter> auxiliary,
    std::vector<ArrayRef> row_ids, std::vector<ArrayRef> codes, const runtime::Semaphore& permits,
    std::uint32_t partition) {
  // The permit is held in a local until the function returns, so it covers the whole build,
  // including the vector read and the file writes, and is given back on failure too.
  auto permit = permits.acquire();
  if (!permit) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("HNSW partition {}: the build permits are closed", partition)));
  }
  base::log_debug(kIvfIoLogTarget, "Building HNSW partition {}", partition);
  // The result is kept rather than unwrapped, so the closing log line is reached for a failed
  // build as well.
  Result<std::uint64_t> built = build_partition(dataset, column, params, distance_type, quantizer,
                                                part.get(), auxiliary.get(), row_ids, codes);
  base::log_debug(kIvfIoLogTarget, "Finished building HNSW partition {}", partition);
  return built;
}

// Consumes both sinks and returns how many existing indices were merged. Centroids and metric come
// from `first_index`, the quantizer and build parameters from `hnsw`. Partitions are merged by
// number and stored codes are reused as they are, so the merged indices have to share those
// centroids and that quantizer.
Result<std::size_t> write_ivf_hnsw_partitions(
    const DatasetPtr& dataset, std::string_view column,
    std::unique_ptr<quarn_io::Writer> index_sink, std::unique_ptr<quarn_io::Writer> auxiliary_sink,
    const LegacyIVFIndex& first_index, const LegacyHNSWIndex& hnsw,
    std::span<const quarn_index::VectorIndexPtr> existing_indices,
    std::optional<quarn_index::BatchStream> new_rows, std::size_t num_indices_to_merge) {
  // 1. The indices to merge: the last `num_indices_to_merge`.
  const std::size_t start =
      existing_indices.size() - std::min(num_indices_to_merge, existing_indices.size());
  // With five indices and two to merge, `start` is 3 and the indices at 3 and 4 are taken. Asking
  // for nine is cut to five, which gives 0 and takes them all. The pointers borrow from
  // `existing_indices`.
  std::vector<const LegacyIVFIndex*> to_merge;
  for (std::size_t i = start; i < existing_indices.size(); ++i) {
    const auto* legacy = existing_indices[i]->as_any().as<LegacyIVFIndex>();
    if (!legacy) return index_error("optimizing vector index: it is not a IVF index");
    to_merge.push_back(legacy);
  }
  // 2. The model keeps the centroids.
  const quarn_index::IvfModel first_model = first_index.ivf_model();
  if (!first_model.centroids) return index_error("the index to optimise has no IVF centroids");
  // Only the centroids are carried over. The partition sizes start out empty and are added one by
  // one in the second pass, because merging and deletions change them.
  quarn_index::IvfModel ivf;
  ivf.centroids = first_model.centroids;
  const auto num_partitions = static_cast<std::uint32_t>(ivf.centroids->length());
  const DistanceType distance_type = first_index.metric_type();
  const quarn_index::QuantizerKind quantizer = hnsw.quantizer();
  const bool product = std::holds_alternative<quarn_index::ProductQuantizer>(quantizer);
  const QuantizerNames names = names_of(quantizer);
  // Checked here because the build parameters are read from the front entry just below.
  if (!hnsw.partition_metadata() || hnsw.partition_metadata()->empty()) {
    return index_error("the index to optimise records no HNSW metadata of its partition 0");
  }
  // 8. One set of build parameters for every partition.
  const quarn_index::HnswBuildParams params = hnsw.partition_metadata()->front().params;

  // 3. The new rows, by partition.
  std::vector<quarn_index::PeekableBatchStream> streams;
  // Without new rows `streams` stays empty, no merge heap is opened, and the partitions are filled
  // from the existing indices alone.
  if (new_rows) {
    auto transformer = std::make_shared<const quarn_index::IvfTransformer>(
        product ? quarn_index::ivf_transformer_with_pq(
                      ivf.centroids, distance_type, column,
                      std::get<quarn_index::ProductQuantizer>(quantizer), std::nullopt,
                      /*with_codes=*/true)
                : quarn_index::ivf_transformer_for_quantizer(ivf.centroids, distance_type, column,
                                                             quantizer, std::nullopt));
    quarn_index::ShuffleIvfOptions options;
    options.num_partitions = num_partitions;
    options.shuffle_partition_batches = kShufflePartitionBatches;
    options.shuffle_partition_concurrency = kShufflePartitionConcurrency;
    QUARN_ASSIGN_OR_RETURN(
        std::vector<quarn_index::BatchStream> shuffled,
        quarn_index::shuffle_ivf_partitions(std::move(*new_rows), std::string(column),
                                            std::move(transformer), options));
    for (auto& stream : shuffled) streams.emplace_back(std::move(stream));
  }

  // 4, 5. The two writers.
  QUARN_ASSIGN_OR_RETURN(auto index_writer,
                         legacy_writer(std::move(index_sink), ivf_hnsw_index_schema()));
  // The two files record different types: for a product quantizer the index file says IVF_HNSW_PQ
  // and the auxiliary file says PQ.
  index_writer->add_schema_metadata_entry(
      std::string(quarn_index::kIndexMetadataKey),
      index_metadata_json(distance_type, "IVF_HNSW_" + std::string(names.type)));
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef auxiliary_schema,
                         ivf_hnsw_auxiliary_schema(quantizer));
  QUARN_ASSIGN_OR_RETURN(auto auxiliary_writer,
                         legacy_writer(std::move(auxiliary_sink), auxiliary_schema));
  auxiliary_writer->add_schema_metadata_entry(
      std::string(quarn_index::kIndexMetadataKey),
      index_metadata_json(distance_type, std::string(names.type)));
  // 6, 7. The codebook, framed before any row, and the quantizer's metadata.
  std::string quantizer_metadata;
  if (product) {
    const auto& pq = std::get<quarn_index::ProductQuantizer>(quantizer);
    QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Tensor tensor,
                           quarn_index::tensor_from_fixed_size_list(*pq.codebook));
    // The metadata below includes the position returned here, so the codebook has to be written
    // before that metadata can be made.
    QUARN_ASSIGN_OR_RETURN(std::uint64_t position, auxiliary_writer->write_framed_message(tensor));
    QUARN_ASSIGN_OR_RETURN(auto json, quarn_index::pq_metadata_to_json(
                                          pq, quarn_index::PQMetadataArgs{position, false}));
    quantizer_metadata = json.dump();
  } else if (const auto* sq = std::get_if<quarn_index::ScalarQuantizer>(&quantizer)) {
    quantizer_metadata = quarn_index::sq_metadata_to_json(*sq).dump();
  } else {
    nlohmann::json json;
    json["dim"] = names.code_width;
    quantizer_metadata = json.dump();
  }
  auxiliary_writer->add_schema_metadata_entry(std::string(names.metadata_key),
                                              std::move(quantizer_metadata));

  // 9. The merge of the shuffled streams.
  std::optional<quarn_index::ShuffleMergeHeap> heap;
  // The merge is opened once and shared by all partitions. The first pass hands the same heap and
  // streams to the gathering step for p = 0, 1, 2 and so on, so that loop has to run in ascending
  // order on this thread.
  if (!streams.empty()) {
    QUARN_ASSIGN_OR_RETURN(heap, quarn_index::open_shuffled_partition_merge(streams));
  }
  // 10. The scratch folder and the build permits.
  QUARN_ASSIGN_OR_RETURN(quarn_index::TempFolderRef scratch,
                         quarn_index::TempFolder::create("quarn-ivf-hnsw"));
  // The permits bound how many partitions build at once. The count is raised to at least one,
  // since with none a task would wait for ever.
  QUARN_ASSIGN_OR_RETURN(const std::size_t threads, quarn_core::compute_thread_count());
  const runtime::Semaphore permits(std::max<std::size_t>(threads, 1));

  // 11. First pass: gather every partition and start its task.
  std::vector<std::optional<quarn_core::ComputeFuture<std::uint64_t>>> tasks;
  // Gets exactly one entry per partition, with nullopt for a partition without rows, so the second
  // pass can index it by partition number.
  tasks.reserve(num_partitions);
  for (std::uint32_t p = 0; p < num_partitions; ++p) {
    const objstore::Path part_path = scratch->store_path().child(fmt::format("hnsw_part_{}", p));
    const objstore::Path aux_path = scratch->store_path().child(fmt::format("hnsw_part_aux_{}", p));
    std::vector<ArrayRef> row_ids;
    std::vector<ArrayRef> codes;
    // Existing rows are gathered before new ones. For a product quantizer both sources append to
    // `codes` as well as `row_ids`, which keeps the lists parallel.
    for (const LegacyIVFIndex* index : to_merge) {
      QUARN_TRY(append_merged_partition(*index, p, product, row_ids, codes));
    }
    if (heap) {
      std::optional<std::string_view> code_column;
      if (product) code_column = quarn_index::kPqCodeColumn;
      QUARN_TRY(
          quarn_index::gather_shuffled_partition(*heap, streams, p, code_column, row_ids, codes));
    }
    // No part files are created and no task is started here; the second pass sees the nullopt and
    // records an empty partition.
    if (row_ids.empty()) {
      tasks.emplace_back(std::nullopt);
      continue;
    }
    QUARN_ASSIGN_OR_RETURN(auto part, part_writer(part_path, ivf_hnsw_index_schema()));
    QUARN_ASSIGN_OR_RETURN(auto aux, part_writer(aux_path, auxiliary_schema));
    // `column` is only a view of the caller's text, so the task gets its own copy in case it is
    // still running after this call has returned.
    std::string column_name(column);
    // The task holds the scratch folder: it may outlive this call when the call fails.
    tasks.emplace_back(quarn_core::spawn_compute_task(
        [dataset, column_name, params, distance_type, quantizer, scratch, permits, p,
         part = std::shared_ptr<quarn_file::FileWriter>(std::move(part)),
         aux = std::shared_ptr<quarn_file::FileWriter>(std::move(aux)),
         row_ids = std::move(row_ids), codes = std::move(codes)]() -> Result<std::uint64_t> {
          return build_hnsw_partition(dataset, column_name, params, distance_type, quantizer, part,
                                      aux, row_ids, codes, permits, p);
        }));
  }

  // 12. Second pass, in partition order.
  quarn_index::IvfModel auxiliary_ivf;
  // Filled with one object per partition, in partition order and including empty ones, so position
  // p describes partition p.
  nlohmann::json partition_metadata = nlohmann::json::array();
  for (std::uint32_t p = 0; p < num_partitions; ++p) {
    // The row count before this partition is added. If it is 500 now and 620 after the write, the
    // partition's graph takes 120 rows.
    const std::uint64_t r0 = static_cast<std::uint64_t>(index_writer->metadata().len());
    std::uint64_t rows = 0;
    if (tasks[p]) {
      // Waits for the task to end. Waiting in partition order fixes the layout of the final files,
      // whatever order the builds finish in.
      QUARN_ASSIGN_OR_RETURN(rows, tasks[p]->get());
    }
    // Covers both a partition without a task and a task that kept no row. Each model still gets a
    // length of zero, since skipping the entry would shift the later partitions.
    if (rows == 0) {
      quarn_index::ivf_model_add_partition(ivf, 0);
      quarn_index::ivf_model_add_partition(auxiliary_ivf, 0);
      QUARN_ASSIGN_OR_RETURN(nlohmann::json value, hnsw_metadata_value(default_hnsw_metadata()));
      partition_metadata.push_back(std::move(value));
      continue;
    }
    QUARN_ASSIGN_OR_RETURN(
        PartFile graph,
        take_part_file(scratch->store_path().child(fmt::format("hnsw_part_{}", p))));
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef graph_rows,
                           under_schema(graph.rows, ivf_hnsw_index_schema()));
    QUARN_TRY(index_writer->write(std::span(&graph_rows, 1)));
    const std::uint64_t written = static_cast<std::uint64_t>(index_writer->metadata().len()) - r0;
    // The index model counts graph rows as measured from the writer, while the auxiliary model
    // below counts the stored rows reported by the task. The two are kept apart because they
    // describe different files.
    quarn_index::ivf_model_add_partition(ivf, static_cast<std::uint32_t>(written));
    // Points into `graph.metadata`, so `graph` must stay alive until the text has been parsed.
    const std::string* hnsw_text =
        quarn_index::metadata_value(graph.metadata, quarn_index::kHnswMetadataKey);
    if (!hnsw_text) {
      return std::unexpected(QuarnError::arrow(
          fmt::format("part file of partition {} has no {}", p, quarn_index::kHnswMetadataKey)));
    }
    // Parsing into the typed form and serialising again rejects malformed metadata before it is
    // stored and gives it the same shape as the entries of empty partitions.
    QUARN_ASSIGN_OR_RETURN(quarn_index::HnswMetadata metadata,
                           quarn_index::hnsw_metadata_from_json(*hnsw_text));
    QUARN_ASSIGN_OR_RETURN(nlohmann::json value, hnsw_metadata_value(metadata));
    partition_metadata.push_back(std::move(value));
    QUARN_ASSIGN_OR_RETURN(
        PartFile stored,
        take_part_file(scratch->store_path().child(fmt::format("hnsw_part_aux_{}", p))));
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef stored_rows, under_schema(stored.rows, auxiliary_schema));
    QUARN_TRY(auxiliary_writer->write(std::span(&stored_rows, 1)));
    quarn_index::ivf_model_add_partition(auxiliary_ivf, static_cast<std::uint32_t>(rows));
  }
  // 13-15.
  index_writer->add_schema_metadata_entry(std::string(kIvfPartitionMetadataKey),
                                          partition_metadata.dump());
  // The models can only be written now, because their partition lengths are complete after the
  // last partition has been copied.
  QUARN_TRY(write_ivf_model(ivf, *index_writer));
  // If no partition had rows, this writes the empty batch that the index file needs before it is
  // finished; the auxiliary file is treated the same way below.
  QUARN_TRY(finish_writer(*index_writer, ivf_hnsw_index_schema()));
  QUARN_TRY(write_ivf_model(auxiliary_ivf, *auxiliary_writer));
  QUARN_TRY(finish_writer(*auxiliary_writer, auxiliary_schema));
  return to_merge.size();
}

}  // namespace quarn
