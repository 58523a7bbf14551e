// Loading an inverted index from its three files and searching it, over small indices
// written in the stored layout into a counting in-memory store.

#include "quarn-index/scalar/inverted/search.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarn-index/scalar/inverted/search_testing.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using testing::TestStore;
using Docs = std::vector<std::pair<uint64_t, std::string>>;
using Hits = std::vector<std::pair<uint64_t, float>>;

// Five rows of 6, 5, 3, 3 and 2 tokens, 19 in all, with nine distinct words. The tests below use
// the rows' word counts, vocabulary and shared words as expected values, so changing a row changes
// several of them.
const Docs kAnimals{
    {1, "the cat sat on the mat"}, {2, "a dog and a cat"}, {3, "cat cat cat"},
    {4, "the dog barked"},         {5, "mat cat"},
};

// The error text is streamed only when the expectation fails, so `error()` is not called on a
// loaded index. A failed load yields null, which lets a test stop at its own `ASSERT_TRUE`.
InvertedIndexPtr load(const TestStore& store) {
  auto index = inverted_index_load(store.index);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  return index.value_or(nullptr);
}

// Uses one `config` for analysing the rows and loads from the store it has just written, so
// queries are normally split by the same rules as the stored tokens.
InvertedIndexPtr index_of(const TestStore& store, const Docs& docs,
                          TokenizerConfig config = default_tokenizer_config(),
                          bool with_position = true) {
  auto written =
      write_test_index(*store.index, testing::analyse_documents(docs, config, with_position));
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return load(store);
}

// `inverted_search` reads the text, the limit and the factor but not the column list, so the
// column name has no effect on these results.
FullTextSearchQuery query(std::string text, std::optional<int64_t> limit = std::nullopt,
                          std::optional<float> wand_factor = std::nullopt) {
  return FullTextSearchQuery{{"text"}, std::move(text), limit, wand_factor};
}

Result<Hits> run(const InvertedIndex& index, const FullTextSearchQuery& q,
                 const PrefilterPtr& prefilter = no_prefilter()) {
  return inverted_search(index, q, *prefilter);
}

// Keeps the order of the hits, which is ascending row id and not rank. Expected lists are
// therefore written in row order even where a later row scores higher.
std::vector<uint64_t> rows_of(const Hits& hits) {
  std::vector<uint64_t> rows;
  for (const auto& hit : hits) rows.push_back(hit.first);
  return rows;
}

// A failed search is recorded as a test failure before the empty list is returned, so a check for
// no rows cannot pass because of an error.
std::vector<uint64_t> rows_of(const InvertedIndex& index, const FullTextSearchQuery& q,
                              const PrefilterPtr& prefilter = no_prefilter()) {
  auto hits = run(index, q, prefilter);
  EXPECT_TRUE(hits.has_value()) << q.query << ": " << hits.error().to_string();
  return hits ? rows_of(*hits) : std::vector<uint64_t>{};
}

TEST(FtsSchema, RowIdAndScoreBothNullable) {
  const auto& schema = *fts_schema();
  ASSERT_EQ(schema.num_fields(), 2);
  EXPECT_EQ(schema.field(0)->name(), "_rowid");
  EXPECT_EQ(schema.field(0)->type(), columnar::DataType::uint64());
  EXPECT_TRUE(schema.field(0)->nullable());
  EXPECT_EQ(schema.field(1)->name(), "_score");
  EXPECT_EQ(schema.field(1)->type(), columnar::DataType::float32());
  EXPECT_TRUE(schema.field(1)->nullable());
  // Compares addresses: a second call must hand out the same schema object, not an equal copy.
  EXPECT_EQ(fts_schema().get(), &schema);
}

