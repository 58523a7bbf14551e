/*
 * Runs full-text queries as plan nodes, over indexed rows and over rows not yet indexed. FtsExec
 * turns its index map into one job per column, and each job runs search_column on the blocking I/O
 * pool to produce one batch. FlatFtsExec opens one scored stream per column input and flattens
 * these into one; its rows pass through live_rows into the scorer and back through
 * as_query_stream, since the query layer and the index layer use different stream and error types.
 * Everything a task needs is copied into its closure, so a stream does not depend on the node that
 * made it.
 */
#include "quarn/io/exec/fts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "platform/base/uuid.h"
#include "platform/columnar/compute/selection.h"
#include "platform/runtime/buffered.h"
#include "quarn-index/scalar/inverted/flat_score.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn-io/io_pool.h"
#include "quarn/index/load.h"
#include "quarn/index/prefilter.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_index::FullTextSearchQuery;

query::PlanProperties fts_properties() {
  query::PlanProperties properties;
  properties.partitioning = query::Partitioning::round_robin(1);
  properties.emission = query::EmissionType::Incremental;
  properties.boundedness = query::Boundedness::Bounded;
  return properties;
}

// A JoinError means the task itself gave no result, as opposed to a search that returned an error.
// It becomes an ordinary stream error naming the node.
query::QueryError lost_task(std::string_view node, const runtime::JoinError& error) {
  return query::QueryError::execution(
      fmt::format("{}: task was lost: {}", node, error.to_string()));
}

// Keeps the error's text but not its kind: whatever the engine error was, the caller sees an
// execution error.
query::QueryError as_execution(const QuarnError& error) {
  return query::QueryError::execution(error.to_string());
}

// The index `uuid` of `column`, which must be an inverted index.
query::Result<quarn_index::InvertedIndexPtr> open_inverted(const Dataset& dataset,
                                                           const std::string& column,
                                                           const std::string& uuid) {
  Result<IndexCorePtr> opened = open_any_index(dataset, column, uuid);
  if (!opened) return std::unexpected(as_execution(opened.error()));
  // The cast yields null for an index of another kind, which is the only check of the kind made
  // here. On success the new pointer shares ownership with `opened`, so the index stays alive
  // after `opened` goes.
  auto inverted = std::dynamic_pointer_cast<const quarn_index::InvertedIndex>(*opened);
  if (!inverted) {
    return std::unexpected(
        query::QueryError::execution(fmt::format("Index {} is not an inverted index", uuid)));
  }
  return inverted;
}

// One column's work, copied out of the index map so that a task owns its column name and records.
struct FtsJob {
  std::string column;
  std::vector<quarn_table::IndexMetadata> records;
};

// Every record of one column, one after another, each under its own prefilter.
query::Result<RecordBatchRef> search_column(const DatasetPtr& dataset, const FtsJob& job,
                                            const FullTextSearchQuery& query,
                                            const PrefilterSource& source, int partition,
                                            const std::shared_ptr<query::TaskContext>& context) {
  std::vector<uint64_t> row_ids;
  std::vector<float> scores;
  // Hits are appended record by record. They are neither sorted across records nor cut to the
  // query's limit here, so the batch as a whole is not in score order.
  for (const quarn_table::IndexMetadata& record : job.records) {
    const std::string uuid = base::Uuid(record.uuid).to_string();
    // A loader is built anew for each record because DatasetPrefilter::make takes it by move.
    Result<FilterMaskLoaderPtr> loader = prefilter_loader(source, partition, context);
    if (!loader) return std::unexpected(quarn_core::quarn_error_to_sql_error(loader.error()));
    Result<std::shared_ptr<DatasetPrefilter>> prefilter =
        DatasetPrefilter::make(dataset, record, std::move(*loader));
    if (!prefilter) return std::unexpected(as_execution(prefilter.error()));
    QUARN_ASSIGN_OR_RETURN(quarn_index::InvertedIndexPtr index,
                           open_inverted(*dataset, job.column, uuid));
    // The search below reads the prefilter, so it must be ready by then. Waiting blocks the
    // thread, which is why this function is run on the blocking pool.
    if (Result<void> ready = (*prefilter)->wait_for_ready(); !ready) {
      return std::unexpected(as_execution(ready.error()));
    }
    auto hits = quarn_index::inverted_search(*index, query, **prefilter);
    if (!hits) return std::unexpected(as_execution(hits.error()));
    for (const auto& [row_id, score] : *hits) {
      row_ids.push_back(row_id);
      scores.push_back(score);
    }
  }
  // Both vectors grew in step, so the columns have equal length. A column without records or hits
  // still gives a batch, of zero rows.
  auto batch = columnar::RecordBatch::make(
      quarn_index::fts_schema(),
      {columnar::UInt64Array::from(std::move(row_ids)),
       columnar::Float32Array::from(std::move(scores))});
  if (!batch) return std::unexpected(query::QueryError::arrow(batch.error().to_string()));
  return std::move(*batch);
}

