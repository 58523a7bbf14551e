/*
 * Fuses the vector and full-text results of a hybrid query by row position. Reranking reads the
 * row identifiers of both inputs, sums the contributions of each list into one map, joins the
 * batches without repeated rows, and reorders the columns by fused score. Identifiers are checked
 * before the join so that an error can name the input it came from. The join checks them again on
 * the combined batch, because it can also be called on its own. The class methods forward to the
 * free functions, and no state outlives a call.
 */
#include "quarndb/rerankers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "platform/base/quoted.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "quarn-core/datatypes/schema.h"

namespace quarndb {

namespace {

using columnar::RecordBatch;
using columnar::RecordBatchRef;
using quarn_core::kRowIdColumn;

// A float as the struct-form debug text writes it: the shortest text that reads back the
// same value, with ".0" on whole numbers and an exponent outside [1e-4, 1e16).
std::string float_debug(float value) {
  // NaN and infinity have to leave here: their text holds no 'e', which the exponent branch below
  // searches for.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const float magnitude = std::fabs(value);
  // Zero is tested by itself because it lies below 1e-4 and would otherwise be written with an
  // exponent. The upper bound limits fixed text to 16 digits before the point, well within the
  // buffer.
  const bool plain = magnitude == 0.0f || (magnitude >= 1e-4f && magnitude < 1e16f);
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (plain) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e-07" as "1.5e-7", "1e+16" as "1e16".
  const size_t e = text.find('e');
  // For 1e-7 the text is "1e-07", so the exponent starts as "-07"; the sign is noted and cut, the
  // leading zero dropped, and the parts rejoin as "1e-7".
  std::string exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  if (exponent.front() == '-' || exponent.front() == '+') exponent.erase(0, 1);
  // The bound of size - 1 keeps one digit even if the exponent were all zeros.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// The values of a batch's `_rowid` column; `missing` gives the error text when there is
// none.
template <class Missing>
Result<std::span<const uint64_t>> row_ids_of(const RecordBatch& batch, Missing missing) {
  // The span returned at the end owns nothing: it views the column's values, so the batch must
  // outlive it.
  const std::optional<int> index = batch.schema()->index_of(kRowIdColumn);
  // `missing` is a callable so that the column list is only put together when the lookup has
  // failed.
  if (!index) return std::unexpected(DatabaseError::invalid_input(missing()));
  const auto* ids = dynamic_cast<const columnar::UInt64Array*>(batch.column(*index).get());
  if (ids == nullptr) {
    return std::unexpected(DatabaseError::invalid_input(
        fmt::format("expected column {} to be UInt64, found {}", kRowIdColumn,
                    batch.column(*index)->type().to_string())));
  }
  // A null identifies no row, and the value under it would tie unrelated rows together.
  if (ids->null_count() > 0) {
    return std::unexpected(DatabaseError::invalid_input(fmt::format(
        "expected column {} to hold no nulls, found {}", kRowIdColumn, ids->null_count())));
  }
  return ids->values();
}

// The result batch of one search; `side` names it in the error.
Result<std::span<const uint64_t>> result_row_ids(const RecordBatch& batch, std::string_view side) {
  return row_ids_of(batch, [&] {
    return fmt::format("expected column {} not found in {}. found columns {}", kRowIdColumn, side,
                       column_names_debug(*batch.schema()));
  });
}

}  // namespace

std::string column_names_debug(const columnar::Schema& schema) {
  std::string names;
  for (const columnar::FieldRef& field : schema.fields()) {
    // The separator goes in front of a name once `names` holds text, so a schema without columns
    // gives "[]".
    names += (names.empty() ? "" : ", ") + base::debug_quoted(field->name());
  }
  return "[" + names + "]";
}

Result<RecordBatchRef> ResultReranker::merge_hybrid_results(
    const RecordBatchRef& vector_results, const RecordBatchRef& fts_results) const {
  // The namespace qualifier is required: the bare name would find this member again and recurse
  // without end.
  return quarndb::merge_hybrid_results(vector_results, fts_results);
}

std::string RRFReranker::debug() const {
  return "RRFReranker { k: " + float_debug(k_) + " }";
}

Result<RecordBatchRef> RRFReranker::rerank_hybrid(std::string_view query,
                                                  const RecordBatchRef& vector_results,
                                                  const RecordBatchRef& fts_results) const {
  return rrf_rerank_hybrid(*this, query, vector_results, fts_results);
}

void rrf_accumulate(std::span<const uint64_t> row_ids, float k, RrfScores& scores) {
  for (size_t i = 0; i < row_ids.size(); ++i) {
    // Positions count from zero, so with k = 60 the first row adds 1/60 and the second 1/61.
    const float contribution = 1.0f / (static_cast<float>(i) + k);
    // A new identifier starts at this contribution; for a known one try_emplace changes nothing
    // and the sum is extended below.
    auto [slot, inserted] = scores.try_emplace(row_ids[i], contribution);
    if (!inserted) slot->second += contribution;
  }
}

Result<RecordBatchRef> rrf_rerank_hybrid(const RRFReranker& reranker, std::string_view,
                                         const RecordBatchRef& vector_results,
                                         const RecordBatchRef& fts_results) {
  QUARN_ASSIGN_OR_RETURN(std::span<const uint64_t> vector_ids,
                         result_row_ids(*vector_results, "vector_results"));
  QUARN_ASSIGN_OR_RETURN(std::span<const uint64_t> fts_ids,
                         result_row_ids(*fts_results, "fts_results"));
  RrfScores scores;
  // Enough for two lists that share no row, so the map does not rehash while filling.
  scores.reserve(vector_ids.size() + fts_ids.size());
  // With k = 60, vector ids {1, 2} and full-text ids {2, 3} give row 2 the score 1/61 + 1/60, row
  // 1 gets 1/60 and row 3 gets 1/61, so the final order is 2, 1, 3.
  rrf_accumulate(vector_ids, reranker.k(), scores);
  rrf_accumulate(fts_ids, reranker.k(), scores);

  QUARN_ASSIGN_OR_RETURN(RecordBatchRef merged, merge_hybrid_results(vector_results, fts_results));
  // The unchecked lookup and the cast below rely on the merge, which fails unless its combined
  // batch has a UInt64 `_rowid` without nulls.
  const int id_column = *merged->schema()->index_of(kRowIdColumn);
  const auto& merged_ids = static_cast<const columnar::UInt64Array&>(*merged->column(id_column));
  std::vector<float> fused;
  fused.reserve(static_cast<size_t>(merged->num_rows()));
  // Every merged row came from one of the two lists, so its identifier has a score.
  for (uint64_t id : merged_ids.values()) fused.push_back(scores.at(id));

  const columnar::ArrayRef fused_column = columnar::Float32Array::from(std::move(fused));
  // `order` lists row positions, best score first. Applying the same list to each column and to
  // the scores keeps the values of a row together.
  QUARN_ASSIGN_OR_RETURN(auto order,
                         columnar::compute::sort_to_indices(*fused_column, {.descending = true}));
  std::vector<columnar::ArrayRef> columns;
  columns.reserve(static_cast<size_t>(merged->num_columns()) + 1);
  for (const columnar::ArrayRef& column : merged->columns()) {
    QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef taken, columnar::compute::take(*column, *order));
    columns.push_back(std::move(taken));
  }
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef ranked, columnar::compute::take(*fused_column, *order));
  columns.push_back(std::move(ranked));