TEST(InvertedIndexLoad, AssemblesTheThreeFilesAndTheAnalyzer) {
  TestStore store;
  TokenizerConfig config = default_tokenizer_config();
  config.stem = true;
  InvertedIndexPtr index = index_of(store, kAnimals, config);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->tokenizer_config, config);
  EXPECT_TRUE(index->with_position);
  EXPECT_EQ(doc_set_len(index->docs), 5u);
  // 6 + 5 + 3 + 3 + 2 tokens; repeated words count each time.
  EXPECT_EQ(index->docs.total_tokens, 19u);
  // "barked" in row 4 is the last new word, as row 5 brings only known ones, so its stem holds the
  // highest id, 8 with `next_id` at 9.
  EXPECT_EQ(token_set_get(index->tokens, "bark"), index->tokens.next_id - 1);  // stemmed
  // The total length shows the stemming too: six words of three letters make 18, "on" 2, "a" 1 and
  // "bark" 4, which gives 25. With "barked" unstemmed it would be 27.
  EXPECT_EQ(index->debug(),
            "InvertedIndex { tokens: TokenSet { tokens: 9, next_id: 9, total_length: 25 }, "
            "inverted_list: InvertedListReader { tokens: 9, has_max_scores: true, "
            "has_position: true }, docs: DocSet { documents: 5, total_tokens: 19 } }");

  // Files written without positions give an index without them, and the default analyzer
  // when "tokenizer" is absent.
  TestStore plain;
  auto parts = testing::analyse_documents(kAnimals, default_tokenizer_config(), false);
  parts.write_config = false;
  ASSERT_TRUE(write_test_index(*plain.index, std::move(parts)).has_value());
  InvertedIndexPtr without = load(plain);
  EXPECT_FALSE(without->with_position);
  EXPECT_EQ(without->tokenizer_config, default_tokenizer_config());
}

TEST(BuilderFromExistingIndex, CopiesTheSetsAndSharesTheReader) {
  TestStore store;
  TokenizerConfig config = default_tokenizer_config();
  config.stem = true;
  InvertedIndexPtr index = index_of(store, kAnimals, config, /*with_position=*/false);
  ASSERT_TRUE(index);

  InvertedIndexBuilder builder = builder_from_existing_index(*index);
  EXPECT_EQ(builder.params, (InvertedIndexParams{config, false}));
  EXPECT_TRUE(builder.partitions.empty());
  // Pointer equality: the builder holds the very reader of the index, so no posting list is
  // copied.
  EXPECT_EQ(builder.existing_reader, index->inverted_list);
  EXPECT_EQ(builder.tokens.tokens, index->tokens.to_token_set().tokens);
  // A separate read of the stored document set is the reference here, so the check covers the
  // conversion by `to_doc_set` and does not compare the index with itself.
  const DocSet stored_docs = load_doc_set(*store.index).value();
  EXPECT_EQ(builder.docs->token_count, stored_docs.token_count);
  EXPECT_EQ(builder.docs->total_tokens, stored_docs.total_tokens);

  // The builder's sets are its own: an update adds to them without touching the index.
  token_set_add(builder.tokens, "zebra");
  doc_set_add(*builder.docs, 99, 3);
  EXPECT_FALSE(token_set_get(index->tokens, "zebra").has_value());
  EXPECT_EQ(doc_set_len(index->docs), 5u);
  EXPECT_EQ(index->docs.total_tokens, 19u);
}

TEST(InvertedIndexLoad, StoredSettingsThatBuildNoAnalyzerFailTheLoad) {
  struct Case {
    std::string json;
    QuarnErrorKind kind;
    std::string text;
  };
  // The first two settings parse as JSON and are refused only by `build_tokenizer`, once all three
  // parts have been read. The third cannot be parsed, so it already fails in the task that loads
  // the tokens and has a different error kind.
  const std::vector<Case> cases{
      {R"({"base_tokenizer":"ngram","language":"English","max_token_length":40,)"
       R"("lower_case":true,"stem":false,"remove_stop_words":false,"ascii_folding":false})",
       QuarnErrorKind::InvalidInput, "unknown base tokenizer ngram"},
      {R"({"base_tokenizer":"simple","language":"Greek","max_token_length":40,)"
       R"("lower_case":true,"stem":false,"remove_stop_words":true,"ascii_folding":false})",
       QuarnErrorKind::InvalidInput, "removing stop words for language Greek is not supported yet"},
      {"{not json", QuarnErrorKind::Arrow, ""},
  };
  for (const Case& c : cases) {
    TestStore store;
    auto parts = testing::analyse_documents(kAnimals, default_tokenizer_config(), true);
    // Only the stored settings are replaced. The rows were analysed with the default
    // configuration, so the settings are the one thing that can fail the load.
    parts.config_json = c.json;
    ASSERT_TRUE(write_test_index(*store.index, std::move(parts)).has_value());
    auto loaded = inverted_index_load(store.index);
    ASSERT_FALSE(loaded.has_value()) << c.json;
    EXPECT_EQ(loaded.error().kind(), c.kind) << loaded.error().to_string();
    EXPECT_NE(loaded.error().to_string().find(c.text), std::string::npos)
        << loaded.error().to_string();
  }
  // A missing file fails with the store's error.
  TestStore empty;
  EXPECT_FALSE(inverted_index_load(empty.index).has_value());
}

