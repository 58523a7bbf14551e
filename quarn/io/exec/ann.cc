/*
 * Runs an approximate nearest-neighbour query over IVF indices as two plan nodes.
 * ANNIvfPartitionExec opens each index by uuid, finds the partitions to probe and emits one row
 * per index with their ids. ANNIvfSubIndexExec reads those rows through SearchItemSource, which
 * splits them into one search per partition, and returns a batch of distances and row ids for each
 * search. The searches share a bound of the nearest rows so far, which lets later ones return
 * less. Batches follow the order of the input partitions, not of distance, so a sort above must
 * pick the final rows.
 */
#include "quarn/io/exec/ann.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/uuid.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-io/io_pool.h"
#include "quarn-linalg/distance_arrow.h"
#include "quarn/index/prefilter.h"
#include "quarn/index/vector/ivf/search.h"
#include "quarn/index/vector/open.h"
#include "quarn/index/vector/pq_index.h"
#include "quarn/io/exec/knn.h"

namespace quarn {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_index::VectorIndexPtr;

namespace {

columnar::SchemaRef partition_schema() {
  // The schema is allocated once and deliberately not destroyed, so it stays usable while other
  // statics are torn down. Initialisation of a local static is thread-safe.
  static const columnar::SchemaRef& schema = *new columnar::SchemaRef(columnar::Schema::make(
      {columnar::Field::make(
           std::string(kIvfPartIdColumn),
           DataType::list(columnar::Field::make("item", DataType::uint32(), /*nullable=*/false)),
           /*nullable=*/false),
       columnar::Field::make(std::string(kIndexUuidColumn), DataType::utf8(), false)}));
  return schema;
}

// Both nodes use these: one output partition, batches handed on as they are ready, and a finite
// input.
query::PlanProperties single_partition_properties() {
  query::PlanProperties properties;
  properties.partitioning = query::Partitioning::round_robin(1);
  properties.emission = query::EmissionType::Incremental;
  properties.boundedness = query::Boundedness::Bounded;
  return properties;
}

// With k = 10 and a refine factor of 3 this is 30; without a factor it is k itself.
uint64_t candidates_per_search(const quarn_index::Query& query) {
  return query.k * query.refine_factor.value_or(1);
}

query::QueryError lost_task(std::string_view node, const runtime::JoinError& error) {
  return query::QueryError::execution(
      fmt::format("{}: task was lost: {}", node, error.to_string()));
}

query::QueryError with_prefix(std::string_view prefix, const QuarnError& error) {
  return query::QueryError::execution(std::string(prefix) + error.to_string());
}

// One row: the partition ids as one list, and the uuid.
query::Result<RecordBatchRef> partition_batch(
    const std::shared_ptr<const columnar::UInt32Array>& ids, const std::string& uuid) {
  const columnar::SchemaRef schema = partition_schema();
  // The offsets 0 and length make a single list of all ids, so three ids give offsets {0, 3}. The
  // item field comes from the schema, so that its name and nullability match what the batch
  // declares.
  auto list = columnar::ListArray::make({0, int32_t(ids->length())}, ids, std::nullopt,
                                        schema->field(0)->type().value_field());
  if (!list) return std::unexpected(query::QueryError::arrow(list.error().to_string()));
  const std::string_view uuids[] = {uuid};
  auto batch = columnar::RecordBatch::make(
      schema, {*list, columnar::StringArray::from(std::span<const std::string_view>(uuids))}, 1);
  if (!batch) return std::unexpected(query::QueryError::arrow(batch.error().to_string()));
  return std::move(*batch);
}

}  // namespace

// Both nodes take their opener as a parameter, so a caller can supply another way to get an index;
// this one forwards to open_vector_index.
VectorIndexOpener default_vector_index_opener() {
  return [](const Dataset& dataset, std::string_view column, std::string_view uuid) {
    return open_vector_index(dataset, column, uuid);
  };
}

// Returns the query unchanged unless the distance is cosine, in which case the key is scaled to
// unit length: (3, 4) becomes (0.6, 0.8). The caller's query is not modified.
Result<quarn_index::Query> query_for_index(const quarn_index::Query& query,
                                           quarn_linalg::DistanceType distance_type) {
  if (distance_type != quarn_linalg::DistanceType::Cosine) return query;
  quarn_index::Query normalised = query;
  // The normaliser works on rows of a fixed-size list, so the key is wrapped as one row as long as
  // the key, and the flat values are taken out again afterwards.
  auto vector = columnar::FixedSizeListArray::make(query.key, int32_t(query.key->length()));
  if (!vector) return std::unexpected(QuarnError::arrow(vector.error().to_string()));
  auto unit = quarn_linalg::normalize_fsl(**vector);
  if (!unit) return std::unexpected(QuarnError::arrow(quarn_linalg::to_string(unit.error())));
  normalised.key = (*unit)->values();
  return normalised;
}

// ---- partition node -----------------------------------------------------------------------

Result<std::shared_ptr<const ANNIvfPartitionExec>> ANNIvfPartitionExec::make(
    DatasetPtr dataset, std::vector<std::string> index_uuids, quarn_index::Query query,
    VectorIndexOpener opener) {
  // An empty list is refused here because display reads the first uuid without checking.
  if (index_uuids.empty()) {
    return std::unexpected(
        QuarnError::execution("ANNIVFPartitionExec node: no index found for query"));
  }
  std::shared_ptr<ANNIvfPartitionExec> node(new ANNIvfPartitionExec());
  node->dataset_ = std::move(dataset);
  node->query_ = std::move(query);
  node->index_uuids_ = std::move(index_uuids);
  node->opener_ = std::move(opener);
  node->properties_ = single_partition_properties();
  node->metrics_ = std::make_shared<query::Metrics>();
  return std::shared_ptr<const ANNIvfPartitionExec>(std::move(node));
}

columnar::SchemaRef ANNIvfPartitionExec::schema() const {
  return partition_schema();
}

query::Result<query::PlanRef> ANNIvfPartitionExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("ANNIVFPartitionExec node does not accept children"));
  }
  // A leaf has nothing to replace, so the same node is returned, along with the metrics it has
  // collected.
  return shared_from_this();
}

