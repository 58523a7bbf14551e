// Flat scoring of rows outside a full-text index, against the statistics of a small index
// written in the stored layout (five documents, 19 tokens).

#include "quarn-index/scalar/inverted/flat_score.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "quarn-index/scalar/inverted/search_testing.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using testing::TestStore;
using testing::text_batch;
using testing::Texts;
using Scores = std::vector<std::pair<uint64_t, float>>;

// The lengths are 6, 5, 3, 3 and 2, which make the 19 tokens and an average of 3.8. "cat" is in
// every text but the fourth; its three repeats in row 3 count as one document.
const std::vector<std::pair<uint64_t, std::string>> kAnimals{
    {1, "the cat sat on the mat"}, {2, "a dog and a cat"}, {3, "cat cat cat"},
    {4, "the dog barked"},         {5, "mat cat"},
};

// Each test gets its own store and loaded index. The store is declared before the index, so it is
// destroyed after it.
class FlatScore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_test_index(
        *store_.index, testing::analyse_documents(kAnimals, default_tokenizer_config(), true)));
    auto loaded = inverted_index_load(store_.index);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use index_
    // without a null check.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    index_ = *loaded;
  }

  FlatFtsContext context(std::string_view query) {
    return flat_fts_context(*index_, "text", query).value();
  }

  // Checks the column names by position first, because the downcasts below rely on row ids being
  // column 0 and scores column 1.
  static Scores scores_of(const columnar::RecordBatch& batch) {
    EXPECT_EQ(batch.schema()->field(0)->name(), "_rowid");
    EXPECT_EQ(batch.schema()->field(1)->name(), "_score");
    auto ids = columnar::downcast<columnar::UInt64Array>(batch.column(0));
    auto scores = columnar::downcast<columnar::Float32Array>(batch.column(1));
    Scores out;
    for (int64_t i = 0; i < batch.num_rows(); ++i)
      out.emplace_back(ids->value(i), scores->value(i));
    return out;
  }

  // Makes a new context for each call, so nothing carries over between calls. A failed scoring is
  // recorded and gives an empty list.
  Scores score(std::string_view query, const Texts& texts, const std::vector<uint64_t>& rows,
               bool large = false) {
    FlatFtsContext ctx = context(query);
    auto scored = flat_fts_score_batch(ctx, *text_batch(texts, rows, large));
    EXPECT_TRUE(scored.has_value()) << scored.error().to_string();
    return scored ? scores_of(**scored) : Scores{};
  }

  TestStore store_;
  InvertedIndexPtr index_;
};

// BM25 of one token as the flat scoring defines it, evaluated step by step in 32-bit floats:
// N = 5, average length 19 / 5.
float expected_term(float tf, float dl, float idf) {
  // With tf 1 and dl 2: 1.5 / 3.8 = 0.395, plus 0.25 = 0.645, times 1.2 = 0.774, so the factor
  // before the idf is 2.2 / 1.774 = 1.24. With dl 1 it is 1.43, so the shorter row scores higher.
  float norm = dl * 0.75f;
  norm = norm / (19.0f / 5.0f);
  norm = norm + 0.25f;
  norm = norm * 1.2f;
  return ((tf * 2.2f) / (norm + tf)) * idf;
}

// Takes the number of documents that hold the token, out of 5. For 4 it gives ln(1 + 1.5 / 4.5) =
// 0.288, for 1 it gives ln(1 + 4.5 / 1.5) = 1.386, so the rarer token weighs more.
float idf_of(float n) {
  float idf = 5.0f - n;
  idf = idf + 0.5f;
  idf = idf / (n + 0.5f);
  idf = idf + 1.0f;
  return std::log(idf);
}

TEST_F(FlatScore, ContextHoldsTheDistinctQueryTokensAndTheIndexStatistics) {
  FlatFtsContext ctx = context("cat zebra cat");
  ASSERT_EQ(ctx.query_token_ids.size(), 2u);
  EXPECT_EQ(ctx.query_token_ids[0].first, "cat");
  EXPECT_EQ(ctx.query_token_ids[0].second, token_set_get(index_->tokens, "cat"));
  // The empty braces are an empty optional: a token the index lacks stays in the list without an
  // id, because it still takes part in the scoring.
  EXPECT_EQ(ctx.query_token_ids[1], (std::pair<std::string, std::optional<uint32_t>>{"zebra", {}}));
  EXPECT_EQ(ctx.doc_count, 5u);
  EXPECT_EQ(ctx.average_length, 19.0f / 5.0f);
}

