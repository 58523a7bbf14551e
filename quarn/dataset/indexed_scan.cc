#include "quarn/dataset/indexed_scan.h"

#include <fmt/format.h>

#include "platform/query/operators.h"
#include "quarn-sql/planner.h"
#include "quarn/dataset/indices.h"
#include "quarn/io/exec/projection.h"
#include "quarn/io/exec/rowids.h"
#include "quarn/io/exec/scan.h"
#include "quarn/io/exec/take.h"
#include "quarn/io/exec/utils.h"
#include "quarn/manifest_builder.h"

namespace quarn {

using quarn_core::Projection;
using quarn_core::QuarnError;
using quarn_index::ScalarIndexExpr;

Result<quarn_core::Bitmap32> index_expr_covered_fragments(const Dataset& dataset,
                                                          const ScalarIndexExpr& expr) {
  if (expr.kind() == ScalarIndexExpr::Kind::ColumnQuery) {
    QUARN_ASSIGN_OR_RETURN(std::optional<IndexMetadata> index,
                           load_scalar_index_for_column(dataset, expr.column()));
    if (!index) {
      return std::unexpected(QuarnError::internal(fmt::format(
          "The filter was split for an index on {} but the dataset has none", expr.column())));
    }
    if (!index->fragment_bitmap) {
      return std::unexpected(QuarnError::internal(fmt::format(
          "The index on {} has no fragment bitmap; it cannot answer filters", expr.column())));
    }
    return parse_fragment_bitmap(*index->fragment_bitmap);
  }
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered,
                         index_expr_covered_fragments(dataset, expr.operands()[0]));
  for (size_t i = 1; i < expr.operands().size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 other,
                           index_expr_covered_fragments(dataset, expr.operands()[i]));
    covered &= other;
  }
  return covered;
}

namespace {

Result<Projection> add_expr_columns(Projection projection, const query::LogicalExpr& expr) {
  for (const std::string& name : quarn_sql::column_names_in_expr(expr)) {
    QUARN_ASSIGN_OR_RETURN(projection, projection_add_column(std::move(projection), name));
  }
  return projection;
}

Result<query::PlanRef> filtered(query::PlanRef plan, const query::LogicalExpr& predicate) {
  const quarn_sql::Planner planner(plan->schema());
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr simplified, planner.simplify_expr(predicate));
  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef physical, planner.create_physical_expr(simplified));
  return from_sql(query::filter_exec(std::move(physical), std::move(plan)));
}

}  // namespace

Result<query::PlanRef> scalar_indexed_scan(const Scanner& scanner, const FilterSplit& split,
                                           const Projection& projection,
                                           ScalarIndexLoaderPtr loader) {
  if (!split.index_part || !split.whole) {
    return std::unexpected(
        QuarnError::internal("scalar_indexed_scan needs a filter split with an index part"));
  }
  const ScalarIndexExpr& index_part = *split.index_part;
  const DatasetPtr& dataset = scanner.dataset;

  // 1, 2: the fragments every index of the expression covers, in query order.
  QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 covered_ids,
                         index_expr_covered_fragments(*dataset, index_part));
  auto covered = std::make_shared<std::vector<quarn_table::Fragment>>();
  auto uncovered = std::make_shared<std::vector<quarn_table::Fragment>>();
  // Held here: a scanner's own fragment list lives only in the returned handle, and a
  // range over a temporary's pointee would outlive it.
  const FragmentListPtr fragments = scan_query_fragment_list(scanner);
  for (const quarn_table::Fragment& fragment : *fragments) {
    (covered_ids.contains(uint32_t(fragment.id)) ? covered : uncovered)->push_back(fragment);
  }

  // 3 to 6: the index rows, read and filtered again only where the query needs it.
  query::PlanRef plan =
      MaterializeIndexExec::make(dataset, index_part, std::move(covered), std::move(loader));
  const bool recheck = index_part.needs_recheck();
  if (recheck || split.residual || !projection.field_ids.empty()) {
    Projection wanted = projection;
    wanted.with_row_id = false;
    wanted.with_row_addr = false;
    std::optional<query::LogicalExpr> index_filter;
    if (recheck) {
      QUARN_ASSIGN_OR_RETURN(index_filter, index_part.to_expr());
      QUARN_ASSIGN_OR_RETURN(wanted, add_expr_columns(std::move(wanted), *index_filter));
    }
    if (split.residual) {
      QUARN_ASSIGN_OR_RETURN(wanted, add_expr_columns(std::move(wanted), *split.residual));
    }
    // The index names its rows at once, on the pulling thread; alone in the plan, a lookup's
    // few rows are taken there too. Beside a scan of the fragments it does not cover, the
    // take keeps its own task, so that the union's inputs go on side by side.
    QUARN_ASSIGN_OR_RETURN(
        plan, uncovered->empty() ? take_step_in_turn(scanner, std::move(plan), std::move(wanted))
                                 : take_step(scanner, std::move(plan), std::move(wanted)));
    if (recheck) {
      QUARN_ASSIGN_OR_RETURN(
          plan, filtered(std::move(plan), split.residual ? *split.whole : *index_filter));
    } else if (split.residual) {
      QUARN_ASSIGN_OR_RETURN(plan, filtered(std::move(plan), *split.residual));
    }
  }

  // 7: row addresses of the index rows.
  const bool with_row_address = scanner.with_row_address || projection.with_row_addr;
  if (with_row_address) {
    const size_t end = size_t(plan->schema()->num_fields());
    QUARN_ASSIGN_OR_RETURN(plan, AddRowAddrExec::make(std::move(plan), dataset, end));
  }
  if (uncovered->empty()) return plan;

  // 9: the uncovered fragments, scanned and filtered by the whole filter.
  Projection scan_projection = projection;
  scan_projection.with_row_id = false;
  scan_projection.with_row_addr = false;
  QUARN_ASSIGN_OR_RETURN(scan_projection,
                         add_expr_columns(std::move(scan_projection), *split.whole));
  QUARN_ASSIGN_OR_RETURN(
      std::shared_ptr<const QuarnScanExec> scan,
      scan_fragments(scanner, /*with_row_id=*/true, with_row_address,
                     /*make_deletions_null=*/false,
                     quarn_core::projection_into_schema_ref(std::move(scan_projection)),
                     std::move(uncovered), std::nullopt, scan_ordered_output(scanner)));
  QUARN_ASSIGN_OR_RETURN(query::PlanRef scanned, filtered(std::move(scan), *split.whole));
  QUARN_ASSIGN_OR_RETURN(scanned, project_to_schema(std::move(scanned), plan->schema()));

  // 10: both inputs into one partition. A scan that keeps its order gives the index rows
  // first and then the scanned rows, so that a query pages through one sequence at one
  // version (a limit and offset without an ordering would otherwise take batches as they
  // arrive); otherwise batches pass on as they come.
  QUARN_ASSIGN_OR_RETURN(query::PlanRef merged,
                         from_sql(query::union_exec({std::move(plan), std::move(scanned)})));
  if (scan_ordered_output(scanner)) return query::concat_partitions_exec(std::move(merged));
  return query::round_robin_repartition_exec(std::move(merged), 1);
}

}  // namespace quarn
