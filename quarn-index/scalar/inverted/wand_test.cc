// WAND top-k and the phrase check over posting lists made in memory, against a brute-force
// BM25 ranking.

#include "quarn-index/scalar/inverted/wand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include "platform/columnar/builder.h"

namespace quarn_index {
namespace {

using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;
using Hits = std::vector<std::pair<uint64_t, float>>;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

std::shared_ptr<const RowIdMask> all_rows() {
  return std::make_shared<const RowIdMask>(RowIdMask::all_rows());
}

std::shared_ptr<const RowIdMask> allow(std::vector<uint64_t> rows) {
  return std::make_shared<const RowIdMask>(RowIdMask::allow(RowIdTreeMap::from_ids(rows)));
}

// A stored list's read-only form, through the stored writer so that the max score is the
// one a build keeps.
PostingList stored_list(const PostingListBuilder& builder, const DocSet* docs,
                        bool keep_max_score = true) {
  auto [batch, max_score] = posting_list_to_batch(builder, docs).value();
  PostingList list =
      posting_list_new(columnar::downcast<columnar::UInt64Array>(batch->column(0)),
                       columnar::downcast<columnar::Float32Array>(batch->column(1)),
                       keep_max_score ? std::optional<float>(max_score) : std::nullopt);
  if (builder.positions) list.positions = columnar::downcast<columnar::ListArray>(batch->column(2));
  return list;
}

// A list of rows with one occurrence each, or with the given positions.
PostingList list_of(std::vector<uint64_t> rows, std::vector<std::vector<int32_t>> positions = {}) {
  PostingListBuilder builder = posting_list_builder_new(!positions.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::span<const int32_t> held =
        positions.empty() ? std::span<const int32_t>() : std::span<const int32_t>(positions[i]);
    posting_list_add(builder, rows[i], positions.empty() ? 1.0f : float(held.size()), held);
  }
  return stored_list(builder, nullptr, false);
}

DocSet uniform_docs(std::vector<uint64_t> rows, uint32_t length) {
  DocSet docs;
  for (uint64_t row : rows) doc_set_add(docs, row, length);
  return docs;
}

template <class Docs>
Hits search(std::vector<PostingCursor> cursors, const Docs& docs, bool phrase, uint64_t limit,
            float factor = 1.0f) {
  WandState state = new_wand_state(doc_set_len(docs), std::move(cursors));
  return wand_search(state, phrase, limit, factor, docs).value();
}

std::vector<uint64_t> rows_of(const Hits& hits) {
  std::vector<uint64_t> rows;
  for (const auto& hit : hits) rows.push_back(hit.first);
  return rows;
}

TEST(Bm25, ScoresInThePartsOrder) {
  // N = 2, n = 1: ln(1.5 / 1.5 + 1) = ln 2; a row of average length with one occurrence gets
  // idf × 2.2 × 1 / (1.2 + 1) = idf.
  EXPECT_EQ(bm25_idf(1, 2), std::log(2.0f));
  EXPECT_FLOAT_EQ(bm25_contribution(bm25_idf(1, 2) * 2.2f, 1.0f, 4.0f, 4.0f), std::log(2.0f));
  // Longer rows weigh less, more occurrences more.
  const float x = bm25_idf(1, 10) * 2.2f;
  EXPECT_GT(bm25_contribution(x, 1.0f, 2.0f, 4.0f), bm25_contribution(x, 1.0f, 8.0f, 4.0f));
  EXPECT_GT(bm25_contribution(x, 3.0f, 4.0f, 4.0f), bm25_contribution(x, 1.0f, 4.0f, 4.0f));
}

TEST(PostingCursor, StartsAndAdvancesOnRowsTheMaskSelects) {
  struct Case {
    std::shared_ptr<const RowIdMask> mask;
    uint64_t advance_to;
    std::optional<uint64_t> start, after;
  };
  const std::vector<uint64_t> rows{2, 4, 6, 8};
  const std::vector<Case> cases{
      {all_rows(), 5, 2, 6},
      {all_rows(), 1, 2, 2},   // never backwards
      {all_rows(), 9, 2, {}},  // past the end: exhausted
      {allow({6, 8}), 3, 6, 6},
      {allow({4, 8}), 5, 4, 8},
      {std::make_shared<const RowIdMask>(
           RowIdMask::block(RowIdTreeMap::from_ids(std::vector<uint64_t>{2, 6}))),
       5, 4, 8},
      {allow({3}), 0, {}, {}},  // born exhausted
  };
  for (const Case& c : cases) {
    PostingCursor cursor = new_posting_cursor(list_of(rows), c.mask, 7, 0, 10);
    EXPECT_EQ(cursor.current_row_id(), c.start);
    posting_cursor_advance(cursor, c.advance_to);
    EXPECT_EQ(cursor.current_row_id(), c.after) << c.advance_to;
  }
}

TEST(PostingCursor, BoundIsTheMaxScoreOrIdfTimesTwoPointTwo) {
  PostingList list = list_of({1, 2});
  EXPECT_EQ(new_posting_cursor(list, all_rows(), 0, 0, 10).upper_bound, bm25_idf(2, 10) * 2.2f);
  list.max_score = 0.25f;
  EXPECT_EQ(new_posting_cursor(list, all_rows(), 0, 0, 10).upper_bound, 0.25f);
}

TEST(FindPivot, FirstCursorWhereTheBoundSumReachesTheThreshold) {
  std::vector<PostingCursor> cursors;
  for (float bound : {1.0f, 2.0f, 3.0f}) {
    PostingList list = list_of({cursors.size() + 1});
    list.max_score = bound;
    cursors.push_back(new_posting_cursor(list, all_rows(), 0, 0, 10));
  }
  WandState state = new_wand_state(10, cursors);
  for (auto [threshold, pivot] : std::vector<std::pair<float, std::optional<size_t>>>{
           {0.0f, 0}, {1.0f, 0}, {1.5f, 1}, {3.0f, 1}, {6.0f, 2}, {6.5f, std::nullopt}}) {
    state.threshold = threshold;
    EXPECT_EQ(find_pivot(state), pivot) << threshold;
  }
  // A NaN bound poisons the sum from there on: no cursor at or after it is a pivot.
  state.cursors[1].upper_bound = std::numeric_limits<float>::quiet_NaN();
  state.threshold = 0.5f;
  EXPECT_EQ(find_pivot(state), 0u);
  state.threshold = 1.5f;
  EXPECT_EQ(find_pivot(state), std::nullopt);
}

TEST(AdvanceShortest, AdvancesTheShortestListBehindTheTargetFirstOfEquals) {
  // Cursors on rows 1, 1, 2, 9 with lists of 3, 2, 2 and 1 rows; target 5: the walk stops
  // before the cursor on 9, and of the lists of 2 rows the first (on row 1) moves.
  std::vector<PostingCursor> cursors{
      new_posting_cursor(list_of({1, 6, 7}), all_rows(), 0, 0, 10),
      new_posting_cursor(list_of({1, 8}), all_rows(), 1, 1, 10),
      new_posting_cursor(list_of({2, 3}), all_rows(), 2, 2, 10),
      new_posting_cursor(list_of({9}), all_rows(), 3, 3, 10),
  };
  WandState state = new_wand_state(10, cursors);
  ASSERT_TRUE(advance_shortest(state, 5).has_value());
  std::vector<std::pair<uint32_t, uint64_t>> at;
  for (const auto& c : state.cursors) at.emplace_back(c.token_id, *c.current_row_id());
  EXPECT_EQ(at, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}, {2, 2}, {1, 8}, {3, 9}}));
  // A cursor moved past its end leaves the state.
  ASSERT_TRUE(advance_shortest(state, 10).has_value());
  EXPECT_EQ(state.cursors.size(), 3u);
}

