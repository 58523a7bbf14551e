/*
 * Joins the incoming rows of a merge insert with the rows of the target table and returns the
 * result as one stream. The way is chosen first: keys are looked up in a B-tree index where the
 * job allows it, otherwise the whole table is read. Either way the source is then classed as full
 * or partial, which decides the target columns read, whether row addresses are added and the type
 * of the join. Both ways lay the target side out alike, as the source's or table's columns
 * followed by the row id and, for a partial source, the row address, all under a prefix.
 */
#include "quarn/dataset/write/merge_insert_join.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/base/log.h"
#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "platform/runtime/buffered.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/compare.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"
#include "quarn-sql/exec.h"
#include "quarn-sql/planner.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/index/load.h"
#include "quarn/io/exec/projection.h"
#include "quarn/io/exec/rowids.h"
#include "quarn/io/exec/scalar_index.h"
#include "quarn/io/exec/scan.h"
#include "quarn/io/exec/take.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using query::QueryError;

// Handed to each fragment's read task as its batch size in rows.
constexpr uint32_t kTargetBatchRows = 8192;
// Upper limit on concurrent reads, however much parallelism the object store reports.
constexpr size_t kMaxReadsInFlight = 16;

// Converts the query engine's error into this library's error type, so that QUARN_ASSIGN_OR_RETURN
// can pass it on from functions that return Result. A value is moved out unchanged.
template <class T>
Result<T> from_sql(query::Result<T> result) {
  if (!result) return std::unexpected(quarn_core::sql_error_to_quarn_error(result.error()));
  return std::move(*result);
}

}  // namespace

// Returns false when the source fits the whole table schema and true when it holds only some of
// the table's columns. Anything else is an error, and it is the one from the full check, kept in
// `full` until the other tests are done.
Result<bool> check_source_schema(const Dataset& dataset, const columnar::Schema& source) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema converted, quarn_core::schema_from_arrow(source));
  const quarn_core::Schema& table = dataset.manifest->schema;
  quarn_core::CompatibilityOptions options;
  // Dictionary values count in this check, so a source that differs from the table in nothing else
  // fails here and is caught by the last test below.
  options.compare_dictionary = true;
  Result<void> full = quarn_core::check_schema_compatible(converted, table, options);
  if (full) return false;

  const columnar::SchemaRef table_arrow = quarn_core::schema_to_arrow(table);
  // One unknown name or one differing type rejects the source. For a table with id, a and b, a
  // source with id and a passes the loop if the types are equal, while one with id and c gets the
  // error of the full check.
  for (const columnar::FieldRef& field : source.fields()) {
    const columnar::FieldRef in_table = table_arrow->field_by_name(field->name());
    if (!in_table || !(in_table->type() == field->type()))
      return std::unexpected(std::move(full).error());
  }
  // Equal in everything but dictionary values: the merge's own full-schema test, which
  // leaves dictionaries out, would take this source as full and the join as partial.
  if (quarn_core::schema_compatible(converted, table, {}))
    return std::unexpected(std::move(full).error());
  return true;
}

// Renames every column of the plan so that target columns cannot be confused with source columns
// of the same name after the join. Row id and row address are prefixed as well, so whoever reads
// them from the joined stream has to use the prefixed names.
Result<query::PlanRef> prefix_target_columns(query::PlanRef plan) {
  std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
  const columnar::SchemaRef schema = plan->schema();
  for (int i = 0; i < schema->num_fields(); ++i) {
    const std::string& name = schema->field(i)->name();
    // The column is bound by its position; only the output name gets the prefix.
    exprs.emplace_back(query::column(name, i), std::string(kTargetPrefix) + name);
  }
  return from_sql(query::projection_exec(std::move(exprs), std::move(plan)));
}

