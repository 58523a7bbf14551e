/*
 * Turns one column of a dataset into a stream of training batches with row ids. The scan is
 * planned with the column projected, sorted if asked, cut again into chunks and wrapped in
 * progress logging. Strings are sorted in memory when the stream is first pulled, while other
 * types get a sort node on top of the plan. Inside the query stream errors are SQL errors, and
 * `engine_errors` turns them into Quarn errors at the outer edge. `DatasetTrainingSource` gives up
 * its dataset pointer on the first request, which is what limits it to one stream.
 */
#include "quarn/index/training_source.h"

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "quarn-sql/chunker.h"
#include "quarn-sql/exec.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/scanner.h"
#include "quarn/index/string_sort.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_index::BatchStream;

namespace {

// The sort may spill to disk unless the column holds strings (Utf8, LargeUtf8).
bool may_spill(const columnar::DataType& type) {
  return type.id() != columnar::TypeId::Utf8 && type.id() != columnar::TypeId::LargeUtf8;
}

// Converts the error type and moves the value through, so that query engine results fit
// QUARN_ASSIGN_OR_RETURN in functions that return `Result`.
template <class T>
Result<T> from_sql(query::Result<T> result) {
  if (!result)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(result.error())));
  return std::move(*result);
}

// The scan's rows sorted as strings in batches of `batch_rows`, where the query engine's
// sort would stand: the scan is read whole on the first pull, and its first error is then
// the stream's last item, unchanged.
quarn_sql::SqlBatchStream sorted_on_first_pull(quarn_sql::SqlBatchStream scan,
                                               columnar::SchemaRef schema, size_t batch_rows) {
  using Item = quarn_sql::SqlBatchStream::Item;
  // The lambda below is not mutable, so whatever changes between pulls lives behind a shared
  // pointer.
  struct State {
    quarn_sql::SqlBatchStream scan;
    // Empty until the scan has been read and sorted; its presence keeps later pulls from sorting
    // again.
    std::optional<BatchStream> sorted;
    // Set once an error has been handed out, so the next pull ends the stream instead of resuming
    // a failed scan or sort.
    bool done = false;
  };
  auto state = std::make_shared<State>(State{std::move(scan), std::nullopt, false});
  return quarn_sql::SqlBatchStream::from_fn(
      [state, schema = std::move(schema), batch_rows]() -> Item {
        if (state->done) return std::nullopt;
        if (!state->sorted) {
          std::vector<columnar::RecordBatchRef> batches;
          // Nothing can be emitted until the last input row is known, so the batches of the whole
          // column are held here at once. A read error drops those gathered so far.
          while (auto item = state->scan.next()) {
            if (!item->has_value()) {
              state->done = true;
              return std::unexpected(std::move(*item).error());
            }
            batches.push_back(std::move(**item));
          }
          auto sorted = sorted_string_rows(std::move(batches), schema, batch_rows);
          if (!sorted) {
            state->done = true;
            // The stream carries SQL errors, so a sort failure is converted here and converted
            // back by `engine_errors` further out.
            return std::unexpected(quarn_core::quarn_error_to_sql_error(sorted.error()));
          }
          state->sorted.emplace(std::move(*sorted));
        }
        // The pull that does the sort falls through to here and also delivers the first sorted
        // batch.
        auto item = state->sorted->next();
        if (!item) return std::nullopt;
        if (!item->has_value()) {
          state->done = true;
          return std::unexpected(quarn_core::quarn_error_to_sql_error(item->error()));
        }
        return std::move(**item);
      });
}

}  // namespace

// Works one item per pull and reads nothing ahead. An error item is converted and passed on
// without closing the stream here; what follows it is up to `input`.
BatchStream engine_errors(quarn_sql::SqlBatchStream input) {
  return BatchStream::from_fn([input = std::move(input)]() mutable
                              -> runtime::StreamItem<columnar::RecordBatchRef, QuarnError> {
    auto item = input.next();
    if (!item) return std::nullopt;
    if (!item->has_value()) {
      return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(*item).error()));
    }
    return std::move(**item);
  });
}

