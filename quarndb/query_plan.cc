/*
 * Turns a table query into an execution plan by configuring one scanner over the dataset and
 * asking that scanner for its plan. A plain query takes the same route as a vector query, only
 * without a query vector, so the nearest-search steps pass it by. With two or more query vectors
 * the column's type decides: a list column gets them merged into one query, any other column gets
 * one sub-plan per vector, planned on the I/O pool and joined by a union. The order of the scanner
 * steps matters, since later settings overwrite earlier ones.
 */
#include "quarndb/query_plan.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "platform/base/quoted.h"
#include "platform/columnar/compute/cast.h"
#include "platform/query/operators.h"
#include "platform/query/physical_expr.h"
#include "platform/runtime/join_set.h"
#include "quarn-io/io_pool.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/io/exec/knn.h"

namespace quarndb {

namespace {

using columnar::DataType;
using columnar::TypeId;

// The vector dimension of a query vector: its number of values, which must fit the
// inference's signed 32-bit dimension.
Result<int32_t> query_dimension(const columnar::Array& vector) {
  // Checked before the cast below, which would otherwise turn a longer length into a wrong,
  // possibly negative, dimension.
  if (vector.length() > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(DatabaseError::invalid_input(fmt::format(
        "Query vector has {} values, more than any vector column can hold", vector.length())));
  }
  return static_cast<int32_t>(vector.length());
}

Result<std::string> column_or_inferred(const std::optional<std::string>& column,
                                       const quarn::Dataset& dataset,
                                       const columnar::Array& vector) {
  // A column named by the caller is returned as given, without looking it up; whether it exists
  // and holds vectors is checked later in plan_vector_query. Only an unnamed column needs the
  // vector's length.
  if (column) return *column;
  QUARN_ASSIGN_OR_RETURN(int32_t dimension, query_dimension(vector));
  return infer_vector_column(*quarn_core::schema_to_arrow(dataset.manifest->schema), dimension);
}

// The query vectors of a list-of-vectors column as one fixed-size-list query, one row per
// vector. Every vector must be Float32 and as long as the first: the values are regrouped
// by the first one's length, so a shorter or longer vector would shift every later one.
Result<columnar::ArrayRef> merge_query_vectors(const std::vector<columnar::ArrayRef>& vectors) {
  // The caller must pass at least one vector, since front() is read unchecked; plan_vector_query
  // only comes here with two or more.
  const int64_t dimension = vectors.front()->length();
  std::vector<float> values;
  values.reserve(static_cast<size_t>(dimension) * vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    const auto* floats = dynamic_cast<const columnar::Float32Array*>(vectors[i].get());
    if (floats == nullptr) {
      return std::unexpected(DatabaseError::invalid_input(fmt::format(
          "Query vectors of a list-of-vectors column must be Float32 arrays, but query vector "
          "{} is {}",
          i, vectors[i]->type().to_string())));
    }
    // Vectors of 2 and 6 values would give 8 values in all, which still divides evenly into four
    // rows of 2, so the regrouping below could not notice the mismatch by itself.
    if (floats->length() != dimension) {
      return std::unexpected(DatabaseError::invalid_input(
          fmt::format("Query vector {} has {} values, but the first query vector has {}", i,
                      floats->length(), dimension)));
    }
    values.insert(values.end(), floats->values().begin(), floats->values().end());
  }
  // The vectors lie back to back, so the list size alone marks where each begins: (4, 4) and (4,
  // -4) become the values 4, 4, 4, -4 with list size 2, which is two rows.
  QUARN_ASSIGN_OR_RETURN(auto merged, columnar::FixedSizeListArray::make(
                                          columnar::Float32Array::from(std::move(values)),
                                          static_cast<int32_t>(dimension)));
  return columnar::ArrayRef(std::move(merged));
}

// A byte-vector column compares byte values, so the Float32 query becomes bytes. A value
// that is no byte fails the cast rather than turning into a null that would silently drop
// out of every distance.
Result<columnar::ArrayRef> cast_query_to_bytes(const columnar::ArrayRef& vector) {
  // A fixed-size-list query keeps its list size and changes only its element type; any other query
  // is taken as a flat array of values and becomes a flat byte array.
  const DataType& type = vector->type();
  DataType target = type.id() == TypeId::FixedSizeList
                        ? DataType::fixed_size_list(DataType::uint8(), type.list_size())
                        : DataType::uint8();
  // With safe off, a value outside the byte range, such as 300, comes back as an error and not as
  // a null.
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef cast,
                         columnar::compute::cast(*vector, target, {.safe = false}));
  return cast;
}

// Narrows the scanner to the selected column names or named expressions. Any other selection
// matches neither branch and leaves the scanner's projection as it stands. The function is applied
// twice to the same scanner, so a second call with the same selection has to be harmless.
Result<void> apply_selection(quarn::Scanner& scanner, const ColumnSelection& selection) {
  if (const auto* columns = std::get_if<ColumnSelection::Columns>(&selection.value)) {
    QUARN_TRY(quarn::project_by_column_names(scanner, columns->names));
  } else if (const auto* exprs = std::get_if<ColumnSelection::Expressions>(&selection.value)) {
    QUARN_TRY(quarn::project_expressions(scanner, exprs->columns));
  }
  return {};
}

// Hands the filter to the scanner in the form it arrived in. Setting SQL text or an expression
// yields no result to check here, so the unsupported form is the one error this function itself
// returns.
Result<void> apply_filter(quarn::Scanner& scanner, const RowFilter& filter) {
  if (const auto* sql = std::get_if<RowFilter::Sql>(&filter.value)) {
    quarn::scanner_set_filter_text(scanner, sql->text);
  } else if (const auto* expr = std::get_if<query::LogicalExpr>(&filter.value)) {
    scanner.filter = quarn::ScanFilter::expression(*expr);
  } else {
    // The scanner has no Substrait decoder; refusing keeps the filter from being dropped.
    return std::unexpected(DatabaseError::not_supported(
        "Substrait filters are not yet supported by the scanner; give the filter as SQL text "
        "or as an expression"));
  }
  return {};
}

// An unset value stays unset and so is not confused with zero: no limit means all rows, while a
// limit of 0 is passed on as 0.
std::optional<int64_t> as_signed(std::optional<uint64_t> value) {
  // Values above the signed range wrap negative, which the scanner refuses by name.
  if (!value) return std::nullopt;
  // The largest unsigned value, 18446744073709551615, becomes -1 here.
  return static_cast<int64_t>(*value);
}

Result<query::PlanRef> plan_vector_query(const quarn::DatasetPtr& dataset,
                                         const VectorQueryParams& params,
                                         const QueryExecOptions& options);

// One sub-plan per query vector, planned concurrently; the first failure to arrive is the
// answer, and destroying the set drops the sub-plans still running.
Result<query::PlanRef> plan_each_vector(const quarn::DatasetPtr& dataset,
                                        const VectorQueryParams& params,
                                        const QueryExecOptions& options) {
  using Planned = std::pair<size_t, std::shared_ptr<Result<query::PlanRef>>>;
  runtime::JoinSet<Planned> set;
  const runtime::PoolHandle pool = quarn_io::io_pool();
  for (size_t i = 0; i < params.query_vectors.size(); ++i) {
    VectorQueryParams one = params;
    one.query_vectors = {params.query_vectors[i]};
    // Each task owns its copy of the parameters, cut down to one query vector, and its own
    // reference to the dataset, so it depends on nothing in this stack frame. The index travels
    // with the result because tasks finish in any order.
    set.spawn_blocking(pool, [dataset, one = std::move(one), options, i]() -> Planned {
      return {i,
              std::make_shared<Result<query::PlanRef>>(plan_vector_query(dataset, one, options))};
    });
  }
  std::vector<query::PlanRef> plans(params.query_vectors.size());
  while (auto joined = set.join_next()) {
    // Two failures are told apart: here the task itself did not finish, whereas below it finished
    // and brought back a planning error, which is passed on unchanged.
    if (!joined->has_value()) {
      return std::unexpected(DatabaseError::runtime(fmt::format(
          "planning one query vector did not finish: {}", joined->error().to_string())));
    }
    auto& [i, planned] = **joined;
    if (!planned->has_value()) return std::unexpected(std::move(planned->error()));
    // Storing by index puts the plans back in the order of the query vectors, which the union
    // relies on when it numbers them.
    plans[i] = std::move(**planned);
  }
  return union_query_plans(plans);
}

// Steps on a scanner that holds a nearest-vector search; nothing when it holds none.
template <class F>
void on_nearest(quarn::Scanner& scanner, F f) {
  // Settings made through this helper reach only an existing search, so the same steps can run for
  // plain queries.
  if (scanner.nearest) f(*scanner.nearest);
}

// Builds the plan for zero, one or several query vectors. Several vectors over a column that is no
// list go through plan_each_vector, which calls back here with one vector each, so the recursion
// is one level deep.
Result<query::PlanRef> plan_vector_query(const quarn::DatasetPtr& dataset,
                                         const VectorQueryParams& params,
                                         const QueryExecOptions& options) {
  const QueryParams& base = params.base;
  std::optional<std::string> column = params.column;
  columnar::ArrayRef vector = params.query_vectors.empty() ? nullptr : params.query_vectors[0];

  if (params.query_vectors.size() >= 2) {
    // The first vector's length stands for all of them in the inference. The column is settled
    // before the split, but the sub-plans receive the original params and infer again when no
    // column was named.
    QUARN_ASSIGN_OR_RETURN(column, column_or_inferred(column, *dataset, *vector));
    const quarn_core::Field* field = quarn_core::field_by_path(dataset->manifest->schema, *column);
    if (field == nullptr) {
      return std::unexpected(DatabaseError::schema(fmt::format("Column {} not found", *column)));
    }
    // A list column holds several vectors per row, so the query vectors together form one search;
    // for other columns each vector is a search of its own.
    if (quarn_core::field_arrow_data_type(*field).id() != TypeId::List) {
      return plan_each_vector(dataset, params, options);
    }
    QUARN_ASSIGN_OR_RETURN(vector, merge_query_vectors(params.query_vectors));
  }

  QUARN_ASSIGN_OR_RETURN(quarn::Scanner scanner, quarn::new_dataset_scanner(dataset));
  if (vector) {
    // After the multivector branch the column is already set, so this simply returns it. Inferring
    // from the merged array would go by its row count and not by the vector dimension.
    QUARN_ASSIGN_OR_RETURN(column, column_or_inferred(column, *dataset, *vector));
    QUARN_ASSIGN_OR_RETURN(quarn::VectorColumnType vector_type,
                           quarn::check_vector_column(dataset->manifest->schema, *column));
    if (vector_type.element_type.id() == TypeId::UInt8) {
      QUARN_ASSIGN_OR_RETURN(vector, cast_query_to_bytes(vector));
    }
    // The offset is skipped among these k rows by the limit step, not added to k.
    QUARN_TRY(quarn::scanner_nearest(scanner, *column, vector, base.limit.value_or(10)));
  }
  // Limit and offset apply to plain queries too. For a vector query with limit 5 and offset 3, the
  // search finds 5 rows and 2 are left.
  QUARN_TRY(quarn::scanner_limit(scanner, as_signed(base.limit), as_signed(base.offset)));
  // Runs after scanner_nearest, because before that call the scanner holds no search to set these
  // on.
  on_nearest(scanner, [&](quarn_index::Query& nearest) {
    nearest.nprobes = params.nprobes;
    if (params.ef) nearest.ef = params.ef;
    nearest.lower_bound = params.lower_bound;
    nearest.upper_bound = params.upper_bound;
    nearest.use_index = params.use_index;
  });
  scanner.set_prefilter(base.prefilter);
  QUARN_TRY(apply_selection(scanner, base.selection));
  if (base.with_row_id) scanner.set_with_row_id(true);
  scanner.set_batch_size(options.max_rows_per_batch);
  if (base.indexed_only) {
    // Must follow the use_index setting above: searching indexed rows only needs the index, so it
    // overrides a caller's choice to go without one.
    on_nearest(scanner, [](quarn_index::Query& nearest) { nearest.use_index = true; });
    scanner.set_index_only_search(true);
  }
  // Again, so that the projection after the flags above is the selection's.
  QUARN_TRY(apply_selection(scanner, base.selection));
  if (base.filter) QUARN_TRY(apply_filter(scanner, *base.filter));
  if (base.full_text) QUARN_TRY(quarn::set_full_text_query(scanner, *base.full_text));
  // Both values are written only when the caller gave them, so that otherwise the scanner's own
  // choice stands.
  on_nearest(scanner, [&](quarn_index::Query& nearest) {
    if (params.refine_factor) nearest.refine_factor = params.refine_factor;
    if (params.distance_type) nearest.metric_type = *params.distance_type;
  });
  QUARN_ASSIGN_OR_RETURN(query::PlanRef plan, quarn::scanner_create_plan(scanner));
  return plan;
}

// Walks the plan depth first, two spaces per level: a child of the root starts at column 2 and its
// schema line at column 4.
void display_into(const query::ExecutionPlan& plan, int depth, bool verbose, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + plan.display() + "\n";
  if (verbose) out += indent + "  schema: " + plan.schema()->to_string() + "\n";
  for (const query::PlanRef& child : plan.children()) {
    display_into(*child, depth + 1, verbose, out);
  }
}

}  // namespace

