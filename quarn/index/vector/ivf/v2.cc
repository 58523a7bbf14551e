/*
 * Opens, loads, searches and remaps IVF vector indexes kept in two files: one holds the partition
 * model and the sub-index rows, the other the stored vectors or their codes. Opening runs from
 * open_current_vector_index, which picks the pair, through ivf_index_open to ivf_index_new, which
 * checks both partition layouts and then builds the class for that pair. A search loads its
 * partition through the session's cache, under that partition's lock, and scans the resulting
 * PartitionEntry in a compute task. The index holds its session weakly, so loading a partition
 * fails once the session is gone. vector_store_remap rebuilds one partition's storage under new
 * row ids.
 */
#include "quarn/index/vector/ivf/v2.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/flat/scan.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/hnsw/format.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-index/vector/linalg_error.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/sq/storage.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"
#include "quarn/index/vector/builder.h"
#include "quarn/index/vector/ivf/remap.h"
#include "quarn/index/vector/ivf/search.h"
#include "quarn/index/vector/pq_index.h"
#include "quarn/io/exec/knn.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;
using quarn_linalg::DistanceType;

// Schema-metadata key under which the index file of a flat pair lists one text per partition; HNSW
// pairs keep their list under kHnswMetadataKey, and sub_index_key chooses between the two.
constexpr std::string_view kFlatSubIndexKey = "quarn:flat";
constexpr std::string_view kDistanceTypeKey = "distance_type";
// The largest 32-bit value, passed as the batch size so that the row limit does not cut a
// partition of fewer rows into pieces. The stream may still yield several batches, which
// read_partition_rows joins.
constexpr std::uint32_t kWholePartitionBatch = 4294967295u;

// `where` is a default argument, so it is evaluated at the call and the error carries the place
// that failed rather than this helper.
std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

// Centroids decide the count when the model has them; otherwise the offsets do. check_rows_cover
// then compares the offsets and lengths with this count, so a model with 256 centroids but 255
// offsets is refused.
std::size_t partition_count(const quarn_index::IvfModel& ivf) {
  return ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.offsets.size();
}

std::string_view sub_index_key(IvfPair pair) {
  return has_hnsw_sub_index(pair) ? quarn_index::kHnswMetadataKey : kFlatSubIndexKey;
}

// Null when the key is absent; the callers here test for that and turn it into their own error.
const std::string* file_metadata(const quarn_file::v2::FileReader& reader, std::string_view key) {
  return quarn_index::metadata_value(reader.metadata().file_schema->metadata, key);
}

std::string file_path(const quarn_file::v2::FileReader& reader) {
  return reader.scheduler().reader()->path().as_str();
}

// Malformed JSON throws in parse, and well-formed JSON of another shape throws in get: `["a", 1]`
// parses but is no list of strings. Both exceptions derive from the type caught here, so they
// leave as an error value.
Result<std::vector<std::string>> parse_string_list(const std::string& text) {
  try {
    nlohmann::json json = nlohmann::json::parse(text);
    return json.get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(QuarnError::arrow(e.what()));
  }
}

// The decimal global-buffer index of "quarn:ivf", its `Ivf` message and the model.
Result<quarn_index::IvfModel> read_ivf_model(const quarn_file::v2::FileReader& reader,
                                             std::string_view parse_failure) {
  // The schema metadata holds just a number; the model itself lies in the global buffer with that
  // index, so two lookups are needed before anything can be decoded.
  const std::string* position = file_metadata(reader, quarn_index::kIvfMetadataKey);
  if (!position) return index_error(std::string(quarn_index::kIvfMetadataKey) + " not found");
  std::uint32_t index = 0;
  const char* end = position->data() + position->size();
  const auto parsed = std::from_chars(position->data(), end, index);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be compared as well: "12x" yields 12 but is refused because the "x" is left
  // over. "4294967296" is refused as out of range for 32 bits.
  if (parsed.ec != std::errc{} || parsed.ptr != end || position->empty()) {
    const std::string why = parsed.ec == std::errc::result_out_of_range
                                ? "number too large to fit in target type"
                                : "invalid digit found in string";
    return index_error(std::string(parse_failure) + why);
  }
  QUARN_ASSIGN_OR_RETURN(objstore::Bytes bytes, read_global_buffer(reader, index));
  quarn::index::pb::Ivf message;
  const std::string_view view = bytes.view();
  // The parser works on the bytes held by `bytes`, so that object must stay alive until this call
  // returns.
  if (!message.ParseFromArray(view.data(), static_cast<int>(view.size()))) {
    return std::unexpected(quarn_core::io_error_from_message(
        "failed to decode the Ivf message of " + file_path(reader)));
  }
  return quarn_index::ivf_model_load(message);
}

}  // namespace

// Reads the rows [start, end) of a partition into one batch, so that a row's position in the batch
// is its position in the partition. The index file and the storage file are both read through
// here.
Result<RecordBatchRef> read_partition_rows(const quarn_file::v2::FileReader& reader,
                                           quarn_index::RowRange range, std::uint32_t read_ahead) {
  const columnar::SchemaRef schema = quarn_core::schema_to_arrow(*reader.metadata().file_schema);
  // An empty partition is answered without opening a stream. The batch has no rows but keeps the
  // file's schema, so callers can attach metadata and go on as they do for a filled one.
  if (reader.num_rows() == 0 || range.end <= range.start) {
    return columnar::RecordBatch::make_empty(schema);
  }
  QUARN_ASSIGN_OR_RETURN(
      quarn_file::v2::RecordBatchStreamWithSchema stream,
      reader.read_stream(quarn_core::ReadBatchParams::range(range.start, range.end),
                         kWholePartitionBatch, read_ahead, ""));
  std::vector<RecordBatchRef> batches;
  // A failed read arrives as an item of the stream. The first one ends the loop and the batches
  // gathered so far are dropped, so a caller does not get part of a partition.
  while (auto item = stream.stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    batches.push_back(std::move(**item));
  }
  auto all = columnar::compute::concat_batches(schema, batches);
  if (!all) return arrow_failure(all.error());
  return std::move(*all);
}