Result<BatchStream> scan_training_column(const DatasetPtr& dataset, std::string_view column,
                                         uint32_t chunk_size, bool sorted) {
  const quarn_core::Field* field = quarn_core::field_by_path(dataset->manifest->schema, column);
  if (!field) {
    return std::unexpected(
        quarn_core::invalid_input_error_owned(fmt::format("No column with name {}", column)));
  }
  // Used only for the "0/<rows>" log line; it does not bound the scan.
  QUARN_ASSIGN_OR_RETURN(uint64_t total_rows, sum_fragment_row_counts(*dataset));
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset));
  const bool use_spilling = may_spill(quarn_core::field_arrow_data_type(*field));
  scanner.set_with_row_id();
  // The ordering is applied to the projected scan rather than by the scanner: the
  // scanner's sort keys name top-level columns only, and a dotted path must sort too.
  scanner.set_order_by(std::nullopt);
  QUARN_TRY(project_by_column_names(scanner, {std::string(column)}));
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, scanner_create_plan(scanner));
  // Strings are sorted by `sorted_string_rows`, which never spills; other types by the
  // engine's sort.
  const bool sort_strings = sorted && sorts_as_strings(plan->schema()->field(0)->type());
  if (sorted && !sort_strings) {
    // The key must be resolved before the plan is moved into the sort node, because it is looked
    // up in the plan's schema.
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef key,
                           from_sql(query::column(column, *plan->schema())));
    std::vector<query::PhysicalSortExpr> keys{
        query::PhysicalSortExpr{std::move(key), /*descending=*/false, /*nulls_first=*/true}};
    QUARN_ASSIGN_OR_RETURN(plan, from_sql(query::sort_exec(std::move(keys), std::move(plan))));
  }
  quarn_sql::ExecutionOptions options;
  options.use_spilling = use_spilling;
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlBatchStream batches, quarn_sql::execute_plan(plan, options));
  if (sort_strings) {
    // Asked for with the same options as the execution, to get the batch size the engine's own
    // sort would use.
    QUARN_ASSIGN_OR_RETURN(quarn_sql::SessionContextRef context,
                           quarn_sql::shared_session_context(options));
    batches = sorted_on_first_pull(std::move(batches), plan->schema(),
                                   size_t(context->config().batch_size));
  }
  // Chunks are cut after sorting, so their boundaries fall in the final row order: 9000 rows at a
  // chunk size of 4096 give 4096, 4096 and 808.
  quarn_sql::SqlSchemaStream chunked = quarn_sql::rechunk_stream(
      quarn_sql::SqlSchemaStream{plan->schema(), std::move(batches)}, chunk_size);

  std::string job_id = base::Uuid::new_v4().to_string();
  base::log_info(kScalarTrainingLogTarget, "Starting index training job with id {} on column {}",
                 job_id, column);
  base::log_info(kScalarTrainingLogTarget, "Training index (job_id={}): 0/{}", job_id, total_rows);
  return training_progress_stream(engine_errors(std::move(chunked.batches)), std::move(job_id),
                                  std::string(column));
}

Result<BatchStream> DatasetTrainingSource::sorted_training_stream(uint32_t chunk_size) {
  return consume(chunk_size, /*sorted=*/true);
}

Result<BatchStream> DatasetTrainingSource::unsorted_training_stream(uint32_t chunk_size) {
  return consume(chunk_size, /*sorted=*/false);
}

Result<BatchStream> DatasetTrainingSource::consume(uint32_t chunk_size, bool sorted) {
  if (!dataset_) {
    return std::unexpected(QuarnError::internal("a training source gives one stream only"));
  }
  // The dataset leaves the source before the scan is planned, so a call that fails, for example on
  // a missing column, uses the source up as well.
  DatasetPtr dataset = std::move(dataset_);
  dataset_.reset();
  return scan_training_column(dataset, column_, chunk_size, sorted);
}

}  // namespace quarn
