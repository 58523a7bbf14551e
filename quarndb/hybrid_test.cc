/*
 * Tests hybrid queries from the inside out. The score functions are run on small hand-made
 * batches, then the fusion is fed ready result lists, so that limits, empty lists and reranker
 * answers can be checked without a table, and last come whole queries over real tables. The
 * helpers at the top turn result columns into plain vectors, and the expected numbers in the case
 * tables can be worked out by hand from the scaling and ranking rules.
 */
#include "quarndb/hybrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "platform/query/exec_test_util.h"
#include "quarndb/index.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using columnar::RecordBatchRef;
using query::testing::batch;
using query::testing::f32;
using query::testing::i32;
using query::testing::u64;

// The sign matters as well: the ranking test uses both `kNaN` and `-kNaN`, which must land at
// opposite ends of the order.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Nulls come back as `nullopt`, so a test can tell a null from a 0.0. The reference cast throws
// when the column is not Float32, which fails the test instead of misreading the data.
std::vector<std::optional<float>> floats_of(const columnar::RecordBatch& b, std::string_view name) {
  const auto& values = dynamic_cast<const columnar::Float32Array&>(*b.column_by_name(name));
  std::vector<std::optional<float>> out;
  for (int64_t i = 0; i < values.length(); ++i) {
    out.push_back(values.is_null(i) ? std::nullopt : std::optional(values.value(i)));
  }
  return out;
}

// Reads the raw values without looking at nulls, so it suits only `_rowid` columns that have none.
std::vector<uint64_t> ids_of(const columnar::RecordBatch& b) {
  const auto& ids = dynamic_cast<const columnar::UInt64Array&>(*b.column_by_name("_rowid"));
  return {ids.values().begin(), ids.values().end()};
}

std::vector<std::string> names_of(const columnar::Schema& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema.fields()) out.push_back(f->name());
  return out;
}

// Equal as floats (a few units in the last place), NaN matching NaN, nulls matching.
void expect_floats(const std::vector<std::optional<float>>& got,
                   const std::vector<std::optional<float>>& want) {
  // The sizes must match before the loop indexes `want`. A failed `ASSERT` leaves only this
  // helper; the calling test runs on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << i;
    if (!got[i]) continue;
    // NaN compares unequal to itself, so `EXPECT_FLOAT_EQ` would reject a correct NaN; it needs
    // its own branch.
    if (std::isnan(*want[i])) {
      EXPECT_TRUE(std::isnan(*got[i])) << i << ": " << *got[i];
    } else {
      EXPECT_FLOAT_EQ(*got[i], *want[i]) << i;
    }
  }
}

// The score column between two others, so that a test sees it replaced in place.
RecordBatchRef scores(std::vector<std::optional<float>> values, std::string name = "_score") {
  // The row numbers fill both outer columns, so a result that moved the score column or touched
  // its neighbours shows up in `expect_in_place`.
  std::vector<std::optional<int32_t>> ids;
  for (size_t i = 0; i < values.size(); ++i) ids.push_back(int32_t(i));
  return batch({"id", std::move(name), "tail"}, {i32(ids), f32(values), i32(ids)});
}

// The neighbouring columns are compared as handles and the score field by value: only the score
// data may change, while names, order and the field's type and nullability must survive.
void expect_in_place(const RecordBatchRef& before, const RecordBatchRef& after) {
  ASSERT_EQ(names_of(*after->schema()), names_of(*before->schema()));
  EXPECT_EQ(after->column(0), before->column(0));
  EXPECT_EQ(after->column(2), before->column(2));
  EXPECT_EQ(*after->schema()->field(1), *before->schema()->field(1));
}

