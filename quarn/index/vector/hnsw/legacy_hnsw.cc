/*
 * Opens two-file IVF-HNSW indices and serves their partitions. open_hnsw_vector_index reads the
 * graph file's metadata, opens the auxiliary file into a LegacyIvfQuantizationStorage and wraps a
 * LegacyHNSWIndex without graph or rows in an IVF index. load_partition then reads one partition's
 * graph rows, tags them with that partition's metadata and hands them to loaded, which pairs the
 * graph with the quantized rows in a new object. Searches need such a loaded object and return an
 * error on the template. Loaded objects copy the storage description and share its file reader.
 */
#include "quarn/index/vector/hnsw/legacy_hnsw.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/index_files.h"
#include "quarn/index/create.h"
#include "quarn/index/vector/legacy_ivf.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;

// Shared refusal text of find_partitions, search_in_partition and partition_reader.
constexpr std::string_view kNotIvf = "not implemented: only for IVF";

std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

// A model with centroids is counted by its centroid rows, one without them by its offsets. This
// lets open_hnsw_vector_index compare the graph file's model with an auxiliary model that stores
// no centroids.
std::size_t partition_count(const quarn_index::IvfModel& ivf) {
  return ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.offsets.size();
}

// Every partition of `model` lies inside the file's rows.
Result<void> check_rows_cover(const quarn_index::IvfModel& model,
                              const quarn_file::FileReader& reader) {
  // A negative length would turn into a huge unsigned row count and let any range pass, so it is
  // clamped to 0 first.
  const auto rows = static_cast<std::uint64_t>(std::max(reader.len(), 0));
  // The walk stops at the shorter of the two lists. An entry present in just one of them is not
  // checked here, and legacy_storage_load_partition refuses such a partition id.
  for (std::size_t p = 0; p < model.offsets.size() && p < model.lengths.size(); ++p) {
    // Compares by subtraction because offset + length could wrap around 64 bits. The first test
    // guarantees offset <= rows, so rows - offset cannot underflow. With 100 rows, offset 90 and
    // length 10 pass (10 > 10 is false), while length 11 fails.
    if (model.offsets[p] > rows || model.lengths[p] > rows - model.offsets[p]) {
      return index_error(
          fmt::format("{}: partition {} spans rows {} to {}, past the file's {} rows",
                      reader.object_reader()->path().as_str(), p, model.offsets[p],
                      model.offsets[p] + model.lengths[p], rows));
    }
  }
  return {};
}

// The "quarn:ivf:partition" list, or none without the key. `Arrow` for text that is not an
// array of metadata objects.
Result<std::optional<std::vector<quarn_index::HnswMetadata>>> partition_metadata_of(
    const quarn_file::FileReader& reader) {
  const std::string* text =
      quarn_index::metadata_value(reader.schema().metadata, kIvfPartitionMetadataKey);
  // A missing key is not an error at this point: the index still opens, and load_partition reports
  // the absent list when a partition is requested.
  if (!text) return std::nullopt;
  nlohmann::json list;
  // The JSON library reports malformed text by throwing, and the exception is turned into an error
  // result here so that it does not leave the function.
  try {
    list = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(QuarnError::arrow(e.what()));
  }
  // Iterating a JSON object yields its values, so without this check {"a": {...}} would be taken
  // for a list of one entry.
  if (!list.is_array()) {
    return std::unexpected(
        QuarnError::arrow(fmt::format("invalid type: {}, expected a sequence for {}",
                                      list.type_name(), kIvfPartitionMetadataKey)));
  }
  std::vector<quarn_index::HnswMetadata> out;
  out.reserve(list.size());
  for (const nlohmann::json& entry : list) {
    // The parser takes text, so each element is serialized again. The first entry that fails ends
    // the whole read, which keeps position p in the list equal to partition p.
    QUARN_ASSIGN_OR_RETURN(quarn_index::HnswMetadata metadata,
                           quarn_index::hnsw_metadata_from_json(entry.dump()));
    out.push_back(std::move(metadata));
  }
  return out;
}

