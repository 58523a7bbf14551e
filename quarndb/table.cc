/*
 * Carries out the operations of a table on a dataset held in a shared consistency wrapper. Reads
 * take a guard with `get` and work on the dataset it gives. Most writes take a guard with
 * `ensure_latest_version`, produce a changed dataset and install it with `set_dataset` as their
 * last step, so an error on the way returns before the held dataset is replaced. Column changes,
 * optimizing and version switches pass the wrapper on or call it directly instead of taking a
 * guard here.
 */
#include "quarndb/table.h"

#include <fmt/format.h>

#include "platform/base/quoted.h"
#include "platform/base/uuid.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/schema_evolution/alter_columns.h"
#include "quarn/dataset/schema_evolution/drop_columns.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/dataset/write/update.h"
#include "quarndb/embedding.h"
#include "quarndb/index_statistics.h"
#include "quarndb/query_plan.h"
#include "quarndb/write_source.h"

namespace quarndb {

namespace {

template <class T = void>
Result<T> not_supported(std::string_view operation) {
  return std::unexpected(DatabaseError::not_supported(
      fmt::format("{} is not supported by this build of the table", operation)));
}

// Tells an absent interval from a present one in the debug text; `display` passes the optional
// straight to `interval_text` instead.
std::string optional_interval_debug(const std::optional<Duration>& interval) {
  return interval ? "Some(" + interval_text(interval) + ")" : "None";
}

}  // namespace

// The interval is used twice: the wrapper starts with it, and the table keeps it to hand back when
// a checkout of the latest version or a restore needs it again. That is why it is copied into the
// wrapper call and not moved.
std::shared_ptr<NativeTable> NativeTable::from_dataset(std::string name, std::string uri,
                                                       quarn::Dataset dataset,
                                                       std::optional<Duration> interval,
                                                       runtime::Clock& clock) {
  return std::make_shared<NativeTable>(
      std::move(name), std::move(uri),
      DatasetConsistencyWrapper::new_latest(std::move(dataset), interval, clock), interval);
}

std::string NativeTable::display() const {
  return fmt::format("NativeTable({}, uri={}, read_consistency_interval={})", name_, uri_,
                     interval_text(read_consistency_interval_));
}

std::string NativeTable::debug() const {
  // Doubled braces are how fmt writes a literal brace. Name and uri are quoted here, unlike in
  // `display`.
  return fmt::format(
      "NativeTable {{ name: {}, uri: {}, dataset: {}, read_consistency_interval: {} }}",
      base::debug_quoted(name_), base::debug_quoted(uri_), dataset_.debug(),
      optional_interval_debug(read_consistency_interval_));
}

Result<columnar::SchemaRef> NativeTable::table_schema() const {
  // The schema is copied out inside the inner scope so that the guard is released before the
  // conversion to Arrow form.
  quarn_core::Schema schema;
  {
    QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
    schema = guard.dataset()->manifest->schema;
  }
  return quarn_core::schema_to_arrow(schema);
}

Result<uint64_t> NativeTable::table_count_rows(std::optional<CountRowsFilter> filter) const {
  // Refused before a guard is taken. The check also makes the std::get below certain to find the
  // SQL alternative.
  if (filter && !std::holds_alternative<CountRowsFilter::Sql>(filter->filter)) {
    return std::unexpected(DatabaseError::not_supported(
        "count_rows with a filter given as an expression of the SQL engine is not yet "
        "supported; give the filter as SQL text"));
  }
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
  // Stays empty when no filter was given, and the count is then asked for without a predicate.
  std::optional<std::string> predicate;
  if (filter) predicate = std::get<CountRowsFilter::Sql>(filter->filter).predicate;
  QUARN_ASSIGN_OR_RETURN(uint64_t rows, quarn::count_rows(*guard.dataset(), predicate));
  return rows;
}

Result<query::PlanRef> NativeTable::table_create_plan(const TableQuery& query,
                                                      const QueryExecOptions& options) const {
  // Read access is held until the plan is made, so every per-vector sub-plan sees the
  // version the call began with and no change can slip in between them.
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
  return plan_table_query(guard.dataset(), query, options);
}
Result<quarn_sql::SqlSchemaStream> NativeTable::table_query(const TableQuery& query,
                                                            const QueryExecOptions& options) const {
  // The guard lives inside `table_create_plan` and is gone when it returns, so this method holds
  // no access while the plan is executed.
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, table_create_plan(query, options));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream batches,
                         quarn_sql::execute_plan(plan, quarn_sql::ExecutionOptions{}));
  // The stream is paired with the plan's own schema, so a caller knows the columns before it pulls
  // a batch.
  return quarn_sql::SqlSchemaStream{plan->schema(), std::move(batches)};
}
Result<std::string> NativeTable::table_explain_plan(const TableQuery& query, bool verbose) const {
  // Goes through the same planning as a real query, but the plan is only printed, never executed.
  // The batch size is the default, as the caller gives none.
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan,
                         table_create_plan(query, QueryExecOptions{kDefaultMaxRowsPerBatch}));
  return explain_plan_text(*plan, verbose);
}