TEST(QueryIsPhrase, QuotesAtBothEnds) {
  for (auto [text, phrase] : std::vector<std::pair<std::string, bool>>{{"\"hello world\"", true},
                                                                       {"\"", true},
                                                                       {"\"\"", true},
                                                                       {"hello world", false},
                                                                       {"\"hello", false},
                                                                       {"hello\"", false},
                                                                       {" \"hello\"", false},
                                                                       {"", false}}) {
    EXPECT_EQ(query_is_phrase(text), phrase) << text;
  }
}

TEST(InvertedSearch, TermQueriesRankRowsHoldingAnyToken) {
  TestStore store;
  InvertedIndexPtr index = index_of(store, kAnimals);
  // Row 4 is the only one without "cat".
  EXPECT_EQ(rows_of(*index, query("cat")), (std::vector<uint64_t>{1, 2, 3, 5}));
  // Terms are alternatives: rows 1 and 5 hold only "mat", rows 2 and 4 only "dog", and no row
  // needs both.
  EXPECT_EQ(rows_of(*index, query("dog mat")), (std::vector<uint64_t>{1, 2, 4, 5}));
  // "cat cat cat" scores highest for cat; the top-1 keeps it.
  EXPECT_EQ(rows_of(*index, query("cat", 1)), (std::vector<uint64_t>{3}));
  // An absent limit is every row; an absent factor is 1.0.
  EXPECT_EQ(run(*index, query("cat dog")).value(),
            run(*index, query("cat dog", 100, 1.0f)).value());
  // An unknown word is dropped by `query_token_ids`, which leaves no posting list to load.
  EXPECT_TRUE(rows_of(*index, query("zebra")).empty());
  EXPECT_TRUE(rows_of(*index, query("")).empty());
  EXPECT_TRUE(rows_of(*index, query("cat", 0)).empty());
  // The prefilter's rows only.
  const auto only = mask_prefilter(quarn_core::RowIdMask::allow(
      quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{2, 4})));
  // Rows 1, 3 and 5 also hold "cat", but the mask keeps them out; row 2 matches both words and row
  // 4 only "dog".
  EXPECT_EQ(rows_of(*index, query("cat dog"), only), (std::vector<uint64_t>{2, 4}));
}

TEST(InvertedSearch, ARepeatedTermIsSearchedOnce) {
  // Two identical cold indices: "cat cat dog" reads exactly as much as "cat dog".
  TestStore once;
  TestStore repeated;
  InvertedIndexPtr a = index_of(once, kAnimals);
  InvertedIndexPtr b = index_of(repeated, kAnimals);
  // Counted after loading, so the differences below contain only the reads of the searches
  // themselves.
  const size_t before_once = once.reads();
  const size_t before_repeated = repeated.reads();
  const Hits single = run(*a, query("cat dog")).value();
  const Hits doubled = run(*b, query("cat cat dog")).value();
  // Scores are compared along with the rows: the ids are made unique before the search, so writing
  // a term twice must not give it double weight.
  EXPECT_EQ(doubled, single);
  EXPECT_EQ(repeated.reads() - before_repeated, once.reads() - before_once);
  EXPECT_GT(once.reads(), before_once);
  // A second search is served by the cache.
  const size_t warm = once.reads();
  // The swapped words give the same result because term ids are sorted before their lists are
  // loaded.
  EXPECT_EQ(run(*a, query("dog cat")).value(), single);
  EXPECT_EQ(once.reads(), warm);
}

