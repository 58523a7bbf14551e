/*
 * Checks reciprocal-rank fusion and the merge beneath it on small batches built in memory. A
 * helper shapes each input like a search result, and others copy columns out of the output for
 * comparison. The cases cover the debug text, scores and row order, schema metadata, refused
 * identifiers and the joining of columns by position. Error cases compare the kind, the exact text
 * or both, so a change of wording in the reranker has to be made here too.
 */
#include "quarndb/rerankers.h"

#include <gtest/gtest.h>

#include "platform/query/exec_test_util.h"

namespace quarndb {
namespace {

using columnar::RecordBatchRef;
using query::testing::batch;
using query::testing::f32;
using query::testing::str;
using query::testing::u64;

// A search result as the scanner shapes it: a payload column, the score, `_rowid`.
RecordBatchRef result(std::string_view score, std::vector<uint64_t> ids,
                      std::vector<std::string_view> payload) {
  // The batch helpers take optional values, where an empty optional stands for a null; nothing
  // built here is null.
  std::vector<std::optional<uint64_t>> id_values(ids.begin(), ids.end());
  std::vector<std::optional<std::string_view>> text(payload.begin(), payload.end());
  std::vector<std::optional<float>> scores;
  // Scores are simply 1, 2, 3 by position, so a value in the output shows which input row it was
  // taken from. Empty ids still give a batch with all three columns.
  for (size_t i = 0; i < ids.size(); ++i) scores.push_back(float(i + 1));
  return batch({"text", std::string(score), "_rowid"}, {str(text), f32(scores), u64(id_values)});
}

std::vector<uint64_t> ids_of(const columnar::RecordBatch& b) {
  // A cast of a reference throws on a wrong column type, so a mistyped column fails the test
  // instead of being misread.
  const auto& ids = dynamic_cast<const columnar::UInt64Array&>(*b.column_by_name("_rowid"));
  // Copied into a vector, so the result does not depend on the batch staying alive.
  return {ids.values().begin(), ids.values().end()};
}
std::vector<float> floats_of(const columnar::RecordBatch& b, std::string_view name) {
  const auto& values = dynamic_cast<const columnar::Float32Array&>(*b.column_by_name(name));
  return {values.values().begin(), values.values().end()};
}
std::vector<std::string> texts_of(const columnar::RecordBatch& b) {
  const auto& values = dynamic_cast<const columnar::StringArray&>(*b.column_by_name("text"));
  std::vector<std::string> out;
  for (int64_t i = 0; i < values.length(); ++i) out.emplace_back(values.value(i));
  return out;
}

// The values 60, 0.5 and -1 take the fixed notation, with ".0" added to the whole ones; 1e-7 and
// 1.5e20 lie outside its range and take the exponent form, without a plus sign or leading zeros.
TEST(RRFRerankerTest, DebugTextIsTheStructForm) {
  const std::vector<std::pair<float, std::string>> cases = {
      {60.0f, "RRFReranker { k: 60.0 }"},     {0.5f, "RRFReranker { k: 0.5 }"},
      {-1.0f, "RRFReranker { k: -1.0 }"},     {1e-7f, "RRFReranker { k: 1e-7 }"},
      {1.5e20f, "RRFReranker { k: 1.5e20 }"},
  };
  for (const auto& [k, text] : cases) EXPECT_EQ(RRFReranker(k).debug(), text);
  EXPECT_EQ(RRFReranker().debug(), "RRFReranker { k: 60.0 }");
}

// Each case lists its expected rows in ranked order. No two rows of a case share a fused score,
// because the order of equal scores is not fixed and the comparison would then be unreliable.
TEST(RRFRerankerTest, FusesByPositionKeepingTheFirstRowOfEachId) {
  struct Case {
    std::string name;
    RecordBatchRef vector, fts;
    std::vector<uint64_t> ids;
    // Compared for exact equality, which works because the expected sums are written in single
    // precision like the ones in the code.
    std::vector<float> fused;
    std::vector<std::string> texts;
    // The column the full-text side calls `_score`: the vector side's distances for the
    // rows that came from it.
    std::vector<float> scores;
  };
  // In the first case row 2 is second in the vector list and first in the full-text list, giving
  // 1/61 + 1/60. It keeps the text "vb" and the value 2 from the vector side, while row 3 brings
  // its own full-text values.
  const std::vector<Case> cases = {
      {"a b with b c",
       result("_distance", {1, 2}, {"va", "vb"}),
       result("_score", {2, 3}, {"fb", "fc"}),
       {2, 1, 3},
       {1.0f / 61 + 1.0f / 60, 1.0f / 60, 1.0f / 61},
       {"vb", "va", "fc"},
       {2, 1, 2}},
      {"top of both lists first",
       result("_distance", {7, 8}, {"v7", "v8"}),
       result("_score", {9, 7}, {"f9", "f7"}),
       {7, 9, 8},
       {1.0f / 60 + 1.0f / 61, 1.0f / 60, 1.0f / 61},
       {"v7", "f9", "v8"},
       {1, 1, 2}},
      {"a repeated id adds both positions",
       result("_distance", {5, 5, 6}, {"first", "second", "v6"}),
       result("_score", {}, {}),
       {5, 6},
       {1.0f / 60 + 1.0f / 61, 1.0f / 62},
       {"first", "v6"},
       {1, 3}},
      {"only position counts",
       result("_distance", {4}, {"v4"}),
       result("_score", {1, 2, 3, 4}, {"f1", "f2", "f3", "f4"}),
       {4, 1, 2, 3},
       {1.0f / 60 + 1.0f / 63, 1.0f / 60, 1.0f / 61, 1.0f / 62},
       {"v4", "f1", "f2", "f3"},
       {1, 1, 2, 3}},
      {"both empty", result("_distance", {}, {}), result("_score", {}, {}), {}, {}, {}, {}},
  };
  const RRFReranker reranker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = reranker.rerank_hybrid("ignored", c.vector, c.fts);
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto& schema = *(*out)->schema();
    // Three input columns plus the relevance score. This is an assertion that stops the test,
    // since the field lookups below need that many fields.
    ASSERT_EQ(schema.num_fields(), 4);
    EXPECT_EQ(schema.field(1)->name(), "_score");
    EXPECT_EQ(schema.field(3)->name(), "_relevance_score");
    EXPECT_FALSE(schema.field(3)->nullable());
    EXPECT_EQ(ids_of(**out), c.ids);
    EXPECT_EQ(floats_of(**out, "_relevance_score"), c.fused);
    EXPECT_EQ(texts_of(**out), c.texts);
    // These are carried values, not ranking input: in the last filled case they read 1, 1, 2, 3
    // because row 4 keeps its vector distance of 1.
    EXPECT_EQ(floats_of(**out, "_score"), c.scores);
  }
}

TEST(RRFRerankerTest, OutputSchemaDropsSchemaMetadataAndKeepsFieldMetadata) {
  // The metadata is put on the full-text batch because its schema is the one the merge adopts. The
  // vector side is empty, so the single output row comes from here.
  RecordBatchRef fts = result("_score", {1}, {"f"});
  columnar::Fields fields = fts->schema()->fields();
  fields[0] = fields[0]->with_metadata({{"field", "kept"}});
  fts = *fts->with_schema(columnar::Schema::make(fields, {{"schema", "dropped"}}));
  auto out = RRFReranker().rerank_hybrid("", result("_distance", {}, {}), fts);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The output schema is rebuilt from the field list alone: what is attached to a field travels
  // with it, what is attached to the schema does not.
  EXPECT_TRUE((*out)->schema()->metadata().empty());
  EXPECT_EQ((*out)->schema()->field(0)->metadata(), (columnar::Metadata{{"field", "kept"}}));
}

TEST(RRFRerankerTest, RefusesResultsWithoutRowIds) {
  const RecordBatchRef with_ids = result("_distance", {1}, {"a"});
  // Has no `_rowid`, and its two columns must appear in the error in schema order.
  const RecordBatchRef without = batch({"_distance", "x"}, {f32({1.0f}), query::testing::i32({1})});
  struct Case {
    RecordBatchRef vector, fts;
    std::string text;
  };
  // The same batch is tried on each side, and only the name of the side in the message differs.
  const std::vector<Case> cases = {
      {without, with_ids,
       "expected column _rowid not found in vector_results. found columns [\"_distance\", "
       "\"x\"]"},
      {with_ids, without,
       "expected column _rowid not found in fts_results. found columns [\"_distance\", \"x\"]"},
  };
  for (const Case& c : cases) {
    auto out = RRFReranker().rerank_hybrid("", c.vector, c.fts);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), DatabaseErrorKind::InvalidInput);
    EXPECT_EQ(out.error().text(), c.text);
  }

  // The second identifier is null, so the count in the message is 1. The column itself exists with
  // the right type, which takes this past the two earlier checks.
  const RecordBatchRef nulls = batch({"_score", "_rowid"}, {f32({1.0f, 2.0f}), u64({3, {}})});
  auto null_ids = RRFReranker().rerank_hybrid("", with_ids, nulls);
  ASSERT_FALSE(null_ids.has_value());
  EXPECT_EQ(null_ids.error().text(), "expected column _rowid to hold no nulls, found 1");
}

