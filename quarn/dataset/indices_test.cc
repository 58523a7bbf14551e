/*
 * Checks how index records in a table's manifest become answers to "which index serves this
 * column, and with which query parser". The fixture makes up records against a fixed schema,
 * commits them through a fragment fixture and hands the resulting dataset to the lookup functions.
 * Most cases need no index files, because the record and the column type decide; the detection
 * test puts marker files into the index folders itself. The last test skips tables and calls the
 * parsers directly. The fixture's counting store shows when an answer came from memory instead of
 * storage.
 */
#include "quarn/dataset/indices.h"

#include <gtest/gtest.h>

#include "platform/base/uuid.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

// x: Int32; s: {x: Utf8}; t: Utf8; v: FixedSizeList(2, Float32); l: List(Utf8);
// ll: LargeList(Utf8).
quarn_core::Schema index_schema() {
  using columnar::DataType;
  using columnar::Field;
  columnar::Fields fields = {
      Field::make("x", DataType::int32()),
      Field::make("s", DataType::struct_({Field::make("x", DataType::utf8())})),
      Field::make("t", DataType::utf8()),
      Field::make("v", DataType::fixed_size_list(Field::make("item", DataType::float32()), 2)),
      Field::make("l", DataType::list(Field::make("item", DataType::utf8()))),
      Field::make("ll", DataType::large_list(Field::make("item", DataType::utf8()))),
  };
  // The field ids are given out by this conversion, which is why the tests ask for them by path
  // and do not write numbers.
  return *quarn_core::schema_from_arrow(*columnar::Schema::make(std::move(fields)));
}

class IndicesTest : public ::testing::Test {
 protected:
  // The path must name a field of the schema: the lookup's result is dereferenced without a check.
  int32_t id(std::string_view path) const { return quarn_core::field_by_path(schema_, path)->id; }
  // Makes a record with a fresh random uuid, so two records of the same name stay distinct. A kind
  // such as "BTreeIndexDetails" becomes the type URL "/quarn.table.BTreeIndexDetails"; with
  // nullopt the record carries no details, and the kind has to be found from the column type or
  // the index folder.
  IndexMetadata index(std::string name, std::vector<int32_t> fields,
                      std::optional<std::string> details) {
    IndexMetadata index;
    index.uuid = base::Uuid::new_v4().bytes();
    index.name = std::move(name);
    index.fields = std::move(fields);
    index.dataset_version = 1;
    if (details) index.index_details = IndexMetadata::Details{"/quarn.table." + *details, ""};
    return index;
  }
  Dataset with(std::vector<IndexMetadata> indices) {
    return fixture_.committed({}, std::move(indices), schema_);
  }
  // Turns the lookup into a string so that a missing entry can be compared like a present one:
  // "none" means the column has no entry in the info. The entry is a pair of the column's type and
  // its parser.
  std::string parser_of(const ScalarIndexInfo& info, std::string_view column) {
    auto found = info.get_index(column);
    return found ? found->second->debug() : "none";
  }

  testing::FragmentFixture fixture_;
  quarn_core::Schema schema_ = index_schema();
};

TEST_F(IndicesTest, NoIndices) {
  Dataset dataset = with({});
  auto list = load_indices(dataset);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_TRUE((*list)->empty());
  auto info = scalar_index_info(dataset);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_TRUE(info->indexed.empty());
}