namespace {

// Works on a copy of the metadata and returns a new batch, leaving the one passed in as it was. An
// entry already stored under `key` is replaced.
RecordBatchRef with_metadata_entry(const RecordBatchRef& batch, std::string_view key,
                                   std::string value) {
  columnar::Metadata metadata = batch->schema()->metadata();
  metadata[std::string(key)] = std::move(value);
  return batch->with_metadata(std::move(metadata));
}

// The builders get nothing but the batch and the distance type, so whatever else describes the
// quantizer must already be in the batch's schema metadata. storage_load_partition adds that entry
// before it calls this; vector_store_remap carries it over from the old batches.
Result<quarn_index::PartitionStoragePtr> storage_from_batch(const RecordBatchRef& batch,
                                                            IvfStorageKind kind,
                                                            DistanceType distance_type) {
  switch (kind) {
    case IvfStorageKind::FlatFloat:
      return quarn_index::flat_storage_from_batch(batch, distance_type);
    case IvfStorageKind::FlatBin:
      return quarn_index::flat_bin_storage_from_batch(batch, distance_type);
    case IvfStorageKind::Product:
      return quarn_index::pq_storage_from_metadata(batch, distance_type);
    case IvfStorageKind::Scalar:
      return quarn_index::sq_storage_from_metadata(batch, distance_type);
  }
  return index_error("unknown storage kind");
}

// The product quantizer's metadata text with its codebook decoded and checked.
Result<quarn_index::ProductQuantizationMetadata> product_metadata_of(const std::string& text,
                                                                     DistanceType distance_type) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizationMetadata metadata,
                         quarn_index::pq_metadata_from_json(text));
  QUARN_ASSIGN_OR_RETURN(quarn_index::QuantizerKind pq,
                         quarn_index::pq_from_metadata(metadata, distance_type));
  QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizer product,
                         quarn_index::expect_product_quantizer(pq));
  // The layout is checked before the lanes are derived from the codebook, so a codebook that does
  // not fit its quantizer ends here with an error.
  QUARN_TRY(quarn_index::check_pq_layout(product));
  // The decoded codebook and its lanes go back into the metadata. storage_load_partition can then
  // hand them to the storage of one partition after another without decoding the text again.
  metadata.codebook = product.codebook;
  metadata.lanes = quarn_index::pq_codebook_lanes(product);
  return metadata;
}

// The quantizer of the first storage-metadata text, read once at opening so that a file
// whose text does not describe its quantizer is refused there.
Result<quarn_index::QuantizerKind> quantizer_of(IvfStorageKind kind, const std::string& text,
                                                DistanceType distance_type) {
  switch (kind) {
    case IvfStorageKind::FlatFloat:
    case IvfStorageKind::FlatBin: {
      std::uint64_t dim = 0;
      try {
        // `at` throws when "dim" is missing and `get` throws when it is not a number; the catch
        // below covers both along with malformed JSON.
        dim = nlohmann::json::parse(text).at("dim").get<std::uint64_t>();
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(QuarnError::arrow(e.what()));
      }
      if (kind == IvfStorageKind::FlatBin) {
        // Both flat kinds need no more than the dimension and the distance type; which of the two
        // quantizers is returned depends on `kind` alone, since the text does not tell them apart
        // here.
        return quarn_index::QuantizerKind{quarn_index::FlatBinQuantizer{dim, distance_type}};
      }
      return quarn_index::QuantizerKind{quarn_index::FlatQuantizer{dim, distance_type}};
    }
    case IvfStorageKind::Product: {
      QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizationMetadata metadata,
                             product_metadata_of(text, distance_type));
      return quarn_index::QuantizerKind(
          quarn_index::ProductQuantizer{metadata.num_sub_vectors, metadata.num_bits,
                                        metadata.dimension, metadata.codebook, distance_type});
    }
    case IvfStorageKind::Scalar: {
      QUARN_ASSIGN_OR_RETURN(quarn_index::ScalarQuantizationMetadata metadata,
                             quarn_index::sq_metadata_from_json(text));
      quarn_index::ScalarQuantizer sq;
      sq.num_bits = metadata.num_bits;
      sq.dim = metadata.dim;
      sq.bounds = metadata.bounds;
      return quarn_index::QuantizerKind{sq};
    }
  }
  return index_error("unknown storage kind");
}

// Every partition of `model` lies inside the file's rows.
Result<void> check_rows_cover(const quarn_index::IvfModel& model,
                              const quarn_file::v2::FileReader& reader, std::size_t partitions) {
  // Compared first because the loop below indexes both lists by partition without further checks.
  // ivf_index_new passes the index file's count for both files, which is how the two are held to
  // the same number of partitions.
  if (model.offsets.size() != partitions || model.lengths.size() != partitions) {
    return index_error(fmt::format("{} lists {} partition offsets and {} lengths for {} partitions",
                                   file_path(reader), model.offsets.size(), model.lengths.size(),
                                   partitions));
  }
  const std::uint64_t rows = reader.num_rows();
  for (std::size_t p = 0; p < partitions; ++p) {
    const std::uint64_t start = model.offsets[p];
    // Written as a subtraction so that a huge length cannot wrap around: `start > rows` is tested
    // first, so `rows - start` does not go below zero. With 100 rows, start 90 and length 10
    // passes, length 11 fails, and start 100 with length 0 passes as an empty partition at the
    // end.
    if (start > rows || model.lengths[p] > rows - start) {
      return index_error(
          fmt::format("{}: partition {} spans rows {} to {}, past the file's {} rows",
                      file_path(reader), p, start, start + model.lengths[p], rows));
    }
  }
  return {};
}

template <IvfPair P>
constexpr std::string_view pair_text() {
  switch (P) {
    case IvfPair::FlatFlat:
      return "(FlatIndex, FlatQuantizer)";
    case IvfPair::FlatFlatBin:
      return "(FlatIndex, FlatBinQuantizer)";
    case IvfPair::FlatPq:
      return "(FlatIndex, ProductQuantizer)";
    case IvfPair::HnswSq:
      return "(HNSW, ScalarQuantizer)";
    case IvfPair::HnswPq:
      return "(HNSW, ProductQuantizer)";
  }
  return "";
}

std::string model_text(const quarn_index::IvfModel& model) {
  return fmt::format("IvfModel {{ centroids: {}, offsets: [{}], lengths: [{}] }}",
                     model.centroids ? fmt::format("Some({} rows)", model.centroids->length())
                                     : std::string("None"),
                     fmt::join(model.offsets, ", "), fmt::join(model.lengths, ", "));
}