query::Result<query::RecordBatchStream> ANNIvfPartitionExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  QUARN_TRY(query::check_partition(*this, partition));
  // Stream items are results, so the uuids are wrapped as successes before they enter the stream.
  std::vector<query::Result<std::string>> uuids(index_uuids_.begin(), index_uuids_.end());
  // Captures copies of the dataset pointer, query and opener, not the node, because the stream
  // runs later and may outlive it.
  auto probe = [dataset = dataset_, query = query_,
                opener = opener_](std::string uuid) -> query::Result<RecordBatchRef> {
    Result<VectorIndexPtr> index = opener(*dataset, query.column, uuid);
    if (!index) return std::unexpected(quarn_core::quarn_error_to_sql_error(index.error()));
    // The index has to be open by now, since its own metric decides whether the key is normalised.
    // Deltas with different metrics would therefore each get a fitting query.
    Result<quarn_index::Query> probe_query = query_for_index(query, (*index)->metric_type());
    if (!probe_query) return std::unexpected(query::QueryError::arrow(probe_query.error().text()));
    auto ids = (*index)->find_partitions(*probe_query);
    if (!ids) return std::unexpected(with_prefix("Failed to find partitions: ", ids.error()));
    return partition_batch(*ids, uuid);
  };
  if (index_uuids_.size() == 1) {
    // One delta: nothing to overlap its probe with. A consumer that serves no pool, or the
    // compute pool, probes it itself when it asks for the batch, which saves a hand-over to
    // an I/O thread and a wake-up per query; a consumer on another pool leaves it to the
    // I/O pool's blocking side.
    query::RecordBatchStream batches =
        runtime::Stream<std::string, query::QueryError>::from_items(std::move(uuids))
            .and_then([probe](std::string uuid) -> query::Result<RecordBatchRef> {
              if (!runtime::PoolHandle::current() || ivf_on_compute_pool()) return probe(uuid);
              // Capturing by reference is sound because get waits for the task, so uuid and probe
              // outlive it. The outer result tells whether the task finished, the inner one
              // whether the probe worked.
              auto joined = quarn_io::io_pool().spawn_blocking([&] { return probe(uuid); }).get();
              if (!joined) return std::unexpected(lost_task("ANNIVFPartitionExec", joined.error()));
              return std::move(*joined);
            });
    return query::metered(std::move(batches), metrics_, std::move(context));
  }
  // Every delta at once; ordered buffering hands the batches out in uuid order.
  query::RecordBatchStream batches = runtime::buffered(
      runtime::Stream<std::string, query::QueryError>::from_items(std::move(uuids)),
      index_uuids_.size(), quarn_io::io_pool().blocking(), std::move(probe),
      [](runtime::JoinError error) { return lost_task("ANNIVFPartitionExec", error); });
  return query::metered(std::move(batches), metrics_, std::move(context));
}