TEST_F(IndicesTest, ParsersByColumnTypeAndKind) {
  // Six records, of which three are usable for filters. The vector index, the index over two
  // fields and the inverted index must each be passed over without making the call fail.
  Dataset dataset = with({
      index("on_x", {id("x")}, "BTreeIndexDetails"),
      index("ivf", {id("v")}, "VectorIndexDetails"),
      index("pair", {id("x"), id("t")}, "BTreeIndexDetails"),
      index("labels", {id("l")}, std::nullopt),
      index("nested", {id("s.x")}, "InvertedIndexDetails"),
      index("large_labels", {id("ll")}, "LabelListIndexDetails"),
  });
  auto info = scalar_index_info(dataset);
  ASSERT_TRUE(info.has_value()) << info.error();
  // The three are x, l and ll. Had "pair" been taken for its second field, t would be a fourth
  // entry.
  EXPECT_EQ(info->indexed.size(), 3u);
  // A large list is a label list too: no sargable query may reach a label-list index.
  EXPECT_EQ(parser_of(*info, "ll"), "LabelListQueryParser");
  EXPECT_EQ(parser_of(*info, "x"), "SargableQueryParser");
  // The record on l has no details, so the list type of the column alone leads to the label-list
  // parser.
  EXPECT_EQ(parser_of(*info, "l"), "LabelListQueryParser");
  EXPECT_EQ(parser_of(*info, "v"), "none");
  EXPECT_EQ(parser_of(*info, "s.x"), "none");  // inverted: not a filter index
  // The type comes with the parser, so a caller can match a literal to the column without going
  // back to the schema.
  EXPECT_EQ(info->get_index("x")->first->id(), columnar::TypeId::Int32);

  // One Utf8 column under five kinds shows that kind and column type decide together: label-list
  // details on a column that is no list give no parser, although the same details work on ll
  // above.
  for (auto [details, parser] : {std::pair{"BTreeIndexDetails", "SargableQueryParser"},
                                 {"BitmapIndexDetails", "SargableQueryParser"},
                                 {"NGramIndexDetails", "TextQueryParser"},
                                 {"InvertedIndexDetails", "none"},
                                 {"LabelListIndexDetails", "none"}}) {
    // Each kind gets a fixture of its own, so that the record list committed for one case cannot
    // be met by the next.
    testing::FragmentFixture fresh;
    Dataset text = fresh.committed({}, {index("t", {id("t")}, details)}, schema_);
    auto text_info = scalar_index_info(text);
    ASSERT_TRUE(text_info.has_value()) << text_info.error();
    EXPECT_EQ(parser_of(*text_info, "t"), parser) << details;
  }
}

// An index on s.x must not answer a filter on the top-level x, nor the other way round.
TEST_F(IndicesTest, ColumnsMatchByFullPath) {
  Dataset nested_only = with({index("nested", {id("s.x")}, "BTreeIndexDetails")});
  // Finding no index is a success holding an empty optional, not an error; the two are checked
  // apart.
  auto top = load_scalar_index_for_column(nested_only, "x");
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_FALSE(top->has_value());
  auto nested = find_index_for_column(nested_only, "s.x");
  ASSERT_TRUE(nested.has_value() && nested->has_value());
  EXPECT_EQ((*nested)->name, "nested");
  auto info = scalar_index_info(nested_only);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(parser_of(*info, "x"), "none");
  EXPECT_EQ(parser_of(*info, "s.x"), "SargableQueryParser");
}

// Two records cover t. The info keeps one parser for a column, so the later record (n-gram)
// replaces the earlier, while the single lookup stops at the first match (B-tree). Code that needs
// both answers to name the same index cannot assume that they do.
TEST_F(IndicesTest, LaterIndexWinsTheInfoFirstWinsTheLookup) {
  Dataset dataset = with({index("bt", {id("t")}, "BTreeIndexDetails"),
                          index("ng", {id("t")}, "NGramIndexDetails"),
                          index("bt", {id("x")}, "BTreeIndexDetails")});
  auto info = scalar_index_info(dataset);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(parser_of(*info, "t"), "TextQueryParser");
  auto first = load_scalar_index_for_column(dataset, "t");
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->name, "bt");
  // Names need not be unique: "bt" is used on t and on x, and the lookup by name returns both in
  // list order, which puts the one on x second.
  auto named = load_indices_by_name(dataset, "bt");
  ASSERT_TRUE(named.has_value());
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[1].fields, (std::vector<int32_t>{id("x")}));
}

TEST_F(IndicesTest, TheListIsReadOncePerVersion) {
  Dataset dataset = with({index("bt", {id("t")}, "BTreeIndexDetails")});
  auto first = load_indices(dataset);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Taken after the first load, so that the reads which filled the cache are not counted against
  // the second.
  const size_t reads = fixture_.counting().total();
  auto again = load_indices(dataset);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fixture_.counting().total(), reads);
  // Equal pointers show that both calls share one list object; equal contents alone would also
  // pass if the list had been parsed again.
  EXPECT_EQ(first->get(), again->get());
}

TEST_F(IndicesTest, UnknownFieldIdsAndDetailsAreErrors) {
  // No field of the schema has id 42. Unlike an unsuitable kind, which is passed over, a dangling
  // field id fails the whole call.
  Dataset missing = with({index("gone", {42}, "BTreeIndexDetails")});
  auto info = scalar_index_info(missing);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(info.error().text(),
            "Index referenced a field with id 42 which did not exist in the schema");

  testing::FragmentFixture fresh;
  IndexMetadata foreign = index("t", {id("t")}, std::nullopt);
  // The type name ends like a known kind but belongs to another package. It must be refused and
  // not be matched by its ending.
  foreign.index_details = IndexMetadata::Details{"/other.pkg.BitmapIndexDetails", ""};
  Dataset other = fresh.committed({}, {foreign}, schema_);
  auto refused = scalar_index_info(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::IO);
}

