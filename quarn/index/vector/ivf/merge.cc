/*
 * Joins the part files of an IVF build into two final files: the auxiliary file with the stored
 * rows and the index file with the sub-index rows. One pass over the recorded partition sizes
 * copies each non-empty part as a single batch and adds its row count to one of two models, so
 * both models list the same partitions in the same order. The models and the JSON metadata are
 * added afterwards, and only then are the files finished. The builder must hold its IVF model with
 * centroids, its quantizer and its partition sizes beforehand; the sizes are consumed by the call.
 */
#include "quarn/index/vector/ivf/merge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/v2/writer.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-io/object_writer.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_file::v2::FileWriter;

constexpr std::string_view kFlatSubIndexKey = "quarn:flat";
constexpr std::string_view kDistanceTypeKey = "distance_type";
// Each part file is asked for in one batch.
constexpr std::uint32_t kReadAhead = 1;

// The default argument makes `where` the position of the caller instead of this helper.
QuarnError invalid(std::string_view message,
                   quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return quarn_core::invalid_input_error(message, where);
}

Result<std::unique_ptr<FileWriter>> create_writer(const quarn_io::ObjectStore& store,
                                                  const objstore::Path& path,
                                                  const columnar::Schema& schema) {
  // The schema is converted before the object is created, so an unsupported schema fails without
  // opening an output.
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema engine, quarn_core::schema_from_arrow(schema));
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::ObjectWriter::create(store, path));
  return FileWriter::create(std::move(sink), path.as_str(), std::move(engine), {});
}

// Every row of one part file as one batch under the schema of its first batch.
Result<RecordBatchRef> read_part(const std::shared_ptr<quarn_io::ScanScheduler>& scheduler,
                                 const objstore::Path& path) {
  QUARN_ASSIGN_OR_RETURN(IvfFileReaderPtr reader,
                         open_index_file(scheduler, path, quarn_core::FileMetadataCache{}));
  // Parts are read only for partitions with a non-zero recorded size, so an empty part contradicts
  // the builder's record and is reported instead of being merged as no rows.
  if (reader->num_rows() == 0) {
    return quarn_index::index_error(
        fmt::format("part file {} holds no rows but rows were recorded for it", path.as_str()));
  }
  // The whole part is held in memory at once, so peak memory follows the largest partition.
  return read_partition_rows(*reader, quarn_index::RowRange{0, reader->num_rows()}, kReadAhead);
}

// The quantizer's metadata as the index keeps it: codebook position 0, codes transposed,
// members sorted by name.
Result<std::string> storage_metadata_text(const quarn_index::QuantizerKind& quantizer) {
  return std::visit(
      [](const auto& q) -> Result<std::string> {
        using Q = std::decay_t<decltype(q)>;
        nlohmann::json value;
        if constexpr (std::is_same_v<Q, quarn_index::ProductQuantizer>) {
          QUARN_ASSIGN_OR_RETURN(
              nlohmann::ordered_json ordered,
              quarn_index::pq_metadata_to_json(q, quarn_index::PQMetadataArgs{0, true}));
          // Going from the ordered JSON type to the plain one is what sorts the members by name.
          value = nlohmann::json(ordered);
        } else if constexpr (std::is_same_v<Q, quarn_index::ScalarQuantizer>) {
          value = quarn_index::sq_metadata_to_json(q);
        } else {
          // Every quantizer other than PQ and SQ ends up here, so a new kind needs its own branch
          // unless the flat metadata suits it.
          value = quarn_index::flat_metadata_to_json(q);
        }
        // The result is an array of one string that itself holds JSON text, so an object {"a":1}
        // is stored as ["{\"a\":1}"] and has to be parsed twice.
        return nlohmann::json::array({value.dump()}).dump();
      },
      quantizer);
}

// The centroid count takes precedence over the recorded lengths. The merge uses the result only in
// its progress messages.
std::size_t partition_count(const quarn_index::IvfModel& ivf) {
  return ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.lengths.size();
}

// The model goes into a global buffer, and the schema metadata keeps that buffer's number as
// decimal text, which is how a reader finds it. Both must be added before the writer finishes.
Result<void> put_model(FileWriter& writer, const quarn_index::IvfModel& model) {
  QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Ivf message, quarn_index::ivf_model_to_pb(model));
  QUARN_ASSIGN_OR_RETURN(std::uint32_t buffer,
                         writer.append_global_buffer(message.SerializeAsString()));
  writer.add_schema_metadata_entry(std::string(quarn_index::kIvfMetadataKey),
                                   std::to_string(buffer));
  return {};
}

}  // namespace