query::Result<query::Statistics> ANNIvfPartitionExec::statistics() const {
  // One row per probed index: the partitions of a delta are one list.
  query::Statistics stats = query::Statistics::unknown(*schema());
  // Exact because a probe yields one row however many partitions it finds, even none.
  stats.num_rows = query::Estimate<int64_t>::exact(int64_t(index_uuids_.size()));
  return stats;
}

std::string ANNIvfPartitionExec::display() const {
  // front is valid because make refuses an empty list.
  return fmt::format("ANNIvfPartition: uuid={}, nprobes={}, deltas={}", index_uuids_.front(),
                     query_.nprobes, index_uuids_.size());
}

std::string ANNIvfPartitionExec::debug() const {
  return fmt::format(
      "ANNIvfPartitionExec {{ dataset: {}, query: {}, index_uuids: [{}], properties: {{ "
      "output_partitions: {} }}, metrics: {{ output_rows: {} }} }}",
      dataset_->uri, quarn_index::to_string(query_), fmt::join(index_uuids_, ", "),
      properties_.output_partitions(), metrics_->output_rows());
}

// ---- sub-index node ------------------------------------------------------------------------

namespace {

// What every partition search of one delta shares: its index and prefilter, and the
// query its partitions are searched with (normalised once for a cosine index; a failed
// normalisation is the error of each of the delta's searches). Built once per delta and
// then immutable.
struct DeltaSearch {
  // Members are initialised in the order of their declaration, so index is already set when query
  // asks for its metric. It must read the member, as index_in has been moved from by then.
  // Declaring query before index would break this.
  DeltaSearch(VectorIndexPtr index_in, quarn_index::PrefilterPtr prefilter_in,
              const quarn_index::Query& node_query)
      : index(std::move(index_in)),
        prefilter(std::move(prefilter_in)),
        query(query_for_index(node_query, index->metric_type())) {
    // The searcher exists just when the query could be prepared; search tests query before it
    // touches the searcher.
    if (query) searcher.emplace(*index, *query);
  }
  // A copied searcher would still refer to the index and query of the object it came from, so
  // copying is ruled out.
  DeltaSearch(const DeltaSearch&) = delete;
  DeltaSearch& operator=(const DeltaSearch&) = delete;

  // The partition's search, given the rows the node's earlier searches gave (`bound`).
  query::Result<RecordBatchRef> search(uint64_t partition,
                                       const quarn_index::NearestBound& bound) const {
    if (!query) return std::unexpected(query::QueryError::arrow(query.error().text()));
    auto batch = searcher->search(partition, prefilter, bound);
    if (!batch) return std::unexpected(with_prefix("Failed to calculate KNN: ", batch.error()));
    return std::move(*batch);
  }