// Works on a copy of the schema metadata, so the other entries are kept and a value already stored
// under the key is replaced.
RecordBatchRef with_metadata_entry(const RecordBatchRef& batch, std::string_view key,
                                   std::string value) {
  columnar::Metadata metadata = batch->schema()->metadata();
  metadata[std::string(key)] = std::move(value);
  return batch->with_metadata(std::move(metadata));
}

// Finds the column by name and not by position, and fails when the batch has no "_rowid".
Result<RecordBatchRef> only_row_ids(const RecordBatchRef& batch) {
  const std::optional<int> row_id = batch->schema()->index_of("_rowid");
  if (!row_id)
    return std::unexpected(QuarnError::arrow("Schema error: Unable to get field named \"_rowid\""));
  const int columns[] = {*row_id};
  auto projected = batch->project(columns);
  if (!projected) return arrow_failure(projected.error());
  return std::move(*projected);
}

}  // namespace

// Counts the model, the PQ codebook by its allocated capacity, and the quantizer. The reader is
// left out because copies share it; deep_size_of_children adds it once per context.
std::uint64_t LegacyIvfQuantizationStorage::memory_size() const {
  std::uint64_t total = quarn_index::ivf_model_memory_size(ivf);
  if (pq) total += pq->codebook_tensor.capacity();
  return total + quarn_index::quantizer_memory_size(quantizer);
}

Result<LegacyIvfQuantizationStorage> legacy_storage_open(LegacyFileReaderPtr reader, bool product) {
  const std::string* text =
      quarn_index::metadata_value(reader->schema().metadata, quarn_index::kIndexMetadataKey);
  if (!text) {
    return index_error(fmt::format("Reading quantization storage: index key {} not found",
                                   quarn_index::kIndexMetadataKey));
  }
  // The parse error is wrapped again under a fixed prefix instead of being passed on unchanged, so
  // the caller can tell which step failed.
  auto metadata = quarn_index::parse_index_metadata(*text);
  if (!metadata) {
    return index_error("Failed to parse index metadata: " + metadata.error().text());
  }
  LegacyIvfQuantizationStorage storage;
  storage.distance_type = metadata->distance_type;
  QUARN_ASSIGN_OR_RETURN(storage.ivf, quarn_index::load_legacy_ivf_model(*reader));
  // Checking the ranges at open time means legacy_storage_load_partition can later take a range
  // from the model without comparing it with the file length again.
  QUARN_TRY(check_rows_cover(storage.ivf, *reader));
  if (product) {
    QUARN_ASSIGN_OR_RETURN(storage.pq, quarn_index::pq_metadata_load(*reader));
    QUARN_ASSIGN_OR_RETURN(storage.quantizer,
                           quarn_index::pq_from_metadata(*storage.pq, storage.distance_type));
    // The extracted quantizer serves the layout check alone; the storage keeps the variant it was
    // taken from.
    QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizer pq,
                           quarn_index::expect_product_quantizer(storage.quantizer));
    // Every later read of codes and the codebook relies on this layout.
    QUARN_TRY(quarn_index::check_pq_layout(pq));
  } else {
    QUARN_ASSIGN_OR_RETURN(storage.sq, quarn_index::sq_storage_load(*reader));
    // The scalar quantizer is assembled from the stored bit count, dimension and bounds, with no
    // further read of the file.
    quarn_index::ScalarQuantizer sq;
    sq.num_bits = storage.sq->num_bits;
    sq.dim = storage.sq->dim;
    sq.bounds = storage.sq->bounds;
    storage.quantizer = sq;
  }
  // Moved last because the steps above still read through the pointer.
  storage.reader = std::move(reader);
  return storage;
}