// Streams the table's rows with the projected columns, then the row id, then the row address if
// asked for. Errors met while setting up come back in the Result; errors of a read come through
// the stream as QueryError.
Result<quarn_sql::SqlSchemaStream> target_rows_stream(DatasetPtr dataset,
                                                      quarn_core::Schema projection,
                                                      bool with_row_addr) {
  // The fields have to be taken here, before `projection` is moved into the shared pointer further
  // down.
  columnar::Fields fields = quarn_core::schema_to_arrow(projection)->fields();
  fields.push_back(quarn_table::row_id_field());
  if (with_row_addr) fields.push_back(quarn_table::row_addr_field());
  const columnar::SchemaRef schema = columnar::Schema::make(std::move(fields));

  // One scheduler for the whole scan, so that its byte budget bounds every file it opens.
  QUARN_ASSIGN_OR_RETURN(uint64_t budget,
                         quarn_io::default_io_buffer_size(dataset->object_store->io_parallelism));
  FragmentReadConfig config;
  QUARN_ASSIGN_OR_RETURN(config.scan_scheduler,
                         quarn_io::ScanScheduler::create(dataset->object_store, budget));
  config.with_row_id = true;
  config.with_row_address = with_row_addr;
  // Keeps the number of reads between 1 and 16: a reported parallelism of 0 gives 1, 8 stays 8 and
  // 64 gives 16.
  const size_t in_flight =
      std::clamp<size_t>(dataset->object_store->io_parallelism, 1, kMaxReadsInFlight);
  // The stream is pulled after this function has returned, so the fragments and the projection are
  // held by shared pointers that the generator owns too.
  auto fragments =
      std::make_shared<const std::vector<DatasetFragment>>(dataset_fragments(*dataset));
  auto shared_projection = std::make_shared<const quarn_core::Schema>(std::move(projection));

  // Fragments are opened as the reads reach them, so that nothing is read before the
  // stream is pulled and at most the reads in flight hold open readers.
  auto per_fragment = runtime::Stream<SqlReadTaskStream, QueryError>::from_fn(
      [fragments, shared_projection, config,
       next = size_t(0)]() mutable -> runtime::StreamItem<SqlReadTaskStream, QueryError> {
        // `next` lives in the generator and moves on with each call, so each fragment is handed
        // out once. A dataset without fragments ends the stream at the first pull.
        if (next == fragments->size()) return std::nullopt;
        return scan_fragment_task((*fragments)[next++], *shared_projection, config,
                                  /*deletions_as_nulls=*/false, std::nullopt, kTargetBatchRows);
      });
  // Flattening first turns the per-fragment streams into one stream of read tasks, so the limit on
  // reads in flight holds across fragments and not for each one. A task that fails to join becomes
  // a QueryError in the stream.
  auto batches = runtime::buffered(
      runtime::flatten(std::move(per_fragment)), in_flight, quarn_io::io_pool().blocking(),
      [](SqlReadBatchTask task) { return task.task(); },
      [](runtime::JoinError error) { return QueryError::join(error.to_string()); });
  // The reader's columns are laid out as asked; the projection only gives every batch the
  // one schema the plan announces.
  auto shaped = std::move(batches).and_then(
      [schema](RecordBatchRef batch) -> std::expected<RecordBatchRef, QueryError> {
        auto projected = quarn_arrow::batch_project_by_schema(*batch, *schema);
        if (!projected) return std::unexpected(QueryError::arrow(projected.error().to_string()));
        return std::move(*projected);
      });
  return quarn_sql::SqlSchemaStream{schema, std::move(shaped)};
}