  VectorIndexPtr index;
  quarn_index::PrefilterPtr prefilter;
  Result<quarn_index::Query> query;
  // Declared last so that it is destroyed first, before the index and query it refers to.
  std::optional<IvfPartitionSearcher> searcher;  // over `*index` and `*query`
};

// One partition search of one delta.
struct SearchItem {
  uint64_t partition = 0;
  // Shared by all items of the delta, so the index and prefilter live until the last of its
  // searches is finished.
  std::shared_ptr<const DeltaSearch> delta;
};

// The rows the node's searches gave so far, for searches that run at once on several
// threads: each search takes a copy when it starts and adds its rows when it ends.
struct SharedBound {
  explicit SharedBound(quarn_index::NearestBound empty) : bound(std::move(empty)) {}
  // Returns a copy, so the lock is held for the copying and not for the search. Searches that
  // overlap may miss each other's rows; their bound is then looser and they trim less.
  quarn_index::NearestBound snapshot() {
    const std::lock_guard lock(mu);
    return bound;
  }
  // Call this with a batch that came from a successful search of the same delta, because it uses
  // the delta's searcher without checking that there is one.
  void take(const DeltaSearch& delta, const columnar::RecordBatch& batch) {
    const std::lock_guard lock(mu);
    delta.searcher->take_into(bound, batch);
  }

  std::mutex mu;
  quarn_index::NearestBound bound;
};

using SearchItems = runtime::Stream<SearchItem, query::QueryError>;

// The search items in production order: input batch by batch, each row a delta, each
// delta's prefilter built and index opened just before its partitions are handed out.
class SearchItemSource final : public runtime::StreamSource<SearchItem, query::QueryError> {
 public:
  struct Setup {
    DatasetPtr dataset;
    quarn_index::Query query;
    std::vector<quarn_table::IndexMetadata> indices;
    PrefilterSource prefilter_source;
    VectorIndexOpener opener;
    int partition = 0;
    std::shared_ptr<query::TaskContext> context;
  };

  SearchItemSource(query::RecordBatchStream input, Setup setup)
      : input_(std::move(input)), setup_(std::move(setup)) {}

  // Looks for work in three places in turn: items ready to hand out, deltas read but not started,
  // then the next input batch. Starting a delta only when the items have run out keeps prefilters
  // and indices from being opened ahead of need.
  runtime::StreamItem<SearchItem, query::QueryError> next() override {
    while (!failed_) {
      if (!pending_.empty()) {
        SearchItem item = std::move(pending_.front());
        pending_.pop_front();
        return item;
      }
      if (!deltas_.empty()) {
        Delta delta = std::move(deltas_.front());
        deltas_.pop_front();
        if (auto made = start_delta(delta); !made) return std::unexpected(std::move(made.error()));
        // Goes round again instead of returning an item, since a delta with an empty partition
        // list adds none.
        continue;
      }
      query::RecordBatchItem batch = input_.next();
      if (!batch) return std::nullopt;
      if (!batch->has_value()) return std::unexpected(std::move(*batch).error());
      // Deltas queued from the rows ahead of a bad row are not searched: fail sets failed_, and
      // the loop condition then ends the stream.
      if (auto read = read_deltas(***batch); !read) return fail(std::move(read.error()));
    }
    return std::nullopt;
  }

 private:
  struct Delta {
    std::vector<uint32_t> partitions;
    std::string uuid;
  };

  runtime::StreamItem<SearchItem, query::QueryError> fail(query::QueryError error) {
    failed_ = true;
    return std::unexpected(std::move(error));
  }