  columnar::Fields fields = merged->schema()->fields();
  // Appended last, matching the place of the ranked scores in `columns`; fields and columns must
  // stay in the same order.
  fields.push_back(columnar::Field::make(std::string(kRelevanceScoreColumn),
                                         columnar::DataType::float32(), false));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef out,
                         RecordBatch::make(columnar::Schema::make(std::move(fields)),
                                           std::move(columns), merged->num_rows()));
  return out;
}

Result<RecordBatchRef> merge_hybrid_results(const RecordBatchRef& vector_results,
                                            const RecordBatchRef& fts_results) {
  // Vector rows come first, and that order alone decides which copy of a shared row survives
  // below.
  const RecordBatchRef inputs[] = {vector_results, fts_results};
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef combined,
                         columnar::compute::concat_batches(fts_results->schema(), inputs));
  QUARN_ASSIGN_OR_RETURN(std::span<const uint64_t> ids, row_ids_of(*combined, [&] {
                           return fmt::format(
                               "could not find expected column {} while merging results. found "
                               "columns {}",
                               kRowIdColumn, column_names_debug(*combined->schema()));
                         }));
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  // A plain bool array, since std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  auto keep = std::make_unique<bool[]>(ids.size());
  // insert reports true only for the first sighting: ids 1, 2, 2, 3 give the mask true, true,
  // false, true.
  for (size_t i = 0; i < ids.size(); ++i) keep[i] = seen.insert(ids[i]).second;
  const auto mask = columnar::BooleanArray::from(std::span<const bool>(keep.get(), ids.size()));
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef kept,
                         columnar::compute::filter_record_batch(*combined, *mask));
  return kept;
}

}  // namespace quarndb