TEST_F(FlatScore, ScoresAgainstTheIndexStatistics) {
  // "cat" is in 4 of the 5 documents; "zebra" in none, so it counts as found in one.
  const float cat = idf_of(4.0f);
  const float zebra = idf_of(1.0f);
  // Runs the same rows through both string array types, which take separate template instances in
  // the scoring.
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "LargeUtf8" : "Utf8");
    const Scores got =
        score("cat zebra",
              {"zebra", std::nullopt, "dog barked", "cat dog cat cat", "zebra and a cat", ""},
              {100, 101, 102, 103, 104, 105}, large);
    // A null text, a text without query tokens and an empty text are dropped. The length is
    // the number of query tokens of the row, so "dog" does not count.
    const Scores expected{
        {100, expected_term(1, 1, zebra)},
        {103, expected_term(3, 3, cat)},
        {104, expected_term(1, 2, cat) + expected_term(1, 2, zebra)},
    };
    // Fatal on a mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Row ids must match exactly and in input order; the scores may differ by a few units in the
      // last place.
      EXPECT_EQ(got[i].first, expected[i].first);
      EXPECT_FLOAT_EQ(got[i].second, expected[i].second) << got[i].first;
    }
  }
  // A query without tokens scores every row 0.
  EXPECT_TRUE(score("", {"cat"}, {1}).empty());
  // Here the query has a token but no row matches it: the null row is given 0 and "cat" has no
  // query token, so both are filtered out.
  EXPECT_TRUE(score("zebra", {std::nullopt, "cat"}, {1, 2}).empty());
}

TEST_F(FlatScore, EqualTextsScoreEquallyWhateverTheBatch) {
  const Scores alone = score("cat mat", {"the cat on a mat"}, {7});
  // The text under test follows a row with four matches for "mat", so counts left over from that
  // row would change its score.
  const Scores among =
      score("cat mat", {"mat mat mat mat", "the cat on a mat", "cat", std::nullopt}, {1, 2, 3, 4});
  ASSERT_EQ(alone.size(), 1u);
  ASSERT_EQ(among.size(), 3u);
  // Compared with exact equality, not the tolerant float check, because the same text must give
  // the same bits. Index 1 is row 2; the null row is the one missing from the four.
  EXPECT_EQ(among[1].second, alone[0].second);
}

TEST_F(FlatScore, StreamTurnsEachBadBatchIntoAnErrorItemAndGoesOn) {
  auto ints = columnar::Int32Array::from(std::vector<int32_t>{1});
  auto rows = columnar::UInt64Array::from(std::vector<uint64_t>{1});
  auto texts = columnar::StringArray::from(std::vector<std::string_view>{"cat"});
  // Builds a batch from any named columns, so that each case can leave out or mistype exactly one
  // of them.
  auto batch_of = [](std::vector<std::pair<std::string, columnar::ArrayRef>> columns) {
    std::vector<columnar::FieldRef> fields;
    std::vector<columnar::ArrayRef> arrays;
    for (auto& [name, array] : columns) {
      fields.push_back(columnar::Field::make(name, array->type()));
      arrays.push_back(array);
    }
    return columnar::RecordBatch::make(columnar::Schema::make(fields), arrays).value();
  };
  struct Case {
    columnar::RecordBatchRef batch;
    QuarnErrorKind kind;
    std::string message;
  };
  // The first two cases break the text column and the last two the row id column, each once by
  // absence or wrong name and once by wrong type. The other column is valid in each case, so only
  // one check can fail.
  const std::vector<Case> cases{
      {batch_of({{"other", texts}, {"_rowid", rows}}), QuarnErrorKind::Internal,
       "the batch has no column text"},
      {batch_of({{"text", ints}, {"_rowid", rows}}), QuarnErrorKind::Internal,
       "Expecting Utf8 or LargeUtf8, found " + ints->type().to_string()},
      {batch_of({{"text", texts}}), QuarnErrorKind::Arrow, "needs a UInt64 column _rowid"},
      {batch_of({{"text", texts}, {"_rowid", ints}}), QuarnErrorKind::Arrow,
       "needs a UInt64 column _rowid"},
  };
  std::vector<std::expected<columnar::RecordBatchRef, QuarnError>> items;
  // A good batch follows each bad one, which shows that an error does not stop the stream or spoil
  // the context for later batches.
  for (const Case& c : cases) {
    items.emplace_back(c.batch);
    items.emplace_back(text_batch({"cat"}, {9}));
  }
  // An error of the input itself comes last and never reaches the scoring, so its message must
  // arrive unchanged.
  items.emplace_back(std::unexpected(
      QuarnError::io(quarn_core::make_boxed_error(quarn_core::MessageError("input failed")))));
  BatchStream out = flat_fts_score(context("cat"), BatchStream::from_items(std::move(items)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto bad = out.next();
    // next() gives an empty optional at the end of the stream, so the first test tells an item
    // from the end and the second an error from a batch.
    ASSERT_TRUE(bad && !bad->has_value());
    EXPECT_EQ(bad->error().kind(), c.kind);
    EXPECT_THAT(bad->error().to_string(), ::testing::HasSubstr(c.message));
    auto good = out.next();
    ASSERT_TRUE(good && good->has_value());
    // Three dereferences pass through the optional, the expected and the shared pointer to the
    // batch.
    EXPECT_EQ(scores_of(***good).size(), 1u);
  }
  auto passed = out.next();
  ASSERT_TRUE(passed && !passed->has_value());
  EXPECT_THAT(passed->error().to_string(), ::testing::HasSubstr("input failed"));
  // Four bad batches, four good ones and the input's error make nine items, and the stream ends
  // only after the last.
  EXPECT_FALSE(out.next());
}

}  // namespace
}  // namespace quarn_index
