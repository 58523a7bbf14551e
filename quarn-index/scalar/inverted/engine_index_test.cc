// The inverted index as an engine index: accounting, statistics, the scalar-index query,
// fragments and update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn-index/scalar/inverted/search.h"
#include "quarn-index/scalar/inverted/search_testing.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using testing::TestStore;
using Docs = std::vector<std::pair<uint64_t, std::string>>;

// Row ids carry the fragment in the upper half, so this is 3 * 4294967296 + 7 = 12884901895.
const uint64_t kFragment3Row7 = (uint64_t(3) << 32) | 7;

// The distinct tokens are red, apple, pie, green, blue and sky, which gives the 6 in the
// statistics. Rows 5, 9 and 12 lie in fragment 0, the other one in fragment 3.
const Docs kDocs{
    {5, "red apple pie"}, {kFragment3Row7, "green apple"}, {9, "blue sky"}, {12, "red sky"}};

// Goes through the store instead of keeping the index in memory, so the tests see what a load
// yields. A failed load is recorded as a test failure and returns null.
InvertedIndexPtr write_and_load(const TestStore& store, const Docs& docs) {
  EXPECT_TRUE(write_test_index(*store.index,
                               testing::analyse_documents(docs, default_tokenizer_config(), true)));
  auto loaded = inverted_index_load(store.index);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
  return loaded.value_or(nullptr);
}

SargableQuery full_text(std::string text) {
  return SargableQuery::full_text_search(FullTextSearchQuery{{"text"}, std::move(text), {}, {}});
}

// Requires an outcome whose rows can be listed, since value() is called without a check.
std::vector<uint64_t> rows_of(const SearchOutcome& outcome) {
  return outcome.row_ids.row_ids().value();
}