// Reads all target rows and hash joins them with the source, which is the left input. It works for
// any number of merge keys and needs no index.
Result<quarn_sql::SqlSchemaStream> full_table_join(const MergeInsertJob& job,
                                                   quarn_sql::SqlSchemaStream source) {
  const MergeInsertParams& params = job.params;
  QUARN_ASSIGN_OR_RETURN(bool partial, check_source_schema(*job.dataset, *source.schema));

  quarn_core::Schema projection = job.dataset->manifest->schema;
  // A partial source needs only the table columns it names; the row address is then requested as
  // well, through the same flag below.
  if (partial) {
    std::vector<std::string> names;
    for (const columnar::FieldRef& field : source.schema->fields()) names.push_back(field->name());
    QUARN_ASSIGN_OR_RETURN(
        projection, quarn_core::project_schema_columns(job.dataset->manifest->schema, names));
  }
  // Kept because `source` is moved into the plan on the next line, while the key lookup still
  // needs its schema.
  const columnar::SchemaRef source_schema = source.schema;
  query::PlanRef left = quarn_sql::one_shot_exec_new(std::move(source));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream target,
                         target_rows_stream(job.dataset, std::move(projection), partial));
  QUARN_ASSIGN_OR_RETURN(query::PlanRef right,
                         prefix_target_columns(quarn_sql::one_shot_exec_new(std::move(target))));

  std::vector<std::pair<query::PhysicalExprRef, query::PhysicalExprRef>> on;
  // Each key is paired with its prefixed twin on the target side. A key that either side lacks
  // ends the merge with an error before any row is read.
  for (const std::string& key : params.on_keys) {
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef left_key,
                           from_sql(query::column(key, *source_schema)));
    QUARN_ASSIGN_OR_RETURN(
        query::PhysicalExprRef right_key,
        from_sql(query::column(std::string(kTargetPrefix) + key, *right->schema())));
    on.emplace_back(std::move(left_key), std::move(right_key));
  }
  // With source keys 1 and 2 and target keys 2 and 3, Full gives rows for 1, 2 and 3, Left for 1
  // and 2, and Inner for 2 alone. A partial source therefore never brings out unmatched target
  // rows, and unmatched source rows only if they are to be inserted.
  const query::JoinType type = !partial                         ? query::JoinType::Full
                               : params.insert_unmatched_source ? query::JoinType::Left
                                                                : query::JoinType::Inner;
  // Since nulls do not equal each other, a source row with a null key counts as unmatched: Full
  // and Left keep it, Inner drops it.
  QUARN_ASSIGN_OR_RETURN(
      query::PlanRef joined,
      from_sql(query::hash_join_exec(std::move(left), std::move(right), std::move(on), type,
                                     /*null_equals_null=*/false)));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream stream,
                         quarn_sql::execute_plan(joined, quarn_sql::ExecutionOptions{}));
  return quarn_sql::SqlSchemaStream{joined->schema(), std::move(stream)};
}

