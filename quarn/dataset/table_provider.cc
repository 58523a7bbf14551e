/*
 * Presents a dataset version, or a stream that can be read once, to the query engine as a table.
 * For a dataset, `try_new` fixes the column positions, `scanner_for` turns the engine's
 * projection, filters and limit into a scanner, and `plan_scan` plans it and puts the columns in
 * the order asked for. `scan` is the engine's way in and wraps failures as External errors; the
 * data frame functions go the other way and unwrap them. The one-shot source gives its stream away
 * under a lock.
 */
#include "quarn/dataset/table_provider.h"

#include <fmt/format.h>

#include <numeric>
#include <utility>

#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/projection.h"

namespace quarn {

namespace {

// The engine's own error back out of an External error, else the query error converted.
QuarnError from_query_error(query::QueryError error) {
  // The payload type tells the engine's own errors from other External ones. The payload is shared
  // and const, so its error is cloned, not moved out.
  const query::QueryError& root = error.root();
  if (root.kind() == query::ErrorKind::External) {
    if (const auto* ours = dynamic_cast<const QuarnErrorPayload*>(root.payload().get()))
      return quarn_core::clone_error(ours->error());
  }
  return quarn_core::sql_error_to_quarn_error(std::move(error));
}

template <class T>
Result<T> from_query(query::Result<T> result) {
  if (!result) return std::unexpected(from_query_error(std::move(result).error()));
  return std::move(*result);
}

}  // namespace

// The inverse step is `from_query_error`, which finds the error again by the payload type set
// here.
query::QueryError quarn_error_to_external(QuarnError error, query::SourceLocation where) {
  return query::QueryError::external(std::make_shared<const QuarnErrorPayload>(std::move(error)),
                                     where);
}

Result<std::shared_ptr<QuarnTableProvider>> QuarnTableProvider::try_new(DatasetPtr dataset,
                                                                        bool with_row_addr) {
  const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(dataset->manifest->schema);
  // Both names are refused even when `with_row_addr` is false. `plan_scan` finds columns by name,
  // so a data column with a reserved name would be ambiguous.
  for (std::string_view reserved : {quarn_core::kRowIdColumn, quarn_core::kRowAddrColumn}) {
    if (arrow->index_of(reserved)) {
      return std::unexpected(QuarnError::schema(
          fmt::format("the dataset already has a field named {}, which the table provider "
                      "adds itself",
                      reserved)));
    }
  }
  columnar::Fields fields = arrow->fields();
  // Data fields fill the positions below `row_id_idx`, which is how `scanner_for` tells them from
  // the reserved ones. With the two fields id and path, `_rowid` is at 2 and `_rowaddr`, when
  // asked for, at 3.
  const int row_id_idx = int(fields.size());
  fields.push_back(quarn_table::row_id_field());
  std::optional<int> row_addr_idx;
  if (with_row_addr) {
    row_addr_idx = row_id_idx + 1;
    fields.push_back(quarn_table::row_addr_field());
  }
  auto full = columnar::Schema::make(std::move(fields), arrow->metadata());
  return std::shared_ptr<QuarnTableProvider>(
      new QuarnTableProvider(std::move(dataset), std::move(full), row_id_idx, row_addr_idx));
}

std::vector<query::FilterSupport> QuarnTableProvider::supports_filters(
    const std::vector<query::LogicalExpr>& filters) const {
  // This promise depends on `scanner_for` passing on every filter it is given; the engine need not
  // test the rows again.
  return std::vector<query::FilterSupport>(filters.size(), query::FilterSupport::Exact);
}

namespace {

// Every position of `schema` when there is no projection.
std::vector<int> projected_positions(const std::optional<std::vector<int>>& projection,
                                     const columnar::Schema& schema) {
  if (projection) return *projection;
  std::vector<int> all(size_t(schema.num_fields()));
  std::iota(all.begin(), all.end(), 0);
  return all;
}

}  // namespace

Result<Scanner> QuarnTableProvider::scanner_for(const std::optional<std::vector<int>>& projection,
                                                const std::vector<query::LogicalExpr>& filters,
                                                std::optional<int64_t> limit) const {
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset_));
  const quarn_core::Schema& table = dataset_->manifest->schema;
  quarn_core::Schema data;
  data.metadata = table.metadata;
  // Marks the data fields already requested, so that a projection such as {1, 1} reads the column
  // once. `plan_scan` restores the repetition.
  std::vector<bool> taken(table.fields.size(), false);
  bool row_id = false;
  bool row_addr = false;
  for (int position : projected_positions(projection, *full_schema_)) {
    if (position == row_id_idx_) {
      row_id = true;
    } else if (row_addr_idx_ && position == *row_addr_idx_) {
      row_addr = true;
    } else if (position >= 0 && position < row_id_idx_) {
      if (taken[size_t(position)]) continue;
      taken[size_t(position)] = true;
      data.fields.push_back(table.fields[size_t(position)]);
    } else {
      // Also reached by negative positions, and by the row address position when the provider was
      // made without it.
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("projection position {} is outside the table's {} columns", position,
                      full_schema_->num_fields())));
    }
  }
  // A projection of no column still has rows to count; the row ids are the cheapest read.
  if (data.fields.empty() && !row_addr) row_id = true;
  QUARN_ASSIGN_OR_RETURN(scanner.projection, output_projection_from_schema(data));
  scanner.set_with_row_id(row_id).set_with_row_address(row_addr);

  if (!filters.empty()) {
    // Folds from the left, keeping the order given: filters a, b, c become (a AND b) AND c.
    query::LogicalExpr joined = filters[0];
    for (size_t i = 1; i < filters.size(); ++i)
      joined = query::binary(std::move(joined), query::Operator::And, filters[i]);
    scanner.filter = ScanFilter::expression(std::move(joined));
  }
  // No offset is passed with the limit. A limit the scanner refuses, such as -1, ends the call
  // here with its error.
  if (limit) QUARN_TRY(scanner_limit(scanner, limit, std::nullopt));
  return scanner;
}