// The rows of `batch` whose `_rowid` is not null.
Result<RecordBatchRef> without_null_row_ids(RecordBatchRef batch) {
  columnar::ArrayRef ids = batch->column_by_name(quarn_core::kRowIdColumn);
  // A batch without a `_rowid` column, or with no null in it, is returned as it is, which spares
  // the copy made by the filter.
  if (!ids || ids->null_count() == 0) return batch;
  // A plain bool array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool. Row ids 7, null, 9 give true, false, true, and two rows remain.
  auto keep = std::make_unique<bool[]>(size_t(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) keep[size_t(i)] = ids->is_valid(i);
  auto mask = columnar::BooleanArray::from(std::span<const bool>(keep.get(), ids->length()));
  auto kept = columnar::compute::filter_record_batch(*batch, *mask);
  if (!kept) return std::unexpected(QuarnError::arrow(kept.error().to_string()));
  return std::move(*kept);
}

// Adapts a query stream to the index layer's stream type, converting errors on the way. A batch
// whose row ids are all null comes out with zero rows; it does not end the stream.
quarn_index::BatchStream live_rows(query::RecordBatchStream input) {
  return quarn_index::BatchStream::from_fn(
      [input = std::move(input)]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        query::RecordBatchItem item = input.next();
        if (!item) return std::nullopt;
        if (!item->has_value()) {
          return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(*item).error()));
        }
        return without_null_row_ids(std::move(**item));
      });
}

// The way back from the scorer to the query layer. An error of the row plan crosses both adapters,
// so it reaches the caller as an execution error carrying the text it had after the first
// conversion.
query::RecordBatchStream as_query_stream(quarn_index::BatchStream input) {
  return query::RecordBatchStream::from_fn(
      [input = std::move(input)]() mutable -> query::RecordBatchItem {
        auto item = input.next();
        if (!item) return std::nullopt;
        if (!item->has_value()) return std::unexpected(as_execution(item->error()));
        return std::move(**item);
      });
}

}  // namespace

std::string full_text_query_debug(const FullTextSearchQuery& query) {
  // A limit of 10 prints as Some(10) and an unset one as None.
  const std::string limit = query.limit ? fmt::format("Some({})", *query.limit) : "None";
  const std::string wand = query.wand_factor ? fmt::format("Some({})", *query.wand_factor) : "None";
  std::vector<std::string> columns;
  // Column names, and the query text below, are put between quotes without escaping, so a quote
  // inside them appears as it is.
  for (const std::string& column : query.columns) columns.push_back("\"" + column + "\"");
  return fmt::format(
      "FullTextSearchQuery {{ columns: [{}], query: \"{}\", limit: {}, wand_factor: {} }}",
      fmt::join(columns, ", "), query.query, limit, wand);
}

FullTextSearchQuery full_text_query_columns(FullTextSearchQuery query,
                                            std::vector<std::string> columns) {
  if (!columns.empty()) query.columns = std::move(columns);
  return query;
}

// ---- FtsExec -----------------------------------------------------------------------------

std::shared_ptr<const FtsExec> FtsExec::make(DatasetPtr dataset, FtsIndexMap indices,
                                             FullTextSearchQuery query,
                                             PrefilterSource prefilter_source) {
  // The constructor is private, so std::make_shared cannot be used. The fields are filled through
  // this non-const pointer, and the return turns it into a pointer to const, after which the node
  // no longer changes.
  std::shared_ptr<FtsExec> node(new FtsExec());
  node->dataset_ = std::move(dataset);
  node->indices_ = std::move(indices);
  node->query_ = std::move(query);
  node->prefilter_source_ = std::move(prefilter_source);
  node->properties_ = fts_properties();
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

columnar::SchemaRef FtsExec::schema() const { return quarn_index::fts_schema(); }

std::vector<query::PlanRef> FtsExec::children() const {
  query::PlanRef plan = prefilter_source_plan(prefilter_source_);
  if (!plan) return {};
  return {std::move(plan)};
}

query::Result<query::PlanRef> FtsExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  // Starts as "no source", so being given no children drops any prefilter the node had. With one
  // child, the old source decides only the kind; its plan is replaced.
  PrefilterSource source = NoPrefilterSource{};
  if (children.size() == 1) {
    if (std::holds_alternative<FilteredRowIds>(prefilter_source_)) {
      source = FilteredRowIds{children[0]};
    } else if (std::holds_alternative<ScalarIndexQuery>(prefilter_source_)) {
      source = ScalarIndexQuery{children[0]};
    } else {
      return std::unexpected(query::QueryError::internal("Unexpected prefilter source"));
    }
  } else if (children.size() > 1) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  // Rebuilding through make gives the copy its own metrics, so rows counted by this node are not
  // carried over.
  return make(dataset_, indices_, query_, std::move(source));
}

