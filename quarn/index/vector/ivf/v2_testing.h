/*
 * Turns vectors that are already assigned to partitions into a pair of index files in a dataset's
 * object store. Data takes three steps: `partition_vectors` groups rows by partition,
 * `layout03_files` encodes each group into rows, schemas and metadata texts, and `write_layout03`
 * writes both files from that description. Between the last two steps a caller can edit the plain
 * struct, so a file can disagree with itself on purpose. The position in the vectors is the
 * partition number throughout, so a partition without rows still holds its place.
 */
#pragma once

// Layout-0.3 vector index files for tests and fuzzing, laid out as the partition merge lays
// them out: `index.idx` with the sub-index rows of every partition in partition order, the
// `Ivf` message as global buffer 1, "quarn:index", "quarn:ivf" and "quarn:flat" or
// "quarn:hnsw"; `auxiliary.idx` with the stored vectors, its own `Ivf` message (no
// centroids), "distance_type", "quarn:ivf" and "storage_metadata". Any key can be replaced
// or removed, and either model replaced, to make the files the opening must refuse.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/compute/selection.h"
#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/v2/writer.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/sq/scalar_quantizer.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/object_writer.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/dataset.h"
#include "quarn/index/vector/ivf/v2.h"

namespace quarn::testing {

// Everything `write_layout03` needs, kept as editable values. The partition count is taken from
// `centroids->length()`, not from the row vectors, so `centroids` must be set even when both
// models are replaced.
struct Layout03Files {
  quarn_index::IndexMetadata metadata;
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  // Also selects the sub-index key: a schema with a `__flat_marker` column gives "quarn:flat", any
  // other the HNSW key.
  columnar::SchemaRef index_schema;
  // Per partition: its sub-index rows (null or empty: none) and metadata text.
  std::vector<columnar::RecordBatchRef> index_rows;
  // Holds an empty string for a partition without a graph, so the written list keeps one text per
  // partition.
  std::vector<std::string> sub_index_metadata;
  columnar::SchemaRef aux_schema;
  std::vector<columnar::RecordBatchRef> aux_rows;
  // `layout03_files` puts a single text here for the whole file, not one per partition.
  std::vector<std::string> storage_metadata;
  // Key → new value, or nothing to leave the key out.
  std::map<std::string, std::optional<std::string>> index_keys;
  std::map<std::string, std::optional<std::string>> aux_keys;
  // Written exactly as given when set: neither row counts nor centroids are filled in from the
  // other fields.
  std::optional<quarn_index::IvfModel> index_model;
  std::optional<quarn_index::IvfModel> aux_model;
};

// Each text stays a JSON string, so a text that is itself JSON is escaped: the one text {"a":1}
// becomes ["{\"a\":1}"], which a reader has to parse twice.
inline std::string json_list(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump();
}

// Drops only the schema-level metadata; the fields are passed on unchanged.
inline columnar::SchemaRef without_metadata(const columnar::SchemaRef& schema) {
  return columnar::Schema::make(schema->fields());
}

// Writes one data file of format 2.0 with the rows, the model as global buffer 1 and the
// keys (`overrides` applied last).
inline quarn_core::Result<void> write_layout03_file(
    const quarn_io::ObjectStore& store, const objstore::Path& path,
    const columnar::SchemaRef& schema, const std::vector<columnar::RecordBatchRef>& rows,
    const quarn_index::IvfModel& model, std::map<std::string, std::optional<std::string>> keys,
    const std::map<std::string, std::optional<std::string>>& overrides) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema engine, quarn_core::schema_from_arrow(*schema));
  // Schema metadata must come from `keys` alone, or an entry carried in by the schema would
  // survive an override that leaves that key out.
  engine.metadata.clear();
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::ObjectWriter::create(store, path));
  QUARN_ASSIGN_OR_RETURN(
      auto writer, quarn_file::v2::FileWriter::create(std::move(sink), path.as_str(), engine, {}));
  for (const columnar::RecordBatchRef& batch : rows) {
    // Skipped partitions leave no trace in the rows; only the zero length in the model tells a
    // reader that they exist.
    if (!batch || batch->num_rows() == 0) continue;
    // Batches can carry metadata of their own, as the HNSW and PQ ones do, so each is put under
    // the file's common schema before it is written.
    QUARN_ASSIGN_OR_RETURN(auto plain, batch->with_schema(schema));
    QUARN_TRY(writer->write_batch(*plain));
  }
  QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Ivf message, quarn_index::ivf_model_to_pb(model));
  // The buffer has to be appended before the keys are added, because the number it returns becomes
  // the value of the `Ivf` key.
  QUARN_ASSIGN_OR_RETURN(std::uint32_t buffer,
                         writer->append_global_buffer(message.SerializeAsString()));
  keys[std::string(quarn_index::kIvfMetadataKey)] = std::to_string(buffer);
  // Runs after the `Ivf` key is set, so that key can be overridden too. An override without a
  // value replaces the default with nothing, and the loop below then skips the key.
  for (const auto& [key, value] : overrides) keys[key] = value;
  for (auto& [key, value] : keys) {
    if (value) writer->add_schema_metadata_entry(key, *value);
  }
  QUARN_TRY(writer->finish());
  return {};
}