Result<quarn_index::PartitionStoragePtr> legacy_storage_load_partition(
    const LegacyIvfQuantizationStorage& storage, std::uint64_t partition) {
  // Both lists are tested since a range needs an offset and a length, and the two vectors may
  // differ in size.
  if (partition >= storage.ivf.offsets.size() || partition >= storage.ivf.lengths.size()) {
    return index_error(fmt::format("partition id {} is out of range of {} stored partitions",
                                   partition, storage.ivf.offsets.size()));
  }
  const quarn_index::RowRange range =
      quarn_index::ivf_partition_range(storage.ivf, static_cast<std::size_t>(partition));
  // Which optional is set decides the loader. legacy_storage_open fills pq or sq, while a
  // default-constructed storage has neither and gets the error below.
  if (storage.pq) {
    QUARN_ASSIGN_OR_RETURN(
        quarn_index::PQStoragePtr loaded,
        quarn_index::pq_storage_load(*storage.reader, range, storage.distance_type, *storage.pq));
    return loaded;
  }
  if (!storage.sq) return index_error("quantization storage without quantizer metadata");
  QUARN_ASSIGN_OR_RETURN(quarn_index::SQStoragePtr loaded,
                         quarn_index::sq_storage_load_partition(
                             *storage.reader, range, storage.distance_type, *storage.sq));
  return loaded;
}

quarn_index::PartitionQuery legacy_hnsw_partition_query(const quarn_index::Query& query) {
  quarn_index::PartitionQuery part;
  part.query = query.key;
  const auto limit = static_cast<std::size_t>(search_limit(query));
  part.k = limit;
  // An ef given by the query is used as it is, even if it is smaller than k. Otherwise it is the
  // limit plus half of it, rounded down: a limit of 30 gives 45, and a limit of 1 gives 1.
  const std::uint64_t ef = query.ef ? *query.ef : limit + limit / 2;
  // The field has 32 bits, so larger values are capped. A plain cast would wrap, turning 2^32 + 5
  // into 5.
  part.ef = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ef, std::numeric_limits<std::uint32_t>::max()));
  part.lower_bound = query.lower_bound;
  part.upper_bound = query.upper_bound;
  return part;
}

// The reader, graph and storage are held by shared pointers, so each is counted on the first visit
// of its address within one context. Loaded partitions that share a reader therefore do not add
// its size repeatedly.
uint64_t LegacyHNSWIndex::deep_size_of_children(quarn_index::DeepSizeContext& context) const {
  uint64_t total = partition_storage_.memory_size();
  if (partition_storage_.reader && context.first_visit(partition_storage_.reader.get())) {
    total += partition_storage_.reader->object_reader()->memory_size();
  }
  if (partition_metadata_) {
    for (const auto& metadata : *partition_metadata_) {
      total += sizeof(metadata) + metadata.level_offsets.capacity() * sizeof(std::uint64_t);
    }
  }
  if (graph_ && context.first_visit(graph_.get())) {
    total += graph_->len() * sizeof(quarn_index::HnswNode);
    for (std::size_t i = 0; i < graph_->len(); ++i) {
      const quarn_index::HnswNode& node = graph_->node(i);
      for (std::size_t level = 0; level < node.levels(); ++level) {
        // Sized from the links present on each level, at one HnswLink plus one 32-bit integer per
        // link. Spare capacity is not included, so the total is an estimate.
        total += node.links(level).size() * (sizeof(quarn_index::HnswLink) + sizeof(std::uint32_t));
      }
    }
  }
  if (storage_ && context.first_visit(storage_.get())) total += storage_->memory_size();
  return total;
}

Result<nlohmann::json> LegacyHNSWIndex::statistics() const {
  nlohmann::json out;
  out["index_type"] = "HNSW";
  out["distance_type"] = std::string(quarn_linalg::to_string(metric_type()));
  return out;
}

Result<quarn_core::Bitmap32> LegacyHNSWIndex::calculate_included_frags() const {
  return std::unexpected(not_offered("not implemented"));
}

std::string LegacyHNSWIndex::text() const {
  return graph_ ? "Some(" + graph_->to_string() + ")" : std::string("None");
}

