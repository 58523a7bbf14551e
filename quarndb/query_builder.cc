/*
 * Carries out what the builders describe: the parameters are copied out of the builder and handed
 * to the table it holds. A plain query uses the table's own query call, while a vector query
 * either becomes a hybrid search or is planned by the table and run here. An error at any step
 * returns to the caller before a result stream is made.
 */
#include "quarndb/query_builder.h"

#include "quarn-sql/exec.h"
#include "quarndb/hybrid.h"

namespace quarndb {

namespace {

columnar::ArrayRef float32_copy(const std::vector<float>& values) {
  return columnar::Float32Array::from(std::span<const float>(values));
}

}  // namespace

QueryBuilder new_query_builder(TableRef table) {
  return QueryBuilder(std::move(table));
}

VectorQueryBuilder& VectorQueryBuilder::add_query_vector(const std::vector<float>& values) {
  params_.query_vectors.push_back(float32_copy(values));
  return *this;
}

VectorQueryBuilder vector_search(QueryBuilder builder, const std::vector<float>& vector) {
  VectorQueryParams params = new_vector_query(builder.params());
  params.query_vectors.push_back(float32_copy(vector));
  // Only an unset limit is filled in, so an explicit 0 stays 0. A VectorQueryBuilder constructed
  // directly does not pass through here and gets no such default.
  if (!params.base.limit) params.base.limit = 10;
  return VectorQueryBuilder(builder.table(), std::move(params));
}

Result<QueryResultStream> query_execute(const QueryBuilder& builder,
                                        const QueryExecOptions& options) {
  QUARN_ASSIGN_OR_RETURN(
      quarn_sql::SqlSchemaStream stream,
      builder.table()->table_query(TableQuery::plain(builder.params()), options));
  return QueryResultStream(std::move(stream));
}

Result<QueryResultStream> vector_query_execute(const VectorQueryBuilder& builder,
                                               const QueryExecOptions& options) {
  if (builder.params().base.full_text) {
    QUARN_ASSIGN_OR_RETURN(SingleBatchStream hybrid, hybrid_query_execute(builder));
    return QueryResultStream(std::move(hybrid).into_schema_stream());
  }
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, builder.table()->table_create_plan(
                                                  TableQuery::vector(builder.params()), options));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream batches,
                         quarn_sql::execute_plan(plan, quarn_sql::ExecutionOptions{}));
  // The schema comes from the plan and not from a batch, so it is known before the first batch is
  // pulled and even when there are no rows.
  return QueryResultStream(quarn_sql::SqlSchemaStream{plan->schema(), std::move(batches)});
}

UpdateBuilder new_update_builder(TableRef table) {
  return UpdateBuilder(std::move(table));
}

quarn::MergeInsertRequest MergeInsertBuilder::request() const {
  quarn::MergeInsertRequest request;
  request.on_keys = key_columns;
  request.update_condition = update_condition;
  request.delete_condition = delete_condition;
  // The cast removes const from the pointed-to table without copying it; the request shares
  // ownership of the same object.
  request.table = std::const_pointer_cast<BaseTableOps>(table);
  request.update_matched = update_when_matched_flag;
  request.insert_unmatched = insert_when_not_matched_flag;
  request.delete_unmatched_target = delete_when_not_matched_by_source_flag;
  return request;
}

Result<quarn::MergeCounts::Values> MergeInsertBuilder::execute(
    std::unique_ptr<quarn_sql::SyncBatchReader> rows) const {
  // The request is built afresh on each call and the builder stays unchanged, so it can be
  // executed again, but the row reader is used up.
  return table->merge_insert_execute(request(), std::move(rows));
}

MergeInsertBuilder new_merge_insert_builder(TableRef table, std::string key_column) {
  MergeInsertBuilder builder;
  builder.key_columns = {std::move(key_column)};
  builder.table = std::move(table);
  return builder;
}

}  // namespace quarndb
