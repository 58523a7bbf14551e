#pragma once

// The ranking core of the full-text index: WAND (weak AND) top-k search under BM25 over one
// posting list per query token, and the phrase check over token positions.
//
// A search keeps one `PostingCursor` per token, sorted by the row id each stands on. The
// cursors' upper bounds (the most a token can add to any row's score) let the search skip
// every row whose bound sum cannot reach the lowest score kept: with a wand factor of 1.0
// the result is exactly the best `limit` rows; a larger factor skips more rows at the risk
// of missing some.
//
// Everything here works on lists a search loaded itself and runs in the caller's thread
// without locks; the mask is shared read-only. The lists come from storage: a list whose
// rows are out of order or whose positions are missing gives wrong matches or an `Index`
// error, never a stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-core/mask.h"
#include "quarn-index/scalar/inverted/bm25.h"
#include "quarn-index/scalar/inverted/posting_list.h"
#include "quarn-index/scalar/inverted/token_set.h"

namespace quarn_index {

struct PostingCursor {
  PostingList list;
  std::shared_ptr<const quarn_core::RowIdMask> mask;
  // The place in the list; the cursor is exhausted once it is not below the list's size.
  size_t index = 0;
  uint32_t token_id = 0;
  // The token's place in the phrase: a row matches when every token stands at a common base
  // position plus its `query_position`.
  int32_t query_position = 0;
  // The most this token adds to any row's score.
  float upper_bound = 0.0f;
  // idf × 2.2 of the token, fixed with the cursor.
  float idf_weight = 0.0f;

  bool exhausted() const { return index >= list.size(); }
  // The row id at `index`, or none when exhausted.
  std::optional<uint64_t> current_row_id() const;
};

// The cursor stands on the list's first row that the mask selects. Its bound is the list's
// max score, or idf × 2.2 without one.
PostingCursor new_posting_cursor(PostingList list,
                                 std::shared_ptr<const quarn_core::RowIdMask> mask,
                                 uint32_t token_id, int32_t query_position, uint64_t doc_count);
// Moves the cursor to the first row id not below `least` (binary search from `index`), then
// on to the first row the mask selects. Never moves backwards.
void posting_cursor_advance(PostingCursor& cursor, uint64_t least);

struct ScoredDoc {
  uint64_t row_id = 0;
  float score = 0.0f;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

struct WandState {
  // The last row handed out; rows are handed out once each, in ascending order.
  std::optional<uint64_t> current_doc;
  uint64_t doc_count = 0;
  std::vector<PostingCursor> cursors;
  // The number of cursors the search was given, exhausted ones included: a phrase needs
  // every one of them.
  size_t query_token_count = 0;
  // A min-heap: the lowest score on top under the IEEE total order, and of equal scores the
  // highest row id, so that of two equal scores the lower row id stays.
  std::vector<ScoredDoc> candidates;
  float threshold = 0.0f;
};

// Drops the exhausted cursors and sorts the others.
WandState new_wand_state(uint64_t doc_count, std::vector<PostingCursor> cursors);

// The best `limit` rows as (row id, score), ascending by row id. A phrase search keeps only
// rows that hold every token at consecutive query positions; a phrase with a token whose
// list is empty (under the mask) matches nothing.
// The document statistics come from a loaded index's set or from a set in memory; both
// give the same scores for the same contents.
Result<std::vector<std::pair<uint64_t, float>>> wand_search(WandState& state, bool phrase,
                                                            uint64_t limit, float wand_factor,
                                                            const DocSet& docs);
Result<std::vector<std::pair<uint64_t, float>>> wand_search(WandState& state, bool phrase,
                                                            uint64_t limit, float wand_factor,
                                                            const StoredDocSet& docs);

// The steps of the search, exposed for tests of their rules.
// The next row whose bound sum reaches the threshold, or none when no row is left.
Result<std::optional<uint64_t>> wand_next(WandState& state);
// The place of the first cursor at which the running sum of upper bounds reaches the
// threshold (a NaN sum never does), or none.
std::optional<size_t> find_pivot(const WandState& state);
// Advances, of the cursors standing below `least`, the one with the shortest list (the
// first of equal lengths) to `least`; then sorts again and drops exhausted cursors.
Result<void> advance_shortest(WandState& state, uint64_t least);
// The sum, in cursor order, of the contributions of the cursors standing on `row_id`.
Result<float> wand_bm25_score(const WandState& state, uint64_t row_id, const DocSet& docs);
Result<float> wand_bm25_score(const WandState& state, uint64_t row_id, const StoredDocSet& docs);
// Whether the cursors, all standing on one row, hold their tokens at p + query_position for
// some p. A list without positions or without the row is an `Index` error
// "positions must exist".
Result<bool> phrase_positions_match(std::span<const PostingCursor> cursors);
// The row id at `place`; a place outside the list is an `Index` error.
Result<uint64_t> posting_row_id(const PostingList& list, size_t place);

}  // namespace quarn_index