TEST(InvertedSearch, PhraseQueries) {
  TestStore store;
  InvertedIndexPtr index = index_of(store, {{1, "the cat sat on the mat"},
                                            {2, "sat cat on mat"},
                                            {3, "cat sat"},
                                            {4, "cat cat"},
                                            {5, "cat and cat"}});
  // Row 2 holds both words but in the opposite order, so it must not match.
  EXPECT_EQ(rows_of(*index, query("\"cat sat\"")), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(rows_of(*index, query("\"sat cat\"")), (std::vector<uint64_t>{2}));
  // A phrase keeps repeated tokens, unlike a term query: "cat" is searched at places 0 and 1. Row
  // 4 has it at neighbouring positions, while in row 5 the word "and" lies between, giving
  // positions 0 and 2.
  EXPECT_EQ(rows_of(*index, query("\"cat cat\"")), (std::vector<uint64_t>{4}));
  // An unknown word empties the phrase; as terms the known ones still match.
  EXPECT_TRUE(rows_of(*index, query("\"cat zebra\"")).empty());
  EXPECT_EQ(rows_of(*index, query("cat zebra")), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // One quote character is a phrase of no tokens.
  EXPECT_TRUE(rows_of(*index, query("\"")).empty());
}

TEST(InvertedSearch, PhraseOnAnIndexWithoutPositionsFailsBeforeReading) {
  TestStore store;
  InvertedIndexPtr index = index_of(store, kAnimals, default_tokenizer_config(), false);
  const size_t before = store.reads();
  // The check for positions comes before the one for unknown tokens. The unknown word and the lone
  // quote therefore fail like the first phrase, although both would give an empty list on an index
  // with positions.
  for (const char* text : {"\"cat sat\"", "\"zebra\"", "\""}) {
    auto error = run(*index, query(text)).error();
    EXPECT_EQ(error.kind(), QuarnErrorKind::Index) << text;
    EXPECT_NE(error.to_string().find(kPhraseNeedsPositions), std::string::npos)
        << error.to_string();
  }
  EXPECT_EQ(store.reads(), before);
  // Term queries do not need positions, so the same words without quotes still find their rows.
  EXPECT_EQ(rows_of(*index, query("cat sat")), (std::vector<uint64_t>{1, 2, 3, 5}));
}

TEST(InvertedSearch, QuotesAreTokenisedWithTheText) {
  // The whitespace tokenizer keeps the quotes in the first and last token, in the row as in
  // the query.
  TokenizerConfig config = default_tokenizer_config();
  config.base_tokenizer = "whitespace";
  TestStore store;
  InvertedIndexPtr index = index_of(store, {{1, "\"hello world\""}, {2, "hello world"}}, config);
  // The query's tokens are `"hello` with its leading quote and `world"` with its trailing one. Row
  // 2 stores the bare words, so only row 1 holds these tokens.
  EXPECT_EQ(rows_of(*index, query("\"hello world\"")), (std::vector<uint64_t>{1}));
  EXPECT_EQ(rows_of(*index, query("hello world")), (std::vector<uint64_t>{2}));
}

TEST(InvertedSearch, PhrasesKeepTheGapsOfDroppedWords) {
  // Stop words and over-long tokens leave gaps in the stored positions; the query's
  // positions keep the same gaps, so the exact text is found and a text without the
  // dropped words is not.
  TokenizerConfig config = default_tokenizer_config();
  config.remove_stop_words = true;
  // "extraordinarily" has 15 letters and is dropped, while the other words of the rows stay well
  // below the limit.
  config.max_token_length = 10;
  TestStore store;
  InvertedIndexPtr index = index_of(store,
                                    {{1, "cat in the hat"},
                                     {2, "cat hat"},
                                     {3, "the cat in hat"},
                                     {4, "red extraordinarily big dog"},
                                     {5, "red big dog"}},
                                    config);
  // With "in" and "the" dropped, the query has "cat" at place 0 and "hat" at 3. Row 1 has the same
  // distance of 3; in row 2 it is 1, and in row 3 it is 2, from positions 1 and 3.
  EXPECT_EQ(rows_of(*index, query("\"cat in the hat\"")), (std::vector<uint64_t>{1}));
  EXPECT_EQ(rows_of(*index, query("\"cat hat\"")), (std::vector<uint64_t>{2}));
  // The query's places are 0, 2 and 3, as stored for row 4. Row 5 has the same three words at 0, 1
  // and 2.
  EXPECT_EQ(rows_of(*index, query("\"red extraordinarily big dog\"")), (std::vector<uint64_t>{4}));
  // A dropped word in front does not shift the phrase.
  EXPECT_EQ(rows_of(*index, query("\"the cat in the hat\"")), (std::vector<uint64_t>{1}));
}

TEST(InvertedSearch, APhraseTokenEmptyUnderTheMaskMatchesNothing) {
  TestStore store;
  InvertedIndexPtr index = index_of(store, {{1, "cat sat"}, {2, "cat"}, {3, "cat sat"}});
  const auto only_two = mask_prefilter(
      quarn_core::RowIdMask::allow(quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{2})));
  // Row 2 is allowed and holds "cat", but the mask leaves "sat" without rows. Skipping the emptied
  // token would reduce the phrase to "cat" and return row 2.
  EXPECT_TRUE(rows_of(*index, query("\"cat sat\""), only_two).empty());
  const auto not_one = mask_prefilter(
      quarn_core::RowIdMask::block(quarn_core::RowIdTreeMap::from_ids(std::vector<uint64_t>{1})));
  // Rows 1 and 3 both contain the phrase, and blocking row 1 leaves row 3.
  EXPECT_EQ(rows_of(*index, query("\"cat sat\""), not_one), (std::vector<uint64_t>{3}));
}

TEST(InvertedSearch, ReadFailuresAreIoErrorsWithTheCause) {
  TestStore store;
  InvertedIndexPtr index = index_of(store, kAnimals);
  // Called after the index has loaded, so the faults hit the posting-list reads of a search. Both
  // kinds of read fail, and they keep failing until `clear()`.
  auto fail_reads = [&] {
    for (auto op : {objstore::testing::Operation::Get, objstore::testing::Operation::GetRange}) {
      store.faults->fail_always(op, objstore::Error::generic("memory", "disk on fire"));
    }
  };
  auto expect_io_failure = [&](const FullTextSearchQuery& q) {
    auto failed = run(*index, q);
    ASSERT_FALSE(failed.has_value()) << q.query;
    EXPECT_EQ(failed.error().kind(), QuarnErrorKind::IO) << failed.error().to_string();
    EXPECT_NE(failed.error().to_string().find("disk on fire"), std::string::npos)
        << failed.error().to_string();
  };

  // One token is loaded on the caller's thread, so nothing is left in flight when the
  // search fails: the next search after the fault reads again, the failure was not kept.
  fail_reads();
  expect_io_failure(query("cat"));
  store.faults->clear();
  EXPECT_EQ(rows_of(*index, query("cat")), (std::vector<uint64_t>{1, 2, 3, 5}));

  // Several tokens load concurrently; the first failure ends the search with its cause.
  // (A load still in flight when the search returns may share its failure with a search
  // that joins it, so recovery is checked above, where no load outlives the search.)
  fail_reads();
  // These two words have not been searched on this index yet. "cat" would not do here, since its
  // list was cached by the successful search above and needs no read.
  expect_io_failure(query("mat dog"));
}

TEST(InvertedSearch, ConcurrentSearchesAgreeWithSequentialOnes) {
  TestStore store;
  Docs docs;
  for (uint64_t row = 0; row < 200; ++row) {
    // The three numbers repeat with periods 7, 11 and 13, so the words share rows in varying
    // combinations and "common" is in every row. Row ids are three times the row number, which
    // keeps ids and document positions apart.
    docs.emplace_back(row * 3, fmt::format("w{} w{} w{} common", row % 7, row % 11, row % 13));
  }
  InvertedIndexPtr index = index_of(store, docs);
  // The mix covers limited and unlimited term queries and a phrase with a repeated word. "w1 w1"
  // matches rows 1, 78, 144 and 155, where two neighbouring remainders are 1, hence row ids 3,
  // 234, 432 and 465.
  const std::vector<FullTextSearchQuery> queries{query("w1 w2", 10), query("common w3", 5),
                                                 query("\"w1 w1\""), query("w5 w6 w7 common")};
  std::vector<Hits> sequential;
  {
    // The reference results come from a second store and index. Running these queries on the
    // shared index would fill its caches, and the threads would then no longer compete for the
    // first loads.
    TestStore cold;
    InvertedIndexPtr other = index_of(cold, docs);
    for (const auto& q : queries) sequential.push_back(run(*other, q).value());
  }
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards, so each thread appends to its own
  // element without a lock.
  std::vector<std::vector<Hits>> found(8);
  for (size_t t = 0; t < found.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the other
    // captures outlive the `join` calls.
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 5; ++repeat) {
        // A failed search is stored as an empty list. Each of the four queries has matches, so the
        // comparison below turns such a failure into a mismatch.
        for (const auto& q : queries) found[t].push_back(run(*index, q).value_or(Hits{}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& hits : found) {
    // Each thread stores 5 rounds of 4 results in query order, so the remainder finds the query
    // again: result 6 belongs to query 2, the phrase. Scores must be exactly equal too.
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], sequential[i % queries.size()]);
  }
}

}  // namespace
}  // namespace quarn_index