TEST(WandSearch, LimitZeroAndNoCursorsGiveNothing) {
  const DocSet docs = uniform_docs({1, 2}, 3);
  EXPECT_TRUE(
      search({new_posting_cursor(list_of({1, 2}), all_rows(), 0, 0, 2)}, docs, false, 0).empty());
  EXPECT_TRUE(search({}, docs, false, kAll).empty());
  EXPECT_TRUE(search({}, docs, true, kAll).empty());
  // Every list empty under the mask.
  EXPECT_TRUE(search({new_posting_cursor(list_of({1, 2}), allow({5}), 0, 0, 2)}, docs, false, kAll)
                  .empty());
}

TEST(WandSearch, AtAFullHeapAnEqualScoreDoesNotReplaceTheLowerRow) {
  // Five rows of one length, one occurrence each: five equal scores.
  const DocSet docs = uniform_docs({10, 20, 30, 40, 50}, 4);
  auto cursor = [&] {
    return new_posting_cursor(list_of({10, 20, 30, 40, 50}), all_rows(), 0, 0, 5);
  };
  EXPECT_EQ(rows_of(search({cursor()}, docs, false, 2)), (std::vector<uint64_t>{10, 20}));
  EXPECT_EQ(rows_of(search({cursor()}, docs, false, 5)),
            (std::vector<uint64_t>{10, 20, 30, 40, 50}));

  // A better row replaces the highest row of the equal lowest scores.
  PostingListBuilder tf = posting_list_builder_new(false);
  for (uint64_t row : {10, 20, 30, 40, 50}) posting_list_add(tf, row, row == 40 ? 3.0f : 1.0f);
  const PostingList list = stored_list(tf, &docs);
  const Hits hits = search({new_posting_cursor(list, all_rows(), 0, 0, 5)}, docs, false, 2);
  EXPECT_EQ(rows_of(hits), (std::vector<uint64_t>{10, 40}));
  EXPECT_GT(hits[1].second, hits[0].second);  // ordered by row, not by score
}