TEST(HybridNormalizeScoresTest, ScalesIntoTheUnitRange) {
  struct Case {
    std::string name;
    std::vector<std::optional<float>> in, out;
  };
  // In single precision 1.0001 - 1.0 comes out slightly above 0.0001, so that row is divided by
  // its range and reaches 1.0. For 0.00002 and 0.00005 the range is too small, and 0.00003 /
  // 0.00005 gives 0.6. The two -2.0 values are divided by -2.0 and give -0.0, which compares equal
  // to 0.0. With an infinite maximum the first row is 0 / inf = 0.0 and the second inf / inf =
  // NaN.
  const std::vector<Case> cases = {
      {"1 and 3", {1.0f, 3.0f}, {0.0f, 1.0f}},
      {"all equal: divided by max", {2.0f, 2.0f, 2.0f}, {0.0f, 0.0f, 0.0f}},
      {"all zero: unchanged", {0.0f, 0.0f}, {0.0f, 0.0f}},
      {"narrow range: divided by max", {0.00002f, 0.00005f}, {0.0f, 0.6f}},
      {"range 0.0001 is not narrow", {1.0f, 1.0001f}, {0.0f, 1.0f}},
      {"nulls stay", {1.0f, std::nullopt, 3.0f}, {0.0f, std::nullopt, 1.0f}},
      {"all null: unchanged", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
      {"negatives all equal", {-2.0f, -2.0f}, {0.0f, 0.0f}},
      {"NaN divisor divides", {1.0f, kNaN}, {kNaN, kNaN}},
      {"infinite range", {1.0f, kInf}, {0.0f, kNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordBatchRef in = scores(c.in);
    auto out = hybrid_normalize_scores(in, "_score");
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_in_place(in, *out);
    expect_floats(floats_of(**out, "_score"), c.out);
  }
}

TEST(HybridRankScoresTest, RanksAscendingNullsFirstTiesHighest) {
  struct Case {
    std::string name;
    std::vector<std::optional<float>> in;
    std::vector<std::optional<float>> ranks;
  };
  // In the null row the two nulls share rank 2, the highest of their group, and 1.0 follows with
  // rank 3. The last row has no ties although -0.0 equals 0.0 as a float: the integer keys keep
  // the two apart, and the negative NaN sorts even below minus infinity.
  const std::vector<Case> cases = {
      {"ties take the highest rank", {1.0f, 2.0f, 2.0f, 3.0f}, {1.0f, 3.0f, 3.0f, 4.0f}},
      {"distances", {0.5f, 0.1f, 0.5f}, {3.0f, 1.0f, 3.0f}},
      {"nulls rank as their count", {std::nullopt, 1.0f, std::nullopt}, {2.0f, 3.0f, 2.0f}},
      {"total order", {kNaN, 0.0f, -0.0f, -kInf, -kNaN}, {5.0f, 4.0f, 3.0f, 2.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordBatchRef in = scores(c.in, "_distance");
    auto out = hybrid_rank_scores(in, "_distance");
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_in_place(in, *out);
    // The nulls of the input must be gone, since each has received a rank of its own.
    EXPECT_EQ((*out)->column(1)->null_count(), 0);
    expect_floats(floats_of(**out, "_distance"), c.ranks);
  }

  // Ranked and then scaled, as the hybrid query prepares distances under `Rank`.
  auto ranked = hybrid_rank_scores(scores({0.5f, 0.1f, 0.5f}, "_distance"), "_distance");
  ASSERT_TRUE(ranked.has_value()) << ranked.error();
  // The ranks are 3, 1, 3, so the minimum is 1 and the range 2, which gives 1.0, 0.0, 1.0.
  auto scaled = hybrid_normalize_scores(*ranked, "_distance");
  ASSERT_TRUE(scaled.has_value()) << scaled.error();
  expect_floats(floats_of(**scaled, "_distance"), {1.0f, 0.0f, 1.0f});
}

TEST(HybridScoresTest, MissingColumnIsNamedBeforeAnythingElse) {
  // The batch has no rows and also lacks the score column, so it shows which of the two checks
  // comes first.
  const RecordBatchRef empty = batch({"a", "b"}, {i32({}), i32({})});
  // The two functions have the same signature, so one loop over function pointers covers both.
  for (auto op : {hybrid_rank_scores, hybrid_normalize_scores}) {
    auto out = op(empty, "_score");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DatabaseErrorKind::InvalidInput);
    EXPECT_EQ(out.error().text(),
              "expected column _score not found in rank. found columns [\"a\", \"b\"]");
  }
  // A batch of no rows with the column is returned as it is.
  const RecordBatchRef none = scores({});
  // The comparison is of batch handles: the input itself is expected back, not an equal copy.
  EXPECT_EQ(*hybrid_rank_scores(none, "_score"), none);
  EXPECT_EQ(*hybrid_normalize_scores(none, "_score"), none);
}

// A reranker whose answer is fixed by the test: the vector results unchanged, or a
// batch without `_relevance_score`, or an error; it keeps the query text it was given.
class FixedReranker final : public ResultReranker {
 public:
  enum class Answer { VectorWithScore, NoScore, Error };
  explicit FixedReranker(Answer answer) : answer_(answer) {}
  std::string debug() const override { return "FixedReranker"; }
  Result<RecordBatchRef> rerank_hybrid(std::string_view query, const RecordBatchRef& vector,
                                       const RecordBatchRef&) const override {
    // `rerank_hybrid` is const, so the member that records the query text has to be `mutable`. It
    // is stored before any answer is chosen, so it is set on the error path too.
    query_ = std::string(query);
    if (answer_ == Answer::Error) return std::unexpected(DatabaseError::other("reranker broke"));
    if (answer_ == Answer::NoScore) return vector;
    // One zero per vector row, because an added column must be as long as the batch.
    std::vector<float> zeros(size_t(vector->num_rows()), 0.0f);
    return *vector->add_column(
        columnar::Field::make("_relevance_score", columnar::DataType::float32(), false),
        columnar::Float32Array::from(std::move(zeros)));
  }
  mutable std::string query_;

 private:
  Answer answer_;
};

// One search result batch: `_distance` or `_score`, then `_rowid`.
RecordBatchRef hits(std::string_view score, std::vector<float> values, std::vector<uint64_t> ids) {
  // The batch helpers take optional values, hence the widening; no null is ever put in here.
  std::vector<std::optional<float>> v(values.begin(), values.end());
  std::vector<std::optional<uint64_t>> i(ids.begin(), ids.end());
  return batch({std::string(score), "_rowid"}, {f32(v), u64(i)});
}

// Sets nothing but the text search, so a test that changes nothing else gets the default reranker,
// the default limit and no `_rowid` in the result.
VectorQueryParams hybrid_params() {
  VectorQueryParams params;
  params.base.full_text = quarn_index::FullTextSearchQuery{{"desc"}, "cat", {}, {}};
  return params;
}

TEST(FuseHybridResultsTest, EmptyListsLimitsAndRowIds) {
  // `set` adjusts the parameters of one case. `ids` is compared only when the case asks for row
  // ids, and `scores` only when it is not empty; `columns` and `rows` are checked for every case.
  struct Case {
    std::string name;
    std::function<void(QueryParams&)> set;
    std::vector<RecordBatchRef> vector, fts;
    std::vector<std::string> columns;
    std::vector<uint64_t> ids;  // when `_rowid` is kept
    std::vector<std::optional<float>> scores;
    size_t rows;
  };
  // With limit 3, the distances of rows 1, 2, 3 scale to 0.0, 0.5, 1.0 and the scores of rows 2,
  // 4, 5 to 1.0, 0.5, 0.0. Row 2 is in both lists and comes first, carrying 0.5 from the vector
  // list and not 1.0 from the text list. In the last case the single score 1.0 has no range, so
  // (1.0 - 1.0) / 1.0 leaves 0.0 for row 3, which comes between the two vector rows.
  const std::vector<Case> cases = {
      {"both empty", [](QueryParams&) {}, {}, {}, {"_score", "_relevance_score"}, {}, {}, 0},
      {"both empty, row ids asked for",
       [](QueryParams& p) { p.with_row_id = true; },
       {},
       {},
       {"_score", "_rowid", "_relevance_score"},
       {},
       {},
       0},
      {"only the vector list empty",
       [](QueryParams& p) { p.with_row_id = true; },
       {},
       {hits("_score", {4.0f, 2.0f}, {7, 8})},
       {"_score", "_rowid", "_relevance_score"},
       {7, 8},
       {1.0f, 0.0f},
       2},
      {"only the full-text list empty: distances land in _score",
       [](QueryParams& p) { p.with_row_id = true; },
       {hits("_distance", {0.1f, 0.3f}, {1, 2}), hits("_distance", {0.5f}, {3})},
       {},
       {"_score", "_rowid", "_relevance_score"},
       {1, 2, 3},
       {0.0f, 0.5f, 1.0f},
       3},
      {"limit 3 of 5",
       [](QueryParams& p) {
         p.limit = 3;
         p.with_row_id = true;
       },
       {hits("_distance", {0.1f, 0.2f, 0.3f}, {1, 2, 3})},
       {hits("_score", {9.0f, 8.0f, 7.0f}, {2, 4, 5})},
       {"_score", "_rowid", "_relevance_score"},
       {2, 1, 4},
       {0.5f, 0.0f, 0.5f},
       3},
      {"no limit: 10",
       [](QueryParams&) {},
       {hits("_distance", std::vector<float>(12, 1.0f), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
       {},
       {"_score", "_relevance_score"},
       {},
       {},
       10},
      {"rank normalisation",
       [](QueryParams& p) {
         p.normalization = ScoreNormalization::Rank;
         p.with_row_id = true;
       },
       {hits("_distance", {0.2f, 0.1f, 0.9f}, {1, 2, 3})},
       {},
       {"_score", "_rowid", "_relevance_score"},
       {1, 2, 3},
       {0.5f, 0.0f, 1.0f},
       3},
      {"row ids dropped unless asked for",
       [](QueryParams&) {},
       {hits("_distance", {0.1f, 0.2f}, {1, 2})},
       {hits("_score", {1.0f}, {3})},
       {"_score", "_relevance_score"},
       {},
       {0.0f, 0.0f, 1.0f},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorQueryParams params = hybrid_params();
    c.set(params.base);
    auto fused = fuse_hybrid_results(params, c.vector, c.fts);
    ASSERT_TRUE(fused.has_value()) << fused.error();
    EXPECT_EQ(names_of(*fused->schema()), c.columns);
    // The stream must give exactly one batch even when the fusion found no rows, so the empty
    // cases also expect a batch here and the end only after it.
    auto only = fused->next();
    ASSERT_TRUE(only.has_value());
    EXPECT_FALSE(fused->next().has_value());
    // The schema is compared after the batch has been taken: the stream keeps its own reference,
    // and it must describe the batch after the cut and the column drop.
    EXPECT_EQ(*(*only)->schema(), *fused->schema());
    EXPECT_EQ(size_t((*only)->num_rows()), c.rows);
    if (params.base.with_row_id) {
      EXPECT_EQ(ids_of(**only), c.ids);
    }
    if (!c.scores.empty()) expect_floats(floats_of(**only, "_score"), c.scores);
  }
}

TEST(FuseHybridResultsTest, RerankerAnswersAreChecked) {
  const std::vector<RecordBatchRef> vector = {hits("_distance", {0.1f}, {1})};
  const std::vector<RecordBatchRef> fts = {hits("_score", {1.0f}, {2})};

  VectorQueryParams params = hybrid_params();
  auto reranker = std::make_shared<FixedReranker>(FixedReranker::Answer::VectorWithScore);
  params.base.reranker = reranker;
  auto fused = fuse_hybrid_results(params, vector, fts);
  ASSERT_TRUE(fused.has_value()) << fused.error();
  EXPECT_EQ(reranker->query_, "cat");
  // The reranker passed `_rowid` through, yet it is missing here: the fusion removes it because
  // these parameters do not ask for it.
  EXPECT_EQ(names_of(*fused->schema()),
            (std::vector<std::string>{"_distance", "_relevance_score"}));

  // This answer is the vector batch as it came in, so it fails only for its lack of
  // `_relevance_score`.
  params.base.reranker = std::make_shared<FixedReranker>(FixedReranker::Answer::NoScore);
  auto no_score = fuse_hybrid_results(params, vector, fts);
  ASSERT_FALSE(no_score.has_value());
  EXPECT_EQ(no_score.error().kind(), DatabaseErrorKind::Schema);
  EXPECT_EQ(no_score.error().text(),
            "rerank_hybrid must return a RecordBatch with a column named _relevance_score");

  params.base.reranker = std::make_shared<FixedReranker>(FixedReranker::Answer::Error);
  auto broke = fuse_hybrid_results(params, vector, fts);
  ASSERT_FALSE(broke.has_value());
  // The kind stays `Other`, which shows that the reranker's error is passed on and not wrapped in
  // a new one.
  EXPECT_EQ(broke.error().kind(), DatabaseErrorKind::Other);
  EXPECT_EQ(broke.error().text(), "reranker broke");

  // Starting from fresh parameters also removes the failing reranker set above, so the error can
  // come only from the missing text search.
  params = hybrid_params();
  params.base.full_text.reset();
  auto no_text = fuse_hybrid_results(params, vector, fts);
  ASSERT_FALSE(no_text.has_value());
  EXPECT_EQ(no_text.error().kind(), DatabaseErrorKind::Runtime);
  EXPECT_EQ(no_text.error().text(), "there should be an FTS search");

  // The score column of one side missing fails before any reranker is asked.
  params = hybrid_params();
  // The vector list carries `_score` where `_distance` is expected, and the message lists the
  // columns that were found.
  auto missing = fuse_hybrid_results(params, {hits("_score", {0.1f}, {1})}, fts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "expected column _distance not found in rank. found columns [\"_score\", \"_rowid\"]");
}

TEST(SingleBatchStreamTest, GivesItsBatchOnceAsAnEngineStream) {
  const RecordBatchRef one = hits("_score", {1.0f}, {1});
  // The conversion consumes the temporary stream, so the returned stream must own the batch by
  // itself.
  quarn_sql::SqlSchemaStream stream = SingleBatchStream(one).into_schema_stream();
  EXPECT_EQ(stream.schema, one->schema());
  auto first = stream.batches.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The first star opens the optional and the second the result inside it, leaving the batch
  // handle, which must be the one put in.
  EXPECT_EQ(**first, one);
  EXPECT_FALSE(stream.batches.next().has_value());
  // Asking again after the end must still give the end, since taking the batch leaves the optional
  // empty for good.
  EXPECT_FALSE(stream.batches.next().has_value());
}

// Hybrid queries over a real table of `path`, `value` without a text index, where the
// full-text search is not asked for or fails.
class HybridQueryTest : public testing::TableFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be ready before a table can be created in it.
    TableFixture::SetUp();
    create_abc();
  }
  // A vector query without query vectors: the vector side scans.
  VectorQueryBuilder query() {
    return VectorQueryBuilder(table(), new_vector_query(QueryParams{}));
  }
};

TEST_F(HybridQueryTest, ASearchFailureIsTheAnswer) {
  // The full-text search fails at planning; the vector side would succeed.
  auto missing = vector_query_execute(query().full_text_search({{"nope"}, "cat", {}, {}}),
                                      QueryExecOptions{.max_rows_per_batch = 1});
  ASSERT_FALSE(missing.has_value());
  // The kind `Quarn` shows that the engine's error came through the pool intact; a task that did
  // not finish would be reported as `Runtime`.
  ASSERT_EQ(missing.error().kind(), DatabaseErrorKind::Quarn) << missing.error();
  EXPECT_NE(missing.error().to_string().find("Column nope not found"), std::string::npos)
      << missing.error();

  // Both fail: the full-text side's error.
  auto both =
      hybrid_query_execute(query().filter("nope = 1").full_text_search({{"nope"}, "cat", {}, {}}));
  // The bad filter is copied into both searches, so both fail, and the text search also names a
  // column that does not exist. The message looked for is the one about that column, because
  // `run_both` checks the text side first.
  ASSERT_FALSE(both.has_value());
  EXPECT_NE(both.error().to_string().find("Column nope not found"), std::string::npos)
      << both.error();
}

TEST_F(HybridQueryTest, BothSearchesEmptyReachTheQueryTextCheck) {
  // No text search is set here, so `hybrid_query_execute` is called directly. With no batches from
  // either side the fallback schemas supply both score columns, and the query gets as far as the
  // text check; rows without `_distance` would have stopped it earlier with `InvalidInput`.
  auto out = hybrid_query_execute(query().filter("value > 100"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), DatabaseErrorKind::Runtime) << out.error();
  EXPECT_EQ(out.error().text(), "there should be an FTS search");
}

// A hybrid query over a real table of id, desc (text with an inverted index) and v (two
// floats): the row that is both nearest and the best text match comes first, and rows found
// by only one of the two searches still come.
class HybridEndToEndTest : public testing::TableFixture {};

TEST_F(HybridEndToEndTest, BothSearchesFusedOverATextColumn) {
  // The word "red" stands in rows 0, 2 and 4, and twice in row 2.
  const std::vector<std::optional<std::string_view>> descs = {
      "a red kite over the sea", "blue sea", "red red balloon", "green grass", "a red door"};
  // Two floats per row: (0, 0), (5, 5), (0.1, 0.1), (9, 9) and (7, 7). Seen from the query point
  // (0, 0), the order of nearness is 0, 2, 1, 4, 3.
  std::vector<float> values = {0.0f, 0.0f, 5.0f, 5.0f, 0.1f, 0.1f, 9.0f, 9.0f, 7.0f, 7.0f};
  auto vectors = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::move(values)), 2);
  auto rows = batch({"id", "desc"}, {i32({0, 1, 2, 3, 4}), query::testing::str(descs)});
  auto schema = columnar::Schema::make(
      {rows->schema()->field(0), rows->schema()->field(1), columnar::Field::make("v", vectors->type())});
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Create;
  commit(*columnar::RecordBatch::make(schema, {rows->column(0), rows->column(1), vectors}),
         settings);
  auto t = table();
  // The index is built once the rows are committed, so that it covers all five of them.
  auto indexed = index_builder_execute(new_index_builder(t, "desc", {IndexKind::FTS{}}));
  ASSERT_TRUE(indexed.has_value()) << indexed.error();

  VectorQueryBuilder query(t, new_vector_query(QueryParams{}));
  // The limit reaches each search as well as the fused result. The vector side can give rows 0, 2,
  // 1 and the text side 0, 2, 4, together four different rows, of which three are kept.
  query.add_query_vector(std::vector<float>{0.0f, 0.0f}).column("v").limit(3);
  query.full_text_search({{"desc"}, "red", {}, {}}).with_row_id();
  auto out = hybrid_query_execute(query);
  ASSERT_TRUE(out.has_value()) << out.error();
  auto fused = out->next();
  ASSERT_TRUE(fused.has_value());
  const RecordBatchRef& result = *fused;
  ASSERT_EQ(result->num_rows(), 3);
  ASSERT_NE(result->column_by_name("_relevance_score"), nullptr);
  const std::vector<uint64_t> ids = ids_of(*result);
  // Row 0: nearest and a "red" match; row 2: second nearest and the best "red" match.
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.begin() + 2), (std::set<uint64_t>{0, 2}));
  // Cutting to the limit keeps leading rows, so the relevance must not rise from one row to the
  // next. The first two ids are compared as a set and the third is left open, which keeps the test
  // independent of how near-equal scores are ordered.
  const auto relevance = floats_of(*result, "_relevance_score");
  for (size_t i = 1; i < relevance.size(); ++i) EXPECT_GE(*relevance[i - 1], *relevance[i]);
}

}  // namespace
}  // namespace quarndb