// The index for one pair, built through ivf_index_new, which has already checked that the models
// and the metadata list agree on the number of partitions; ivf_load_partition relies on that when
// it indexes them. The methods are const and loaded partitions live in the session's cache, not
// here, so searches can share one object. P is fixed at compile time, and `if constexpr` drops the
// branches that do not apply to the pair.
template <IvfPair P>
class IVFIndexImpl final : public IVFIndex, public IvfSharedPartitionSearch {
 public:
  // Decides whether a partition has a graph to load and search; the other pairs scan their
  // storage.
  static constexpr bool kHnsw = P == IvfPair::HnswSq || P == IvfPair::HnswPq;
  // Decides whether search_partition may replace the query by its residual.
  static constexpr bool kProduct = P == IvfPair::FlatPq || P == IvfPair::HnswPq;

  IVFIndexImpl(std::string uuid, quarn_index::IvfModel ivf, IvfFileReaderPtr reader,
               std::vector<std::string> sub_index_metadata, IvfQuantizationStorage storage,
               quarn_index::QuantizerKind quantizer, DistanceType distance_type,
               std::weak_ptr<Session> session)
      : uuid_(std::move(uuid)),
        ivf_(std::move(ivf)),
        reader_(std::move(reader)),
        sub_index_metadata_(std::move(sub_index_metadata)),
        storage_(std::move(storage)),
        partition_locks_(partition_count(ivf_)),
        distance_type_(distance_type),
        session_(std::move(session)),
        quantizer_(std::move(quantizer)) {}

  IvfPair pair() const override { return P; }
  const std::string& uuid() const override { return uuid_; }
  const quarn_index::IvfModel& ivf() const override { return ivf_; }
  const std::vector<std::string>& sub_index_metadata() const override {
    return sub_index_metadata_;
  }
  const IvfQuantizationStorage& storage() const override { return storage_; }
  // The locks were sized from the model at construction, so their count is also the number of
  // valid partition ids.
  std::size_t num_partitions() const override { return partition_locks_.size(); }

