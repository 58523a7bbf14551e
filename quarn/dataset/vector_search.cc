/*
 * Turns a nearest-neighbour request into an execution plan. `scanner_nearest` checks the query
 * vector, flattens it and stores it on the scanner, and `plan_nearest` reads it back later, so the
 * two must run in that order. Planning then takes one of two routes: a flat search that computes a
 * distance for the rows it reads, or a search through a vector index and its deltas. The index
 * route can recompute distances from stored vectors, and it unions in a flat search of the
 * fragments the index does not cover. The steps communicate through the `_distance` column, which
 * the sorts and range filters here look up by name.
 */
#include "quarn/dataset/vector_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "platform/base/half.h"
#include "platform/base/uuid.h"
#include "platform/query/operators.h"
#include "quarn-sql/planner.h"
#include "quarn/dataset/index_deltas.h"
#include "quarn/dataset/indexed_scan.h"
#include "quarn/dataset/indices.h"
#include "quarn/io/exec/knn.h"
#include "quarn/io/exec/projection.h"
#include "quarn/io/exec/scalar_index.h"
#include "quarn/io/exec/scan.h"
#include "quarn/io/exec/take.h"
#include "quarn/io/exec/utils.h"

namespace quarn {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

// `plan_knn_distance` whose distances, over `few_rows` (a top-k's candidates), are computed
// in the consumer's turn rather than on the pool.
Result<query::PlanRef> plan_knn_distance_over(query::PlanRef input, const quarn_index::Query& q,
                                              bool few_rows);

namespace {

QuarnError dim_mismatch(int64_t length, std::string_view column, int64_t dim) {
  return quarn_core::invalid_input_error_owned(
      fmt::format("query dim({}) doesn't match the column {} vector dim({})", length, column, dim));
}

// The query's values: one vector, or every vector of a List / FixedSizeList query back to
// back.
Result<ArrayRef> query_values(const ArrayRef& query, std::string_view column,
                              const VectorColumnType& vector, int64_t dim) {
  // A query that is not a list is a single vector, so its length must equal the column's dimension
  // exactly. It returns before the multivector check below, which means a single vector is also
  // accepted for a List column and later counts as one query vector.
  const TypeId id = query->type().id();
  if (id != TypeId::List && id != TypeId::FixedSizeList) {
    if (query->length() != dim) return std::unexpected(dim_mismatch(query->length(), column, dim));
    return query;
  }
  if (vector.vector_type.id() != TypeId::List) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("Query is multivector but column {}({})is not multivector", column,
                    vector.vector_type.to_string())));
  }
  // A FixedSizeList has one width for all its entries, so a single check covers every vector.
  // `value_offset(0)` matters when the array is a slice: three vectors of dimension 4 give 12
  // values starting at that offset, not at 0.
  if (const auto* fsl = columnar::as<columnar::FixedSizeListArray>(*query)) {
    if (fsl->list_size() != dim)
      return std::unexpected(dim_mismatch(fsl->list_size(), column, dim));
    return fsl->values()->slice(fsl->value_offset(0), fsl->length() * dim);
  }
  const auto& list = static_cast<const columnar::ListArray&>(*query);
  // Entries of a List can differ in length, so each one is checked. Later code cuts the flattened
  // key at multiples of `dim`, and one short vector would shift all those after it.
  for (int64_t i = 0; i < list.length(); ++i) {
    if (list.value_length(i) != dim) {
      return std::unexpected(dim_mismatch(list.value_length(i), column, dim));
    }
  }
  // The offset at `length()` closes the last entry, so the two offsets bound the values in use.
  // With `dim` 4 and offsets 8, 12, 16, the slice starts at 8 and holds 8 values.
  const int64_t first = list.value_offset(0);
  return list.values()->slice(first, list.value_offset(list.length()) - first);
}

// Converts slot by slot, null slots included, and passes the null information on unchanged, so
// positions in the result line up with those of the input.
template <class A, class F>
Result<ArrayRef> convert_floats(const columnar::Float32Array& values, DataType type, F convert) {
  std::vector<typename A::CType> out;
  out.reserve(size_t(values.length()));
  for (float value : values.values()) out.push_back(convert(value));
  auto made = A::make(std::move(type), std::move(out), values.nulls());
  if (!made) return std::unexpected(quarn_core::arrow_error_to_quarn_error(made.error()));
  return ArrayRef(std::move(*made));
}