Result<void> NativeTable::table_add(AddDataRequest request) const {
  // Taken before the schema is read, so the embedding columns are worked out from the same dataset
  // that the insert then writes to.
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.ensure_latest_version());
  // The embedding functions are looked up before any row is read.
  QUARN_ASSIGN_OR_RETURN(std::vector<ColumnDefinition> definitions,
                         column_definitions_of_schema(
                             *quarn_core::schema_to_arrow(guard.dataset()->manifest->schema)));
  QUARN_ASSIGN_OR_RETURN(EmbeddingPairs pairs,
                         choose_embedding_wrapper(definitions, request.embedding_registry.get()));
  // The incoming reader is wrapped, not drained, and the wrapped reader becomes the source of the
  // insert below.
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<quarn_sql::SyncBatchReader> data,
                         wrap_with_embeddings(std::move(request.data), std::move(pairs)));
  QUARN_ASSIGN_OR_RETURN(SourceStreamAndSchema source, source_stream_and_schema(std::move(data)));
  quarn::WriteSettings settings = request.write_options.value_or(quarn::WriteSettings{});
  // The mode of the request wins: whatever mode the caller's write options carry is overwritten
  // here.
  settings.mode = request.mode == AddDataMode::Append ? quarn::TableWriteMode::Append
                                                      : quarn::TableWriteMode::Overwrite;
  // A session given in the write options is kept; otherwise the write shares the one of the
  // current dataset.
  if (!settings.session) settings.session = guard.dataset()->session;
  // The builder holds a pointer to the local `settings`, which therefore has to stay alive and in
  // place until the insert has returned.
  quarn::InsertBuilder builder{guard.dataset(), &settings};
  QUARN_ASSIGN_OR_RETURN(
      quarn::Dataset written,
      quarn::insert_builder_execute(builder, source.schema, std::move(source.stream)));
  // Reached only after the insert has succeeded; an earlier error returns with the old dataset
  // still in the wrapper.
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(written)));
  return {};
}

Result<void> NativeTable::table_delete(std::string_view predicate) const {
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.ensure_latest_version());
  // The delete alters the object it is given, so it works on a copy. If it fails, the copy is
  // dropped and the wrapper still holds the dataset from before. Index creation and removal below
  // follow the same pattern.
  quarn::Dataset changed = *guard.dataset();
  QUARN_TRY(quarn::delete_rows_by_predicate(changed, predicate));
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(changed)));
  return {};
}

Result<uint64_t> NativeTable::update_rows(const UpdateRequest& request) const {
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.ensure_latest_version());
  quarn::UpdateBuilder builder(guard.dataset());
  // Without a filter no condition is set on the builder at all.
  if (request.filter) QUARN_TRY(builder.update_where(*request.filter));
  for (const auto& [column, value] : request.columns) QUARN_TRY(builder.set(column, value));
  // Building consumes the builder and executing consumes the job, hence the moves; neither may be
  // used again afterwards.
  QUARN_ASSIGN_OR_RETURN(quarn::UpdateJob job, std::move(builder).build());
  QUARN_ASSIGN_OR_RETURN(quarn::UpdateResult done, std::move(job).execute());
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(done.new_dataset)));
  // Only the dataset member was moved out above, so the row count can still be read.
  return done.rows_updated;
}