  // Returns the partition's entry from the cache, or builds it from both files. The cache is asked
  // before the lock, so a hit waits for nobody, and again once the lock is held. `write_cache`
  // decides only whether a newly built entry is stored; an entry already cached is used either
  // way.
  Result<VectorIndexCacheEntryPtr> ivf_load_partition(std::uint64_t partition,
                                                      bool write_cache) const override {
    const std::string key = IndexCache::partition_key(uuid_, partition);
    // Holding the session as a shared pointer until return keeps its cache alive for both lookups
    // and the final store.
    const SessionPtr session = session_.lock();
    if (!session) {
      return std::unexpected(
          QuarnError::internal("attempt to use index after dataset was destroyed"));
    }
    if (auto hit = cached_partition_entry(*session, key)) return hit;
    // Must come before the lock and the lookup in sub_index_metadata_, as both are indexed by
    // partition.
    if (partition >= num_partitions()) {
      return index_error(fmt::format("partition id {} is out of range of {} partitions", partition,
                                     num_partitions()));
    }
    const auto p = static_cast<std::size_t>(partition);
    // The permit is held until this function returns. Searches that miss on the same partition
    // together therefore wait for the first one, and find its entry in the cache if it was asked
    // to store it.
    QUARN_ASSIGN_OR_RETURN(runtime::SemaphorePermit lock, partition_locks_.lock(p));
    // Another search may have loaded it while this one waited.
    if (auto hit = cached_partition_entry(*session, key)) return hit;

    QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows,
                           read_partition_rows(*reader_, quarn_index::ivf_partition_range(ivf_, p),
                                               /*read_ahead=*/1));
    // hnsw_from_batch receives only the batch, so the partition's own text has to travel with it
    // as schema metadata.
    rows = with_metadata_entry(rows, sub_index_key(P), sub_index_metadata_[p]);
    quarn_index::HnswPtr graph;
    // For flat pairs the graph stays null, which PartitionEntry::text shows as "FlatIndex".
    if constexpr (kHnsw) {
      QUARN_ASSIGN_OR_RETURN(graph, quarn_index::hnsw_from_batch(*rows));
    }
    QUARN_ASSIGN_OR_RETURN(quarn_index::PartitionStoragePtr storage,
                           storage_load_partition(storage_, storage_kind_of(P), partition));
    // A graph without nodes is accepted over any number of stored rows; otherwise the counts must
    // be equal, so 1000 nodes over 999 rows is an error.
    if constexpr (kHnsw) {
      // A graph over other rows than the storage's would name rows the storage lacks.
      if (graph->len() != 0 && graph->len() != storage->len()) {
        return index_error(
            fmt::format("partition {} of index {} has a graph of {} nodes over {} stored rows",
                        partition, uuid_, graph->len(), storage->len()));
      }
    }
    auto entry = std::make_shared<const PartitionEntry<P>>(std::move(graph), std::move(storage));
    // Stored only after both parts have loaded and been compared, so a partition that fails to
    // load leaves nothing in the cache and is tried afresh next time.
    if (write_cache) cache_partition_entry(*session, key, entry);
    return entry;
  }

  // IndexCore.
  uint64_t deep_size_of() const override { return quarn_index::deep_size_with_record(*this); }
  // Adds what this object holds directly, using string capacity since that is the space reserved.
  // Loaded partitions are counted by PartitionEntry::deep_size_of_children, because the cache
  // holds them and not the index.
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext&) const override {
    uint64_t total = uuid_.capacity();
    for (const std::string& text : storage_.metadata) total += text.capacity();
    return total + quarn_index::ivf_model_memory_size(storage_.ivf);
  }
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  Result<quarn_index::VectorIndexPtr> as_vector_index() const override {
    return self_as_vector_index();
  }
  Result<nlohmann::json> statistics() const override {
    const auto [sub_kind, quantizer] = sub_index_type();
    quarn_index::IvfStatisticsInput input;
    input.uuid = uuid_;
    input.sub_index = sub_kind;
    input.quantizer = quantizer;
    input.distance_type = distance_type_;
    // Borrowed, not copied: the input does not outlive this call, while ivf_ lives as long as the
    // index.
    input.ivf = &ivf_;
    input.sub_index_metadata = sub_index_metadata_;
    return quarn_index::ivf_index_statistics(input);
  }
  quarn_index::EngineIndexType index_type() const override {
    const auto [sub_kind, quantizer] = sub_index_type();
    return quarn_index::ivf_engine_index_type(sub_kind, quantizer);
  }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return std::unexpected(quarn_index::migration_only_error());
  }

  // VectorIndexOps.
  std::string text() const override {
    return fmt::format(
        "IVFIndex {{ uuid: \"{}\", ivf: {}, reader: {}, sub_index_metadata: [{} entries], "
        "storage: {}, partition_locks: PartitionLoadLock {{ partition_locks: [{} locks] }}, "
        "distance_type: {}, session: (Weak), _marker: PhantomData<{}> }}",
        uuid_, model_text(ivf_), file_path(*reader_), sub_index_metadata_.size(), storage_.text(),
        num_partitions(), quarn_linalg::to_string(distance_type_), pair_text<P>());
  }

  Result<RecordBatchRef> search(const quarn_index::Query& query,
                                const quarn_index::PrefilterPtr& prefilter) const override {
    return ivf_search(*this, query, prefilter);
  }
  Result<std::shared_ptr<const columnar::UInt32Array>> find_partitions(
      const quarn_index::Query& query) const override {
    return ivf_find_partitions(ivf_, query, distance_type_);
  }

  // Without a bound, search_partition gets a null pointer and the flat scan runs with the query's
  // own limits.
  Result<RecordBatchRef> search_in_partition(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter) const override {
    return search_partition(partition, query, prefilter, nullptr);
  }
  Result<RecordBatchRef> search_in_partition_within(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter,
      const quarn_index::NearestBound& bound) const override {
    // Passing the address is enough because search_partition waits for its task before it returns,
    // so the caller's bound is still alive while the scan reads it.
    return search_partition(partition, query, prefilter, &bound);
  }

  // `bound` reaches the flat sub-index's scan; the graph search has no use for it.
  Result<RecordBatchRef> search_partition(std::uint64_t partition, const quarn_index::Query& query,
                                          const quarn_index::PrefilterPtr& prefilter,
                                          const quarn_index::NearestBound* bound) const {
    // Asks for the entry to be cached, so later searches of this partition can skip the files.
    QUARN_ASSIGN_OR_RETURN(VectorIndexCacheEntryPtr loaded, ivf_load_partition(partition, true));
    // A missing prefilter is replaced by a stand-alone one, so the code below can dereference
    // `filter` without a test.
    const quarn_index::PrefilterPtr filter = prefilter ? prefilter : quarn_index::no_prefilter();
    // Waiting here, before the task is started, keeps a compute thread from being held up while
    // the filter is still being prepared.
    QUARN_TRY(filter->wait_for_ready());
    if (!query.key) return index_error("search_in_partition: the query has no key");
    quarn_index::PartitionQuery part;
    part.query = query.key;
    part.k = static_cast<std::size_t>(query.k);
    // Clamped before the cast, which would otherwise keep just the low 32 bits: 4294967296 would
    // turn into 0, whereas here it becomes 4294967295. When the query has no ef, the default of
    // PartitionQuery stands.
    if (query.ef) {
      part.ef = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(*query.ef, std::numeric_limits<std::uint32_t>::max()));
    }
    part.lower_bound = query.lower_bound;
    part.upper_bound = query.upper_bound;
    part.refine_factor = query.refine_factor;
    // For product pairs under L2 or cosine the query is replaced by its residual for this
    // partition, to match codes that were made relative to the partition's centroid. The residual
    // differs from one partition to the next, so it is worked out on each call and not kept. Other
    // distance types and the other pairs search with the query's own vector.
    if constexpr (kProduct) {
      if (distance_type_ == DistanceType::L2 || distance_type_ == DistanceType::Cosine) {
        QUARN_ASSIGN_OR_RETURN(
            part.query,
            ivf_partition_residual(query.key, ivf_, static_cast<std::size_t>(partition)));
      }
    }
    // Held by reference, not copied into the task: the caller waits for its result.
    return ivf_run_partition_task([&]() -> Result<RecordBatchRef> {
      // The cached entry is type-erased, so its pair is checked before the graph and storage are
      // used. The pointer is borrowed from `loaded`, which stays alive in the waiting caller.
      QUARN_ASSIGN_OR_RETURN(const PartitionEntry<P>* entry,
                             ivf_partition_entry_type_check<P>(*loaded));
      if constexpr (kHnsw) {
        return quarn_index::hnsw_search(*entry->index(), part, *entry->storage(), *filter);
      } else {
        // Already on a compute-pool blocking thread: scan here rather than hand the scan
        // to yet another blocking task and wait for it.
        return quarn_index::flat_sub_index_scan(part, *filter, *entry->storage(), bound);
      }
    });
  }

  bool is_loadable() const override { return false; }
  // False for the product pairs too: search_partition works out the residual itself, so a caller
  // passes the plain query vector.
  bool use_residual() const override { return false; }
  Result<void> check_can_remap() const override { return {}; }
  Result<quarn_index::BoxedVectorIndex> load(quarn_io::ReaderPtr, std::uint64_t,
                                             std::uint64_t) const override {
    return index_error("Flat index does not support load");
  }

  // Streams the stored rows of one partition, with the vector column or with row ids alone. The
  // batches are prepared up front, so the stream does not depend on this index or on the entry's
  // storage pointer afterwards.
  Result<quarn_index::BatchStream> partition_reader(std::uint64_t partition,
                                                    bool with_vector) const override {
    // Leaves the cache unchanged, so walking through the whole index this way does not fill it
    // with partitions that no search asked for.
    QUARN_ASSIGN_OR_RETURN(VectorIndexCacheEntryPtr loaded, ivf_load_partition(partition, false));
    QUARN_ASSIGN_OR_RETURN(const PartitionEntry<P>* entry,
                           ivf_partition_entry_type_check<P>(*loaded));
    QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> batches, entry->storage()->to_batches());
    std::vector<Result<RecordBatchRef>> items;
    // A batch that cannot be projected becomes an error item in its place and the loop goes on, so
    // the stream still has one item per batch and the reader meets the error when it gets there.
    for (const RecordBatchRef& batch : batches) {
      if (with_vector) {
        items.emplace_back(batch);
        continue;
      }
      const std::optional<int> row_id = batch->schema()->index_of("_rowid");
      if (!row_id) {
        items.emplace_back(std::unexpected(
            QuarnError::arrow("Schema error: Unable to get field named \"_rowid\"")));
        continue;
      }
      const int columns[] = {*row_id};
      auto projected = batch->project(columns);
      if (!projected) {
        items.emplace_back(
            std::unexpected(quarn_core::arrow_error_to_quarn_error(projected.error())));
      } else {
        items.emplace_back(std::move(*projected));
      }
    }
    return quarn_index::BatchStream::from_items(std::move(items));
  }
  Result<quarn_index::BatchStream> to_batch_stream(bool) const override {
    return std::unexpected(quarn_index::sub_index_only_error());
  }
  Result<std::vector<std::uint64_t>> row_ids() const override {
    return std::unexpected(quarn_index::hnsw_only_error());
  }
  // The index is not changed in place. For flat pairs remap_to takes the other route, building a
  // remapped index for `index_dir` from this one.
  Result<void> remap(const quarn_index::RowIdMapping&) override {
    return index_error("Remapping IVF in this way not supported");
  }
  Result<void> remap_to(const quarn_index::VectorIndexPtr& self, const quarn_io::ObjectStore& store,
                        const quarn_index::RowIdMapping& mapping, const std::string& column,
                        const objstore::Path& index_dir) const override {
    // The builder branch is not even compiled for HNSW pairs, so new_remapper is reached with flat
    // pairs alone.
    if constexpr (kHnsw) {
      return index_error("Remapping is not supported for index type " +
                         std::string(quarn_index::to_string(index_type())));
    } else {
      // The builder (and with it its temporary folder) is dropped on every return.
      QUARN_ASSIGN_OR_RETURN(IvfIndexBuilder builder,
                             new_remapper(P, store, column, index_dir, self));
      return remap_partitions(builder, mapping);
    }
  }
  DistanceType metric_type() const override { return distance_type_; }
  quarn_index::IvfModel ivf_model() const override { return ivf_; }
  quarn_index::QuantizerKind quantizer() const override { return quantizer_; }
  // FlatFlat and FlatFlatBin give the same answer here, so code that must tell float from binary
  // vectors has to use pair() instead.
  std::pair<quarn_index::SubIndexKind, quarn_index::QuantizationType> sub_index_type()
      const override {
    using quarn_index::QuantizationType;
    using quarn_index::SubIndexKind;
    switch (P) {
      case IvfPair::FlatFlat:
      case IvfPair::FlatFlatBin:
        return {SubIndexKind::Flat, QuantizationType::Flat};
      case IvfPair::FlatPq:
        return {SubIndexKind::Flat, QuantizationType::Product};
      case IvfPair::HnswSq:
        return {SubIndexKind::Hnsw, QuantizationType::Scalar};
      case IvfPair::HnswPq:
        return {SubIndexKind::Hnsw, QuantizationType::Product};
    }
    // The switch covers the five pairs; this return just gives the function a value on the path
    // after it.
    return {SubIndexKind::Flat, QuantizationType::Flat};
  }

 private:
  std::string uuid_;
  // Centroids, and the row ranges of the partitions in the index file. storage_.ivf holds the
  // ranges in the auxiliary file; the two have the same number of partitions, but their offsets
  // are looked up separately and need not be equal.
  quarn_index::IvfModel ivf_;
  IvfFileReaderPtr reader_;
  // One text per partition, indexed by partition id.
  std::vector<std::string> sub_index_metadata_;
  IvfQuantizationStorage storage_;
  // Has to be declared after ivf_: members are initialized in declaration order, and the
  // constructor takes the number of locks from ivf_, not from the parameter, which has been moved
  // from by then.
  PartitionLoadLock partition_locks_;
  // Taken from the index file's metadata and used to rank partitions and decide on residuals. The
  // storages are built with storage_.distance_type, which is read from the auxiliary file.
  DistanceType distance_type_;
  // Weak, so that an index that is still referenced does not keep the session and its cache alive.
  // ivf_load_partition locks it for the length of one load.
  std::weak_ptr<Session> session_;
  quarn_index::QuantizerKind quantizer_;
};