// The values in the column's element type: unchanged when they have it, converted from
// Float32 for a float column.
Result<ArrayRef> element_values(const ArrayRef& values, std::string_view column,
                                const DataType& element) {
  if (values->type() == element) return values;
  const auto* floats = columnar::as<columnar::Float32Array>(*values);
  // Conversion starts from Float32 and nothing else. A Float64 query on a Float32 column ends in
  // the error below, and so does a Float32 query on a column whose elements are not floats.
  if (floats != nullptr) {
    switch (element.id()) {
      case TypeId::Float16:
        return convert_floats<columnar::Float16Array>(
            *floats, element, [](float v) { return base::float_to_half_bits(v); });
      case TypeId::Float32:
        return convert_floats<columnar::Float32Array>(*floats, element, [](float v) { return v; });
      case TypeId::Float64:
        return convert_floats<columnar::Float64Array>(*floats, element,
                                                      [](float v) { return double(v); });
      default:
        break;
    }
  }
  return std::unexpected(quarn_core::invalid_input_error_owned(
      fmt::format("Column {} has element type {} and the query vector is {}", column,
                  element.to_string(), values->type().to_string())));
}

query::LogicalExpr distance_column() {
  return query::col(std::string(kDistanceColumn));
}

// The result is a logical expression. `filter_over` resolves it against a plan's output, so that
// plan must already produce the distance column.
query::LogicalExpr distance_compared(query::Operator op, float bound) {
  return query::binary(distance_column(), op, query::lit(query::ScalarValue::float32(bound)));
}

// The SQL engine's filter over `plan` with `predicate` planned against its output.
Result<query::PlanRef> filter_over(query::PlanRef plan, const query::LogicalExpr& predicate) {
  // The predicate is resolved against the plan's output schema before `plan` is moved into the
  // filter node. A column the predicate names must therefore be in that output, not merely in the
  // dataset.
  const quarn_sql::Planner planner(plan->schema());
  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef physical, planner.create_physical_expr(predicate));
  return from_sql(query::filter_exec(std::move(physical), std::move(plan)));
}

// A plain cast of a value above the int64 maximum would turn negative. Clamping keeps it a very
// large limit, which is also what a saturated product from `saturating_product` becomes.
int64_t fetch_of(uint64_t k) {
  return int64_t(std::min<uint64_t>(k, uint64_t(std::numeric_limits<int64_t>::max())));
}

// The flat search: the query fragments' vector column and filter columns, deleted rows as
// nulls, the residual filter, the distances.
Result<query::PlanRef> plan_flat_search(const Scanner& scanner, const FilterSplit& split) {
  const quarn_index::Query& q = *scanner.nearest;
  std::vector<std::string> columns = {q.column};
  if (split.residual) {
    for (std::string& name : quarn_sql::column_names_in_expr(*split.residual)) {
      columns.push_back(std::move(name));
    }
  }
  quarn_core::Projection projection = empty_projection(scanner.dataset_schema());
  for (const std::string& name : columns) {
    QUARN_ASSIGN_OR_RETURN(projection, projection_add_column(std::move(projection), name));
  }
  query::PlanRef input;
  // With an index part, the scalar index supplies the rows. Without one, the query fragments are
  // scanned for the projected columns plus the row id.
  if (split.index_part) {
    QUARN_ASSIGN_OR_RETURN(input, scalar_indexed_scan(scanner, split, projection));
  } else {
    auto schema =
        std::make_shared<const quarn_core::Schema>(quarn_core::projection_to_schema(projection));
    QUARN_ASSIGN_OR_RETURN(
        input, scan_query_fragments(scanner, /*with_row_id=*/true,
                                    /*with_row_address=*/false,
                                    /*make_deletions_null=*/true, std::move(schema), std::nullopt));
  }
  // The filter has to run before the distance step, because that step ends by keeping k rows.
  // Filtering afterwards could leave fewer than k rows even when more matches exist.
  if (split.residual) {
    QUARN_ASSIGN_OR_RETURN(input, filter_over(std::move(input), *split.residual));
  }
  return plan_knn_distance(std::move(input), q);
}