// Derives partition lengths from the batches and leaves the centroids unset. Missing or null
// batches count as zero: a batch of 5 rows and a null one over 3 partitions give lengths 5, 0, 0.
inline quarn_index::IvfModel model_of_rows(const std::vector<columnar::RecordBatchRef>& rows,
                                           std::size_t partitions) {
  quarn_index::IvfModel model;
  for (std::size_t p = 0; p < partitions; ++p) {
    const auto n = p < rows.size() && rows[p] ? rows[p]->num_rows() : 0;
    quarn_index::ivf_model_add_partition(model, static_cast<std::uint32_t>(n));
  }
  return model;
}

// Writes the index file first and returns on its error, in which case the auxiliary file is not
// written.
inline quarn_core::Result<void> write_layout03(const Dataset& dataset, std::string_view uuid,
                                               const Layout03Files& files) {
  const std::size_t partitions = static_cast<std::size_t>(files.centroids->length());
  // The default model is computed even when `index_model` is set, because the argument of
  // `value_or` is evaluated first.
  quarn_index::IvfModel index_model = files.index_model.value_or([&] {
    quarn_index::IvfModel model = model_of_rows(files.index_rows, partitions);
    model.centroids = files.centroids;
    return model;
  }());
  const quarn_index::IvfModel aux_model =
      files.aux_model.value_or(model_of_rows(files.aux_rows, partitions));
  const std::string sub_key = files.index_schema->index_of("__flat_marker")
                                  ? std::string("quarn:flat")
                                  : std::string(quarn_index::kHnswMetadataKey);
  QUARN_TRY(write_layout03_file(*dataset.object_store,
                                quarn_index::vector_index_file(dataset.base, uuid),
                                files.index_schema, files.index_rows, index_model,
                                {{std::string(quarn_index::kIndexMetadataKey),
                                  quarn_index::index_metadata_to_json(files.metadata)},
                                 {sub_key, json_list(files.sub_index_metadata)}},
                                files.index_keys));
  // The distance type comes from the same metadata as the index file's, so the two files agree
  // unless a key is overridden.
  return write_layout03_file(
      *dataset.object_store, quarn_index::vector_auxiliary_file(dataset.base, uuid),
      files.aux_schema, files.aux_rows, aux_model,
      {{"distance_type", std::string(quarn_linalg::to_string(files.metadata.distance_type))},
       {std::string(quarn_index::kStorageMetadataKey), json_list(files.storage_metadata)}},
      files.aux_keys);
}

// The partitions' rows of a vector column: row i (row id `row_ids[i]`) in `assign[i]`.
struct PartitionedVectors {
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  std::vector<std::shared_ptr<const columnar::FixedSizeListArray>> vectors;  // per partition
  // `row_ids[p][k]` is the id of row k of `vectors[p]`; both are filled in the same order.
  std::vector<std::vector<std::uint64_t>> row_ids;
};

// `vectors` and `row_ids` must cover every position of `assign`. With 2 partitions, `assign` {1,
// 0, 1} and ids {10, 11, 12}, partition 0 gets id 11 and partition 1 gets 10 and 12. A row
// assigned to a number at or above the partition count lands in no partition.
inline PartitionedVectors partition_vectors(
    std::shared_ptr<const columnar::FixedSizeListArray> centroids,
    const columnar::FixedSizeListArray& vectors, const std::vector<std::uint32_t>& assign,
    const std::vector<std::uint64_t>& row_ids) {
  PartitionedVectors out;
  // Read before the pointer is moved into `out` on the next line.
  const std::size_t partitions = static_cast<std::size_t>(centroids->length());
  out.centroids = std::move(centroids);
  out.row_ids.resize(partitions);
  for (std::size_t p = 0; p < partitions; ++p) {
    std::vector<std::uint64_t> positions;
    // Scanning in input order keeps the rows of a partition in their original order.
    for (std::size_t i = 0; i < assign.size(); ++i) {
      if (assign[i] == p) {
        positions.push_back(i);
        out.row_ids[p].push_back(row_ids[i]);
      }
    }
    auto taken =
        columnar::compute::take(vectors, *columnar::UInt64Array::from(std::move(positions)))
            .value();
    // Pushed for an empty partition as well, so `vectors[p]` stays lined up with `row_ids[p]`.
    out.vectors.push_back(columnar::downcast<columnar::FixedSizeListArray>(taken));
  }
  return out;
}

