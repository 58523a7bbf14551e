/*
 * Pins down what the two statistics readers accept and the exact texts they refuse with. Tables of
 * documents run through the strict reader and the listing parser separately, since the two differ
 * on letter case, repeated keys and error kind. Messages built by the readers are compared whole,
 * those that come from the JSON library by their prefix.
 */
#include "quarndb/index_statistics.h"

#include <gtest/gtest.h>

namespace quarndb {
namespace {

// The tail of the "unknown variant" message. It follows the row order of the reader's table, so
// moving a row there changes this text.
constexpr std::string_view kSeventeenForms =
    "expected one of `IVF_FLAT`, `IvfFlat`, `IVF_PQ`, `IvfPq`, `IVF_HNSW_PQ`, `IvfHnswPq`, "
    "`IVF_HNSW_SQ`, `IvfHnswSq`, `BTREE`, `BTree`, `BITMAP`, `Bitmap`, `LABEL_LIST`, "
    "`LabelList`, `FTS`, `INVERTED`, `Inverted`";

// Covers the object and array forms, the choice of type and distance, and the refusals of the
// strict reader.
TEST(IndexStatisticsReader, DocumentsAndTheirAnswers) {
  struct Case {
    std::string json;
    // When set, the document has to be accepted with these values and `error` is not looked at;
    // when empty, it has to be refused.
    std::optional<IndexStatistics> stats;
    std::string error;  // the whole display text when refused
  };
  const std::string bad = "Invalid input, error deserializing index statistics: ";
  const Case cases[] = {
      // The engine's own document: keys the record does not name are skipped.
      {R"({"index_type":"BTree","indices":[{"index_type":"BTree","num_pages":1}],"name":"id_idx",)"
       R"("num_indexed_fragments":1,"num_indexed_rows":3,"num_indexed_rows_per_delta":[3],)"
       R"("num_indices":1,"num_unindexed_fragments":0,"num_unindexed_rows":2})",
       IndexStatistics{3, 2, IndexType::BTree, std::nullopt, 1u}, ""},
      // The array form; the type of the last entry when the top level has none.
      {R"([7, 0, [["cosine", "IVF_FLAT"], ["l2", "IvfPq"]], null, null])",
       IndexStatistics{7, 0, IndexType::IvfPq, DistanceType::L2, std::nullopt}, ""},
      // The top-level type first; the distance is the last entry's.
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"index_type":"INVERTED",)"
       R"("indices":[{"metric_type":"dot","index_type":"IVF_PQ"},{"index_type":"IvfPq"}]})",
       IndexStatistics{1, 0, IndexType::FTS, std::nullopt, std::nullopt}, ""},
      // An ignored key given twice is no concern of the record's.
      {R"({"name":1,"name":2,"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{"index_type":"Bitmap"}]})",
       IndexStatistics{1, 0, IndexType::Bitmap, std::nullopt, std::nullopt}, ""},
      {R"({"num_indexed_rows":1,"num_indexed_rows":2,"num_unindexed_rows":0,"indices":[]})",
       std::nullopt, bad + "duplicate field `num_indexed_rows`"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0})", std::nullopt,
       bad + "missing field `indices`"},
      {R"({"index_type":"BTree","num_indexed_rows":1,"num_unindexed_rows":0,"indices":[]})",
       std::nullopt, "Invalid input, index statistics is empty"},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{"metric_type":"l2"}]})",
       std::nullopt, "Invalid input, index statistics was missing index type"},
      // Letter case matters here, unlike in the listing.
      {R"({"index_type":"btree","num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{}]})",
       std::nullopt, bad + "unknown variant `btree`, " + std::string(kSeventeenForms)},
      {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"num_indices":4294967296,"indices":[{}]})",
       std::nullopt, bad + "invalid value: integer `4294967296`, expected u32"},
      {R"({"num_indexed_rows":-1,"num_unindexed_rows":0,"indices":[]})", std::nullopt,
       bad + "invalid value: integer `-1`, expected u64"},
      {R"([1, 0, []])", std::nullopt,
       bad + "invalid length 3, expected struct IndexStatisticsImpl with 5 elements"},
      {R"("BTree")", std::nullopt,
       bad + "invalid type: string \"BTree\", expected struct IndexStatisticsImpl"},
  };
  for (const Case& c : cases) {
    // Names the document in a failure, as the cases carry no names of their own.
    SCOPED_TRACE(c.json);
    auto read = index_statistics_from_json(c.json);
    if (c.stats) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.stats);
    } else {
      ASSERT_FALSE(read.has_value());
      // Refusals of this reader share one kind, whether the syntax, a field or the missing type is
      // at fault.
      EXPECT_EQ(read.error().kind(), DatabaseErrorKind::InvalidInput);
      EXPECT_EQ(read.error().to_string(), c.error);
    }
  }
}