query::Result<query::RecordBatchStream> FtsExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  std::vector<FtsJob> jobs;
  // The map is ordered by key, so jobs, and with them the output batches, follow the column names
  // in ascending order.
  for (const auto& [column, records] : indices_) jobs.push_back(FtsJob{column, records});
  // Read before `jobs` is moved into the stream below. As many searches may run as there are
  // columns, so no column waits for another to finish before it starts.
  const size_t in_flight = jobs.size();
  // The closure copies the dataset pointer, the query, the source and the context, since it runs
  // on other threads and possibly after the node is gone.
  auto search = [dataset = dataset_, query = query_, source = prefilter_source_, partition,
                 context](FtsJob job) -> query::Result<RecordBatchRef> {
    return search_column(dataset, job, query, source, partition, context);
  };
  // Errors inside a job, such as an index that cannot be opened, arrive as items of this stream;
  // execute itself has already returned by then.
  query::RecordBatchStream batches = runtime::buffered(
      runtime::Stream<FtsJob, query::QueryError>::from_values(std::move(jobs)), in_flight,
      quarn_io::io_pool().blocking(), std::move(search),
      [](runtime::JoinError error) { return lost_task("FtsExec", error); });
  return query::metered(std::move(batches), metrics_, std::move(context));
}

std::string FtsExec::display() const { return "Fts: query=" + query_.query; }

// ---- FlatFtsExec -------------------------------------------------------------------------

std::shared_ptr<const FlatFtsExec> FlatFtsExec::make(DatasetPtr dataset,
                                                     std::vector<FtsColumnInput> column_inputs,
                                                     FullTextSearchQuery query) {
  std::shared_ptr<FlatFtsExec> node(new FlatFtsExec());
  node->dataset_ = std::move(dataset);
  node->column_inputs_ = std::move(column_inputs);
  node->query_ = std::move(query);
  node->properties_ = fts_properties();
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

columnar::SchemaRef FlatFtsExec::schema() const { return quarn_index::fts_schema(); }

std::vector<query::PlanRef> FlatFtsExec::children() const {
  std::vector<query::PlanRef> children;
  // The order matters: with_new_children puts child i back into column input i.
  for (const FtsColumnInput& input : column_inputs_) children.push_back(input.unindexed);
  return children;
}

query::Result<query::PlanRef> FlatFtsExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (children.size() != column_inputs_.size()) {
    return std::unexpected(query::QueryError::internal("Unexpected number of children"));
  }
  // The inputs are copied because the node is const and may be shared; only the plans in the copy
  // are replaced, while columns and index records stay.
  std::vector<FtsColumnInput> inputs = column_inputs_;
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].unindexed = std::move(children[i]);
  return make(dataset_, std::move(inputs), query_);
}

query::Result<query::RecordBatchStream> FlatFtsExec::execute(
    int partition, std::shared_ptr<query::TaskContext> context) const {
  const size_t in_flight = column_inputs_.size();
  auto open = [dataset = dataset_, query = query_, partition,
               context](FtsColumnInput input) -> query::Result<query::RecordBatchStream> {
    // front() on an empty vector is undefined, so this check must come before the uuid is taken.
    // The error belongs to the column's item in the stream, not to execute.
    if (input.indices.empty()) {
      return std::unexpected(query::QueryError::internal(
          fmt::format("column {} has no index record to score against", input.column)));
    }
    const std::string uuid = base::Uuid(input.indices.front().uuid).to_string();
    QUARN_ASSIGN_OR_RETURN(quarn_index::InvertedIndexPtr index,
                           open_inverted(*dataset, input.column, uuid));
    // The plan is executed only after the index has opened, so a column whose index fails does not
    // start its row scan.
    QUARN_ASSIGN_OR_RETURN(query::RecordBatchStream rows,
                           input.unindexed->execute(partition, context));
    Result<quarn_index::FlatFtsContext> scoring =
        quarn_index::flat_fts_context(*index, input.column, query.query);
    if (!scoring) return std::unexpected(as_execution(scoring.error()));
    // Null row ids are removed before the scorer sees the rows; live_rows is the only place where
    // that happens on this path.
    return as_query_stream(
        quarn_index::flat_fts_score(std::move(*scoring), live_rows(std::move(rows))));
  };
  // Each task yields a stream rather than a batch, so what runs on the pool here is the opening;
  // the scoring happens as flatten pulls from the streams. The inputs are copied, as every execute
  // needs its own.
  auto streams = runtime::buffered(
      runtime::Stream<FtsColumnInput, query::QueryError>::from_values(column_inputs_), in_flight,
      quarn_io::io_pool().blocking(), std::move(open),
      [](runtime::JoinError error) { return lost_task("FlatFtsExec", error); });
  return query::metered(runtime::flatten(std::move(streams)), metrics_, std::move(context));
}

std::string FlatFtsExec::display() const { return "FlatFts: query=" + query_.query; }

}  // namespace quarn
