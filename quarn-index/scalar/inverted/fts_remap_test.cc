// Remapping a full-text index through a row-id mapping, checked against indices built
// afresh over the remapped rows.

#include "quarn-index/scalar/inverted/fts_remap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quarn-index/scalar/inverted/search_testing.h"

namespace quarn_index {
namespace {

using testing::IndexContent;
using testing::read_index;
using testing::TestStore;
using Docs = std::vector<std::pair<uint64_t, std::string>>;

// "cat" stands in rows 1, 2, 3 and 5, three times in row 3, while "dog" stands in rows 2 and 4 and
// "barked" in row 4 alone. Deleting row 4 therefore empties one list and only shortens another.
const Docs kAnimals{
    {1, "the cat sat on the mat"}, {2, "a dog and a cat"}, {3, "cat cat cat"},
    {4, "the dog barked"},         {5, "mat cat"},
};

// A failed write or load is recorded as a test failure without stopping the test; after a failed
// load the result is null.
InvertedIndexPtr write_and_load(const TestStore& store, const Docs& docs,
                                bool with_position = true) {
  EXPECT_TRUE(write_test_index(
      *store.index, testing::analyse_documents(docs, default_tokenizer_config(), with_position)));
  auto loaded = inverted_index_load(store.index);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
  return loaded.value_or(nullptr);
}

// The documents after the mapping, as a fresh build would see them.
Docs remapped_docs(const Docs& docs, const RowIdMapping& mapping) {
  Docs out;
  for (const auto& [row, text] : docs) {
    // A deleted row drops out and the others keep their old order: {4, nullopt} with {2, 7} leaves
    // rows 1, 7, 3 and 5.
    if (auto id = remapped_row_id(mapping, row)) out.emplace_back(*id, text);
  }
  return out;
}

// Lists and documents only: the remap's max scores use the total length from before it,
// and a token whose rows were all deleted keeps an empty list that a fresh build lacks.
void expect_same_postings(const IndexContent& got, const IndexContent& expected) {
  size_t held = 0;
  // Counts only the non-empty lists. Together with the lookup of each expected token below, an
  // equal count rules out a surplus list that still has rows.
  for (const auto& [token, list] : got.lists) held += !list.empty();
  EXPECT_EQ(held, expected.lists.size());
  for (const auto& [token, list] : expected.lists) {
    auto found = got.lists.find(token);
    // ASSERT leaves only this helper, so the calling test goes on with its later checks.
    ASSERT_NE(found, got.lists.end()) << token;
    ASSERT_EQ(found->second, list) << token;
  }
  EXPECT_EQ(got.docs, expected.docs);
  EXPECT_EQ(got.config, expected.config);
  EXPECT_EQ(got.with_position, expected.with_position);
}

// Keeps the hits in the order the search returns them, so comparing two results compares the
// ranking as well as the rows. The scores themselves are dropped.
std::vector<uint64_t> search_rows(const InvertedIndex& index, std::string text) {
  auto hits = inverted_search(index, FullTextSearchQuery{{"text"}, std::move(text), {}, {}},
                              *no_prefilter());
  EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
  std::vector<uint64_t> rows;
  for (const auto& hit : hits.value_or(decltype(hits)::value_type{})) rows.push_back(hit.first);
  return rows;
}

TEST(DocSetRemap, MovesDropsAndIgnoresUnheldRowsKeepingTheTotal) {
  DocSet docs;
  doc_set_add(docs, 10, 5);
  doc_set_add(docs, 11, 3);
  // Row 10 takes its count of 5 to 20 and row 11 goes. Rows 12 and 13 were never held, so 30 must
  // not appear. The total stays at 5 + 3 = 8 although only 5 tokens remain.
  doc_set_remap(docs, {{10, 20}, {11, std::nullopt}, {12, 30}, {13, std::nullopt}});
  EXPECT_EQ(docs.token_count, (std::unordered_map<uint64_t, uint32_t>{{20, 5}}));
  EXPECT_EQ(docs.total_tokens, 8u);
}

// Runs each mapping with and without positions, comparing the remapped files with those of an
// index built from the already remapped documents, then comparing search results from both.
TEST(InvertedIndexRemap, WritesWhatAFreshBuildOverTheRemappedRowsHolds) {
  const std::vector<RowIdMapping> mappings{
      {},
      // Rows the index never held.
      {{999, 5}, {998, std::nullopt}},
      // New ids in another order than the old ones: lists come out sorted by the new ids.
      {{1, 50}, {5, 0}},
      {{4, std::nullopt}, {2, 7}},
  };
  for (bool with_position : {true, false}) {
    for (const RowIdMapping& mapping : mappings) {
      SCOPED_TRACE(::testing::Message()
                   << "positions " << with_position << ", " << mapping.size() << " entries");
      // New stores for each round, so no file of an earlier mapping can satisfy a later check.
      TestStore old_store, remapped, fresh;
      InvertedIndexPtr index = write_and_load(old_store, kAnimals, with_position);
      ASSERT_TRUE(inverted_index_remap(*index, mapping, *remapped.index));
      InvertedIndexPtr expected =
          write_and_load(fresh, remapped_docs(kAnimals, mapping), with_position);
      const IndexContent got = read_index(*remapped.index);
      expect_same_postings(got, read_index(*fresh.index));
      auto loaded = inverted_index_load(remapped.index);
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ((*loaded)->with_position, with_position);
      // The token set is written unchanged.
      EXPECT_EQ((*loaded)->tokens.to_token_set().tokens, index->tokens.to_token_set().tokens);
      // One word, two words, and a word that the last mapping leaves without rows, where both
      // indices have to agree on finding nothing.
      for (const char* query : {"cat", "dog mat", "barked"}) {
        EXPECT_EQ(search_rows(**loaded, query), search_rows(*expected, query)) << query;
      }
      // A phrase can be matched only with stored positions. "sat on" stands in row 1, which one of
      // the mappings moves to 50, so the positions must travel with their row.
      if (with_position) {
        EXPECT_EQ(search_rows(**loaded, "\"sat on\""), search_rows(*expected, "\"sat on\""));
      }
    }
  }
}

TEST(InvertedIndexRemap, ATokenWhoseRowsAreAllDeletedKeepsItsIdWithAnEmptyList) {
  TestStore old_store, remapped;
  InvertedIndexPtr index = write_and_load(old_store, kAnimals);
  // Row 4 alone holds "barked"; "dog" keeps row 2.
  ASSERT_TRUE(inverted_index_remap(*index, {{4, std::nullopt}}, *remapped.index));
  auto reader = load_inverted_postings(*remapped.index).value();
  const uint32_t barked = *token_set_get(index->tokens, "barked");
  // One offset per token id shows that the emptied list still takes its place; otherwise the ids
  // after it would point at the wrong lists.
  ASSERT_EQ(reader->offsets().size(), size_t(index->tokens.next_id));
  EXPECT_EQ(reader->posting_len(barked).value(), 0u);
  EXPECT_EQ(reader->max_scores()->at(barked), 0.0f);
  // "dog" loses row 4 but keeps row 2, so its score must not fall to zero with the other one.
  EXPECT_GT(reader->max_scores()->at(*token_set_get(index->tokens, "dog")), 0.0f);
}

TEST(InvertedIndexRemap, MaxScoresUseTheRemainingDocumentsAndTheTotalFromBefore) {
  TestStore old_store, remapped;
  // Row 10 has 5 tokens, row 11 has 3: total 8.
  InvertedIndexPtr index = write_and_load(old_store, {{10, "a b c d e"}, {11, "a b c"}});
  ASSERT_TRUE(inverted_index_remap(*index, {{10, 20}, {11, std::nullopt}}, *remapped.index));
  // The document set as it has to stand while the scores are computed: one document of 5 tokens is
  // left, but the total is still 8. A fresh build over that document would have a total of 5.
  DocSet during;
  during.token_count = {{20, 5}};
  during.total_tokens = 8;
  // Built without positions although the index has them, as only the score is compared.
  PostingListBuilder one = posting_list_builder_new(false);
  posting_list_add(one, 20, 1.0f);
  const float expected = posting_list_to_batch(std::move(one), &during).value().second;
  auto reader = load_inverted_postings(*remapped.index).value();
  // Exact float equality holds because `posting_list_to_batch` computes both sides from the same
  // inputs.
  EXPECT_EQ(reader->max_scores()->at(*token_set_get(index->tokens, "a")), expected);
  EXPECT_EQ(load_doc_set(*remapped.index).value().token_count,
            (std::unordered_map<uint64_t, uint32_t>{{20, 5}}));
}

TEST(InvertedIndexRemap, AnEmptyIndexWritesAnEmptyPostingFile) {
  TestStore old_store, remapped;
  InvertedIndexPtr index = write_and_load(old_store, {});
  // With no tokens there is no group to read, and the mapping names a row the index does not hold.
  // The posting file must still be created.
  ASSERT_TRUE(inverted_index_remap(*index, {{1, 2}}, *remapped.index));
  auto file = remapped.index->open_file(kInvertFile).value();
  EXPECT_EQ(file->row_count(), 0u);
  // The offsets and scores travel as JSON text in the schema metadata, so an empty array reads
  // "[]".
  EXPECT_EQ(file->schema().metadata.at("offsets"), "[]");
  EXPECT_EQ(file->schema().metadata.at("max_scores"), "[]");
  EXPECT_TRUE(remapped.index->open_file(kTokensFile).has_value());
  EXPECT_TRUE(remapped.index->open_file(kDocsFile).has_value());
}

// Several groups of token lists read concurrently still come back in id order.
TEST(InvertedIndexRemap, ManyTokensStayInIdOrder) {
  // A fixed seed gives the same documents on each run.
  std::mt19937 random(3);
  Docs docs;
  RowIdMapping mapping;
  // 600 rows of 12 words make 7200 draws from 2500 terms. That is far below the row limit of one
  // group but well over its 1024 tokens, so the token limit is what splits the work.
  for (uint64_t row = 0; row < 600; ++row) {
    std::string text;
    for (int w = 0; w < 12; ++w) text += fmt::format("t{} ", random() % 2500);
    docs.emplace_back(row, std::move(text));
    if (row % 10 == 0) mapping[row] = std::nullopt;
    // These new ids fall as the old ones rise: row 1 gets 599 and row 11 gets 589 in the low bits,
    // above 2^32. Lists holding several such rows have to be sorted again, and ids wider than 32
    // bits must survive.
    if (row % 10 == 1) mapping[row] = (uint64_t(1) << 32) | (600 - row);
  }
  TestStore old_store, remapped, fresh;
  InvertedIndexPtr index = write_and_load(old_store, docs, false);
  ASSERT_TRUE(inverted_index_remap(*index, mapping, *remapped.index));
  // Called for the files it writes; the loaded index is not needed.
  write_and_load(fresh, remapped_docs(docs, mapping), false);
  expect_same_postings(read_index(*remapped.index), read_index(*fresh.index));
}

TEST(InvertedIndexRemap, AFailedWriteIsTheStoreError) {
  TestStore old_store, remapped;
  InvertedIndexPtr index = write_and_load(old_store, kAnimals);
  using objstore::testing::Operation;
  // Both the single put and the steps of a multipart upload fail, so the test does not depend on
  // which way the writer uploads.
  for (Operation op : {Operation::Put, Operation::PutMultipart, Operation::PutPart,
                       Operation::CompleteMultipart}) {
    remapped.faults->fail_always(op, objstore::Error::generic("memory", "disk full"));
  }
  auto result = inverted_index_remap(*index, {}, *remapped.index);
  ASSERT_FALSE(result.has_value());
  // The store's own message has to reach the caller through the layers between.
  EXPECT_NE(result.error().to_string().find("disk full"), std::string::npos)
      << result.error().to_string();
  // The loaded index is untouched and still answers.
  EXPECT_FALSE(search_rows(*index, "cat").empty());
}

}  // namespace
}  // namespace quarn_index