Result<query::PlanRef> QuarnTableProvider::plan_scan(
    const std::optional<std::vector<int>>& projection,
    const std::vector<query::LogicalExpr>& filters, std::optional<int64_t> limit) const {
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, scanner_for(projection, filters, limit));
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, scanner_create_plan(scanner));

  // The scanner gives the data fields first and the reserved columns after them; the
  // engine reads the plan's columns by the projection's order.
  const columnar::SchemaRef scanned = plan->schema();
  const std::vector<int> positions = projected_positions(projection, *full_schema_);
  std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
  // The count must match as well as the order. {1, 1} scans one column but wants two, and an empty
  // projection scans `_rowid` but wants none; both need the projection step.
  bool in_order = int(positions.size()) == scanned->num_fields();
  for (size_t i = 0; i < positions.size(); ++i) {
    // `scanner_for` has already rejected positions outside the schema, so this lookup stays in
    // range.
    const std::string& name = full_schema_->field(positions[i])->name();
    const std::optional<int> at = scanned->index_of(name);
    if (!at) {
      return std::unexpected(
          QuarnError::internal(fmt::format("the scan of the table lacks the column {}", name)));
    }
    // For {2, 0} the scan yields id, `_rowid`; position 2 is found at 1 instead of 0, so the plan
    // is out of order.
    in_order = in_order && *at == int(i);
    exprs.emplace_back(query::column(name, *at), name);
  }
  // The scan already has the wanted layout, so no extra plan node is added.
  if (in_order) return plan;
  auto projected = query::projection_exec(std::move(exprs), std::move(plan));
  if (!projected) return std::unexpected(quarn_core::sql_error_to_quarn_error(projected.error()));
  return std::move(*projected);
}

// The task context is not used for planning, so a caller may pass null.
query::Result<query::PlanRef> QuarnTableProvider::scan(
    const std::shared_ptr<query::TaskContext>&, const std::optional<std::vector<int>>& projection,
    const std::vector<query::LogicalExpr>& filters, std::optional<int64_t> limit) const {
  Result<query::PlanRef> plan = plan_scan(projection, filters, limit);
  if (!plan) return std::unexpected(quarn_error_to_external(std::move(plan).error()));
  return std::move(*plan);
}

Result<query::DataFrame> dataset_data_frame(std::shared_ptr<query::TaskContext> ctx,
                                            DatasetPtr dataset, bool with_row_addr) {
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<QuarnTableProvider> provider,
                         QuarnTableProvider::try_new(std::move(dataset), with_row_addr));
  return from_query(query::DataFrame::from_table(*provider, std::move(ctx)));
}

query::Result<query::RecordBatchStream> OneShotPartitionStream::execute(
    const std::shared_ptr<query::TaskContext>&) {
  std::lock_guard lock(mu_);
  if (!stream_)
    return std::unexpected(query::QueryError::execution(std::string(kOneShotConsumedTwice)));
  // Moving from the optional's value leaves the optional engaged, so the reset is what makes the
  // next call fail. The lock covers test, move and reset, so two executions at once cannot both
  // get the stream.
  query::RecordBatchStream taken = std::move(*stream_);
  stream_.reset();
  return taken;
}

std::string OneShotPartitionStream::debug() const {
  return fmt::format("OneShotPartitionStream {{ schema: {} }}", schema_->debug());
}

Result<query::DataFrame> read_one_shot(std::shared_ptr<query::TaskContext> ctx,
                                       quarn_sql::SqlSchemaStream stream) {
  // The schema is copied here because the streaming table below needs it too; the batches are
  // moved, as there is only one reading of them.
  auto partition =
      std::make_shared<OneShotPartitionStream>(stream.schema, std::move(stream.batches));
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<query::TableProvider> table,
                         from_query(query::streaming_table(stream.schema, {std::move(partition)})));
  return from_query(query::DataFrame::from_table(*table, std::move(ctx)));
}

}  // namespace quarn