template <IvfPair P>
std::shared_ptr<const IVFIndex> make_index(std::string uuid, quarn_index::IvfModel ivf,
                                           IvfFileReaderPtr reader,
                                           std::vector<std::string> sub_index_metadata,
                                           IvfQuantizationStorage storage,
                                           quarn_index::QuantizerKind quantizer,
                                           DistanceType distance_type,
                                           std::weak_ptr<Session> session) {
  return std::make_shared<const IVFIndexImpl<P>>(
      std::move(uuid), std::move(ivf), std::move(reader), std::move(sub_index_metadata),
      std::move(storage), std::move(quantizer), distance_type, std::move(session));
}

}  // namespace

Result<IvfFileReaderPtr> open_index_file(const std::shared_ptr<quarn_io::ScanScheduler>& scheduler,
                                         const objstore::Path& path,
                                         const quarn_core::FileMetadataCache& cache) {
  QUARN_ASSIGN_OR_RETURN(quarn_io::FileScheduler file, scheduler->open_file(path, 0));
  return quarn_file::v2::open_file_reader(std::move(file), std::nullopt,
                                          std::make_shared<const quarn_file::v2::DecoderPlugins>(),
                                          cache, {});
}

// Sizes the I/O buffer from the store's parallelism. ivf_index_open uses one scheduler for both
// files of an index, so their reads draw on the same budget.
Result<std::shared_ptr<quarn_io::ScanScheduler>> new_scan_scheduler(
    const quarn_io::ObjectStorePtr& store) {
  QUARN_ASSIGN_OR_RETURN(std::uint64_t budget,
                         quarn_io::default_io_buffer_size(store->io_parallelism));
  return quarn_io::ScanScheduler::create(store, budget);
}

// pair_text takes the pair as a template argument, so a value known only at run time needs this
// switch. A new pair has to be added in both places.
std::string_view to_string(IvfPair pair) {
  switch (pair) {
    case IvfPair::FlatFlat:
      return pair_text<IvfPair::FlatFlat>();
    case IvfPair::FlatFlatBin:
      return pair_text<IvfPair::FlatFlatBin>();
    case IvfPair::FlatPq:
      return pair_text<IvfPair::FlatPq>();
    case IvfPair::HnswSq:
      return pair_text<IvfPair::HnswSq>();
    case IvfPair::HnswPq:
      return pair_text<IvfPair::HnswPq>();
  }
  return "";
}

// The storage kind depends on the quantizer and not on the sub-index, which is why FlatPq and
// HnswPq share one.
IvfStorageKind storage_kind_of(IvfPair pair) {
  switch (pair) {
    case IvfPair::FlatFlat:
      return IvfStorageKind::FlatFloat;
    case IvfPair::FlatFlatBin:
      return IvfStorageKind::FlatBin;
    case IvfPair::FlatPq:
    case IvfPair::HnswPq:
      return IvfStorageKind::Product;
    case IvfPair::HnswSq:
      return IvfStorageKind::Scalar;
  }
  return IvfStorageKind::FlatFloat;
}

bool has_hnsw_sub_index(IvfPair pair) {
  return pair == IvfPair::HnswSq || pair == IvfPair::HnswPq;
}