// An unset refine factor counts as 1, so multiplying by it leaves k as it is.
uint64_t refine_or_one(const quarn_index::Query& q) {
  return q.refine_factor.value_or(1);
}

// Saturates instead of wrapping. A wrapped product would be a wrong and possibly tiny row limit:
// 2^63 times 2 would wrap to 0 and keep no rows.
uint64_t saturating_product(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// The SQL engine's sort on `_distance` ascending, nulls last, keeping `fetch` rows.
Result<query::PlanRef> nearest_first(query::PlanRef plan, uint64_t fetch) {
  // Looked up while `plan` is still held here, since the sort below takes it over.
  auto key = query::column(kDistanceColumn, *plan->schema());
  if (!key) return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(key).error()));
  // With nulls last, a null distance takes a slot only when real distances run out. Distances 0.4,
  // null, 0.1 with a fetch of 2 give 0.1 and 0.4.
  std::vector<query::PhysicalSortExpr> keys = {
      query::PhysicalSortExpr{std::move(*key), /*descending=*/false, /*nulls_first=*/false}};
  return from_sql(query::sort_exec(std::move(keys), std::move(plan), fetch_of(fetch)));
}

// The partition choice and the partition searches of every delta for one query vector.
Result<query::PlanRef> plan_ann(const Scanner& scanner, const quarn_index::Query& q,
                                const IndexList& deltas, const PrefilterSource& source,
                                const VectorIndexOpener& opener) {
  std::vector<std::string> uuids;
  uuids.reserve(deltas.size());
  for (const quarn_table::IndexMetadata& delta : deltas) {
    uuids.push_back(base::Uuid(delta.uuid).to_string());
  }
  // The partition node becomes the input of the sub-index node, and both receive the same query
  // and opener. `uuids` is built in the order of `deltas`, so the two nodes see the deltas in the
  // same order.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const ANNIvfPartitionExec> partitions,
                         ANNIvfPartitionExec::make(scanner.dataset, std::move(uuids), q, opener));
  QUARN_ASSIGN_OR_RETURN(
      std::shared_ptr<const ANNIvfSubIndexExec> search,
      ANNIvfSubIndexExec::make(std::move(partitions), scanner.dataset, deltas, q, source, opener));
  return query::PlanRef(std::move(search));
}

// One indexed search per query vector of a multivector query, scored together.
Result<query::PlanRef> plan_multivector_ann(const Scanner& scanner, const quarn_index::Query& q,
                                            const IndexList& deltas, const PrefilterSource& source,
                                            const VectorIndexOpener& opener) {
  QUARN_ASSIGN_OR_RETURN(int64_t dim, vector_column_dim(scanner.dataset_schema(), q.column));
  // Protects the division below, which derives the number of query vectors from `dim`.
  if (dim <= 0) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("multivector column {} has dimension 0", q.column)));
  }
  QUARN_ASSIGN_OR_RETURN(uint32_t overfetch, xtr_overfetch_setting());
  // `query_values` has stored the vectors back to back and checked their lengths. A key of 384
  // values with dimension 128 therefore means 3 vectors and 3 searches.
  const int64_t n = q.key->length() / dim;
  std::vector<query::PlanRef> searches;
  searches.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    // Each search works on a copy of the query that differs in two fields: the key holds one
    // vector, and the overfetch setting replaces the caller's refine factor. The bounds and k
    // carry over.
    quarn_index::Query single = q;
    single.key = q.key->slice(i * dim, dim);
    single.refine_factor = overfetch;
    QUARN_ASSIGN_OR_RETURN(query::PlanRef search,
                           plan_ann(scanner, single, deltas, source, opener));
    // Each search keeps k times the overfetch, so the scoring node has more than k candidates per
    // vector to combine. With k 10 and an overfetch of 5, that is 50 rows per query vector. The
    // scoring node itself gets the original `q` with the full key.
    QUARN_ASSIGN_OR_RETURN(search,
                           nearest_first(std::move(search), saturating_product(overfetch, q.k)));
    searches.push_back(std::move(search));
  }
  return query::PlanRef(MultivectorScoringExec::make(std::move(searches), q));
}

