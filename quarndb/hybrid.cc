/*
 * Answers a vector query that carries a text search by running two searches and fusing their
 * results. `hybrid_query_execute` splits the caller's parameters into two queries, and `run_both`
 * is used twice, first to start the searches and then to drain their streams.
 * `fuse_hybrid_results` does the rest without touching the table: it gives the two lists matching
 * columns, joins each into one batch, prepares the scores, calls the reranker, and only then cuts
 * the rows and drops `_rowid`. Ranking must come before scaling, and `_rowid` must stay until the
 * reranker has run, since both searches request it for the fusion.
 */
#include "quarndb/hybrid.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/columnar/compute/arithmetic.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-io/io_pool.h"
#include "quarn/dataset/scanner.h"

namespace quarndb {

namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using columnar::RecordBatchRef;
using columnar::SchemaRef;
using quarn::kDistanceColumn;
using quarn::kScoreColumn;
using quarn_core::kRowIdColumn;

using Batches = std::vector<RecordBatchRef>;

// Runs `fts` on the storage pool while the caller runs `vector`, and waits for both, so
// that no search outlives the call. The full-text side's failure is the answer when both
// fail.
template <class Fts, class Vector>
auto run_both(Fts fts, Vector vector)
    -> Result<std::pair<typename std::invoke_result_t<Fts>::value_type,
                        typename std::invoke_result_t<Vector>::value_type>> {
  // `fts` may hold references to the caller's locals, so its future is waited for before any
  // result is looked at; returning early on a vector failure would leave the pool task using a
  // dead stack frame.
  auto fts_future = quarn_io::io_pool().spawn_blocking(std::move(fts));
  auto vector_result = vector();
  auto fts_result = fts_future.get();
  // Two results are nested here: the outer one fails when the pool task itself did not finish, the
  // inner one carries the search's own error, which is passed on unchanged.
  if (!fts_result.has_value()) {
    return std::unexpected(DatabaseError::runtime(
        fmt::format("the full-text search did not finish: {}", fts_result.error().to_string())));
  }
  if (!fts_result->has_value()) return std::unexpected(std::move(fts_result->error()));
  if (!vector_result.has_value()) return std::unexpected(std::move(vector_result.error()));
  return std::pair(std::move(**fts_result), std::move(*vector_result));
}

// Stops at the first failed item; the batches read up to then are dropped, so a partly read list
// is not fused.
Result<Batches> read_all(QueryResultStream stream) {
  Batches batches;
  while (auto item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    batches.push_back(std::move(**item));
  }
  return batches;
}

// `schema` with its first field named `from` renamed `to` (type, nullability and field
// metadata kept).
SchemaRef rename_first(const SchemaRef& schema, std::string_view from, std::string_view to) {
  // This is a copy of the field list, and `with_name` puts a new field into it, so the schema
  // shared with the batches is not altered. Without a match the fields stay as they were.
  columnar::Fields fields = schema->fields();
  for (columnar::FieldRef& field : fields) {
    if (field->name() == from) {
      field = field->with_name(std::string(to));
      break;
    }
  }
  return columnar::Schema::make(std::move(fields), schema->metadata());
}

SchemaRef score_and_row_id(std::string_view score) {
  return columnar::Schema::make(
      {Field::make(std::string(score), DataType::float32(), false),
       Field::make(std::string(kRowIdColumn), DataType::uint64(), false)});
}

// The schemas of the two lists: each its first batch's; an empty list borrows the other's
// with the score column renamed, since the reranker lines the two up by position.
std::pair<SchemaRef, SchemaRef> list_schemas(const Batches& vector, const Batches& fts) {
  // Once this case is out of the way, at least one list has a front batch. With vector batches of
  // [`_distance`, `_rowid`] and no text batches, the text side becomes [`_score`, `_rowid`], with
  // both columns at the same positions.
  if (vector.empty() && fts.empty()) {
    return {score_and_row_id(kDistanceColumn), score_and_row_id(kScoreColumn)};
  }
  if (fts.empty()) {
    const SchemaRef& schema = vector.front()->schema();
    return {schema, rename_first(schema, kDistanceColumn, kScoreColumn)};
  }
  const SchemaRef& schema = fts.front()->schema();
  if (vector.empty()) return {rename_first(schema, kScoreColumn, kDistanceColumn), schema};
  return {vector.front()->schema(), schema};
}

// Both callers ask for the index before they look at the row count, which is why a missing column
// is reported for empty batches too.
Result<int> score_column(const columnar::RecordBatch& batch, std::string_view column) {
  const std::optional<int> index = batch.schema()->index_of(column);
  if (!index) {
    return std::unexpected(DatabaseError::invalid_input(
        fmt::format("expected column {} not found in rank. found columns {}", column,
                    column_names_debug(*batch.schema()))));
  }
  return *index;
}

// Float32 values as Int32 keys in IEEE total order (-0.0 before 0.0, NaNs by sign at the
// two ends), since the columnar order counts -0.0 and 0.0, and all NaNs, as equal. Other
// columns rank in their own order.
ArrayRef total_order_keys(const ArrayRef& column) {
  const auto* floats = dynamic_cast<const columnar::Float32Array*>(column.get());
  if (floats == nullptr) return column;
  std::vector<std::optional<int32_t>> keys(static_cast<size_t>(floats->length()));
  for (int64_t i = 0; i < floats->length(); ++i) {
    // The key stays unset, so a null score remains null and the ranking can place it first.
    if (floats->is_null(i)) continue;
    const int32_t bits = std::bit_cast<int32_t>(floats->value(i));
    // Positive floats already sort by their bits read as an integer. Negative ones sort backwards,
    // so their lower 31 bits are flipped while the sign bit stays: -0.0 (0x80000000) becomes -1,
    // just below 0.0, which stays 0.
    keys[static_cast<size_t>(i)] = bits < 0 ? bits ^ INT32_MAX : bits;
  }
  return columnar::Int32Array::from(std::span<const std::optional<int32_t>>(keys));
}

}  // namespace