// The reader may be null, as in a storage that has been default-constructed and not yet filled by
// ivf_storage_open.
std::string IvfQuantizationStorage::text() const {
  return fmt::format(
      "IvfQuantizationStorage {{ reader: {}, distance_type: {}, metadata: [{} entries], ivf: {} "
      "}}",
      reader ? file_path(*reader) : std::string("None"), quarn_linalg::to_string(distance_type),
      metadata.size(), model_text(ivf));
}

template <IvfPair P>
std::string PartitionEntry<P>::text() const {
  return fmt::format("PartitionEntry {{ index: {}, storage: {} rows }}",
                     index_ ? index_->to_string() : std::string("FlatIndex"),
                     storage_ ? storage_->len() : 0);
}

// first_visit makes sure that a storage or graph reached through several entries is added once per
// measurement. An entry of a flat pair has no graph and counts its storage alone.
template <IvfPair P>
uint64_t PartitionEntry<P>::deep_size_of_children(quarn_index::DeepSizeContext& context) const {
  uint64_t total = 0;
  if (storage_ && context.first_visit(storage_.get())) total += storage_->memory_size();
  if (index_ && context.first_visit(index_.get())) {
    // Node records and their neighbour lists at every level.
    total += index_->len() * sizeof(quarn_index::HnswNode);
    for (std::size_t i = 0; i < index_->len(); ++i) {
      const quarn_index::HnswNode& node = index_->node(i);
      for (std::size_t level = 0; level < node.levels(); ++level) {
        // Each link counts as an HnswLink plus four bytes. A node with 20 links on one level and 5
        // on the next adds 25 times that sum.
        total += node.links(level).size() * (sizeof(quarn_index::HnswLink) + sizeof(std::uint32_t));
      }
    }
  }
  return total;
}

// The members above are defined in this source file, so other files can link to them only for the
// pairs instantiated here. A new pair needs its own line.
template class PartitionEntry<IvfPair::FlatFlat>;
template class PartitionEntry<IvfPair::FlatFlatBin>;
template class PartitionEntry<IvfPair::FlatPq>;
template class PartitionEntry<IvfPair::HnswSq>;
template class PartitionEntry<IvfPair::HnswPq>;

Result<objstore::Bytes> read_global_buffer(const quarn_file::v2::FileReader& reader,
                                           std::uint32_t index) {
  const auto& buffers = reader.metadata().file_buffers;
  // The index comes from text in the file's metadata, so it is checked against the buffers the
  // file really lists before it is used.
  if (index >= buffers.size()) {
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "request for global buffer at index {} but there were only {} global buffers in the file",
        index, buffers.size())));
  }
  const quarn_file::v2::BufferDescriptor& buffer = buffers[index];
  quarn_io::FileScheduler io = reader.scheduler();
  // The range runs from the first byte to one past the last: a buffer at 4096 of size 100 is read
  // as 4096 to 4196.
  return io.read_single({buffer.position, buffer.position + buffer.size});
}

Result<quarn_index::PartitionStoragePtr> storage_load_partition(
    const IvfQuantizationStorage& storage, IvfStorageKind kind, std::uint64_t partition) {
  // Checked against both lists because either may be the shorter one when the storage has not been
  // through ivf_index_new.
  if (partition >= storage.ivf.offsets.size() || partition >= storage.ivf.lengths.size()) {
    return index_error(fmt::format("partition id {} is out of range of {} stored partitions",
                                   partition, storage.ivf.offsets.size()));
  }
  // The range comes from storage.ivf, the model of the file that `storage.reader` reads; the index
  // file's offsets would select other rows.
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows,
                         read_partition_rows(*storage.reader,
                                             quarn_index::ivf_partition_range(
                                                 storage.ivf, static_cast<std::size_t>(partition)),
                                             /*read_ahead=*/16));
  if (storage.metadata.empty()) {
    return index_error(file_path(*storage.reader) + " has no storage metadata");
  }
  // The first text serves every partition, as the quantizer is shared by the whole index.
  rows = with_metadata_entry(rows, quarn_index::kStorageMetadataKey, storage.metadata.front());
  // Once ivf_index_new has filled `product`, the decoded codebook is handed over directly. A
  // storage fresh from ivf_storage_open has none yet, and a product partition is then built from
  // the metadata entry attached above.
  if (kind == IvfStorageKind::Product && storage.product) {
    const quarn_index::ProductQuantizationMetadata& product = *storage.product;
    return quarn_index::pq_storage_from_batch(
        product.codebook, rows, product.num_bits, product.num_sub_vectors, product.dimension,
        storage.distance_type, product.transposed, product.lanes);
  }
  return storage_from_batch(rows, kind, storage.distance_type);
}