Result<void> NativeTable::table_create_index(IndexBuilder builder) const {
  // Every check runs under read access only, before the table is touched.
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema, table_schema());
  // The row count is passed as a callable, so rows are counted only if the planning asks for it.
  // The count and `table_schema` each take and release their own guard, which is why they run
  // before the guard for the change is taken below.
  QUARN_ASSIGN_OR_RETURN(IndexCreation creation,
                         plan_index_creation(builder.index, builder.columns, *schema,
                                             [this]() { return table_count_rows(std::nullopt); }));
  // Reads of this handle wait while the index is trained.
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.ensure_latest_version());
  quarn::Dataset changed = *guard.dataset();
  // Trains on the copy, using the column, type and parameters that the planning step settled on.
  QUARN_TRY(index_engine_->create_index(changed, creation.column, creation.index_type, std::nullopt,
                                        *creation.params, builder.replace));
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(changed)));
  return {};
}

Result<std::vector<IndexConfig>> NativeTable::table_list_indices() const {
  // Held until the list is complete, so that no reload or change comes in between.
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
  const quarn::Dataset& dataset = *guard.dataset();
  // Records and the schema fields come from the same guarded dataset, so the field ids in a record
  // are looked up in the schema of the version it belongs to.
  QUARN_ASSIGN_OR_RETURN(quarn::IndexListPtr records, index_engine_->load_indices(dataset));
  const std::vector<quarn_core::Field>& fields = dataset.manifest->schema.fields;
  std::vector<IndexConfig> listed;
  listed.reserve(records->size());
  for (const quarn::IndexMetadata& record : *records) {
    // The type of an index is read from its statistics document, so each listed index costs one
    // statistics call. An error for one index fails the whole list.
    QUARN_ASSIGN_OR_RETURN(std::string statistics,
                           index_engine_->index_statistics(dataset, record.name));
    QUARN_ASSIGN_OR_RETURN(IndexType type, index_type_from_statistics(statistics));
    std::vector<std::string> columns;
    // Records refer to fields by id, not by position or name, so the current name is found through
    // the schema.
    for (int32_t id : record.fields) {
      auto path = quarn_core::field_path_by_id(fields, id);
      // An id without a field is an error rather than a skipped column, since the entry would
      // otherwise show fewer columns than the index covers.
      if (!path || path->empty()) {
        return std::unexpected(DatabaseError::runtime(fmt::format(
            "The index with name {} and uuid {} referenced a field with id {} which does not "
            "exist in the schema",
            record.name, base::Uuid(record.uuid).to_string(), id)));
      }
      // Only the last step of the path is listed: a field `x` inside a struct `point` appears as
      // "x".
      columns.push_back(path->back()->name);
    }
    listed.push_back(IndexConfig{record.name, type, std::move(columns)});
  }
  return listed;
}

Result<void> NativeTable::table_named_index_op(std::string_view name) const {
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.ensure_latest_version());
  quarn::Dataset changed = *guard.dataset();
  // Removes the index of that name from the copy, which is installed only when the removal
  // succeeds.
  QUARN_TRY(index_engine_->remove_named_index(changed, name));
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(changed)));
  return {};
}

Result<std::optional<IndexStatistics>> NativeTable::table_index_stats(std::string_view name) const {
  // Declared outside the block so that the text survives the guard and can be parsed after access
  // is released.
  std::string statistics;
  {
    // Read access only while the engine computes the document.
    QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
    // Kept as a plain result instead of using the assigning macro, because the error has to be
    // inspected before deciding whether to pass it on.
    quarn_core::Result<std::string> answer =
        index_engine_->index_statistics(*guard.dataset(), name);
    if (!answer) {
      // Only the engine's answer for a name no index bears means "no index"; another
      // missing index (a record whose field is gone) is a fault to report.
      const quarn_core::QuarnError& error = answer.error();
      // Both the kind and the text must match. For the name "idx" the text has to be exactly
      // "name=idx", so a change in how the engine words this error would turn an absent index into
      // a reported failure.
      if (error.kind() == quarn_core::QuarnErrorKind::IndexNotFound &&
          error.text() == fmt::format("name={}", name)) {
        // An empty optional is a successful answer, which lets a caller tell "no such index" from
        // an error.
        return std::nullopt;
      }
      return std::unexpected(DatabaseError(std::move(answer.error())));
    }
    statistics = std::move(*answer);
  }
  QUARN_ASSIGN_OR_RETURN(IndexStatistics parsed, index_statistics_from_json(statistics));
  return parsed;
}

