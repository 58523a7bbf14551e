#include "quarn-index/scalar/inverted/wand.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quarn_index {
namespace {

constexpr std::string_view kPositionsMustExist = "positions must exist";

// The first place in [from, values.size()) whose value is not below `least`. Written out
// rather than taken from the standard library: stored lists need not be sorted, and a
// search over an unsorted range must still stay inside it and never move backwards.
template <class T>
size_t partition_point_from(std::span<const T> values, size_t from, T least) {
  size_t low = from;
  size_t high = values.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (values[mid] < least) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// The IEEE-754 total order of 32-bit floats as a signed integer key.
int32_t total_order_key(float value) {
  auto bits = std::bit_cast<int32_t>(value);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// The heap's "less" for a min-heap: a is below b on the heap when a must leave later.
bool leaves_later(const ScoredDoc& a, const ScoredDoc& b) {
  const int32_t ka = total_order_key(a.score);
  const int32_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.row_id < b.row_id;
}

// Cursors ascend by current row id, exhausted last. Cursors on one row keep the order of
// their query positions, so a row's score is summed in one order whatever the history.
void sort_cursors(std::vector<PostingCursor>& cursors) {
  std::sort(cursors.begin(), cursors.end(), [](const PostingCursor& a, const PostingCursor& b) {
    const uint64_t ra =
        a.exhausted() ? std::numeric_limits<uint64_t>::max() : a.list.row_ids()[a.index];
    const uint64_t rb =
        b.exhausted() ? std::numeric_limits<uint64_t>::max() : b.list.row_ids()[b.index];
    if (a.exhausted() != b.exhausted()) return b.exhausted();
    if (ra != rb) return ra < rb;
    return a.query_position < b.query_position;
  });
}

QuarnError no_document(std::string_view where) {
  return QuarnError::index(fmt::format("{}: posting cursor has no current document", where));
}

void skip_unselected(PostingCursor& cursor) {
  if (cursor.mask->selects_all()) return;
  const auto rows = cursor.list.row_ids();
  while (cursor.index < rows.size() && !cursor.mask->selected(rows[cursor.index])) ++cursor.index;
}

// The positions of `row_id` in one cursor's list.
Result<std::span<const int32_t>> positions_of(const PostingCursor& cursor, uint64_t row_id) {
  const PostingList& list = cursor.list;
  if (!list.positions) return std::unexpected(QuarnError::index(std::string(kPositionsMustExist)));
  const auto rows = list.row_ids();
  const size_t place = partition_point_from(rows, 0, row_id);
  const columnar::ListArray& lists = *list.positions;
  if (place == rows.size() || rows[place] != row_id ||
      static_cast<int64_t>(place) >= lists.length()) {
    return std::unexpected(QuarnError::index(std::string(kPositionsMustExist)));
  }
  auto items = columnar::downcast<columnar::Int32Array>(lists.values());
  if (!items) return std::unexpected(QuarnError::index(std::string(kPositionsMustExist)));
  if (lists.is_null(static_cast<int64_t>(place))) return std::span<const int32_t>();
  const auto all = items->values();
  const auto start = static_cast<size_t>(lists.value_offset(static_cast<int64_t>(place)));
  const auto length = static_cast<size_t>(lists.value_length(static_cast<int64_t>(place)));
  if (start > all.size() || length > all.size() - start) {
    return std::unexpected(QuarnError::index(std::string(kPositionsMustExist)));
  }
  return all.subspan(start, length);
}

struct PositionCursor {
  std::span<const int32_t> positions;
  size_t index = 0;
  int32_t query_position = 0;

  // Relative positions are taken in 64 bits: stored positions may be anything.
  std::optional<int64_t> relative() const {
    if (index >= positions.size()) return std::nullopt;
    return int64_t{positions[index]} - query_position;
  }
};

}  // namespace

std::optional<uint64_t> PostingCursor::current_row_id() const {
  if (exhausted()) return std::nullopt;
  return list.row_ids()[index];
}

PostingCursor new_posting_cursor(PostingList list,
                                 std::shared_ptr<const quarn_core::RowIdMask> mask,
                                 uint32_t token_id, int32_t query_position, uint64_t doc_count) {
  PostingCursor cursor;
  cursor.idf_weight = bm25_idf(list.size(), doc_count) * kBm25K1PlusOne;
  cursor.upper_bound = list.max_score.value_or(cursor.idf_weight);
  cursor.list = std::move(list);
  cursor.mask = std::move(mask);
  cursor.token_id = token_id;
  cursor.query_position = query_position;
  skip_unselected(cursor);
  return cursor;
}

void posting_cursor_advance(PostingCursor& cursor, uint64_t least) {
  cursor.index = partition_point_from(cursor.list.row_ids(), cursor.index, least);
  skip_unselected(cursor);
}

WandState new_wand_state(uint64_t doc_count, std::vector<PostingCursor> cursors) {
  WandState state;
  state.doc_count = doc_count;
  state.query_token_count = cursors.size();
  std::erase_if(cursors, [](const PostingCursor& c) { return c.exhausted(); });
  sort_cursors(cursors);
  state.cursors = std::move(cursors);
  return state;
}

std::optional<size_t> find_pivot(const WandState& state) {
  float sum = 0.0f;
  for (size_t i = 0; i < state.cursors.size(); ++i) {
    sum += state.cursors[i].upper_bound;
    if (sum >= state.threshold) return i;  // false for a NaN sum
  }
  return std::nullopt;
}

Result<void> advance_shortest(WandState& state, uint64_t least) {
  auto& cursors = state.cursors;
  if (cursors.empty()) return {};
  size_t chosen = 0;
  for (size_t i = 0; i < cursors.size(); ++i) {
    const auto row = cursors[i].current_row_id();
    if (!row) return std::unexpected(no_document("advance_shortest"));
    if (*row >= least) break;
    if (cursors[i].list.size() < cursors[chosen].list.size()) chosen = i;
  }
  posting_cursor_advance(cursors[chosen], least);
  sort_cursors(cursors);
  while (!cursors.empty() && cursors.back().exhausted()) cursors.pop_back();
  return {};
}

Result<std::optional<uint64_t>> wand_next(WandState& state) {
  sort_cursors(state.cursors);
  while (true) {
    const auto pivot = find_pivot(state);
    if (!pivot) return std::optional<uint64_t>();
    const auto d = state.cursors[*pivot].current_row_id();
    if (!d) {
      return std::unexpected(QuarnError::index("pivot posting should have at least one document"));
    }
    if (state.current_doc && *d <= *state.current_doc) {
      // Every row up to the largest row id was handed out: nothing can follow it.
      if (*state.current_doc == std::numeric_limits<uint64_t>::max()) {
        return std::optional<uint64_t>();
      }
      QUARN_TRY(advance_shortest(state, *state.current_doc + 1));
    } else if (state.cursors.front().current_row_id() == d) {
      state.current_doc = *d;
      return d;
    } else {
      QUARN_TRY(advance_shortest(state, *d));
    }
  }
}

namespace {

template <class Docs>
Result<float> bm25_score(const WandState& state, uint64_t row_id, const Docs& docs) {
  const auto doc_length = static_cast<float>(doc_set_num_tokens(docs, row_id));
  const float average_length = doc_set_average_length(docs);
  float score = 0.0f;
  for (const PostingCursor& cursor : state.cursors) {
    const auto row = cursor.current_row_id();
    if (!row) return std::unexpected(no_document("wand_bm25_score"));
    if (*row > row_id) break;
    const auto frequencies = cursor.list.frequencies();
    if (cursor.index >= frequencies.size()) {
      return std::unexpected(
          QuarnError::index(fmt::format("{}: posting list has {} row ids but {} frequencies",
                                        kInvertFile, cursor.list.size(), frequencies.size())));
    }
    score +=
        bm25_contribution(cursor.idf_weight, frequencies[cursor.index], doc_length, average_length);
  }
  return score;
}

}  // namespace

Result<float> wand_bm25_score(const WandState& state, uint64_t row_id, const DocSet& docs) {
  return bm25_score(state, row_id, docs);
}

Result<float> wand_bm25_score(const WandState& state, uint64_t row_id, const StoredDocSet& docs) {
  return bm25_score(state, row_id, docs);
}

Result<bool> phrase_positions_match(std::span<const PostingCursor> cursors) {
  if (cursors.empty()) return false;
  const auto row = cursors.front().current_row_id();
  if (!row) return std::unexpected(no_document("phrase_positions_match"));
  std::vector<PositionCursor> positions;
  positions.reserve(cursors.size());
  for (const PostingCursor& cursor : cursors) {
    QUARN_ASSIGN_OR_RETURN(auto held, positions_of(cursor, *row));
    positions.push_back(PositionCursor{held, 0, cursor.query_position});
  }
  while (true) {
    int64_t largest = std::numeric_limits<int64_t>::min();
    bool all_equal = true;
    for (const PositionCursor& p : positions) {
      const auto relative = p.relative();
      if (!relative) return false;
      if (largest != std::numeric_limits<int64_t>::min() && *relative != largest) {
        all_equal = false;
      }
      largest = std::max(largest, *relative);
    }
    if (all_equal) return true;
    for (PositionCursor& p : positions) {
      // Positions below the current index are below every target to come, so the search
      // starts there: on sorted lists the answer is that of a search of the whole list, and
      // on unsorted ones the cursor still only moves forward.
      const int64_t target = largest + p.query_position;
      if (target > std::numeric_limits<int32_t>::max()) {
        p.index = p.positions.size();
      } else {
        p.index = partition_point_from(p.positions, p.index, static_cast<int32_t>(target));
      }
    }
  }
}

Result<uint64_t> posting_row_id(const PostingList& list, size_t place) {
  if (place >= list.size()) {
    return std::unexpected(QuarnError::index(fmt::format(
        "{}: place {} outside a posting list of {} rows", kInvertFile, place, list.size())));
  }
  return list.row_ids()[place];
}

namespace {

template <class Docs>
Result<std::vector<std::pair<uint64_t, float>>> search(WandState& state, bool phrase,
                                                       uint64_t limit, float wand_factor,
                                                       const Docs& docs) {
  std::vector<std::pair<uint64_t, float>> result;
  if (limit == 0) return result;
  auto& heap = state.candidates;
  while (true) {
    QUARN_ASSIGN_OR_RETURN(const auto next, wand_next(state));
    if (!next) break;
    const uint64_t d = *next;
    if (phrase) {
      if (state.cursors.size() < state.query_token_count) break;
      if (state.cursors.back().current_row_id() != d) {
        // A phrase needs every token on its row, and no row below the furthest cursor's
        // holds that cursor's token: every cursor moves up to it at once, instead of the
        // search handing out each row of the lists' union one at a time.
        const uint64_t furthest = *state.cursors.back().current_row_id();
        for (PostingCursor& cursor : state.cursors) posting_cursor_advance(cursor, furthest);
        std::erase_if(state.cursors, [](const PostingCursor& c) { return c.exhausted(); });
        continue;
      }
      QUARN_ASSIGN_OR_RETURN(const bool matched, phrase_positions_match(state.cursors));
      if (!matched) continue;
    }
    QUARN_ASSIGN_OR_RETURN(const float score, bm25_score(state, d, docs));
    if (heap.size() < limit) {
      heap.push_back(ScoredDoc{d, score});
      std::push_heap(heap.begin(), heap.end(), leaves_later);
    } else if (score > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), leaves_later);
      heap.back() = ScoredDoc{d, score};
      std::push_heap(heap.begin(), heap.end(), leaves_later);
      state.threshold = heap.front().score * wand_factor;
    }
  }
  result.reserve(heap.size());
  for (const ScoredDoc& doc : heap) result.emplace_back(doc.row_id, doc.score);
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return total_order_key(a.second) < total_order_key(b.second);
  });
  return result;
}

}  // namespace

Result<std::vector<std::pair<uint64_t, float>>> wand_search(WandState& state, bool phrase,
                                                            uint64_t limit, float wand_factor,
                                                            const DocSet& docs) {
  return search(state, phrase, limit, wand_factor, docs);
}

Result<std::vector<std::pair<uint64_t, float>>> wand_search(WandState& state, bool phrase,
                                                            uint64_t limit, float wand_factor,
                                                            const StoredDocSet& docs) {
  return search(state, phrase, limit, wand_factor, docs);
}

}  // namespace quarn_index