// Calls the merge without ranking, once through the reranker and then through the free function,
// so rows are expected in input order.
TEST(MergeHybridResultsTest, JoinsColumnsByPositionUnderTheFullTextNames) {
  const RecordBatchRef vector = result("_distance", {1, 2}, {"va", "vb"});
  auto merged = RRFReranker().merge_hybrid_results(vector, result("_score", {2, 3}, {"fb", "fc"}));
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // The whole schema must equal that of a full-text result, so the vector side's `_distance` name
  // is gone.
  EXPECT_EQ(*(*merged)->schema(), *result("_score", {}, {})->schema());
  EXPECT_EQ(ids_of(**merged), (std::vector<uint64_t>{1, 2, 3}));
  // Row 2 is in both inputs; "vb" rather than "fb" shows that the vector copy was kept.
  EXPECT_EQ(texts_of(**merged), (std::vector<std::string>{"va", "vb", "fc"}));

  // The full-text side names the columns, so a `_rowid` only the vector side has is lost.
  auto unnamed = merge_hybrid_results(
      vector, batch({"text", "_score", "id"}, {str({"f"}), f32({1.0f}), u64({9})}));
  // The column types match position by position, so the join itself succeeds and the failure comes
  // from the identifier lookup that follows it.
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().kind(), DatabaseErrorKind::InvalidInput);
  EXPECT_EQ(unnamed.error().text(),
            "could not find expected column _rowid while merging results. found columns "
            "[\"text\", \"_score\", \"id\"]");

  // Columns that do not line up cannot be joined.
  auto misaligned = merge_hybrid_results(
      vector, batch({"_score", "text", "_rowid"}, {f32({1.0f}), str({"f"}), u64({9})}));
  // Here the first column is text on one side and a float on the other, so the join is what fails,
  // before any identifier is looked up.
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error().kind(), DatabaseErrorKind::Arrow);
}

}  // namespace
}  // namespace quarndb