// Without details the index folder tells the kind, and the answer is kept per index.
TEST_F(IndicesTest, DetectionFromIndexFiles) {
  // Three records on the same column without details: they differ only in what their folders hold,
  // so the column type cannot explain different answers.
  IndexMetadata bitmap = index("b", {id("t")}, std::nullopt);
  IndexMetadata inverted = index("i", {id("t")}, std::nullopt);
  IndexMetadata plain = index("p", {id("t")}, std::nullopt);
  // Writes a one-byte file into the folder named after the record's uuid. The byte is no index
  // content, so the file's name is what detection has to go by. A failed put leaves only this
  // lambda, as ASSERT returns from the function it stands in.
  auto put = [&](const IndexMetadata& of, std::string_view file) {
    auto dir = quarn_index::index_directory(fixture_.base(), base::Uuid(of.uuid).to_string());
    ASSERT_TRUE(fixture_.store()->inner->put(dir.child(file), objstore::Bytes(std::string("x"))));
  };
  // The files have to be in place before the first detection, because its answer is kept for that
  // index and a later file would go unnoticed.
  put(bitmap, "bitmap_page_lookup.quarn");
  put(inverted, "invert.quarn");
  Dataset dataset = with({bitmap, inverted, plain});
  struct Case {
    const IndexMetadata* index;
    ScalarIndexType type;
  };
  // "p" has no files at all and comes out as a B-tree, which is thus the answer when neither
  // marker is found on a text column.
  for (const Case& c :
       {Case{&bitmap, ScalarIndexType::Bitmap}, Case{&inverted, ScalarIndexType::Inverted},
        Case{&plain, ScalarIndexType::BTree}}) {
    auto type = detect_scalar_index_type(dataset, *c.index, "t");
    ASSERT_TRUE(type.has_value()) << type.error();
    EXPECT_EQ(*type, c.type) << c.index->name;
  }
  // From here the bitmap's kind is known, so asking again must leave the read count where it is.
  const size_t reads = fixture_.counting().total();
  auto cached = detect_scalar_index_type(dataset, bitmap, "t");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, ScalarIndexType::Bitmap);
  EXPECT_EQ(fixture_.counting().total(), reads);
  // This record was never committed and has no folder; the list type of the column is enough to
  // settle its kind.
  auto labels = detect_scalar_index_type(dataset, index("l", {id("l")}, std::nullopt), "l");
  ASSERT_TRUE(labels.has_value()) << labels.error();
  EXPECT_EQ(*labels, ScalarIndexType::LabelList);
}

TEST_F(IndicesTest, ParsersTurnConditionsIntoQueries) {
  // Expects a condition that the index answers in full: an index expression is there and no
  // residual filter is left to run on the rows afterwards.
  const auto query_of = [](const std::optional<quarn_index::IndexedFilter>& found) {
    EXPECT_TRUE(found && found->index_expr && !found->residual);
    return found->index_expr->query();
  };
  quarn_index::SargableQueryParser sargable;
  auto equals = sargable.on_comparison("x", query::ScalarValue::int32(3), query::Operator::Eq);
  EXPECT_TRUE(
      query_of(equals)->same_as(quarn_index::SargableQuery::equals(query::ScalarValue::int32(3))));
  const quarn_sql::Planner planner(
      columnar::Schema::make({columnar::Field::make("t", columnar::DataType::utf8())}));
  // The planner supplies a real function expression, so the parsers get the same function object
  // and argument list that a parsed filter contains.
  auto call = planner.parse_filter("contains(t, 'cat')");
  ASSERT_TRUE(call.has_value()) << call.error();
  const auto& contains = *call->as<query::ScalarFunctionExpr>();
  // An empty result means that the parser declines the condition. Substring search has no place in
  // a sorted or equality lookup, so the sargable parser declines what the text parser accepts
  // below.
  EXPECT_FALSE(
      sargable.on_function_call("t", columnar::DataType::utf8(), *contains.func, contains.args));
  quarn_index::TextQueryParser text;
  auto found =
      text.on_function_call("t", columnar::DataType::utf8(), *contains.func, contains.args);
  EXPECT_TRUE(query_of(found)->same_as(quarn_index::TextQuery::string_contains("cat")));
  EXPECT_FALSE(text.on_is_null("t"));
  quarn_index::LabelListQueryParser labels;
  // An IN list compares whole values, while a label-list index knows the single elements, so this
  // is declined as well.
  EXPECT_FALSE(labels.on_in_list("l", {query::ScalarValue::utf8("a")}));
}

}  // namespace
}  // namespace quarn