// Rebuilds a partition's storage with the row ids in `mapping` applied and deleted rows left out;
// the storage passed in is not changed. `kind` must be the storage's real kind, because the casts
// below depend on it and are not checked at run time.
Result<quarn_index::PartitionStoragePtr> vector_store_remap(
    const quarn_index::PartitionStorage& storage, IvfStorageKind kind,
    const quarn_index::RowIdMapping& mapping) {
  QUARN_ASSIGN_OR_RETURN(std::vector<RecordBatchRef> batches, storage.to_batches());
  if (batches.empty()) return index_error("a partition storage without batches");
  columnar::Metadata metadata = batches.front()->schema()->metadata();
  // Scalar storage is rebuilt from its schema metadata, so that text is written anew from the
  // quantizer in use. The other kinds keep the text their batches already carry.
  if (kind == IvfStorageKind::Scalar) {
    const auto& sq = static_cast<const quarn_index::ScalarQuantizationStorage&>(storage);
    metadata[std::string(quarn_index::kStorageMetadataKey)] =
        quarn_index::sq_metadata_to_json(sq.quantizer()).dump();
  }
  // The remapped batches share this one schema, which lets them be joined at the end and carries
  // the metadata into the rebuilt storage.
  const columnar::SchemaRef schema =
      columnar::Schema::make(batches.front()->schema()->fields(), std::move(metadata));
  std::vector<RecordBatchRef> remapped;
  for (const RecordBatchRef& batch : batches) {
    // Columns are taken by position: row ids first, vectors or codes second.
    if (batch->num_columns() < 2) return index_error("a partition batch without two columns");
    const auto* ids = dynamic_cast<const columnar::UInt64Array*>(batch->column(0).get());
    if (!ids) return index_error("the row ids of a partition are not UInt64");
    // `kept` holds positions within the batch and `new_ids` the ids to write. They grow together,
    // so entry i of both describes the same surviving row.
    std::vector<std::uint64_t> kept;
    std::vector<std::uint64_t> new_ids;
    for (std::int64_t i = 0; i < ids->length(); ++i) {
      const std::uint64_t id = ids->value(i);
      // An id missing from the mapping stays as it is, one mapped to a value is renamed, and one
      // mapped to nothing is dropped. With ids 10, 11, 12 and a mapping of 11 to nothing and 12 to
      // 40, `kept` becomes 0, 2 and `new_ids` becomes 10, 40.
      const auto found = mapping.find(id);
      if (found == mapping.end()) {
        kept.push_back(static_cast<std::uint64_t>(i));
        new_ids.push_back(id);
      } else if (found->second) {
        kept.push_back(static_cast<std::uint64_t>(i));
        new_ids.push_back(*found->second);
      }
    }
    columnar::ArrayRef codes;
    if (kind == IvfStorageKind::Product) {
      // Product codes are column-major: a row's bytes lie one per run of the partition's
      // rows, so picking list rows would mix the codes of different rows.
      const auto& pq = static_cast<const quarn_index::ProductQuantizationStorage&>(storage);
      // With 3 rows of 2 code bytes, the first bytes of the rows lie at 0 to 2 and the second
      // bytes at 3 to 5. Keeping rows 0 and 2 therefore means picking bytes 0, 2, 3 and 5.
      QUARN_ASSIGN_OR_RETURN(
          std::shared_ptr<const columnar::UInt8Array> bytes,
          quarn_index::filter_transposed_codes(pq.parts().pq_code->values(),
                                               static_cast<std::size_t>(ids->length()), kept));
      auto list =
          columnar::FixedSizeListArray::make(bytes, static_cast<std::int32_t>(pq.code_width()));
      if (!list) return arrow_failure(list.error());
      codes = std::move(*list);
    } else {
      // Here a row's value is one list entry, so picking entries by position is enough. `kept` is
      // given away and must not be read after this.
      auto taken =
          columnar::compute::take(*batch->column(1), *columnar::UInt64Array::from(std::move(kept)));
      if (!taken) return arrow_failure(taken.error());
      codes = std::move(*taken);
    }
    auto made = columnar::RecordBatch::make(
        schema, {columnar::UInt64Array::from(std::move(new_ids)), std::move(codes)});
    if (!made) return arrow_failure(made.error());
    remapped.push_back(std::move(*made));
  }
  auto all = columnar::compute::concat_batches(schema, remapped);
  if (!all) return arrow_failure(all.error());
  return storage_from_batch(*all, kind, storage.distance_type());
}

// Checks what the index's methods later take for granted, then builds the class for `pair`. It
// takes ownership of its arguments and opens no files itself, so a caller that already has the
// readers and models can use it directly.
Result<std::shared_ptr<const IVFIndex>> ivf_index_new(
    IvfPair pair, std::string uuid, quarn_index::IvfModel ivf, IvfFileReaderPtr reader,
    std::vector<std::string> sub_index_metadata, IvfQuantizationStorage storage,
    DistanceType distance_type, std::weak_ptr<Session> session) {
  const std::size_t partitions = partition_count(ivf);
  QUARN_TRY(check_rows_cover(ivf, *reader, partitions));
  // Needed because ivf_load_partition looks up this list by partition id without a check of its
  // own.
  if (sub_index_metadata.size() != partitions) {
    return index_error(fmt::format("{} lists {} {} entries for {} partitions", file_path(*reader),
                                   sub_index_metadata.size(), sub_index_key(pair), partitions));
  }
  // Uses the index file's partition count for the storage file too, so a pair of files that
  // disagree is refused at opening and not in the middle of a search.
  QUARN_TRY(check_rows_cover(storage.ivf, *storage.reader, partitions));
  if (storage.metadata.empty()) {
    return index_error(file_path(*storage.reader) + " lists no storage_metadata");
  }
  // Decoded once here and shared from then on. A caller may pass `product` already filled, in
  // which case the text is not parsed again.
  if (storage_kind_of(pair) == IvfStorageKind::Product && !storage.product) {
    QUARN_ASSIGN_OR_RETURN(quarn_index::ProductQuantizationMetadata product,
                           product_metadata_of(storage.metadata.front(), storage.distance_type));
    storage.product =
        std::make_shared<const quarn_index::ProductQuantizationMetadata>(std::move(product));
  }
  QUARN_ASSIGN_OR_RETURN(
      quarn_index::QuantizerKind quantizer, [&]() -> Result<quarn_index::QuantizerKind> {
        // A product pair has `product` set by now, so quantizer_of runs here only for the flat and
        // scalar kinds.
        if (!storage.product) {
          return quantizer_of(storage_kind_of(pair), storage.metadata.front(),
                              storage.distance_type);
        }
        const quarn_index::ProductQuantizationMetadata& p = *storage.product;
        return quarn_index::QuantizerKind(quarn_index::ProductQuantizer{
            p.num_sub_vectors, p.num_bits, p.dimension, p.codebook, storage.distance_type});
      }());
  // Turns the run-time pair into a template argument. The arguments are moved in each case, which
  // works because a single case runs.
  switch (pair) {
    case IvfPair::FlatFlat:
      return make_index<IvfPair::FlatFlat>(std::move(uuid), std::move(ivf), std::move(reader),
                                           std::move(sub_index_metadata), std::move(storage),
                                           std::move(quantizer), distance_type, std::move(session));
    case IvfPair::FlatFlatBin:
      return make_index<IvfPair::FlatFlatBin>(
          std::move(uuid), std::move(ivf), std::move(reader), std::move(sub_index_metadata),
          std::move(storage), std::move(quantizer), distance_type, std::move(session));
    case IvfPair::FlatPq:
      return make_index<IvfPair::FlatPq>(std::move(uuid), std::move(ivf), std::move(reader),
                                         std::move(sub_index_metadata), std::move(storage),
                                         std::move(quantizer), distance_type, std::move(session));
    case IvfPair::HnswSq:
      return make_index<IvfPair::HnswSq>(std::move(uuid), std::move(ivf), std::move(reader),
                                         std::move(sub_index_metadata), std::move(storage),
                                         std::move(quantizer), distance_type, std::move(session));
    case IvfPair::HnswPq:
      return make_index<IvfPair::HnswPq>(std::move(uuid), std::move(ivf), std::move(reader),
                                         std::move(sub_index_metadata), std::move(storage),
                                         std::move(quantizer), distance_type, std::move(session));
  }
  return index_error("unknown IVF pair");
}