TEST(WandSearch, TheLargestRowIdEndsTheSearch) {
  const DocSet docs = uniform_docs({1, kAll}, 2);
  const Hits hits = search({new_posting_cursor(list_of({1, kAll}), all_rows(), 0, 0, 2),
                            new_posting_cursor(list_of({kAll}), all_rows(), 1, 1, 2)},
                           docs, false, kAll);
  EXPECT_EQ(rows_of(hits), (std::vector<uint64_t>{1, kAll}));
}

struct PhraseCase {
  const char* name;
  std::vector<std::vector<int32_t>> positions;  // per query token, in the one row
  std::vector<int32_t> query_positions;
  bool matches;
};

TEST(PhrasePositionsMatch, TokensMustStandAdjacentAndInQueryOrder) {
  const std::vector<PhraseCase> cases{
      {"a 5 b 6", {{5}, {6}}, {0, 1}, true},
      {"b 5 a 6", {{6}, {5}}, {0, 1}, false},
      {"a 5 b 7", {{5}, {7}}, {0, 1}, false},
      {"a 5 b 7 with a gap of one", {{5}, {7}}, {0, 2}, true},
      {"later pair", {{1, 9, 20}, {3, 21}}, {0, 1}, true},
      {"a a consecutive", {{3, 4}, {3, 4}}, {0, 1}, true},
      {"a a apart", {{3, 5}, {3, 5}}, {0, 1}, false},
      {"a a once", {{3}, {3}}, {0, 1}, false},
      {"three", {{0, 7}, {8}, {2, 9}}, {0, 1, 2}, true},
  };
  for (const PhraseCase& c : cases) {
    std::vector<PostingCursor> cursors;
    for (size_t t = 0; t < c.positions.size(); ++t) {
      cursors.push_back(new_posting_cursor(list_of({4}, {c.positions[t]}), all_rows(), uint32_t(t),
                                           c.query_positions[t], 1));
    }
    EXPECT_EQ(phrase_positions_match(cursors).value(), c.matches) << c.name;
  }
}