// The schema is copied out before `*this` is moved into the closure, which then owns the batch.
// The lambda is `mutable` because `next()` empties the captured stream.
quarn_sql::SqlSchemaStream SingleBatchStream::into_schema_stream() && {
  SchemaRef schema = schema_;
  return {std::move(schema),
          quarn_sql::SqlBatchStream::from_fn(
              [self = std::move(*this)]() mutable -> quarn_sql::SqlBatchStream::Item {
                std::optional<RecordBatchRef> batch = self.next();
                if (!batch) return std::nullopt;
                return std::move(*batch);
              })};
}

Result<SingleBatchStream> hybrid_query_execute(const VectorQueryBuilder& builder) {
  const VectorQueryParams& params = builder.params();
  QueryBuilder fts_search = new_query_builder(builder.table());
  // The assignment replaces all plain parameters, so `with_row_id()` has to follow it; the other
  // way round, the caller's flag would overwrite the request.
  fts_search.plain_params() = params.base;
  fts_search.with_row_id();
  VectorQueryParams vector_params = params;
  vector_params.base.with_row_id = true;
  // Only the copy loses its text search. `params` still refers to the builder's parameters, from
  // which the fusion later takes the query text, the limit and the caller's own `_rowid` choice.
  vector_params.base.full_text.reset();
  VectorQueryBuilder vector_search(builder.table(), std::move(vector_params));

  // The caller's options are not used: both searches run at the default batch size.
  QUARN_ASSIGN_OR_RETURN(
      auto streams, run_both([&fts_search] { return query_execute(fts_search); },
                             [&vector_search] { return vector_query_execute(vector_search); }));
  // The pool task owns the text stream while this thread reads the other member of the pair, so
  // the two reads share no stream.
  QUARN_ASSIGN_OR_RETURN(
      auto lists,
      run_both([fts = std::move(streams.first)]() mutable { return read_all(std::move(fts)); },
               [&streams] { return read_all(std::move(streams.second)); }));
  // `run_both` puts the text side first, whereas the fusion expects the vector side first, hence
  // the swap.
  return fuse_hybrid_results(params, std::move(lists.second), std::move(lists.first));
}