// Does the same join but reads only target rows whose key occurs in the source, plus all rows of
// fragments the index does not cover. Target rows that match nothing are thus not all seen, so the
// caller must use this only when such rows are kept. It joins on the first key alone, and `index`
// has to be the one on that key, as its name decides which fragments are scanned.
Result<quarn_sql::SqlSchemaStream> indexed_join(const MergeInsertJob& job,
                                                quarn_sql::SqlSchemaStream source,
                                                const IndexMetadata& index) {
  const MergeInsertParams& params = job.params;
  const DatasetPtr& dataset = job.dataset;
  const std::string& key = params.on_keys.at(0);
  QUARN_ASSIGN_OR_RETURN(bool partial, check_source_schema(*dataset, *source.schema));
  const columnar::SchemaRef source_schema = source.schema;
  auto found_key = source_schema->index_of_or_error(key);
  if (!found_key) return std::unexpected(quarn_core::arrow_error_to_quarn_error(found_key.error()));
  const int key_index = *found_key;

  // The source is read twice: once for its keys, once as the join's build side.
  query::PlanRef replayed =
      ReplayExec::make(Capacity::unbounded(), quarn_sql::one_shot_exec_new(std::move(source)));
  // Projects the shared replay plan down to the key column; the join below reads the same plan
  // again for the complete rows.
  QUARN_ASSIGN_OR_RETURN(
      query::PlanRef keys,
      from_sql(query::projection_exec({{query::column(key, key_index), key}}, replayed)));
  // A null key matches nothing, so its target rows need not be read.
  QUARN_ASSIGN_OR_RETURN(
      query::PhysicalExprRef not_null,
      quarn_sql::Planner(keys->schema())
          .create_physical_expr(query::IsExpr{query::IsExpr::Kind::NotNull, query::col(key)}));
  QUARN_ASSIGN_OR_RETURN(keys, from_sql(query::filter_exec(std::move(not_null), std::move(keys))));
  // Only a 'when matched update if' condition reads the target's values: otherwise a
  // matched row is replaced by its source row or left as it is, and of the target the
  // merge needs just the key to join on and the row id. The index holds both, so nothing
  // is fetched from the table; the other columns are given as nulls, so that the joined
  // layout stays the same. Floating-point keys are still fetched: the index's equality
  // and the join's need not agree on signed zeros.
  const bool values_read =
      std::holds_alternative<MatchedAction::UpdateIf>(params.matched_action.action);
  const columnar::DataType& key_type = source_schema->field(key_index)->type();
  // Dictionary keys are fetched from the table as well, like floating-point ones.
  const bool keys_from_index =
      !values_read && !key_type.is_dictionary() && key_type.id() != columnar::TypeId::Float16 &&
      key_type.id() != columnar::TypeId::Float32 && key_type.id() != columnar::TypeId::Float64;
  query::PlanRef target =
      MapIndexExec::make(dataset, key, std::move(keys), nullptr, keys_from_index);
  // The last argument follows `keys_from_index`, because the lookup's output then carries the key
  // column besides the row id. Change the two together.
  if (partial) {
    QUARN_ASSIGN_OR_RETURN(
        target, AddRowAddrExec::make(std::move(target), dataset, keys_from_index ? 2 : 1));
  }

  // The table's columns the source names, fetched by row id.
  std::vector<std::string> names;
  for (const columnar::FieldRef& field : source_schema->fields()) names.push_back(field->name());
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema columns,
                         quarn_core::project_schema_columns(dataset->manifest->schema, names));
  // When the index supplies the keys, the lookup plan itself is used and no take is built.
  query::PlanRef fetched = target;
  if (!keys_from_index) {
    QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
    quarn_core::Schema taken_columns = columns;
    // Reached for floating-point and dictionary keys when no condition reads target values: the
    // key alone is fetched and the other columns become nulls below.
    if (!values_read) {
      QUARN_ASSIGN_OR_RETURN(
          taken_columns, quarn_core::project_schema_columns(dataset->manifest->schema,
                                                            std::span<const std::string>(&key, 1)));
    }
    quarn_core::Projection wanted =
        projection_with_schema(empty_projection(dataset->manifest->schema), taken_columns.fields);
    QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const TakeExec> take,
                           new_take_exec(dataset, std::move(target), wanted, threads));
    if (!take) return std::unexpected(quarn_core::QuarnError::internal("no column to take"));
    fetched = take;
  }

  // The source's columns in source order, then `_rowid` and `_rowaddr`, as the full-table
  // join lays the target side out.
  std::vector<std::string> order = names;
  order.emplace_back(quarn_core::kRowIdColumn);
  if (partial) order.emplace_back(quarn_core::kRowAddrColumn);
  std::vector<std::pair<query::PhysicalExprRef, std::string>> reordered;
  const columnar::SchemaRef taken = fetched->schema();
  // Has to be derived before `columns` is moved into the scan of the unindexed fragments.
  const columnar::SchemaRef column_types = quarn_core::schema_to_arrow(columns);
  // Say the source has id and name, and the plan has id and _rowid: id and _rowid are passed
  // through and name becomes a null of its table type. A table column missing from the plan is
  // filled without an error, so the key must be present, or its rows would match nothing. A
  // missing row id or row address is not a table column and fails.
  for (const std::string& name : order) {
    const std::optional<int> i = taken->index_of(name);
    const columnar::FieldRef left_out = i ? nullptr : column_types->field_by_name(name);
    if (left_out) {
      reordered.emplace_back(query::literal(query::ScalarValue::null(left_out->type())), name);
      continue;
    }
    if (!i) {
      return std::unexpected(
          quarn_core::QuarnError::internal("The take of the target rows lacks " + name));
    }
    reordered.emplace_back(query::column(name, *i), name);
  }
  QUARN_ASSIGN_OR_RETURN(target, from_sql(query::projection_exec(std::move(reordered), fetched)));

  // Rows of fragments the index does not cover yet are scanned.
  QUARN_ASSIGN_OR_RETURN(std::vector<quarn_table::Fragment> unindexed,
                         unindexed_fragments(*dataset, index.name));
  if (!unindexed.empty()) {
    QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
    QUARN_ASSIGN_OR_RETURN(
        std::shared_ptr<const QuarnScanExec> scan,
        scan_fragments(
            scanner, /*with_row_id=*/true, partial, /*make_deletions_null=*/false,
            std::make_shared<const quarn_core::Schema>(std::move(columns)),
            std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(unindexed)),
            std::nullopt, /*ordered_output=*/false));
    // The union needs both inputs in the same layout, so the scanned rows are shaped to the
    // looked-up ones. They carry real values in columns where the looked-up rows may hold nulls.
    QUARN_ASSIGN_OR_RETURN(query::PlanRef scanned, project_to_schema(scan, target->schema()));
    QUARN_ASSIGN_OR_RETURN(query::PlanRef both,
                           from_sql(query::union_exec({std::move(target), std::move(scanned)})));
    // Brings the union's output together into a single partition.
    target = query::round_robin_repartition_exec(std::move(both), 1);
  }
  QUARN_ASSIGN_OR_RETURN(query::PlanRef right, prefix_target_columns(std::move(target)));

  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef left_key,
                         from_sql(query::column(key, *source_schema)));
  QUARN_ASSIGN_OR_RETURN(
      query::PhysicalExprRef right_key,
      from_sql(query::column(std::string(kTargetPrefix) + key, *right->schema())));
  std::vector<std::pair<query::PhysicalExprRef, query::PhysicalExprRef>> on;
  on.emplace_back(std::move(left_key), std::move(right_key));
  // The same join as over the whole table, so that indexing a key never changes a merge:
  // null keys match nothing here either.
  const query::JoinType type = !partial                         ? query::JoinType::Full
                               : params.insert_unmatched_source ? query::JoinType::Left
                                                                : query::JoinType::Inner;
  QUARN_ASSIGN_OR_RETURN(
      query::PlanRef joined,
      from_sql(query::hash_join_exec(std::move(replayed), std::move(right), std::move(on), type,
                                     /*null_equals_null=*/false)));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream stream,
                         quarn_sql::execute_plan(joined, quarn_sql::ExecutionOptions{}));
  return quarn_sql::SqlSchemaStream{joined->schema(), std::move(stream)};
}