TEST(PhrasePositionsMatch, MissingPositionsAreAnIndexError) {
  for (const PostingList& list : {list_of({4}), list_of({5}, {{1}})}) {
    PostingCursor on_four = new_posting_cursor(list_of({4}, {{1}}), all_rows(), 0, 0, 1);
    PostingCursor other = new_posting_cursor(list, all_rows(), 1, 1, 1);
    auto error = phrase_positions_match(std::vector{on_four, other}).error();
    EXPECT_EQ(error.kind(), quarn_core::QuarnErrorKind::Index);
    EXPECT_NE(error.to_string().find("positions must exist"), std::string::npos);
  }
}

TEST(WandSearch, PhraseSearchScoresOnlyRowsWithTheWholePhrase) {
  // Row 1 "a b", row 2 "b a", row 3 "a x b", row 4 "a" alone.
  const DocSet docs = uniform_docs({1, 2, 3, 4}, 3);
  const PostingList a = list_of({1, 2, 3, 4}, {{0}, {1}, {0}, {0}});
  const PostingList b = list_of({1, 2, 3}, {{1}, {0}, {2}});
  auto cursors = [&](std::shared_ptr<const RowIdMask> mask) {
    return std::vector{new_posting_cursor(a, mask, 0, 0, 4), new_posting_cursor(b, mask, 1, 1, 4)};
  };
  EXPECT_EQ(rows_of(search(cursors(all_rows()), docs, true, kAll)), (std::vector<uint64_t>{1}));
  // The same lists as a term search give every row.
  EXPECT_EQ(rows_of(search(cursors(all_rows()), docs, false, kAll)),
            (std::vector<uint64_t>{1, 2, 3, 4}));
  // A token whose list is empty under the mask leaves the phrase unmatched: row 4 holds "a"
  // and nothing else, and must not come back as a phrase match of "a b".
  EXPECT_TRUE(search(cursors(allow({4})), docs, true, kAll).empty());
}

TEST(WandSearch, UnsortedStoredRowsEndWithoutAStop) {
  // A list whose row ids do not ascend (only a damaged file has one) still ends the search.
  auto rows = columnar::UInt64Array::from(std::vector<uint64_t>{9, 3, 7, 1, 8});
  auto frequencies = columnar::Float32Array::from(std::vector<float>{1, 1, 1, 1, 1});
  const PostingList list = posting_list_new(rows, frequencies, std::nullopt);
  const DocSet docs = uniform_docs({1, 3, 7, 8, 9}, 1);
  EXPECT_FALSE(search({new_posting_cursor(list, all_rows(), 0, 0, 5),
                       new_posting_cursor(list_of({2, 3, 8}), all_rows(), 1, 1, 5)},
                      docs, false, kAll)
                   .empty());
}

// The best `limit` rows of the masked union of the lists under plain BM25: every row
// scored, token contributions added in query order, ties to the lower row id.
Hits brute_force(const std::vector<PostingList>& lists, const RowIdMask& mask, const DocSet& docs,
                 uint64_t limit) {
  std::map<uint64_t, float> scores;
  const float average = doc_set_average_length(docs);
  for (const PostingList& list : lists) {
    const float weight = bm25_idf(list.size(), doc_set_len(docs)) * 2.2f;
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t row = list.row_ids()[i];
      if (!mask.selected(row)) continue;
      scores[row] += bm25_contribution(weight, list.frequencies()[i],
                                       float(doc_set_num_tokens(docs, row)), average);
    }
  }
  Hits ranked(scores.begin(), scores.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > limit) ranked.resize(limit);
  std::sort(ranked.begin(), ranked.end());
  return ranked;
}