// Pairs ids with one column of any type, taking the type from `codes`; both must have the same
// length. The ids are copied, so the caller's vector stays usable.
inline columnar::RecordBatchRef rows_batch(const std::vector<std::uint64_t>& row_ids,
                                           std::string_view column, columnar::ArrayRef codes) {
  columnar::Fields fields{columnar::Field::make("_rowid", columnar::DataType::uint64(), true),
                          columnar::Field::make(std::string(column), codes->type(), true)};
  return columnar::RecordBatch::make(
             columnar::Schema::make(fields),
             {columnar::UInt64Array::from(std::vector(row_ids)), std::move(codes)})
      .value();
}

// The vectors minus their partition's centroid.
inline std::shared_ptr<const columnar::FixedSizeListArray> residuals(
    const columnar::FixedSizeListArray& vectors, const columnar::FixedSizeListArray& centroids,
    std::size_t partition) {
  const auto values = quarn_index::vector_values<float>(vectors);
  const auto centre = quarn_index::vector_values<float>(centroids);
  const std::size_t dim = static_cast<std::size_t>(vectors.list_size());
  std::vector<float> out(values.begin(), values.end());
  // `i % dim` is the component within the row and `partition * dim` the start of the centroid.
  // With dim 2 and partition 1, value 3 (row 1, component 1) has centre[1 * 2 + 1] = centre[3]
  // subtracted.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] -= centre[partition * dim + i % dim];
  return quarn_index::fixed_size_list_from_values(columnar::Float32Array::from(std::move(out)),
                                                  static_cast<std::int32_t>(dim))
      .value();
}