// A template fails on the first check, before any waiting. A missing prefilter is replaced by
// no_prefilter, so the search gets a filter object in either case, and wait_for_ready must succeed
// before that filter is used.
Result<RecordBatchRef> LegacyHNSWIndex::search(const quarn_index::Query& query,
                                               const quarn_index::PrefilterPtr& prefilter) const {
  if (!graph_) return index_error("HNSW index not loaded");
  if (!storage_) return index_error("vector storage not loaded");
  const quarn_index::PrefilterPtr filter = prefilter ? prefilter : quarn_index::no_prefilter();
  QUARN_TRY(filter->wait_for_ready());
  if (!query.key) return index_error("HNSW search: the query has no key");
  return quarn_index::hnsw_search(*graph_, legacy_hnsw_partition_query(query), *storage_, *filter);
}

Result<std::shared_ptr<const columnar::UInt32Array>> LegacyHNSWIndex::find_partitions(
    const quarn_index::Query&) const {
  return std::unexpected(not_offered(std::string(kNotIvf)));
}

Result<RecordBatchRef> LegacyHNSWIndex::search_in_partition(
    std::uint64_t, const quarn_index::Query&, const quarn_index::PrefilterPtr&) const {
  return std::unexpected(not_offered(std::string(kNotIvf)));
}

// Common last step of load and load_partition. The rows must already carry the graph metadata in
// their schema, because hnsw_from_batch receives nothing but the batch.
Result<quarn_index::BoxedVectorIndex> LegacyHNSWIndex::loaded(const RecordBatchRef& rows,
                                                              std::uint64_t partition) const {
  QUARN_ASSIGN_OR_RETURN(quarn_index::PartitionStoragePtr storage,
                         legacy_storage_load_partition(partition_storage_, partition));
  QUARN_ASSIGN_OR_RETURN(quarn_index::HnswPtr graph, quarn_index::hnsw_from_batch(*rows));
  // A graph over other rows than the storage's would name rows the storage lacks.
  if (graph->len() != 0 && graph->len() != storage->len()) {
    // A graph of zero nodes is accepted over any number of stored rows; any other size must match
    // exactly. For example, 500 nodes over 499 rows is refused.
    return index_error(fmt::format("HNSW partition {} has a graph of {} nodes over {} stored rows",
                                   partition, graph->len(), storage->len()));
  }
  // The storage description and metadata list are copied into the new object, so it does not
  // depend on the lifetime of this one.
  return std::make_unique<LegacyHNSWIndex>(partition_storage_, partition_metadata_,
                                           std::move(graph), std::move(storage), use_residual_);
}

Result<quarn_index::BoxedVectorIndex> LegacyHNSWIndex::load_partition(
    quarn_io::ReaderPtr reader, std::uint64_t offset, std::uint64_t length,
    std::uint64_t partition) const {
  QUARN_ASSIGN_OR_RETURN(LegacyFileReaderPtr file,
                         quarn_file::open_self_described_legacy_reader(std::move(reader)));
  // The list is tested after the file has been opened, so a file that cannot be opened is reported
  // first.
  if (!partition_metadata_) return index_error("No partition metadata found");
  if (partition >= partition_metadata_->size()) {
    return index_error(fmt::format("partition id {} has no entry among the {} of {}", partition,
                                   partition_metadata_->size(), kIvfPartitionMetadataKey));
  }
  const auto rows_in_file = static_cast<std::uint64_t>(std::max(file->len(), 0));
  // Same wrap-free comparison as in check_rows_cover. Once it passes, offset + length in the read
  // below cannot overflow.
  if (offset > rows_in_file || length > rows_in_file - offset) {
    return index_error(fmt::format("HNSW partition {} spans rows {} to {}, past the file's {} rows",
                                   partition, offset, offset + length, rows_in_file));
  }
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows,
                         file->read_range(offset, offset + length, file->schema()));
  // One file holds the graphs of many partitions, so its own schema cannot describe a single one.
  // The partition's entry is written back to JSON and attached to the batch under the key the
  // graph loader reads.
  QUARN_ASSIGN_OR_RETURN(std::string json,
                         quarn_index::hnsw_metadata_to_json((*partition_metadata_)[partition]));
  return loaded(with_metadata_entry(rows, quarn_index::kHnswMetadataKey, std::move(json)),
                partition);
}