// Phrase search against a plain check of every row: the rows whose token sequences hold the
// phrase, scored in query order, the best `limit` of them (of equal scores the lower row).
TEST(WandSearch, PhraseSearchFindsTheRowsAPlainCheckFinds) {
  std::mt19937_64 random(20261217);
  for (int round = 0; round < 300; ++round) {
    const size_t documents = 1 + random() % 200;
    const size_t vocabulary = 1 + random() % 5;
    DocSet docs;
    std::vector<PostingListBuilder> builders(vocabulary, posting_list_builder_new(true));
    std::map<uint64_t, std::vector<size_t>> texts;  // row -> token sequence
    uint64_t row = 0;
    for (size_t d = 0; d < documents; ++d) {
      row += 1 + random() % 4;
      std::vector<size_t>& text = texts[row];
      // Skewed towards the first tokens, so that some lists are long and some short.
      const size_t length = 1 + random() % 12;
      for (size_t i = 0; i < length; ++i) text.push_back(random() % (1 + random() % vocabulary));
      for (size_t t = 0; t < vocabulary; ++t) {
        std::vector<int32_t> positions;
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == t) positions.push_back(int32_t(i));
        }
        if (!positions.empty())
          posting_list_add(builders[t], row, float(positions.size()), positions);
      }
      doc_set_add(docs, row, uint32_t(text.size()));
    }
    std::vector<PostingList> lists;
    for (const auto& builder : builders) lists.push_back(stored_list(builder, &docs));
    std::shared_ptr<const RowIdMask> mask = all_rows();
    if (random() % 3 == 0) {
      std::vector<uint64_t> kept;
      for (uint64_t r = 0; r <= row; ++r) {
        if (random() % 3 != 0) kept.push_back(r);
      }
      mask = allow(kept);
    }
    std::vector<size_t> phrase(2 + random() % 2);
    for (size_t& token : phrase) token = random() % vocabulary;
    const uint64_t limit = random() % 4 == 0 ? kAll : 1 + random() % 10;

    std::vector<PostingCursor> cursors;
    for (size_t q = 0; q < phrase.size(); ++q) {
      cursors.push_back(new_posting_cursor(lists[phrase[q]], mask, uint32_t(phrase[q]), int32_t(q),
                                           doc_set_len(docs)));
    }
    const float average = doc_set_average_length(docs);
    std::vector<std::pair<uint64_t, float>> matched;
    for (const auto& [r, text] : texts) {
      if (!mask->selected(r)) continue;
      bool holds = false;
      for (size_t p = 0; p + phrase.size() <= text.size() && !holds; ++p) {
        holds = true;
        for (size_t q = 0; q < phrase.size(); ++q) holds = holds && text[p + q] == phrase[q];
      }
      if (!holds) continue;
      float score = 0.0f;
      for (size_t q = 0; q < phrase.size(); ++q) {
        const float tf = float(std::count(text.begin(), text.end(), phrase[q]));
        score += bm25_contribution(cursors[q].idf_weight, tf, float(text.size()), average);
      }
      matched.emplace_back(r, score);
    }
    std::stable_sort(matched.begin(), matched.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (matched.size() > limit) matched.resize(limit);
    std::sort(matched.begin(), matched.end());
    const Hits found = search(cursors, docs, true, limit);
    ASSERT_EQ(found.size(), matched.size()) << "round " << round;
    for (size_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found[i].first, matched[i].first) << "round " << round;
      ASSERT_EQ(std::bit_cast<uint32_t>(found[i].second),
                std::bit_cast<uint32_t>(matched[i].second))
          << "round " << round;
    }
  }
}