// Picks the index only for a single merge key with a B-tree index and when unmatched target rows
// are kept. Deleting such rows requires seeing all of them, which the lookup cannot offer. Several
// keys, or no index, lead to the full table read.
Result<MergeJoinWay> choose_join_way(const MergeInsertJob& job) {
  const MergeInsertParams& params = job.params;
  if (params.unmatched_target_action.is_keep() && params.on_keys.size() == 1) {
    QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                           find_index_for_column(*job.dataset, params.on_keys[0]));
    if (!index) return MergeJoinWay::FullTable;
    QUARN_ASSIGN_OR_RETURN(ScalarIndexKind kind,
                           scalar_index_kind_of(*job.dataset, params.on_keys[0], *index));
    // An NGram index on the key stops the merge with an error instead of falling back to the full
    // read.
    if (kind == ScalarIndexKind::NGram) {
      return std::unexpected(quarn_core::QuarnError::not_supported(
          quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
              "The index on merge key {} does not answer equality exactly; merge insert cannot "
              "look keys up in it",
              params.on_keys[0])))));
    }
    // Only B-tree indices open in this build; other kinds read the whole table.
    return kind == ScalarIndexKind::BTree ? MergeJoinWay::Indexed : MergeJoinWay::FullTable;
  }
  if (!params.unmatched_target_action.is_keep()) {
    base::log_info(kMergeInsertTarget,
                   "The merge insert operation is configured to delete rows from the target "
                   "table, this requires a potentially costly full table scan");
  }
  return MergeJoinWay::FullTable;
}

// Entry point that runs the chosen join. An error in choosing returns before the source is
// consumed.
Result<quarn_sql::SqlSchemaStream> build_joined_stream(const MergeInsertJob& job,
                                                       quarn_sql::SqlSchemaStream source) {
  QUARN_ASSIGN_OR_RETURN(MergeJoinWay way, choose_join_way(job));
  if (way == MergeJoinWay::Indexed) {
    // The choice does not carry the index along, so it is looked up again with the same dataset
    // and key. The dereference below relies on Indexed being chosen only after that lookup found
    // one.
    QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                           find_index_for_column(*job.dataset, job.params.on_keys[0]));
    return indexed_join(job, std::move(source), *index);
  }
  return full_table_join(job, std::move(source));
}

}  // namespace quarn