TEST(InvertedEngineIndex, TypeStatisticsAndTheVectorRefusal) {
  TestStore empty_store, store;
  InvertedIndexPtr empty = write_and_load(empty_store, {});
  InvertedIndexPtr index = write_and_load(store, kDocs);
  EXPECT_EQ(empty->statistics().value(), (nlohmann::json{{"num_tokens", 0}, {"num_docs", 0}}));
  // The dumped text is compared, and nlohmann::json keeps object keys sorted, so num_docs comes
  // first although statistics() names num_tokens first.
  EXPECT_EQ(index->statistics().value().dump(), R"({"num_docs":4,"num_tokens":6})");
  EXPECT_EQ(index->index_type(), EngineIndexType::Inverted);
  // Pins the numeric value as well as the name, so renumbering the enum fails here.
  EXPECT_EQ(uint8_t(index->index_type()), 4);
  auto cast = index->as_vector_index();
  ASSERT_FALSE(cast.has_value());
  EXPECT_EQ(cast.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_THAT(cast.error().to_string(),
              ::testing::HasSubstr("inverted index cannot be cast to vector index"));
  EXPECT_TRUE(index->answers_exactly());
  EXPECT_EQ(index->as_any().as<InvertedIndex>(), index.get());
  EXPECT_EQ(index->as_index().get(), index.get());
}

TEST(InvertedEngineIndex, CountsTheSharedReaderOncePerPass) {
  TestStore store;
  InvertedIndexPtr index = write_and_load(store, kDocs);
  // One context serves both calls. The second finds the reader already visited, so the difference
  // between the two sizes is exactly the reader's share and the second size is tokens plus
  // documents.
  DeepSizeContext pass;
  const uint64_t first = index->deep_size_of_children(pass);
  const uint64_t again = index->deep_size_of_children(pass);
  EXPECT_EQ(first - again, sizeof(InvertedListReader) + 8 * index->inverted_list->offsets().size());
  // The token set's memory and the doc set's table, which holds a count per document.
  EXPECT_GT(index->tokens.memory_size(), 0u);
  // A lower bound of 4 bytes per document, which is 16 for the four documents here.
  EXPECT_GE(index->docs.memory_size(), 4 * doc_set_len(index->docs));
  EXPECT_EQ(again, index->tokens.memory_size() + index->docs.memory_size());
  // The full size equals the object itself plus the first pass, so deep_size_of() must count the
  // reader even though the context above has already seen it.
  EXPECT_EQ(index->deep_size_of(), sizeof(InvertedIndex) + first);
}

TEST(InvertedEngineIndex, ScalarSearchAnswersFullTextQueriesExactly) {
  TestStore store;
  InvertedIndexPtr index = write_and_load(store, kDocs);
  auto apple = index->search(full_text("apple"));
  ASSERT_TRUE(apple.has_value()) << apple.error().to_string();
  EXPECT_EQ(apple->kind, SearchOutcomeKind::Exact);
  // The expected order is by row id, not by score, because the search returns a set.
  EXPECT_EQ(rows_of(*apple), (std::vector<uint64_t>{5, kFragment3Row7}));
  std::vector<uint32_t> fragments;
  for (const auto& [fragment, selection] : apple->row_ids.fragments())
    fragments.push_back(fragment);
  EXPECT_EQ(fragments, (std::vector<uint32_t>{0, 3}));

  // A token that no document holds is a valid question with an empty exact answer, not an error.
  auto none = index->search(full_text("purple"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->kind, SearchOutcomeKind::Exact);
  EXPECT_TRUE(rows_of(*none).empty());
}

TEST(InvertedEngineIndex, OtherQueriesAreRefusedBeforeAnyRead) {
  TestStore store;
  InvertedIndexPtr index = write_and_load(store, kDocs);
  // The first three are sargable queries of another kind and fail at the get_if; the last is not a
  // SargableQuery and already fails at the cast. Together they cover both ways into the refusal.
  const std::vector<std::shared_ptr<const IndexQuery>> queries{
      std::make_shared<SargableQuery>(SargableQuery::equals(query::ScalarValue::utf8("red"))),
      std::make_shared<SargableQuery>(
          SargableQuery::range(Bound::included(query::ScalarValue::utf8("a")), Bound::unbounded())),
      std::make_shared<SargableQuery>(SargableQuery::is_null()),
      std::make_shared<TextQuery>(TextQuery::string_contains("red")),
  };
  // Taken after the load, so that the comparison at the end covers only reads made by the refused
  // searches.
  const size_t reads = store.reads();
  for (const auto& q : queries) {
    auto refused = index->search(*q);
    ASSERT_FALSE(refused.has_value()) << q->debug();
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_THAT(refused.error().to_string(),
                ::testing::HasSubstr("unsupported query " + q->debug() + " for inverted index"));
  }
  EXPECT_EQ(store.reads(), reads);
}

TEST(InvertedEngineIndex, IncludedFragmentsAreThoseOfItsDocuments) {
  TestStore empty_store, store;
  EXPECT_TRUE(write_and_load(empty_store, {})->calculate_included_frags().value().empty());
  auto fragments = write_and_load(store, kDocs)->calculate_included_frags();
  ASSERT_TRUE(fragments.has_value());
  EXPECT_EQ(fragments->to_vector(), (std::vector<uint32_t>{0, 3}));
}

TEST(InvertedEngineIndex, UpdateWritesWhatAFreshBuildOverOldAndNewRowsHolds) {
  // The added rows mix known tokens, new ones (yellow, sun) and a token repeated within one text.
  // The second row stays in fragment 3, at offset 8.
  const Docs added{{20, "red apple"}, {kFragment3Row7 + 1, "yellow sun"}, {21, "sky sky sky"}};
  TestStore store, updated, fresh;
  InvertedIndexPtr index = write_and_load(store, kDocs);
  std::vector<uint64_t> rows;
  testing::Texts texts;
  for (const auto& [row, text] : added) {
    rows.push_back(row);
    texts.push_back(text);
  }
  // A null text with row id 30 goes into the update but not into the fresh build below, so the
  // equality of the two indexes also shows that a null row leaves no trace.
  texts.push_back(std::nullopt);
  rows.push_back(30);
  auto result =
      index->update(BatchStream::from_values({testing::text_batch(texts, rows)}), *updated.index);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  // Old rows come first and the added ones follow in the same order as in the update, so both
  // indexes are built from the same sequence of documents.
  Docs all = kDocs;
  all.insert(all.end(), added.begin(), added.end());
  write_and_load(fresh, all);
  EXPECT_EQ(testing::read_index(*updated.index), testing::read_index(*fresh.index));
  auto reloaded = inverted_index_load(updated.index).value();
  auto hits = reloaded->search(full_text("red sky"));
  ASSERT_TRUE(hits.has_value());
  // One matching token is enough: 5 and 20 hold red, 9 and 21 hold sky, 12 holds both. Row 30 and
  // the "yellow sun" row match neither.
  EXPECT_EQ(rows_of(*hits), (std::vector<uint64_t>{5, 9, 12, 20, 21}));
  // The loaded index is unchanged.
  EXPECT_EQ(index->statistics().value()["num_docs"], 4);
}

}  // namespace
}  // namespace quarn_index