// The offset and length arguments are ignored, since the whole file is taken as one graph.
Result<quarn_index::BoxedVectorIndex> LegacyHNSWIndex::load(quarn_io::ReaderPtr reader,
                                                            std::uint64_t, std::uint64_t) const {
  // The graph loader needs the neighbour distances too, so every column of the file is
  // read, not only the neighbour and id columns.
  QUARN_ASSIGN_OR_RETURN(LegacyFileReaderPtr file,
                         quarn_file::open_self_described_legacy_reader(std::move(reader)));
  QUARN_ASSIGN_OR_RETURN(
      RecordBatchRef rows,
      file->read_range(0, static_cast<std::uint64_t>(std::max(file->len(), 0)), file->schema()));
  // The entry is copied from the file's schema onto the batch. Without it the rows go on
  // unchanged, and the graph loader decides whether they are acceptable.
  if (const std::string* text =
          quarn_index::metadata_value(file->schema().metadata, quarn_index::kHnswMetadataKey)) {
    rows = with_metadata_entry(rows, quarn_index::kHnswMetadataKey, *text);
  }
  return loaded(rows, 0);
}

Result<quarn_index::BatchStream> LegacyHNSWIndex::partition_reader(std::uint64_t, bool) const {
  return std::unexpected(not_offered(std::string(kNotIvf)));
}

Result<quarn_index::BatchStream> LegacyHNSWIndex::to_batch_stream(bool with_vector) const {
  if (!storage_) return index_error("vector storage not loaded");
  std::vector<RecordBatchRef> batches;
  // PQ storage is written out by its own function, and other storage types go through the general
  // to_batches.
  if (const auto* pq =
          dynamic_cast<const quarn_index::ProductQuantizationStorage*>(storage_.get())) {
    QUARN_ASSIGN_OR_RETURN(batches, quarn_index::pq_storage_write_metadata(*pq));
  } else {
    QUARN_ASSIGN_OR_RETURN(batches, storage_->to_batches());
  }
  // Items are results, so a batch whose projection fails becomes an error item in the stream while
  // the call itself still succeeds.
  std::vector<Result<RecordBatchRef>> items;
  for (const RecordBatchRef& batch : batches) {
    if (with_vector) {
      items.emplace_back(batch);
    } else {
      items.push_back(only_row_ids(batch));
    }
  }
  return quarn_index::BatchStream::from_items(std::move(items));
}

// Position i in the answer is storage position i, the order the storage itself uses.
Result<std::vector<std::uint64_t>> LegacyHNSWIndex::row_ids() const {
  if (!storage_) return index_error("vector storage not loaded");
  std::vector<std::uint64_t> ids(storage_->len());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = storage_->row_id(i);
  return ids;
}

Result<void> LegacyHNSWIndex::remap(const quarn_index::RowIdMapping&) {
  return index_error("Remapping HNSW in this way not supported");
}

Result<void> LegacyHNSWIndex::remap_to(const quarn_index::VectorIndexPtr&,
                                       const quarn_io::ObjectStore&,
                                       const quarn_index::RowIdMapping&, const std::string&,
                                       const objstore::Path&) const {
  return std::unexpected(not_offered("not implemented: only for v3 index"));
}

quarn_index::IvfModel LegacyHNSWIndex::ivf_model() const {
  // Not an IVF index: the contract has no refusal here, so an empty model.
  return {};
}

std::pair<quarn_index::SubIndexKind, quarn_index::QuantizationType>
LegacyHNSWIndex::sub_index_type() const {
  return {quarn_index::SubIndexKind::Hnsw,
          quarn_index::quantization_type_of(partition_storage_.quantizer)};
}