Result<SingleBatchStream> fuse_hybrid_results(const VectorQueryParams& params, Batches vector,
                                              Batches fts) {
  const QueryParams& base = params.base;
  auto [vector_schema, fts_schema] = list_schemas(vector, fts);
  // Joining an empty list still gives a batch with the borrowed schema and no rows, so the steps
  // below need no special case for it.
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef vector_batch,
                         columnar::compute::concat_batches(vector_schema, vector));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef fts_batch,
                         columnar::compute::concat_batches(fts_schema, fts));
  // Ranks replace the raw scores and are then scaled like them: distances 0.2, 0.1, 0.9 become
  // ranks 2, 1, 3 and then 0.5, 0.0, 1.0. Plain scaling would give 0.125, 0.0, 1.0.
  if (base.normalization == ScoreNormalization::Rank) {
    QUARN_ASSIGN_OR_RETURN(vector_batch, hybrid_rank_scores(vector_batch, kDistanceColumn));
    QUARN_ASSIGN_OR_RETURN(fts_batch, hybrid_rank_scores(fts_batch, kScoreColumn));
  }
  QUARN_ASSIGN_OR_RETURN(vector_batch, hybrid_normalize_scores(vector_batch, kDistanceColumn));
  QUARN_ASSIGN_OR_RETURN(fts_batch, hybrid_normalize_scores(fts_batch, kScoreColumn));

  std::shared_ptr<ResultReranker> reranker =
      base.reranker ? base.reranker : std::make_shared<RRFReranker>(RRFReranker::kDefaultK);
  // Checked before `full_text` is dereferenced, but after both lists are prepared, so a missing
  // score column is reported ahead of a missing text search.
  if (!base.full_text) {
    return std::unexpected(DatabaseError::runtime("there should be an FTS search"));
  }
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef fused,
                         reranker->rerank_hybrid(base.full_text->query, vector_batch, fts_batch));
  if (!fused->schema()->index_of(kRelevanceScoreColumn)) {
    return std::unexpected(DatabaseError::schema(fmt::format(
        "rerank_hybrid must return a RecordBatch with a column named {}", kRelevanceScoreColumn)));
  }
  // The cut keeps the leading rows, so it relies on the reranker returning the best ones first.
  // The cast to `int64_t` cannot overflow, because the limit is below the row count in this
  // branch.
  const uint64_t limit = base.limit.value_or(10);
  if (static_cast<uint64_t>(fused->num_rows()) > limit) {
    QUARN_ASSIGN_OR_RETURN(fused, fused->slice(0, static_cast<int64_t>(limit)));
  }
  // A reranker need not carry `_rowid` through; there is then nothing to remove.
  if (!base.with_row_id && fused->schema()->index_of(kRowIdColumn)) {
    QUARN_ASSIGN_OR_RETURN(fused, fused->drop_column(kRowIdColumn));
  }
  return SingleBatchStream(std::move(fused));
}

Result<RecordBatchRef> hybrid_rank_scores(const RecordBatchRef& batch, std::string_view column) {
  QUARN_ASSIGN_OR_RETURN(int index, score_column(*batch, column));
  if (batch->num_rows() == 0) return batch;
  const ArrayRef keys = total_order_keys(batch->column(index));
  QUARN_ASSIGN_OR_RETURN(
      auto ranks, columnar::compute::rank(*keys, {.descending = false, .nulls_first = true}));
  // The cast is needed because `hybrid_normalize_scores`, which runs next on the same column,
  // accepts nothing but Float32.
  QUARN_ASSIGN_OR_RETURN(ArrayRef as_float, columnar::compute::cast(*ranks, DataType::float32()));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef ranked, batch->replace_column(index, std::move(as_float)));
  return ranked;
}

Result<RecordBatchRef> hybrid_normalize_scores(const RecordBatchRef& batch,
                                               std::string_view column) {
  QUARN_ASSIGN_OR_RETURN(int index, score_column(*batch, column));
  if (batch->num_rows() == 0) return batch;
  const columnar::Array& scores = *batch->column(index);
  if (scores.type().id() != columnar::TypeId::Float32) {
    return std::unexpected(DatabaseError::invalid_input(fmt::format(
        "expected column {} to be Float32, found {}", column, scores.type().to_string())));
  }
  QUARN_ASSIGN_OR_RETURN(columnar::Scalar max_scalar, columnar::compute::max(scores));
  QUARN_ASSIGN_OR_RETURN(columnar::Scalar min_scalar, columnar::compute::min(scores));
  // With no non-null value both extremes fall back to 0.0, so the divisor is 0.0 and the batch is
  // returned unchanged below.
  const float max = max_scalar.value<columnar::Float32Type>().value_or(0.0f);
  const float min = min_scalar.value<columnar::Float32Type>().value_or(0.0f);
  // When the range is NaN the comparison below is false, so NaN itself becomes the divisor and
  // reaches the division.
  const float range = max - min;
  // Scores this close together would be blown up into noise; scale by the largest instead.
  const float divisor = range < 0.0001f ? max : range;
  // Equal scores of 0.0 end here; dividing would turn them into NaN. Equal scores of 2.0 go on
  // with divisor 2.0 and all become 0.0.
  if (divisor == 0.0f) return batch;
  // Shifting first puts the smallest score at 0.0: for 1.0 and 3.0 this gives 0.0 and 2.0, and the
  // divisor 2.0 then gives 0.0 and 1.0.
  QUARN_ASSIGN_OR_RETURN(ArrayRef shifted,
                         columnar::compute::subtract(scores, columnar::Scalar::float32(min)));
  QUARN_ASSIGN_OR_RETURN(ArrayRef scaled,
                         columnar::compute::divide(*shifted, columnar::Scalar::float32(divisor)));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef normalized,
                         batch->replace_column(index, std::move(scaled)));
  return normalized;
}

}  // namespace quarndb
