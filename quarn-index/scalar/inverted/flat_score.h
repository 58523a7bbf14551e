#pragma once

// Scoring of rows that a full-text index does not hold yet (rows written after it was
// built). Each row is tokenised with the index's analyzer and scored with BM25 against the
// index's own statistics (document count, average length, posting-list lengths), so that
// its score ranks beside the scores of the indexed search.
//
// The query is a bag of distinct tokens: no phrase check is made, and a token repeated in
// the query counts once. A row's document length is the number of its tokens that are
// query tokens (repeats kept), not all of its tokens.
//
// A context belongs to one stream stage and one thread at a time; it shares the index's
// posting-list reader (read-only) and owns its analyzer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-index/scalar/inverted/posting_reader.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn-index/scalar/inverted/tokenizer.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

struct FlatFtsContext {
  // The text column of the rows to score.
  std::string column;
  // Used for posting-list lengths only.
  std::shared_ptr<const InvertedListReader> inverted_list;
  // Every distinct query token with its id in the index, none when the index lacks it;
  // sorted by text, which is the order the scores are summed in.
  std::vector<std::pair<std::string, std::optional<uint32_t>>> query_token_ids;
  std::unique_ptr<TokenAnalyzer> tokenizer;
  uint64_t doc_count = 0;
  // total_tokens / doc_count, both as 32-bit floats.
  float average_length = 0.0f;
};

// The context of `query_text` (tokenised whole, quotes included, as the indexed search does)
// over `index`'s statistics. Fails only when the analyzer cannot be cloned.
Result<FlatFtsContext> flat_fts_context(const InvertedIndex& index, std::string column,
                                        std::string_view query_text);

// The scores of one batch, which holds the text column and `_rowid`: a batch of
// `fts_schema()` with the rows whose score is above 0 (NaN is dropped), in input order. A
// missing text column, or one that is not Utf8 or LargeUtf8 ("Expecting Utf8 or LargeUtf8,
// found <type>"), is `Internal`; a batch without a UInt64 `_rowid` is `Arrow`; an unreadable
// posting length is the reader's error.
Result<columnar::RecordBatchRef> flat_fts_score_batch(FlatFtsContext& context,
                                                      const columnar::RecordBatch& batch);

// The stream stage: every input batch scored by `flat_fts_score_batch`, each failure the
// error item of its batch and never the end; the input's own errors pass unchanged.
BatchStream flat_fts_score(FlatFtsContext context, BatchStream input);

}  // namespace quarn_index