  // Looks the columns up by name, so their position in the input does not matter, and queues one
  // delta per row in row order.
  query::Result<void> read_deltas(const columnar::RecordBatch& batch) {
    ArrayRef parts = batch.column_by_name(kIvfPartIdColumn);
    const auto* lists = parts ? columnar::as<columnar::ListArray>(*parts) : nullptr;
    if (lists == nullptr) {
      return std::unexpected(
          query::QueryError::internal("ANNSubIndexExec: input missing part_id column"));
    }
    ArrayRef uuid_column = batch.column_by_name(kIndexUuidColumn);
    const auto* uuids = uuid_column ? columnar::as<columnar::StringArray>(*uuid_column) : nullptr;
    if (uuids == nullptr) {
      return std::unexpected(
          query::QueryError::internal("ANNSubIndexExec: input missing index_uuid column"));
    }
    for (int64_t row = 0; row < batch.num_rows(); ++row) {
      if (lists->is_null(row) || uuids->is_null(row)) {
        return std::unexpected(query::QueryError::internal(
            "ANNSubIndexExec: input row without partition list or index uuid"));
      }
      ArrayRef ids = lists->value(row);
      const auto* values = columnar::as<columnar::UInt32Array>(*ids);
      if (values == nullptr || values->null_count() > 0) {
        return std::unexpected(query::QueryError::internal(
            "ANNSubIndexExec: partition ids must be non-null UInt32 values"));
      }
      // The ids and uuid are copied because the batch is released before the delta is started.
      deltas_.push_back(Delta{{values->values().begin(), values->values().end()},
                              std::string(uuids->value(row))});
    }
    return {};
  }

  // The delta's prefilter and index; the error of either is the delta's one item.
  query::Result<void> start_delta(const Delta& delta) {
    // The records hold binary uuids while the input carries text, so the comparison is made on the
    // text form.
    const auto record = std::ranges::find_if(setup_.indices, [&](const auto& index) {
      return base::Uuid(index.uuid).to_string() == delta.uuid;
    });
    if (record == setup_.indices.end()) {
      // An uuid without a record ends the whole stream. Errors from the loader, prefilter or
      // opener further down leave failed_ unset, so a consumer that keeps pulling goes on to the
      // next delta.
      failed_ = true;
      return std::unexpected(query::QueryError::internal(
          fmt::format("ANNSubIndexExec: no index record for uuid {}", delta.uuid)));
    }
    Result<FilterMaskLoaderPtr> loader =
        prefilter_loader(setup_.prefilter_source, setup_.partition, setup_.context);
    if (!loader) return std::unexpected(quarn_core::quarn_error_to_sql_error(loader.error()));
    // The prefilter is made from this delta's own index record, and before the index is opened, so
    // a failure here spares the opening.
    Result<std::shared_ptr<DatasetPrefilter>> prefilter =
        DatasetPrefilter::make(setup_.dataset, *record, std::move(*loader));
    if (!prefilter) return std::unexpected(quarn_core::quarn_error_to_sql_error(prefilter.error()));
    Result<VectorIndexPtr> index = setup_.opener(*setup_.dataset, setup_.query.column, delta.uuid);
    if (!index) return std::unexpected(quarn_core::quarn_error_to_sql_error(index.error()));
    auto searches =
        std::make_shared<const DeltaSearch>(std::move(*index), std::move(*prefilter), setup_.query);
    // Partitions (4, 9) become two items that point to the same searches object. A failed
    // normalisation is stored in that object and surfaces when an item is searched, not here.
    for (uint32_t partition : delta.partitions) pending_.push_back(SearchItem{partition, searches});
    return {};
  }

  query::RecordBatchStream input_;
  Setup setup_;
  std::deque<Delta> deltas_;
  // Items of the delta started last; they are drained before another delta is taken from deltas_.
  std::deque<SearchItem> pending_;
  bool failed_ = false;
};

}  // namespace