// Reads the metadata of the auxiliary file and no partition rows. `product` is left unset;
// ivf_index_new fills it for product pairs.
Result<IvfQuantizationStorage> ivf_storage_open(IvfFileReaderPtr reader) {
  IvfQuantizationStorage storage;
  const std::string* distance = file_metadata(*reader, kDistanceTypeKey);
  if (!distance) return index_error(std::string(kDistanceTypeKey) + " not found");
  auto distance_type = quarn_linalg::parse_distance_type(*distance);
  if (!distance_type) {
    return std::unexpected(quarn_index::linalg_error_to_quarn_error(distance_type.error()));
  }
  storage.distance_type = *distance_type;
  QUARN_ASSIGN_OR_RETURN(storage.ivf, read_ivf_model(*reader, "Failed to decode IVF metadata: "));
  const std::string* metadata = file_metadata(*reader, quarn_index::kStorageMetadataKey);
  if (!metadata) {
    return index_error(std::string(quarn_index::kStorageMetadataKey) + " not found");
  }
  QUARN_ASSIGN_OR_RETURN(storage.metadata, parse_string_list(*metadata));
  // Moved last, as the steps above still read through `reader`.
  storage.reader = std::move(reader);
  return storage;
}

Result<std::shared_ptr<const IVFIndex>> ivf_index_open(IvfPair pair,
                                                       const quarn_io::ObjectStorePtr& store,
                                                       const objstore::Path& index_dir,
                                                       std::string_view uuid,
                                                       std::weak_ptr<Session> session) {
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<quarn_io::ScanScheduler> scheduler,
                         new_scan_scheduler(store));
  // A session that is already gone does not stop the opening: an empty cache object takes its
  // place. Loading a partition that way will still fail, since that step needs the session itself.
  const SessionPtr live = session.lock();
  const quarn_core::FileMetadataCache cache =
      live ? live->file_metadata_cache() : quarn_core::FileMetadataCache{};
  QUARN_ASSIGN_OR_RETURN(
      IvfFileReaderPtr reader,
      open_index_file(scheduler, index_dir.child(quarn_index::kIndexFileName), cache));
  const std::string* index_metadata = file_metadata(*reader, quarn_index::kIndexMetadataKey);
  if (!index_metadata) {
    return index_error(std::string(quarn_index::kIndexMetadataKey) + " not found");
  }
  QUARN_ASSIGN_OR_RETURN(quarn_index::IndexMetadata metadata,
                         quarn_index::parse_index_metadata(*index_metadata));
  QUARN_ASSIGN_OR_RETURN(quarn_index::IvfModel ivf,
                         read_ivf_model(*reader, "Failed to decode IVF position: "));
  // The key depends on the pair, so asking for an HNSW pair on a file that lists only flat
  // partitions ends here with "not found". The float and binary flat pairs share a key and are not
  // told apart by it.
  const std::string* sub_index = file_metadata(*reader, sub_index_key(pair));
  if (!sub_index) return index_error(std::string(sub_index_key(pair)) + " not found");
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> sub_index_metadata,
                         parse_string_list(*sub_index));
  QUARN_ASSIGN_OR_RETURN(
      IvfFileReaderPtr auxiliary,
      open_index_file(scheduler, index_dir.child(quarn_index::kAuxiliaryFileName), cache));
  QUARN_ASSIGN_OR_RETURN(IvfQuantizationStorage storage, ivf_storage_open(std::move(auxiliary)));
  // The index takes its distance type from the index file's metadata, while `storage` brings the
  // one read from the auxiliary file.
  return ivf_index_new(pair, std::string(uuid), std::move(ivf), std::move(reader),
                       std::move(sub_index_metadata), std::move(storage), metadata.distance_type,
                       std::move(session));
}

// Reads the index file's metadata to learn which pair to use, then leaves the real opening to
// ivf_index_open, which opens the same file again. Both go through the session's file metadata
// cache.
Result<quarn_index::VectorIndexPtr> open_current_vector_index(const Dataset& dataset,
                                                              std::string_view column,
                                                              std::string_view uuid) {
  const objstore::Path folder = quarn_index::vector_index_folder(dataset.base, uuid);
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<quarn_io::ScanScheduler> scheduler,
                         new_scan_scheduler(dataset.object_store));
  QUARN_ASSIGN_OR_RETURN(IvfFileReaderPtr reader,
                         open_index_file(scheduler, folder.child(quarn_index::kIndexFileName),
                                         dataset.session->file_metadata_cache()));
  const std::string* index_metadata = file_metadata(*reader, quarn_index::kIndexMetadataKey);
  if (!index_metadata) return index_error("Index Metadata not found");
  QUARN_ASSIGN_OR_RETURN(quarn_index::IndexMetadata metadata,
                         quarn_index::parse_index_metadata(*index_metadata));
  // Tested ahead of check_vector_column so that an unknown column, or a dataset without a
  // manifest, gets an error that names the column.
  if (!dataset.manifest || !quarn_core::field_by_path(dataset.manifest->schema, column)) {
    return index_error("Column " + std::string(column) + " does not exist in the schema");
  }
  QUARN_ASSIGN_OR_RETURN(VectorColumnType vector_type,
                         check_vector_column(dataset.manifest->schema, column));
  IvfPair pair;
  const std::string& name = metadata.index_type;
  // The index type names one flat family, but two pairs implement it. The column's element type
  // decides: UInt8 vectors use the binary quantizer, other accepted types the float one.
  if (name == "IVF_FLAT") {
    pair = vector_type.element_type.id() == columnar::TypeId::UInt8 ? IvfPair::FlatFlatBin
                                                                    : IvfPair::FlatFlat;
  } else if (name == "IVF_PQ") {
    pair = IvfPair::FlatPq;
  } else if (name == "IVF_HNSW_SQ") {
    pair = IvfPair::HnswSq;
  } else if (name == "IVF_HNSW_PQ") {
    pair = IvfPair::HnswPq;
  } else {
    return index_error("Unsupported index type: " + name);
  }
  // The index gets a weak reference to the session, so the dataset's side must keep the session
  // alive for as long as partitions are to be loaded.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const IVFIndex> index,
                         ivf_index_open(pair, dataset.object_store, folder, uuid,
                                        std::weak_ptr<Session>(dataset.session)));
  return index;
}

}  // namespace quarn