Result<void> ivf_index_merge_partitions(IvfIndexBuilder& builder) {
  if (!builder.ivf) return std::unexpected(invalid("IVF not set before merge partitions"));
  if (!builder.quantizer) {
    return std::unexpected(invalid("quantizer not set before merge partitions"));
  }
  const quarn_index::QuantizerKind quantizer = *builder.quantizer;
  // Taking the sizes empties the builder's list, and no later failure puts them back. A second
  // call without newly recorded sizes ends at the check below.
  const std::vector<PartitionSize> sizes = std::exchange(builder.partition_sizes, {});
  if (sizes.empty()) return std::unexpected(invalid("no partition to merge"));
  if (!builder.ivf->centroids) {
    return quarn_index::index_error("IVF model has no centroids to merge partitions with");
  }

  const objstore::Path aux_path = builder.index_dir.child(quarn_index::kAuxiliaryFileName);
  const objstore::Path index_path = builder.index_dir.child(quarn_index::kIndexFileName);
  const bool hnsw = has_hnsw_sub_index(builder.pair);
  const columnar::SchemaRef& sub_index_schema =
      hnsw ? quarn_index::hnsw_graph_schema() : quarn_index::flat_index_schema();
  const std::string_view sub_index_key = hnsw ? quarn_index::kHnswMetadataKey : kFlatSubIndexKey;
  // The index writer can be created at once because the sub-index kind fixes its schema. The
  // storage writer has to wait for the first non-empty part, whose schema it takes.
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<FileWriter> index_writer,
                         create_writer(*builder.store, index_path, *sub_index_schema));

  quarn_index::IvfModel storage_model;
  quarn_index::IvfModel index_model;
  // Only the index file's model carries centroids; the storage model holds just the partitions'
  // offsets and lengths.
  index_model.centroids = builder.ivf->centroids;
  std::vector<std::string> sub_index_metadata;
  sub_index_metadata.reserve(sizes.size());
  // Parts are read from the local store, whatever store the final files go to.
  QUARN_ASSIGN_OR_RETURN(auto scheduler, new_scan_scheduler(quarn_io::local_store()));
  std::unique_ptr<FileWriter> storage_writer;
  const std::size_t count = partition_count(*builder.ivf);

  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The two counts are handled independently, so a partition may have stored rows and no
    // sub-index rows, or the reverse. A zero count opens no part file.
    const auto [stored, indexed] = sizes[i];
    base::log_info(kBuilderLogTarget, "merging partition {}/{}", i, count);
    if (stored == 0) {
      // The zero entry keeps later partitions at their own numbers in the model.
      quarn_index::ivf_model_add_partition(storage_model, 0);
    } else {
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch,
                             read_part(scheduler, builder.temp_path().child(storage_part_name(i))));
      if (!storage_writer) {
        QUARN_ASSIGN_OR_RETURN(storage_writer,
                               create_writer(*builder.store, aux_path, *batch->schema()));
      }
      QUARN_TRY(storage_writer->write_batch(*batch));
      // The length comes from the batch that was written, not from the recorded size.
      quarn_index::ivf_model_add_partition(storage_model,
                                           static_cast<std::uint32_t>(batch->num_rows()));
    }
    if (indexed == 0) {
      quarn_index::ivf_model_add_partition(index_model, 0);
      // The empty text holds the partition's place: indexed counts of 5, 0 and 3 give three
      // entries, the second one empty.
      sub_index_metadata.emplace_back();
    } else {
      QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch,
                             read_part(scheduler, builder.temp_path().child(index_part_name(i))));
      QUARN_TRY(index_writer->write_batch(*batch));
      quarn_index::ivf_model_add_partition(index_model,
                                           static_cast<std::uint32_t>(batch->num_rows()));
      // The sub-index's own metadata travels in the schema metadata of its part. A part without
      // the key adds an empty text, so the list still has one entry per partition.
      const std::string* text =
          quarn_index::metadata_value(batch->schema()->metadata(), sub_index_key);
      sub_index_metadata.push_back(text ? *text : std::string());
    }
    base::log_info(kBuilderLogTarget, "merged partition {}/{}", i, count);
  }

  if (!storage_writer) {
    // Nothing stored (every row deleted): an index that opens and answers nothing.
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef empty, empty_storage_batch(builder));
    // Only the schema of the empty batch is used and no batch is written; the model already lists
    // every partition with zero rows.
    QUARN_ASSIGN_OR_RETURN(storage_writer,
                           create_writer(*builder.store, aux_path, *empty->schema()));
  }
  storage_writer->add_schema_metadata_entry(
      std::string(kDistanceTypeKey), std::string(quarn_linalg::to_string(builder.distance_type)));
  QUARN_TRY(put_model(*storage_writer, storage_model));
  QUARN_ASSIGN_OR_RETURN(std::string storage_metadata, storage_metadata_text(quantizer));
  storage_writer->add_schema_metadata_entry(std::string(quarn_index::kStorageMetadataKey),
                                            std::move(storage_metadata));

  quarn_index::IndexMetadata metadata;
  // The type name combines the sub-index kind with the quantizer's kind.
  metadata.index_type = quarn_index::ivf_index_type_name(
      hnsw ? quarn_index::SubIndexKind::Hnsw : quarn_index::SubIndexKind::Flat,
      quarn_index::quantization_type_of(quantizer));
  metadata.distance_type = builder.distance_type;
  index_writer->add_schema_metadata_entry(std::string(quarn_index::kIndexMetadataKey),
                                          quarn_index::index_metadata_to_json(metadata));
  QUARN_TRY(put_model(*index_writer, index_model));
  // All partitions' texts are stored as one JSON array of strings, in which the position is the
  // partition number.
  index_writer->add_schema_metadata_entry(std::string(sub_index_key),
                                          nlohmann::json(sub_index_metadata).dump());

  // All metadata and buffers must be in place by now. If finishing the storage file fails, the
  // function returns with the index file unfinished.
  QUARN_TRY(storage_writer->finish());
  QUARN_TRY(index_writer->finish());
  return {};
}

}  // namespace quarn