TEST(WandSearch, FactorOneFindsTheBruteForceTopK) {
  std::mt19937_64 random(20261215);
  for (int round = 0; round < 300; ++round) {
    const size_t documents = 1 + random() % 300;
    const size_t vocabulary = 1 + random() % 12;
    DocSet docs;
    // The same lengths as a loaded index holds them; every other round with row ids far
    // enough apart that its table is not indexed by row id.
    std::vector<uint64_t> stored_rows;
    std::vector<uint32_t> stored_lengths;
    const uint64_t spread = round % 2 ? 64 : 1;
    std::vector<PostingListBuilder> builders(vocabulary, posting_list_builder_new(false));
    uint64_t row = 0;
    for (size_t d = 0; d < documents; ++d) {
      row += (1 + random() % 5) * spread;
      uint32_t length = 0;
      for (size_t t = 0; t < vocabulary; ++t) {
        // Common and rare tokens, with small frequencies so that equal scores are frequent.
        if (random() % (t + 2) != 0) continue;
        const auto tf = static_cast<uint32_t>(1 + random() % 3);
        posting_list_add(builders[t], row, float(tf));
        length += tf;
      }
      doc_set_add(docs, row, length + static_cast<uint32_t>(random() % 4));
      stored_rows.push_back(row);
      stored_lengths.push_back(docs.token_count.at(row));
    }
    const StoredDocSet stored = StoredDocSet::from_columns(stored_rows, stored_lengths);
    const bool bounds = random() % 4 != 0;  // a quarter of the rounds without max scores
    std::vector<PostingList> lists;
    for (const auto& builder : builders) lists.push_back(stored_list(builder, &docs, bounds));

    std::shared_ptr<const RowIdMask> mask = all_rows();
    if (random() % 3 == 0) {
      std::vector<uint64_t> kept;
      for (uint64_t r = 0; r <= row; ++r) {
        if (random() % 3 != 0) kept.push_back(r);
      }
      mask =
          random() % 2
              ? allow(kept)
              : std::make_shared<const RowIdMask>(RowIdMask::block(RowIdTreeMap::from_ids(kept)));
    }
    std::vector<size_t> tokens(vocabulary);
    std::iota(tokens.begin(), tokens.end(), 0);
    std::shuffle(tokens.begin(), tokens.end(), random);
    tokens.resize(1 + random() % std::min<size_t>(vocabulary, 5));
    const uint64_t limit = random() % 5 == 0 ? kAll : 1 + random() % 30;

    std::vector<PostingCursor> cursors;
    std::vector<PostingList> chosen;
    for (size_t q = 0; q < tokens.size(); ++q) {
      chosen.push_back(lists[tokens[q]]);
      cursors.push_back(new_posting_cursor(lists[tokens[q]], mask, uint32_t(tokens[q]), int32_t(q),
                                           doc_set_len(docs)));
    }
    const Hits expected = brute_force(chosen, *mask, docs, limit);
    const Hits found = search(cursors, docs, false, limit);
    ASSERT_EQ(found.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found[i].first, expected[i].first) << "round " << round;
      ASSERT_EQ(std::bit_cast<uint32_t>(found[i].second),
                std::bit_cast<uint32_t>(expected[i].second))
          << "round " << round;
    }
    const Hits found_stored = search(cursors, stored, false, limit);
    ASSERT_EQ(found_stored.size(), found.size()) << "round " << round;
    for (size_t i = 0; i < found.size(); ++i) {
      ASSERT_EQ(found_stored[i].first, found[i].first) << "round " << round;
      ASSERT_EQ(std::bit_cast<uint32_t>(found_stored[i].second),
                std::bit_cast<uint32_t>(found[i].second))
          << "round " << round;
    }
    // A larger factor keeps a subset of scored rows, each with its exact score.
    const Hits loose = search(cursors, docs, false, limit, 2.0f);
    ASSERT_LE(loose.size(), expected.size());
    const Hits all = brute_force(chosen, *mask, docs, kAll);
    for (const auto& hit : loose) {
      auto it = std::lower_bound(all.begin(), all.end(), hit);
      ASSERT_TRUE(it != all.end() && *it == hit) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quarn_index
