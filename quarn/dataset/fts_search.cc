/*
 * Plans a full-text query as two searches whose results are merged. The columns come from the
 * query or, if it names none, from the top-level text columns with an inverted index. For each
 * column the index records go to `FtsExec`, and a scan of the fragments the index does not cover
 * goes to `FlatFtsExec`. Both outputs are united, reduced to the best score per row id, sorted and
 * cut to the scanner's limit.
 */
#include "quarn/dataset/fts_search.h"

#include <fmt/format.h>

#include "platform/query/operators.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/io/exec/fts.h"
#include "quarn/io/exec/utils.h"

namespace quarn {

namespace {

using columnar::TypeId;

bool is_plain_text(const quarn_core::Field& field) {
  // A logical type that has no columnar counterpart counts as not text, so the column is passed
  // over instead of failing the search.
  Result<columnar::DataType> type = quarn_core::logical_type_to_arrow(field.logical_type);
  return type && (type->id() == TypeId::Utf8 || type->id() == TypeId::LargeUtf8);
}

// The top-level text columns whose index is inverted.
Result<std::vector<std::string>> inverted_text_columns(const Scanner& scanner) {
  std::vector<std::string> columns;
  // Visits the top-level fields without descending into children, so a nested text column has to
  // be named in the query.
  for (const quarn_core::Field& field : scanner.dataset_schema().fields) {
    if (!is_plain_text(field)) continue;
    QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                           load_scalar_index_for_column(*scanner.dataset, field.name));
    if (!index) continue;
    QUARN_ASSIGN_OR_RETURN(ScalarIndexType type,
                           detect_scalar_index_type(*scanner.dataset, *index, field.name));
    if (type == ScalarIndexType::Inverted) columns.push_back(field.name);
  }
  return columns;
}

}  // namespace

Result<query::PlanRef> plan_full_text_search(const Scanner& scanner, const FilterSplit& split,
                                             const quarn_index::FullTextSearchQuery& query) {
  std::vector<std::string> columns = query.columns;
  if (columns.empty()) {
    QUARN_ASSIGN_OR_RETURN(columns, inverted_text_columns(scanner));
    if (columns.empty()) {
      return std::unexpected(quarn_core::invalid_input_error(
          "Cannot perform full text search unless an INVERTED index has been created on at "
          "least one column"));
    }
  }
  // The search keeps the scanner's limit best rows; the offset is skipped above this plan.
  quarn_index::FullTextSearchQuery searched = full_text_query_columns(query, columns);
  // Overwrites the query's own limit: with query limit 1 and no scanner limit, every match is
  // returned.
  searched.limit = scanner.limit;

  std::vector<FtsColumnInput> inputs;
  for (const std::string& column : columns) {
    QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                           load_scalar_index_for_column(*scanner.dataset, column));
    // Checks that some index exists, not its kind.
    if (!index) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Column {} has no inverted index", column)));
    }
    // Several records may share one index name, each covering different fragments, so they are
    // loaded by name.
    QUARN_ASSIGN_OR_RETURN(IndexList records, load_indices_by_name(*scanner.dataset, index->name));
    QUARN_ASSIGN_OR_RETURN(std::vector<quarn_table::Fragment> uncovered,
                           unindexed_fragments(*scanner.dataset, index->name));
    // An empty plan with the search schema stands in when the index covers every fragment, so each
    // input has a child plan.
    query::PlanRef unindexed = query::empty_exec(quarn_index::fts_schema());
    if (!uncovered.empty()) {
      QUARN_ASSIGN_OR_RETURN(unindexed,
                             scan_unindexed_rows(scanner, split, column, std::move(uncovered)));
    }
    inputs.push_back(FtsColumnInput{column, std::move(records), std::move(unindexed)});
  }
  FtsIndexMap index_map;
  // Copies the records, and must do so before `inputs` is moved into the flat node.
  for (const FtsColumnInput& input : inputs) index_map[input.column] = input.indices;

  QUARN_ASSIGN_OR_RETURN(PrefilterSource source, plan_prefilter_source(scanner, split));
  query::PlanRef indexed = FtsExec::make(scanner.dataset, std::move(index_map), searched, source);
  query::PlanRef flat = FlatFtsExec::make(scanner.dataset, std::move(inputs), searched);

  QUARN_ASSIGN_OR_RETURN(query::PlanRef unioned,
                         from_sql(query::union_exec({std::move(indexed), std::move(flat)})));
  // A row id can come from both columns of a two-column search, so its rows must meet in one
  // partition for the aggregate to merge them.
  query::PlanRef merged = query::round_robin_repartition_exec(std::move(unioned), 1);
  // Taken before `merged` is moved into the aggregate.
  const columnar::SchemaRef schema = merged->schema();
  const int row_id = int(*schema->index_of(std::string(quarn_core::kRowIdColumn)));
  const int score = int(*schema->index_of("_score"));
  QUARN_ASSIGN_OR_RETURN(
      query::PlanRef best,
      from_sql(query::aggregate_exec(
          {{query::column(std::string(quarn_core::kRowIdColumn), row_id),
            std::string(quarn_core::kRowIdColumn)}},
          {query::AggregateExpr{query::AggregateFunction::Max, query::column("_score", score),
                                "_score"}},
          std::move(merged))));
  // Looked up again because the aggregate has its own output schema.
  const int best_score = int(*best->schema()->index_of("_score"));
  query::PhysicalSortExpr by_score{query::column("_score", best_score), /*descending=*/true,
                                   /*nulls_first=*/false};
  // The union can hold more rows than the limit, so the cut is repeated after sorting; without a
  // limit the sort keeps every row.
  return from_sql(query::sort_exec({std::move(by_score)}, std::move(best), scanner.limit));
}

}  // namespace quarn