// The type name in the metadata selects the path: two exact names are handled here, and any other
// name is looked up among the session's extensions.
Result<quarn_index::VectorIndexPtr> open_hnsw_vector_index(const Dataset& dataset,
                                                           std::string_view column,
                                                           std::string_view uuid,
                                                           LegacyFileReaderPtr reader) {
  const std::string* text =
      quarn_index::metadata_value(reader->schema().metadata, quarn_index::kIndexMetadataKey);
  if (!text) return index_error("Index Metadata not found");
  QUARN_ASSIGN_OR_RETURN(quarn_index::IndexMetadata metadata,
                         quarn_index::parse_index_metadata(*text));
  const bool product = metadata.index_type == "IVF_HNSW_PQ";
  if (product || metadata.index_type == "IVF_HNSW_SQ") {
    const quarn_core::FileMetadataCache& cache = dataset.session->file_metadata_cache();
    QUARN_ASSIGN_OR_RETURN(
        LegacyFileReaderPtr auxiliary,
        quarn_file::open_self_described_legacy_file(
            *dataset.object_store, quarn_index::vector_auxiliary_file(dataset.base, uuid), &cache));
    // Two models are in play: this one counts rows of the graph file, while storage.ivf counts
    // rows of the auxiliary file. Each is checked against its own file.
    QUARN_ASSIGN_OR_RETURN(quarn_index::IvfModel ivf, quarn_index::load_legacy_ivf_model(*reader));
    QUARN_ASSIGN_OR_RETURN(auto partitions, partition_metadata_of(*reader));
    QUARN_ASSIGN_OR_RETURN(LegacyIvfQuantizationStorage storage,
                           legacy_storage_open(std::move(auxiliary), product));
    QUARN_TRY(check_rows_cover(ivf, *reader));
    // Partition ids from the graph file's model are used to index the auxiliary model, so that one
    // must list at least as many. With 256 graph partitions, 255 auxiliary ones fail; 256 or more
    // pass.
    if (partition_count(storage.ivf) < partition_count(ivf)) {
      return index_error(fmt::format("{} lists {} partitions for the {} of index {}",
                                     quarn_index::kAuxiliaryFileName, partition_count(storage.ivf),
                                     partition_count(ivf), uuid));
    }
    // Null graph and storage make this the template. The last argument sets use_residual, so it is
    // true for PQ and false for SQ, and loaded partitions inherit it.
    auto hnsw = std::make_shared<const LegacyHNSWIndex>(std::move(storage), std::move(partitions),
                                                        nullptr, nullptr, product);
    // The model as the index's stored message would give it back.
    QUARN_ASSIGN_OR_RETURN(quarn::index::pb::Ivf message, quarn_index::ivf_model_to_pb(ivf));
    QUARN_ASSIGN_OR_RETURN(ivf, quarn_index::ivf_model_load(message));
    // The distance type passed here comes from the graph file's metadata, whereas the template's
    // metric_type returns the one read from the auxiliary file.
    QUARN_ASSIGN_OR_RETURN(auto index, legacy_ivf_new(dataset.session, std::string(uuid),
                                                      std::move(ivf), reader->object_reader(),
                                                      std::move(hnsw), metadata.distance_type));
    return index;
  }
  IndexExtensionPtr extension =
      dataset.session->index_extension(quarn_index::EngineIndexType::Vector, metadata.index_type);
  if (!extension) return index_error("Unsupported index type: " + metadata.index_type);
  // The registry returns a general extension pointer, so the cast confirms that it can load vector
  // indices before load_index takes over the reader.
  const auto* vector = dynamic_cast<const VectorIndexExtension*>(extension.get());
  if (!vector) {
    return std::unexpected(QuarnError::internal("unable to cast index extension to vector"));
  }
  return vector->load_index(dataset, column, uuid, std::move(reader));
}

}  // namespace quarn