// The query with the distance type of the index `uuid`, opened as the nodes will open it.
Result<quarn_index::Query> with_index_distance(const Scanner& scanner, const quarn_index::Query& q,
                                               const quarn_table::IndexMetadata& index,
                                               const VectorIndexOpener& opener) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr opened,
                         opener(*scanner.dataset, q.column, base::Uuid(index.uuid).to_string()));
  // Everything but the metric is copied from `q`. Exact distances then use the same measure by
  // which the index picked its candidates, whatever metric `q` carried.
  quarn_index::Query out = q;
  out.metric_type = opened->metric_type();
  return out;
}

Result<quarn_core::Projection> vector_column_projection(const Scanner& scanner,
                                                        const std::string& column) {
  return projection_add_column(empty_projection(scanner.dataset_schema()), column);
}

// Up to this many unindexed rows, and candidates of the indexed side, are read and ranked on
// the consumer's thread: their arithmetic takes microseconds, a task hand-off per fragment
// and per batch far more.
constexpr uint64_t kFewUnindexedRows = 8192;

// True when the fragments' metadata counts at most `kFewUnindexedRows` live rows.
bool few_unindexed_rows(const Dataset& dataset, const std::vector<quarn_table::Fragment>& list) {
  uint64_t rows = 0;
  for (const quarn_table::Fragment& fragment : list) {
    // A fragment without a count in its metadata makes the answer false, so an unknown size is
    // treated as large. The limit is inclusive: 8192 rows are few, 8193 are not.
    std::optional<uint64_t> count = metadata_row_count(dataset, fragment);
    if (!count) return false;
    rows += *count;
    if (rows > kFewUnindexedRows) return false;
  }
  return true;
}

// The flat search of the fragments no delta covers, shaped like `indexed`, unioned with it
// into one partition and re-ranked by exact distance.
Result<query::PlanRef> add_unindexed_fragments(const Scanner& scanner, const FilterSplit& split,
                                               query::PlanRef indexed,
                                               std::vector<quarn_table::Fragment> unindexed,
                                               const quarn_index::Query& exact) {
  // The final ranking recomputes distances from the vectors, so the indexed side must carry the
  // vector column. It already does after a refine pass; otherwise the column is fetched here.
  if (!indexed->schema()->index_of(exact.column)) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Projection projection,
                           vector_column_projection(scanner, exact.column));
    QUARN_ASSIGN_OR_RETURN(indexed,
                           take_step_in_turn(scanner, std::move(indexed), std::move(projection)));
  }
  // Both sides must be small. With k 100 and a refine factor of 10, the candidate bound is 1000
  // and passes; with k 1000 it is 10000, and the work stays on the pool however few the unindexed
  // rows are.
  const bool few = few_unindexed_rows(*scanner.dataset, unindexed) &&
                   saturating_product(exact.k, refine_or_one(exact)) <= kFewUnindexedRows;
  QUARN_ASSIGN_OR_RETURN(query::PlanRef scan, scan_unindexed_rows(scanner, split, exact.column,
                                                                  std::move(unindexed), few));
  // This already cuts the flat side to its k nearest rows, so the union below stays small even
  // when many unindexed rows were scanned.
  QUARN_ASSIGN_OR_RETURN(query::PlanRef flat, plan_knn_distance_over(std::move(scan), exact, few));
  // The flat side has its own column set and order. Projecting it to the indexed side's schema
  // lets the two be unioned.
  QUARN_ASSIGN_OR_RETURN(flat, project_to_schema(std::move(flat), indexed->schema()));
  // These handles keep both schemas alive for the references `a` and `b` below.
  const columnar::SchemaRef flat_schema = flat->schema();
  const columnar::SchemaRef indexed_schema = indexed->schema();
  const columnar::Schema& a = *flat_schema;
  const columnar::Schema& b = *indexed_schema;
  // Compares the number, names, types and order of the fields. Other differences, such as
  // nullability, do not count as a mismatch.
  bool same = a.num_fields() == b.num_fields();
  for (int i = 0; same && i < a.num_fields(); ++i) {
    same = a.field(i)->name() == b.field(i)->name() && a.field(i)->type() == b.field(i)->type();
  }
  if (!same) {
    return std::unexpected(QuarnError::internal(
        fmt::format("the flat search of unindexed fragments gives {} but the indexed search {}",
                    a.to_string(), b.to_string())));
  }
  QUARN_ASSIGN_OR_RETURN(query::PlanRef unioned,
                         from_sql(query::union_exec({std::move(flat), std::move(indexed)})));
  // Brings the union down to one partition, so the final sort ranks rows from both sides against
  // each other.
  query::PlanRef merged = query::round_robin_repartition_exec(std::move(unioned), 1);
  // Distances from the index can be approximate and may not compare fairly with the flat side's.
  // Measuring every row again with the same query and metric makes the last top-k consistent.
  return plan_knn_distance_over(std::move(merged), exact, few);
}