// The inputs are no text at all, an unclosed object, an unclosed array, a trailing comma and a
// lone byte that is not UTF-8. The JSON library starts its messages with "[json.", so checking
// that prefix shows the message is passed on without tying the test to its wording.
TEST(IndexStatisticsReader, SyntaxErrorsAreTheJsonReadersMessage) {
  for (std::string_view json : {"", "{", "[1,", "{\"num_indexed_rows\":1,}", "\xff"}) {
    SCOPED_TRACE(json);
    auto read = index_statistics_from_json(json);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text().starts_with("error deserializing index statistics: [json."))
        << read.error();
  }
}

// Repeats the reader's table by hand, so that a form dropped or bound to another type there is
// noticed here.
TEST(IndexStatisticsReader, EveryFormNamesItsType) {
  const std::pair<std::string_view, IndexType> forms[] = {
      {"IVF_FLAT", IndexType::IvfFlat},
      {"IvfFlat", IndexType::IvfFlat},
      {"IVF_PQ", IndexType::IvfPq},
      {"IvfPq", IndexType::IvfPq},
      {"IVF_HNSW_PQ", IndexType::IvfHnswPq},
      {"IvfHnswPq", IndexType::IvfHnswPq},
      {"IVF_HNSW_SQ", IndexType::IvfHnswSq},
      {"IvfHnswSq", IndexType::IvfHnswSq},
      {"BTREE", IndexType::BTree},
      {"BTree", IndexType::BTree},
      {"BITMAP", IndexType::Bitmap},
      {"Bitmap", IndexType::Bitmap},
      {"LABEL_LIST", IndexType::LabelList},
      {"LabelList", IndexType::LabelList},
      {"FTS", IndexType::FTS},
      {"INVERTED", IndexType::FTS},
      {"Inverted", IndexType::FTS},
  };
  for (const auto& [form, type] : forms) EXPECT_EQ(index_type_from_form(form), type) << form;
  // This spelling belongs to the listing parser; the strict forms have `LABEL_LIST` and
  // `LabelList`.
  EXPECT_EQ(index_type_from_form("LABELLIST"), std::nullopt);
  // The text the library gives a type has to be one of the forms, so that writing a type and
  // reading it back gives the same type.
  for (IndexType type : {IndexType::IvfFlat, IndexType::LabelList, IndexType::FTS}) {
    EXPECT_EQ(index_type_from_form(index_type_text(type)), type);
  }
}

TEST(IndexListingTypeParser, UpperCaseAndItsRuntimeTexts) {
  // Letter case is ignored here, and `LabelList` is matched as LABELLIST. In the last row the key
  // is given twice and the second value counts, where the strict reader would report a duplicate
  // field.
  const std::pair<std::string_view, IndexType> accepted[] = {
      {R"({"index_type":"btree"})", IndexType::BTree},
      {R"({"index_type":"LabelList"})", IndexType::LabelList},
      {R"({"index_type":"label_list"})", IndexType::LabelList},
      {R"({"index_type":"Inverted"})", IndexType::FTS},
      {R"({"index_type":"ivf_hnsw_sq","index_type":"IVF_PQ"})", IndexType::IvfPq},
  };
  for (const auto& [json, type] : accepted) {
    auto read = index_type_from_statistics(json);
    ASSERT_TRUE(read.has_value()) << json << read.error();
    EXPECT_EQ(*read, type) << json;
  }
  // A number under the key and a document that is not an object both count as a missing type. An
  // unknown name is quoted as it was written, `NGram`, not in the upper case used for matching.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"index_type":5})", "Runtime error: index statistics was missing index type"},
      {R"([1])", "Runtime error: index statistics was missing index type"},
      {R"({"index_type":"NGram"})",
       "Runtime error: error parsing index type: Invalid input, the input value NGram is not a "
       "valid IndexType"},
  };
  for (const auto& [json, text] : refused) {
    auto read = index_type_from_statistics(json);
    ASSERT_FALSE(read.has_value()) << json;
    EXPECT_EQ(read.error().kind(), DatabaseErrorKind::Runtime);
    EXPECT_EQ(read.error().to_string(), text);
  }
  // Broken JSON has the same prefix as in the strict reader; what follows is the library's own
  // text and is left open.
  auto broken = index_type_from_statistics("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("error deserializing index statistics: "));
}

}  // namespace
}  // namespace quarndb