// The files of `pair` over the partitioned vectors (Float32, or UInt8 for the flat binary
// pair). Product quantizers take `codebook` (256 × dim values) as it is.
inline quarn_core::Result<Layout03Files> layout03_files(
    IvfPair pair, const PartitionedVectors& data, quarn_linalg::DistanceType distance_type,
    std::optional<columnar::ArrayRef> codebook = std::nullopt, std::size_t num_sub_vectors = 2) {
  Layout03Files files;
  files.centroids = data.centroids;
  // Keeps the caller's distance type, Cosine included, even where the quantizer below is switched
  // to L2.
  files.metadata.distance_type = distance_type;
  const std::size_t partitions = data.vectors.size();
  const bool hnsw = has_hnsw_sub_index(pair);
  files.index_schema = hnsw ? quarn_index::hnsw_graph_schema() : quarn_index::flat_index_schema();
  switch (pair) {
    case IvfPair::FlatFlat:
    case IvfPair::FlatFlatBin:
      files.metadata.index_type = "IVF_FLAT";
      break;
    case IvfPair::FlatPq:
      files.metadata.index_type = "IVF_PQ";
      break;
    case IvfPair::HnswSq:
      files.metadata.index_type = "IVF_HNSW_SQ";
      break;
    case IvfPair::HnswPq:
      files.metadata.index_type = "IVF_HNSW_PQ";
      break;
  }
  std::optional<quarn_index::ProductQuantizer> pq;
  if (storage_kind_of(pair) == IvfStorageKind::Product) {
    quarn_index::PQBuildParams params;
    params.num_sub_vectors = num_sub_vectors;
    // Eight bits give 256 codewords per sub-vector, hence a codebook of 256 × dim values: for dim
    // 4 and 2 sub-vectors, 2 × 256 codewords of 2 values make 1024.
    params.num_bits = 8;
    params.codebook = codebook;
    // `front()` needs at least one partition. The one quantizer built here encodes all partitions.
    QUARN_ASSIGN_OR_RETURN(pq, quarn_index::pq_build(*data.vectors.front(), params));
    // For unit vectors the squared L2 distance is 2 − 2·cos, so L2 ranks them as cosine does.
    pq->distance_type = distance_type == quarn_linalg::DistanceType::Cosine
                            ? quarn_linalg::DistanceType::L2
                            : distance_type;
  }
  std::optional<quarn_index::ScalarQuantizer> sq;
  if (storage_kind_of(pair) == IvfStorageKind::Scalar) {
    sq = quarn_index::ScalarQuantizer{};
    sq->dim = static_cast<std::uint64_t>(data.centroids->list_size());
    // Fixed bounds, not taken from the data, give the codes of all partitions the same scale.
    sq->bounds = {-2.0, 2.0};
  }
  // Each pass adds exactly one entry to `sub_index_metadata`, `index_rows` and `aux_rows`, which
  // keeps index p valid in all three.
  for (std::size_t p = 0; p < partitions; ++p) {
    const auto& vectors = data.vectors[p];
    const auto& ids = data.row_ids[p];
    if (hnsw && vectors->length() > 0) {
      quarn_index::HnswBuildParams params;
      params.max_level = 3;
      params.m = 8;
      params.ef_construction = 40;
      // The graph is built over the unencoded vectors in partition order, the same order in which
      // their ids and codes are stored below.
      QUARN_ASSIGN_OR_RETURN(quarn_index::HnswPtr graph,
                             quarn_index::hnsw_build(params, vectors, distance_type));
      QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef rows, quarn_index::hnsw_to_batch(*graph));
      // The graph's metadata travels in the batch's schema, which is replaced on writing, so the
      // text is saved here.
      const std::string* text =
          quarn_index::metadata_value(rows->schema()->metadata(), quarn_index::kHnswMetadataKey);
      files.sub_index_metadata.push_back(text ? *text : std::string());
      files.index_rows.push_back(rows);
    } else {
      // Taken by flat pairs for every partition, and by HNSW pairs for empty ones.
      files.sub_index_metadata.push_back("");
      files.index_rows.push_back(nullptr);
    }
    switch (storage_kind_of(pair)) {
      case IvfStorageKind::FlatFloat:
      case IvfStorageKind::FlatBin:
        files.aux_rows.push_back(rows_batch(ids, quarn_index::kFlatColumn, vectors));
        break;
      case IvfStorageKind::Product: {
        // L2 and Cosine encode the offset from the partition's centroid; other distance types
        // encode the vectors themselves.
        const bool residual = distance_type == quarn_linalg::DistanceType::L2 ||
                              distance_type == quarn_linalg::DistanceType::Cosine;
        auto input = residual ? residuals(*vectors, *data.centroids, p) : vectors;
        quarn_index::PQStorageBuilder builder{"vector", *pq, distance_type};
        QUARN_ASSIGN_OR_RETURN(quarn_index::PQStoragePtr storage,
                               builder.build(rows_batch(ids, "vector", input)));
        QUARN_ASSIGN_OR_RETURN(auto batches, quarn_index::pq_storage_write_metadata(*storage));
        files.aux_rows.push_back(batches.front());
        break;
      }
      case IvfStorageKind::Scalar: {
        QUARN_ASSIGN_OR_RETURN(auto codes, quarn_index::sq_encode_column(*sq, *vectors));
        files.aux_rows.push_back(rows_batch(ids, "__sq_code", codes));
        break;
      }
    }
  }
  // All partitions are encoded the same way, so the first batch's schema serves for the file; its
  // metadata moves to `storage_metadata`.
  files.aux_schema = without_metadata(files.aux_rows.front()->schema());
  switch (storage_kind_of(pair)) {
    case IvfStorageKind::FlatFloat:
      files.storage_metadata = {
          quarn_index::flat_metadata_to_json(
              quarn_index::FlatQuantizer{static_cast<std::uint64_t>(data.centroids->list_size())})
              .dump()};
      break;
    case IvfStorageKind::FlatBin:
      files.storage_metadata = {quarn_index::flat_metadata_to_json(
                                    quarn_index::FlatBinQuantizer{
                                        static_cast<std::uint64_t>(data.centroids->list_size())})
                                    .dump()};
      break;
    case IvfStorageKind::Product: {
      // Read from the batch, since `aux_schema` has already lost its metadata. The first
      // partition's text stands for the whole file, as the quantizer is shared.
      const std::string* text = quarn_index::metadata_value(
          files.aux_rows.front()->schema()->metadata(), quarn_index::kStorageMetadataKey);
      files.storage_metadata = {text ? *text : std::string()};
      break;
    }
    case IvfStorageKind::Scalar:
      files.storage_metadata = {quarn_index::sq_metadata_to_json(*sq).dump()};
      break;
  }
  return files;
}

}  // namespace quarn::testing