// The search through index `chosen` and every delta of its name.
Result<query::PlanRef> plan_indexed_search(const Scanner& scanner, const FilterSplit& split,
                                           const VectorColumnType& vector,
                                           const quarn_table::IndexMetadata& chosen,
                                           const VectorIndexOpener& opener) {
  const quarn_index::Query& q = *scanner.nearest;
  // A factor of 0 would make the candidate limit below k times 0, so the search would keep
  // nothing. The check sits on the index route because the flat route does not use the factor.
  if (q.refine_factor && *q.refine_factor == 0) {
    return std::unexpected(quarn_core::invalid_input_error("Refine factor can not be zero"));
  }
  QUARN_ASSIGN_OR_RETURN(IndexList deltas, load_indices_by_name(*scanner.dataset, chosen.name));
  QUARN_ASSIGN_OR_RETURN(PrefilterSource source, plan_prefilter_source(scanner, split));
  query::PlanRef node;
  if (vector.vector_type.id() == TypeId::List) {
    QUARN_ASSIGN_OR_RETURN(node, plan_multivector_ann(scanner, q, deltas, source, opener));
  } else {
    QUARN_ASSIGN_OR_RETURN(node, plan_ann(scanner, q, deltas, source, opener));
  }
  // Keeps more candidates than requested when a refine factor is set. With k 10 and a factor of 5,
  // 50 rows go on and the exact pass cuts them to 10; without a factor, 10 rows remain.
  QUARN_ASSIGN_OR_RETURN(node,
                         nearest_first(std::move(node), saturating_product(q.k, refine_or_one(q))));

  // Refining fetches the stored vectors of the candidates and ranks them again by computed
  // distance, which can reorder what the index returned. Without it, and with no unindexed
  // fragments to add, the index's own distances stay in the output.
  if (q.refine_factor) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Projection projection,
                           vector_column_projection(scanner, q.column));
    QUARN_ASSIGN_OR_RETURN(node,
                           take_step_in_turn(scanner, std::move(node), std::move(projection)));
    QUARN_ASSIGN_OR_RETURN(quarn_index::Query exact,
                           with_index_distance(scanner, q, chosen, opener));
    QUARN_ASSIGN_OR_RETURN(node, plan_knn_distance_over(std::move(node), exact, true));
  }
  // An index-only search stops here, so rows in fragments the index does not cover are absent from
  // its result.
  if (scanner.index_only_search) return node;
  QUARN_ASSIGN_OR_RETURN(std::vector<quarn_table::Fragment> unindexed,
                         unindexed_fragments(*scanner.dataset, chosen.name));
  if (unindexed.empty()) return node;
  // Needed even without a refine factor: the flat side must be measured with the index's metric
  // before the two sides are merged.
  QUARN_ASSIGN_OR_RETURN(quarn_index::Query exact, with_index_distance(scanner, q, chosen, opener));
  return add_unindexed_fragments(scanner, split, std::move(node), std::move(unindexed), exact);
}

}  // namespace

// Nothing is written to the scanner until every check has passed, so a failed call leaves an
// earlier nearest query in place.
Result<void> scanner_nearest(Scanner& scanner, const std::string& column, const ArrayRef& query,
                             uint64_t k) {
  if (!scanner.prefilter && scanner.fragments) {
    return std::unexpected(QuarnError::io(quarn_core::make_boxed_error(
        quarn_core::MessageError("This operation is not supported for fragment scan"))));
  }
  if (k == 0) return std::unexpected(quarn_core::invalid_input_error("k must be positive"));
  if (query->length() == 0) {
    return std::unexpected(
        quarn_core::invalid_input_error("Query vector must have non-zero length"));
  }
  const quarn_core::Schema& schema = scanner.dataset_schema();
  QUARN_ASSIGN_OR_RETURN(VectorColumnType vector, check_vector_column(schema, column));
  QUARN_ASSIGN_OR_RETURN(int64_t dim, vector_column_dim(schema, column));
  QUARN_ASSIGN_OR_RETURN(ArrayRef values, query_values(query, column, vector, dim));
  // Runs after `query_values` because the comparison is with the column's element type; a query
  // still in list form would never match it.
  QUARN_ASSIGN_OR_RETURN(ArrayRef key, element_values(values, column, vector.element_type));
  // Starts from a default query, so a successful call also resets settings such as bounds, refine
  // factor and index use. Those have to be set after this call.
  quarn_index::Query stored;
  stored.column = column;
  stored.key = std::move(key);
  stored.k = k;
  scanner.nearest = std::move(stored);
  return {};
}