Result<std::shared_ptr<const ANNIvfSubIndexExec>> ANNIvfSubIndexExec::make(
    query::PlanRef input, DatasetPtr dataset, std::vector<quarn_table::IndexMetadata> indices,
    quarn_index::Query query, PrefilterSource prefilter_source, VectorIndexOpener opener) {
  if (indices.empty()) {
    return std::unexpected(QuarnError::execution("ANNSubIndexExec node: no index found for query"));
  }
  // The partition column is checked when the plan is built; the uuid column is checked once
  // batches arrive, in read_deltas.
  if (!input->schema()->index_of(kIvfPartIdColumn)) {
    return std::unexpected(QuarnError::index(fmt::format(
        "ANNSubIndexExec node: input schema does not have \"{}\" column", kIvfPartIdColumn)));
  }
  std::shared_ptr<ANNIvfSubIndexExec> node(new ANNIvfSubIndexExec());
  node->input_ = std::move(input);
  node->dataset_ = std::move(dataset);
  node->indices_ = std::move(indices);
  node->query_ = std::move(query);
  node->prefilter_source_ = std::move(prefilter_source);
  node->opener_ = std::move(opener);
  node->properties_ = single_partition_properties();
  node->metrics_ = std::make_shared<query::Metrics>();
  return std::shared_ptr<const ANNIvfSubIndexExec>(std::move(node));
}

columnar::SchemaRef ANNIvfSubIndexExec::schema() const {
  return distance_row_id_schema();
}

std::vector<query::PlanRef> ANNIvfSubIndexExec::children() const {
  // The prefilter's plan comes second, the position from which with_new_children takes it back.
  if (query::PlanRef plan = prefilter_source_plan(prefilter_source_)) return {input_, plan};
  return {input_};
}

query::Result<query::PlanRef> ANNIvfSubIndexExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (children.empty() || children.size() > 2) {
    return std::unexpected(query::QueryError::internal(
        "ANNSubIndexExec node must have exactly one or two (prefilter) child"));
  }
  PrefilterSource source = prefilter_source_;
  // The second child replaces the plan inside whichever source kind carries one. With a single
  // child, the copied source keeps the plan it already had.
  if (children.size() == 2) {
    if (auto* rows = std::get_if<FilteredRowIds>(&source)) rows->plan = children[1];
    if (auto* index = std::get_if<ScalarIndexQuery>(&source)) index->plan = children[1];
  }
  // Going through make checks the new input's schema again and gives the new node metrics of its
  // own.
  auto node = make(std::move(children[0]), dataset_, indices_, query_, std::move(source), opener_);
  if (!node) return std::unexpected(quarn_core::quarn_error_to_sql_error(node.error()));
  return query::PlanRef(std::move(*node));
}

