/*
 * Ranks rows by BM25 straight from their text, using the statistics of an existing index. The
 * context is made first: it analyses the query once and collects the tokens, the statistics, the
 * posting reader and an analyzer. The stream stage then owns that context and passes it to the
 * scoring of each batch. There the columns are checked, the token weights are read, a scorer built
 * for the batch turns each text into a number, and a filter keeps the positive ones. Batches of
 * one context must be scored one after another, because they share its analyzer.
 */
#include "quarn-index/scalar/inverted/flat_score.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "platform/columnar/builder.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-index/scalar/inverted/bm25.h"

namespace quarn_index {
namespace {

using columnar::DataType;

// The is_transparent tag, with std::equal_to<>, lets the map be searched by string_view, so no
// std::string is built for each token of each row.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The rows of one batch against the query: slot i of the counts is query token i.
class RowScorer {
 public:
  // The idfs must be in the order of query_token_ids, since slot i indexes both. counts_ takes its
  // size from the member idfs_, as the parameter has been moved from by then; idfs_ must therefore
  // stay declared before counts_.
  RowScorer(const FlatFtsContext& context, std::vector<float> idfs)
      : context_(context), idfs_(std::move(idfs)), counts_(idfs_.size(), 0) {
    for (size_t i = 0; i < context.query_token_ids.size(); ++i) {
      slots_.emplace(context.query_token_ids[i].first, i);
    }
  }

  float score(TokenAnalyzer& analyzer, std::string_view text) {
    // The counts are reused from row to row, so without this reset a row would inherit the matches
    // of the one before.
    std::fill(counts_.begin(), counts_.end(), 0u);
    uint32_t doc_length = 0;
    analyzer.tokenize(text, [&](std::string_view token, uint32_t) {
      auto slot = slots_.find(token);
      // Leaving here skips both counters: for the query "cat", the text "cat dog cat cat" ends
      // with a count of 3 and a length of 3.
      if (slot == slots_.end()) return;
      ++counts_[slot->second];
      ++doc_length;
    });
    // The order of every step is fixed, so that equal texts always score equally.
    float norm = static_cast<float>(doc_length) * kBm25B;
    norm = norm / context_.average_length;
    norm = norm + kBm25OneMinusB;
    norm = norm * kBm25K1;
    float score = 0.0f;
    for (size_t i = 0; i < counts_.size(); ++i) {
      const auto tf = static_cast<float>(counts_[i]);
      // A query token missing from the row has tf 0 and adds 0 as long as norm is positive, so it
      // needs no branch.
      score = score + ((tf * kBm25K1PlusOne) / (norm + tf)) * idfs_[i];
    }
    return score;
  }

 private:
  // Held by reference, so the context must outlive the scorer.
  const FlatFtsContext& context_;
  std::vector<float> idfs_;
  std::vector<uint32_t> counts_;
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> slots_;
};

// Returns one weight per query token, in the order of query_token_ids. The first posting length
// that cannot be read ends the call with its error.
Result<std::vector<float>> query_idfs(const FlatFtsContext& context) {
  // A token the index lacks scores as one found in a single indexed document.
  const float unknown = bm25_idf(1, context.doc_count);
  std::vector<float> idfs;
  idfs.reserve(context.query_token_ids.size());
  for (const auto& [token, id] : context.query_token_ids) {
    if (!id) {
      idfs.push_back(unknown);
      continue;
    }
    QUARN_ASSIGN_OR_RETURN(uint64_t length, context.inverted_list->posting_len(*id));
    idfs.push_back(bm25_idf(length, context.doc_count));
  }
  return idfs;
}

// One body serves both string array types. A null row still gets a score, 0, so that the result
// stays aligned with the row ids until the filter removes it.
template <class Texts>
std::shared_ptr<const columnar::Float32Array> score_texts(const Texts& texts, RowScorer& scorer,
                                                          TokenAnalyzer& analyzer) {
  columnar::Float32Builder scores;
  scores.reserve(texts.length());
  for (int64_t row = 0; row < texts.length(); ++row) {
    scores.append(texts.is_null(row) ? 0.0f : scorer.score(analyzer, texts.value(row)));
  }
  return scores.finish();
}

Result<columnar::ArrayRef> row_id_column(const columnar::RecordBatch& batch) {
  const columnar::ArrayRef row_ids = batch.column_by_name(quarn_core::kRowIdColumn);
  if (!row_ids || row_ids->type() != DataType::uint64()) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "flat full-text scoring needs a UInt64 column {}, the batch has {}",
        quarn_core::kRowIdColumn, row_ids ? row_ids->type().to_string() : std::string("none"))));
  }
  return row_ids;
}

}  // namespace