Result<std::string> infer_vector_column(const columnar::Schema& schema,
                                        std::optional<int32_t> dimension) {
  std::vector<std::string> candidates;
  // Only top-level fields are looked at, so a vector inside a struct is not a candidate.
  for (const columnar::FieldRef& field : schema.fields()) {
    auto dim = quarn::get_vector_dim(field->type());
    if (!dim.has_value()) continue;  // not a vector column: no obstacle
    // Without a dimension every vector column counts, so the inference then succeeds only if the
    // table has exactly one.
    if (!dimension || *dim == *dimension) candidates.push_back(field->name());
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    return std::unexpected(DatabaseError::invalid_input(
        fmt::format("No vector column found to match with the query vector dimension: {}",
                    dimension.value_or(0))));
  }
  std::string names;
  for (const std::string& name : candidates) {
    names += (names.empty() ? "" : ", ") + base::debug_quoted(name);
  }
  return std::unexpected(DatabaseError::schema(fmt::format(
      "More than one vector columns found, please specify which column to create index or "
      "query: [{}]",
      names)));
}

Result<query::PlanRef> plan_table_query(const quarn::DatasetPtr& dataset, const TableQuery& query,
                                        const QueryExecOptions& options) {
  // Converting a plain query leaves a single planning path to maintain. Past this test the value
  // must hold VectorQueryParams, or std::get would throw.
  if (const auto* plain = std::get_if<QueryParams>(&query.value)) {
    return plan_vector_query(dataset, new_vector_query(*plain), options);
  }
  return plan_vector_query(dataset, std::get<VectorQueryParams>(query.value), options);
}