query::Result<query::RecordBatchStream> ANNIvfSubIndexExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  // The input is started on the same partition and context; its batches are pulled as searches are
  // asked for.
  QUARN_ASSIGN_OR_RETURN(query::RecordBatchStream input, input_->execute(partition, context));
  Result<size_t> threads = quarn_core::compute_thread_count();
  if (!threads) return std::unexpected(quarn_core::quarn_error_to_sql_error(threads.error()));
  SearchItems items(std::make_unique<SearchItemSource>(
      std::move(input), SearchItemSource::Setup{dataset_, query_, indices_, prefilter_source_,
                                                opener_, partition, context}));
  // Every search leaves out of its batch the rows that the batches of the searches that
  // ended before it already beat: the sort above keeps only the k × refine nearest of all.
  const quarn_index::NearestBound empty(
      static_cast<size_t>(std::max<int64_t>(search_limit(query_), 0)));
  Result<runtime::PoolHandle> compute = quarn_core::compute_runtime();
  if (!compute) return std::unexpected(quarn_core::quarn_error_to_sql_error(compute.error()));
  if (*threads <= 1) {
    // One search at a time, in production order, each given the rows of all before it:
    // the consumer runs each itself when it serves no other pool than the compute pool,
    // which saves two thread hand-overs per partition; a consumer on another pool leaves
    // the search to the compute pool.
    query::RecordBatchStream batches = std::move(items).and_then(
        [bound = empty, pool = *compute](SearchItem item) mutable -> query::Result<RecordBatchRef> {
          const std::optional<runtime::PoolHandle> current = runtime::PoolHandle::current();
          query::Result<RecordBatchRef> batch;
          if (!current || *current == pool) {
            const IvfPartitionWorkHere here;
            batch = item.delta->search(item.partition, bound);
          } else {
            // Waiting on get keeps item and bound alive for the task and keeps this thread from
            // changing the bound while the search reads it.
            auto joined =
                pool.spawn_blocking([&] { return item.delta->search(item.partition, bound); })
                    .get();
            if (!joined) return std::unexpected(lost_task("ANNSubIndexExec", joined.error()));
            batch = std::move(*joined);
          }
          // Done after the search, so a batch is not trimmed by its own rows, and skipped for an
          // error, which has no rows to add.
          if (batch) item.delta->searcher->take_into(bound, **batch);
          return batch;
        });
    return query::metered(std::move(batches), metrics_, std::move(context));
  }
  // At most `threads` searches over all deltas, delivered in production order. They run on
  // the compute pool's blocking side, where a partition search does its CPU work itself
  // instead of handing it over from an I/O thread and waiting.
  auto shared = std::make_shared<SharedBound>(empty);
  auto search = [shared](SearchItem item) -> query::Result<RecordBatchRef> {
    // The bound depends on which searches have ended by now, so the rows of a single batch may
    // differ between runs. What is left out was already beaten by rows returned in other batches.
    query::Result<RecordBatchRef> batch = item.delta->search(item.partition, shared->snapshot());
    if (batch) shared->take(*item.delta, **batch);
    return batch;
  };
  // Results are handed out in item order even when a later search ends first. The thread count
  // caps how many run at once.
  query::RecordBatchStream batches = runtime::buffered(
      std::move(items), *threads, compute->blocking(), std::move(search),
      [](runtime::JoinError error) { return lost_task("ANNSubIndexExec", error); });
  return query::metered(std::move(batches), metrics_, std::move(context));
}

query::Result<query::Statistics> ANNIvfSubIndexExec::statistics() const {
  QUARN_ASSIGN_OR_RETURN(query::Statistics input, input_->statistics());
  // An unknown input count is taken as one row. With k = 10, a refine factor of 2 and three input
  // rows, the estimate below is 20 * 3 = 60.
  const int64_t input_rows = input.num_rows.get().value_or(1);
  query::Statistics stats = query::Statistics::unknown(*schema());
  // A bound on what the searches may return, not a count: a partition can hold fewer rows.
  stats.num_rows =
      query::Estimate<int64_t>::inexact(int64_t(candidates_per_search(query_)) * input_rows);
  return stats;
}

std::string ANNIvfSubIndexExec::display() const {
  // The k shown includes the refine factor, so it can be larger than the k of the query. front
  // relies on make refusing an empty list.
  return fmt::format("ANNSubIndex: name={}, k={}, deltas={}", indices_.front().name,
                     candidates_per_search(query_), indices_.size());
}

std::string ANNIvfSubIndexExec::debug() const {
  std::vector<std::string> uuids;
  // Prints the uuids in the text form that start_delta matches against, so the output can be
  // compared with the partition node's.
  for (const auto& index : indices_) uuids.push_back(base::Uuid(index.uuid).to_string());
  return fmt::format(
      "ANNIvfSubIndexExec {{ input: {}, dataset: {}, indices: [{}], query: {}, prefilter_source: "
      "{}, properties: {{ output_partitions: {} }}, metrics: {{ output_rows: {} }} }}",
      input_->name(), dataset_->uri, fmt::join(uuids, ", "), quarn_index::to_string(query_),
      prefilter_source_debug(prefilter_source_), properties_.output_partitions(),
      metrics_->output_rows());
}

}  // namespace quarn