Result<query::PlanRef> plan_nearest(const Scanner& scanner, const FilterSplit& split,
                                    const VectorIndexOpener& opener) {
  if (!scanner.nearest) return std::unexpected(quarn_core::invalid_input_error("No nearest query"));
  const quarn_index::Query& q = *scanner.nearest;
  const quarn_core::Schema& schema = scanner.dataset_schema();
  QUARN_ASSIGN_OR_RETURN(VectorColumnType vector, check_vector_column(schema, q.column));
  // Indices record the ids of their fields, not names, so the column path is resolved to a field
  // first.
  const quarn_core::Field* field = quarn_core::field_by_path(schema, q.column);
  if (field == nullptr) return std::unexpected(QuarnError::schema("Vector column not in schema"));
  if (q.use_index) {
    QUARN_ASSIGN_OR_RETURN(IndexListPtr indices, load_indices(*scanner.dataset));
    for (const quarn_table::IndexMetadata& index : *indices) {
      // The first index in the list that includes the field wins. If none does, or the query turns
      // index use off, the flat search below runs.
      if (std::ranges::find(index.fields, field->id) != index.fields.end()) {
        return plan_indexed_search(scanner, split, vector, index, opener);
      }
    }
  }
  return plan_flat_search(scanner, split);
}

Result<query::PlanRef> scan_unindexed_rows(const Scanner& scanner, const FilterSplit& split,
                                           const std::string& column,
                                           std::vector<quarn_table::Fragment> fragments,
                                           bool few_rows) {
  std::vector<std::string> columns = {column};
  // Applies the whole filter to the rows read, not the split parts, so the scalar index plays no
  // role for these fragments. Its columns are read along with the vector column.
  if (split.whole) {
    for (std::string& name : quarn_sql::column_names_in_expr(*split.whole)) {
      columns.push_back(std::move(name));
    }
  }
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema schema,
                         quarn_core::project_schema_columns(scanner.dataset_schema(), columns));
  // Output order is left open because the distance step that follows sorts the rows anyway.
  QUARN_ASSIGN_OR_RETURN(
      std::shared_ptr<const QuarnScanExec> fragments_scan,
      scan_fragments(
          scanner, /*with_row_id=*/true, /*with_row_address=*/false,
          /*make_deletions_null=*/true,
          std::make_shared<const quarn_core::Schema>(std::move(schema)),
          std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(fragments)),
          std::nullopt, /*ordered_output=*/false));
  // The in-turn variant is requested while the node still has its concrete type, before it becomes
  // a general plan reference.
  query::PlanRef scan = few_rows ? fragments_scan->scanning_in_turn() : std::move(fragments_scan);
  if (!split.whole) return scan;
  return filter_over(std::move(scan), *split.whole);
}