Result<query::PlanRef> union_query_plans(const std::vector<query::PlanRef>& plans) {
  if (plans.empty()) return std::unexpected(DatabaseError::invalid_input("No plans provided"));
  // The first plan's schema names the columns for all of them. Since the columns are taken by
  // position, the plans must share one column layout.
  const columnar::SchemaRef first = plans.front()->schema();
  std::vector<query::PlanRef> projected;
  projected.reserve(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
    // The literal is the plan's place in the input, so a result row with query_index 1 belongs to
    // the second query vector.
    exprs.emplace_back(query::literal(query::ScalarValue::int32(static_cast<int32_t>(i))),
                       std::string(kQueryIndexColumn));
    for (int c = 0; c < first->num_fields(); ++c) {
      const std::string& name = first->field(c)->name();
      exprs.emplace_back(query::column(name, c), name);
    }
    auto projection = query::projection_exec(std::move(exprs), plans[i]);
    if (!projection)
      return std::unexpected(quarn_core::sql_error_to_quarn_error(projection.error()));
    projected.push_back(std::move(*projection));
  }
  auto unioned = query::union_exec(std::move(projected));
  if (!unioned) return std::unexpected(quarn_core::sql_error_to_quarn_error(unioned.error()));
  // The union of two single-partition plans has two partitions; dealing them into one lets the
  // caller read a single stream. Rows of different queries may therefore arrive interleaved, and
  // query_index tells them apart.
  return query::round_robin_repartition_exec(std::move(*unioned), 1);
}

std::string explain_plan_text(const query::ExecutionPlan& plan, bool verbose) {
  std::string out;
  display_into(plan, 0, verbose, out);
  return out;
}

}  // namespace quarndb
