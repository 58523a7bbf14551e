/*
 * Reduces a configured scan to a single number by placing a count aggregate on top of its plan and
 * running the result. The filter entry point builds a scanner and passes it to the counting
 * function, which obtains its plan from the plan builder, executes it and reads one value. The
 * scanner must be completely set up, with an empty projection, before it is counted.
 */
#include "quarn/dataset/row_count.h"

#include "platform/base/log.h"
#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "quarn-sql/exec.h"
#include "quarn/io/exec/utils.h"

namespace quarn {

namespace {
constexpr std::string_view kScannerLogTarget = "quarn::dataset::scanner";
}  // namespace

Result<query::PlanRef> row_count_plan(const Scanner& scanner) {
  if (!scanner.projection->physical_schema->fields.empty()) {
    return std::unexpected(quarn_core::invalid_input_error(
        "count_rows should not be called on a plan selecting columns"));
  }
  if (scanner.limit || scanner.offset) {
    base::log_warn(kScannerLogTarget,
                   "count_rows called with limit or offset which could have surprising results");
  }
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, scanner_create_plan(scanner));
  std::vector<query::AggregateExpr> count;
  count.push_back(query::AggregateExpr{query::AggregateFunction::Count,
                                       query::literal(query::ScalarValue::int64(1)),
                                       std::string(kCountRowsColumn)});
  return from_sql(query::aggregate_exec({}, std::move(count), std::move(plan)));
}

Result<uint64_t> count_rows(const Scanner& scanner) {
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, row_count_plan(scanner));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream stream,
                         quarn_sql::execute_plan(plan, quarn_sql::ExecutionOptions{}));
  // Only the first item counts; the rest of the stream is dropped unread.
  auto first = stream.next();
  // The item has three layers, to be opened in this order: an empty optional means the stream
  // ended, the expected inside holds a batch or an error, and the last dereference follows the
  // batch pointer.
  if (!first) return uint64_t{0};
  if (!*first) return std::unexpected(quarn_core::sql_error_to_quarn_error(first->error()));
  const columnar::RecordBatch& batch = ***first;
  // The column count is tested before column 0 is touched, and a cast to the wrong type gives
  // null, so both cases end in the one error below.
  const auto* counts = batch.num_columns() > 0
                           ? dynamic_cast<const columnar::Int64Array*>(batch.column(0).get())
                           : nullptr;
  if (!counts || counts->length() == 0) {
    return std::unexpected(
        quarn_core::io_error_from_message("Count plan did not return a UInt64Array"));
  }
  return uint64_t(counts->value(0));
}

Result<uint64_t> count_rows_with_filter(
    DatasetPtr dataset, std::string filter,
    std::optional<std::vector<quarn_table::Fragment>> fragments) {
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(std::move(dataset)));
  scanner_set_filter_text(scanner, std::move(filter));
  QUARN_TRY(project_by_column_names(scanner, {}));
  // With no columns selected the row id is what remains to scan; planning refuses a scan that has
  // neither.
  scanner.set_with_row_id();
  if (fragments) scanner.set_fragments(std::move(*fragments));
  return count_rows(scanner);
}

}  // namespace quarn