Result<FlatFtsContext> flat_fts_context(const InvertedIndex& index, std::string column,
                                        std::string_view query_text) {
  // A clone is used, so analysing the query and later the rows does not go through the index's own
  // analyzer.
  QUARN_ASSIGN_OR_RETURN(TokenAnalyzer analyzer, index.tokenizer->clone());
  FlatFtsContext context;
  for (const Token& token : analyzer.tokenize(query_text)) {
    context.query_token_ids.emplace_back(token.text, token_set_get(index.tokens, token.text));
  }
  auto& ids = context.query_token_ids;
  // unique removes only neighbours, so the sort must come first: "cat zebra cat" becomes cat, cat,
  // zebra and then cat, zebra. Equal texts have equal ids, so comparing whole pairs leaves no text
  // twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  context.column = std::move(column);
  context.inverted_list = index.inverted_list;
  context.tokenizer = std::make_unique<TokenAnalyzer>(std::move(analyzer));
  context.doc_count = doc_set_len(index.docs);
  context.average_length = doc_set_average_length(index.docs);
  return context;
}

Result<columnar::RecordBatchRef> flat_fts_score_batch(FlatFtsContext& context,
                                                      const columnar::RecordBatch& batch) {
  const columnar::ArrayRef texts = batch.column_by_name(context.column);
  if (!texts) {
    return std::unexpected(QuarnError::internal(
        fmt::format("flat full-text scoring: the batch has no column {}", context.column)));
  }
  // A downcast to the wrong type gives null, so at most one of the two is set and it selects the
  // template instance below.
  auto utf8 = columnar::downcast<columnar::StringArray>(texts);
  auto large = columnar::downcast<columnar::LargeStringArray>(texts);
  if (!utf8 && !large) {
    return std::unexpected(QuarnError::internal(
        fmt::format("Expecting Utf8 or LargeUtf8, found {}", texts->type().to_string())));
  }
  // Checked before the weights are computed, so a malformed batch fails without reading posting
  // lengths.
  QUARN_ASSIGN_OR_RETURN(columnar::ArrayRef row_ids, row_id_column(batch));
  QUARN_ASSIGN_OR_RETURN(std::vector<float> idfs, query_idfs(context));
  RowScorer scorer(context, std::move(idfs));
  std::shared_ptr<const columnar::Float32Array> scores =
      utf8 ? score_texts(*utf8, scorer, *context.tokenizer)
           : score_texts(*large, scorer, *context.tokenizer);
  auto scored = columnar::RecordBatch::make(fts_schema(), {row_ids, scores});
  if (!scored) return std::unexpected(quarn_core::arrow_error_to_quarn_error(scored.error()));
  columnar::BooleanBuilder keep;
  keep.reserve(scores->length());
  // A NaN compares false, so it is dropped with the zeros.
  for (float score : scores->values()) keep.append(score > 0.0f);
  auto kept = columnar::compute::filter_record_batch(**scored, *keep.finish());
  if (!kept) return std::unexpected(quarn_core::arrow_error_to_quarn_error(kept.error()));
  return std::move(*kept);
}

BatchStream flat_fts_score(FlatFtsContext context, BatchStream input) {
  // The closure owns the context and hands it on as a non-const reference, hence mutable. The
  // context holds its analyzer by unique_ptr, so the closure can be moved but not copied.
  return std::move(input).and_then(
      [context = std::move(context)](columnar::RecordBatchRef batch) mutable {
        return flat_fts_score_batch(context, *batch);
      });
}

}  // namespace quarn_index