// Chooses how the index search learns which rows may match: no restriction, a plan that yields the
// matching row ids, or a scalar index query used directly.
Result<PrefilterSource> plan_prefilter_source(const Scanner& scanner, const FilterSplit& split) {
  if (split.index_part) {
    if (!split.residual && !scanner.prefilter) return NoPrefilterSource{};
    // The index answer alone is not enough when part of the filter lies outside it or its matches
    // need rechecking. The rows are then read and filtered, and just their row ids are passed on.
    if (split.residual || split.index_part->needs_recheck()) {
      quarn_core::Projection row_ids = empty_projection(scanner.dataset_schema());
      row_ids.with_row_id = true;
      QUARN_ASSIGN_OR_RETURN(query::PlanRef rows, scalar_indexed_scan(scanner, split, row_ids));
      return FilteredRowIds{std::move(rows)};
    }
    if (scanner.fragments) {
      return std::unexpected(QuarnError::io(quarn_core::make_boxed_error(
          quarn_core::MessageError("This operation is not supported for fragment scan"))));
    }
    // Here the index answers the complete filter without a recheck, so its result serves directly
    // and no rows are read.
    return ScalarIndexQuery{ScalarIndexExec::make(scanner.dataset, *split.index_part)};
  }
  // Without an index part, the filter restricts the search only when prefiltering is on.
  if (!split.residual || !scanner.prefilter) return NoPrefilterSource{};
  const std::vector<std::string> names = quarn_sql::column_names_in_expr(*split.residual);
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema columns,
                         quarn_core::project_schema_columns(scanner.dataset_schema(), names));
  // Reads just the filter's columns and the row id, since the index search needs to know which
  // rows match and not what they contain.
  QUARN_ASSIGN_OR_RETURN(
      query::PlanRef scan,
      scan_query_fragments(scanner, /*with_row_id=*/true, /*with_row_address=*/false,
                           /*make_deletions_null=*/true,
                           std::make_shared<const quarn_core::Schema>(std::move(columns)),
                           std::nullopt));
  QUARN_ASSIGN_OR_RETURN(query::PlanRef filtered, filter_over(std::move(scan), *split.residual));
  return FilteredRowIds{std::move(filtered)};
}

Result<std::vector<quarn_table::Fragment>> unindexed_fragments(const Dataset& dataset,
                                                               std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(auto covered_per_delta, indexed_fragments_per_delta(dataset, name));
  // Coverage is the union over the deltas: a fragment in at least one of them counts as indexed.
  // With fragments 0 to 4 and deltas covering {0, 1} and {2}, the result is 3 and 4.
  std::set<uint64_t> covered;
  for (const auto& fragments : covered_per_delta) {
    for (const quarn_table::Fragment& fragment : fragments) covered.insert(fragment.id);
  }
  std::vector<quarn_table::Fragment> out;
  // Walking the manifest keeps its order and ignores covered ids that the dataset no longer lists.
  for (const quarn_table::Fragment& fragment : *dataset.manifest->fragments) {
    if (!covered.contains(fragment.id)) out.push_back(fragment);
  }
  return out;
}

Result<query::PlanRef> plan_knn_distance(query::PlanRef input, const quarn_index::Query& q) {
  return plan_knn_distance_over(std::move(input), q, /*few_rows=*/false);
}

Result<query::PlanRef> plan_knn_distance_over(query::PlanRef input, const quarn_index::Query& q,
                                              bool few_rows) {
  QUARN_ASSIGN_OR_RETURN(
      std::shared_ptr<const KNNVectorDistanceExec> distances,
      KNNVectorDistanceExec::make(std::move(input), q.column, q.key, q.metric_type));
  if (few_rows) distances = distances->computing_in_turn();
  query::PlanRef plan = std::move(distances);
  std::optional<query::LogicalExpr> range;
  // The range includes its lower end and excludes its upper end: bounds 0.2 and 0.5 keep a
  // distance of 0.2 and drop 0.5. Either bound may be absent.
  if (q.lower_bound) range = distance_compared(query::Operator::GtEq, *q.lower_bound);
  if (q.upper_bound) {
    query::LogicalExpr upper = distance_compared(query::Operator::Lt, *q.upper_bound);
    range = range ? query::binary(std::move(*range), query::Operator::And, std::move(upper))
                  : std::move(upper);
  }
  // The range applies before the top-k, so k counts rows inside it. For distances 0.1, 0.3, 0.4
  // with a lower bound of 0.2 and k 2, the result is 0.3 and 0.4; sorting first would leave just
  // 0.3.
  if (range) {
    QUARN_ASSIGN_OR_RETURN(plan, filter_over(std::move(plan), *range));
  }

  QUARN_ASSIGN_OR_RETURN(plan, nearest_first(std::move(plan), q.k));
  // Null distances sort last, so they reach this point only when fewer than k rows have a real
  // one. Dropping them means the result can hold fewer than k rows.
  return filter_over(std::move(plan),
                     query::IsExpr{query::IsExpr::Kind::NotNull, distance_column()});
}

}  // namespace quarn