Result<quarn::MergeCounts::Values> NativeTable::merge_insert_execute(
    const quarn::MergeInsertRequest& request,
    std::unique_ptr<quarn_sql::SyncBatchReader> data) const {
  // The guard is held for the whole merge, so the dataset it starts from stays the one its result
  // replaces.
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.ensure_latest_version());
  QUARN_ASSIGN_OR_RETURN(quarn::MergeInsertOutcome done,
                         quarn::execute_merge_insert(guard.dataset(), request, std::move(data)));
  guard.set_dataset(std::make_shared<const quarn::Dataset>(std::move(done.dataset)));
  // The counts are a separate member and remain valid after the dataset was moved out.
  return done.counts;
}

Result<OptimizeOutcome> NativeTable::compact_and_optimize(const TableOptimizeAction& action) const {
  // Passes the wrapper itself rather than a guarded dataset, leaving it to `optimize_table` to
  // obtain access and install results.
  return optimize_table(dataset_, action);
}

Result<void> NativeTable::add_columns(quarn::ColumnSource source,
                                      std::optional<std::vector<std::string>> read_columns) const {
  // The lambda moves both arguments into the call, so it can do its work only once; running it
  // again would pass on moved-from values.
  return change_latest<void>(dataset_, [&](quarn::Dataset& dataset) {
    return quarn::add_columns(dataset, std::move(source), std::move(read_columns));
  });
}

Result<void> NativeTable::alter_columns(const std::vector<quarn::ColumnChange>& changes) const {
  // Unlike in `add_columns`, the list is only read through a reference, so the lambda consumes
  // nothing.
  return change_latest<void>(dataset_, [&](quarn::Dataset& dataset) {
    return quarn::alter_columns(dataset, changes);
  });
}

Result<void> NativeTable::drop_columns(const std::vector<std::string>& columns) const {
  return change_latest<void>(dataset_, [&](quarn::Dataset& dataset) {
    return quarn::drop_columns(dataset, columns);
  });
}

Result<uint64_t> NativeTable::table_version() const {
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
  // The version of the dataset the handle currently reads.
  return guard.dataset()->version();
}
Result<void> NativeTable::table_checkout(uint64_t version) const {
  // The switch is made in the wrapper, which all operations of this table go through, so it
  // affects later calls on this handle as well.
  return dataset_.as_time_travel(version);
}
Result<void> NativeTable::table_checkout_latest() const {
  // Returns to following the latest version with the interval kept since construction, and then
  // reloads. If the switch fails, the reload is not attempted.
  QUARN_TRY(dataset_.as_latest(read_consistency_interval_));
  return dataset_.reload();
}
Result<void> NativeTable::table_restore() const {
  // The interval goes along because the wrapper has to be given it again, as in
  // `table_checkout_latest`.
  return dataset_.restore(read_consistency_interval_);
}

Result<std::vector<quarn::DatasetVersion>> NativeTable::table_list_versions() const {
  QUARN_ASSIGN_OR_RETURN(auto guard, dataset_.get());
  QUARN_ASSIGN_OR_RETURN(auto versions, quarn::list_dataset_versions(*guard.dataset()));
  return versions;
}

Result<TableDefinition> NativeTable::table_definition() const {
  QUARN_ASSIGN_OR_RETURN(columnar::SchemaRef schema, table_schema());
  // Derived while `schema` is still held here; the next statement moves it into the result, so the
  // order of the two matters.
  QUARN_ASSIGN_OR_RETURN(std::vector<ColumnDefinition> definitions,
                         column_definitions_of_schema(*schema));
  return TableDefinition{std::move(definitions), std::move(schema)};
}

}  // namespace quarndb
