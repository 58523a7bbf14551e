/*
 * Checks the bitmap index by asking it for row ids, with its file kept in an in-memory store. The
 * index tests go through `trained`, which builds a file from an array and loads it back, so writer
 * and loader are exercised together. Update and remap write into a second store that is then
 * reloaded. The loader's own rules are tested with `file_of`, which stores a hand-made batch
 * directly and so can hold repeated keys, wrong types or missing columns that training would not
 * produce. Expected row ids are positions in the input array unless a test supplies its own.
 */
#include "quarn-index/scalar/bitmap.h"

#include <gtest/gtest.h>

#include <limits>

#include "quarn-index/scalar/scalar_testing.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_core::RowIdTreeMap;
using query::ScalarValue;
using Ids = std::vector<uint64_t>;

ArrayRef int32s(std::vector<std::optional<int32_t>> values) {
  return columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values));
}
ScalarValue i32(int32_t v) {
  return ScalarValue::int32(v);
}
const ScalarValue kNull = ScalarValue::null(DataType::int32());

// Trains on `values` (row ids 0, 1, ... unless given) and loads the result.
std::shared_ptr<const BitmapIndex> trained(ArrayRef values,
                                           std::optional<std::vector<uint64_t>> ids = {}) {
  // A fresh store per call, because the file name is fixed and two indexes in one store would
  // collide.
  auto store = testing::memory_index_store();
  const DataType type = values->type();
  testing::SortedRows rows =
      ids ? testing::SortedRows(values, std::move(*ids)) : testing::SortedRows(values);
  auto built = build_bitmap_index(rows, type, *store);
  EXPECT_TRUE(built.has_value()) << built.error();
  auto index = bitmap_load(store);
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function that returns one.
  EXPECT_TRUE(index.has_value()) << index.error();
  return *index;
}

std::shared_ptr<const BitmapIndex> reload(std::shared_ptr<const QuarnIndexStore> store) {
  auto index = bitmap_load(std::move(store));
  EXPECT_TRUE(index.has_value()) << index.error();
  return *index;
}

Ids ids_of(const BitmapIndex& index, const SargableQuery& query) {
  return testing::search_ids(index, query);
}

// Counts stored rows; the null row is among them, which the loaded index keeps outside its map.
uint64_t file_rows(const IndexFileStore& store) {
  return store.open_file(kBitmapLookupFile).value()->row_count();
}

TEST(BitmapIndex, AnswersEveryQueryKind) {
  // Rows 0..7: 1 2 null 2 5 7 null 3
  auto index = trained(int32s({1, 2, std::nullopt, 2, 5, 7, std::nullopt, 3}));
  const Bound u = Bound::unbounded();
  struct Case {
    const char* what;
    SargableQuery query;
    Ids ids;
  };
  // By value the sets are 1 {0}, 2 {1, 3}, 3 {7}, 5 {4}, 7 {5} and null {2, 6}. Expected ids stand
  // in row order, not value order: the open range gives 7 last although value 3 comes before 5.
  // The (3, 4) case passes the bounds check, then starts and ends at 5, so its walk is empty.
  const Case cases[] = {
      {"equals", SargableQuery::equals(i32(2)), {1, 3}},
      {"equals an absent value", SargableQuery::equals(i32(4)), {}},
      {"equals null", SargableQuery::equals(kNull), {2, 6}},
      {"is null", SargableQuery::is_null(), {2, 6}},
      {"is in with null", SargableQuery::is_in({i32(1), kNull}), {0, 2, 6}},
      {"is in absent values", SargableQuery::is_in({i32(9), i32(4)}), {}},
      {"both bounds open", SargableQuery::range(u, u), {0, 1, 3, 4, 5, 7}},
      {"between 2 and 5 excluded",
       SargableQuery::range(Bound::included(i32(2)), Bound::excluded(i32(5))),
       {1, 3, 7}},
      {"above 2", SargableQuery::range(Bound::excluded(i32(2)), u), {4, 5, 7}},
      {"up to 2", SargableQuery::range(u, Bound::included(i32(2))), {0, 1, 3}},
      {"between 5 and 5",
       SargableQuery::range(Bound::included(i32(5)), Bound::included(i32(5))),
       {4}},
      {"(5, 5)", SargableQuery::range(Bound::excluded(i32(5)), Bound::excluded(i32(5))), {}},
      {"[5, 5)", SargableQuery::range(Bound::included(i32(5)), Bound::excluded(i32(5))), {}},
      {"(5, 5]", SargableQuery::range(Bound::excluded(i32(5)), Bound::included(i32(5))), {}},
      {"[7, 3]", SargableQuery::range(Bound::included(i32(7)), Bound::included(i32(3))), {}},
      {"(7, 3)", SargableQuery::range(Bound::excluded(i32(7)), Bound::excluded(i32(3))), {}},
      {"between absent values",
       SargableQuery::range(Bound::excluded(i32(3)), Bound::excluded(i32(4))),
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(*index, c.query), c.ids) << c.what;

  // This query is of the right class but of a kind the index refuses, so the answer is
  // NotSupported. The label query further down is another class altogether, which the cast in
  // `search` catches as Internal.
  auto text = index->search(SargableQuery::full_text_search({{"v"}, "x", {}, {}}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(text.error().to_string().find("full text search is not supported for bitmap indexes"),
            std::string::npos);
  auto labels = index->search(LabelListQuery::has_any_label({i32(1)}));
  EXPECT_EQ(labels.error().kind(), QuarnErrorKind::Internal);

  EXPECT_EQ(index->statistics().value(), (nlohmann::json{{"num_bitmaps", 5}}));
  auto cast = index->as_vector_index();
  ASSERT_FALSE(cast.has_value());
  EXPECT_NE(cast.error().to_string().find("BitmapIndex is not a vector index"), std::string::npos);
  EXPECT_EQ(index->index_type(), EngineIndexType::Bitmap);
  EXPECT_TRUE(index->answers_exactly());
}

TEST(BitmapIndex, NoRowsAndOnlyNulls) {
  auto empty = trained(int32s({}));
  EXPECT_TRUE(empty->index_map().empty());
  EXPECT_TRUE(empty->null_map().empty());
  EXPECT_EQ(empty->value_type(), DataType::int32());
  // Training adds no null row when it has seen no null, unlike update and remap.
  EXPECT_EQ(file_rows(*empty->store()), 0u);
  for (const auto& q : {SargableQuery::equals(i32(1)), SargableQuery::is_null(),
                        SargableQuery::range(Bound::unbounded(), Bound::unbounded())}) {
    EXPECT_EQ(ids_of(*empty, q), Ids{});
  }

  auto nulls = trained(int32s({std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(nulls->index_map().empty());
  EXPECT_EQ(ids_of(*nulls, SargableQuery::is_null()), (Ids{0, 1, 2}));
  EXPECT_EQ(ids_of(*nulls, SargableQuery::equals(kNull)), (Ids{0, 1, 2}));
  EXPECT_EQ(ids_of(*nulls, SargableQuery::range(Bound::unbounded(), Bound::unbounded())), Ids{});
  EXPECT_EQ(nulls->statistics().value(), (nlohmann::json{{"num_bitmaps", 0}}));
}

TEST(BitmapIndex, UpdateAddsRowsAndAlwaysWritesTheNullRow) {
  auto index = trained(int32s({4, 8, 4}));
  auto dest = testing::memory_index_store();
  // Ids 10 and 11 lie apart from the trained rows 0 to 2, so the joined set {1, 10} shows that
  // both sources contributed.
  auto added = testing::training_batch(int32s({8, 9}), {10, 11});
  ASSERT_TRUE(index->update(BatchStream::from_values({added}), *dest).has_value());
  EXPECT_EQ(file_rows(*dest), 4u);  // 4, 8, 9 and the null row
  auto updated = reload(dest);
  EXPECT_TRUE(updated->null_map().empty());
  EXPECT_EQ(updated->statistics().value(), (nlohmann::json{{"num_bitmaps", 3}}));
  EXPECT_EQ(ids_of(*updated, SargableQuery::equals(i32(8))), (Ids{1, 10}));
  EXPECT_EQ(ids_of(*updated, SargableQuery::equals(i32(4))), (Ids{0, 2}));

  // New null rows join the null row.
  auto more = testing::memory_index_store();
  auto nulls = testing::training_batch(int32s({std::nullopt}), {20});
  ASSERT_TRUE(updated->update(BatchStream::from_values({nulls}), *more).has_value());
  EXPECT_EQ(ids_of(*reload(more), SargableQuery::is_null()), Ids{20});

  // Values of another type are refused, and nothing is written.
  auto wrong = testing::memory_index_store();
  auto texts = testing::training_batch(columnar::StringArray::from({"a"}), {1});
  auto refused = index->update(BatchStream::from_values({texts}), *wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  // `update` collects every row before it creates the file, so a refused batch leaves nothing to
  // open.
  EXPECT_FALSE(wrong->open_file(kBitmapLookupFile).has_value());
}

TEST(BitmapIndex, RemapKeepsEmptiedValuesAndMovesNulls) {
  // Rows 0..4: 1 1 null 2 null
  auto index = trained(int32s({1, 1, std::nullopt, 2, std::nullopt}));
  // Rows 0, 1 and 4 are deleted, row 2 moves to 102, and row 3 is left out to show that an unnamed
  // id stays as it is. Value 1 thus loses both rows, and null keeps one of its two.
  const RowIdMapping mapping{{0, std::nullopt}, {1, std::nullopt}, {2, 102}, {4, std::nullopt}};
  auto dest = testing::memory_index_store();
  ASSERT_TRUE(index->remap(mapping, *dest).has_value());
  EXPECT_EQ(file_rows(*dest), 3u);
  auto remapped = reload(dest);
  EXPECT_EQ(remapped->index_map().size(), 2u);  // 1 stays, with no rows
  EXPECT_EQ(ids_of(*remapped, SargableQuery::equals(i32(1))), Ids{});
  EXPECT_EQ(ids_of(*remapped, SargableQuery::equals(i32(2))), Ids{3});  // not in the mapping
  EXPECT_EQ(ids_of(*remapped, SargableQuery::is_null()), Ids{102});
}

// Writes the batch itself as the index file.
std::shared_ptr<const QuarnIndexStore> file_of(const RecordBatchRef& batch) {
  auto store = testing::memory_index_store();
  // The schema is the batch's own and `bitmap_batch_from_map` is bypassed, so layouts the writer
  // would not produce still reach the loader.
  auto writer = store->create_file(kBitmapLookupFile, *batch->schema()).value();
  EXPECT_TRUE(writer->write_batch(*batch).has_value());
  EXPECT_TRUE(writer->finish().has_value());
  return store;
}

std::string set_bytes(Ids ids) {
  auto bytes = RowIdTreeMap::from_ids(ids).to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

RecordBatchRef bitmap_rows(ArrayRef keys, ArrayRef bitmaps) {
  auto schema = columnar::Schema::make({columnar::Field::make("keys", keys->type()),
                                        columnar::Field::make("bitmaps", bitmaps->type())});
  return columnar::RecordBatch::make(schema, {keys, bitmaps}).value();
}

TEST(BitmapLoad, RowsInAnyOrderARepeatedKeyReplacing) {
  // The serialised sets need names because the array below is given views into these strings.
  const std::string s3 = set_bytes({3}), s1 = set_bytes({1}), s2 = set_bytes({2}),
                    s4 = set_bytes({4}), s5 = set_bytes({5});
  const std::vector<std::string_view> sets{s3, s1, s2, s4, s5};
  // 30 first gets {3}, then {4}; null first gets {1}, then {5}. The later row wins outright: a
  // union would answer {3, 4} and {1, 5}.
  auto index = reload(file_of(bitmap_rows(int32s({30, std::nullopt, 10, 30, std::nullopt}),
                                          columnar::BinaryArray::from(sets))));
  EXPECT_EQ(ids_of(*index, SargableQuery::equals(i32(30))), Ids{4});
  EXPECT_EQ(ids_of(*index, SargableQuery::is_null()), Ids{5});
  EXPECT_EQ(ids_of(*index, SargableQuery::range(Bound::unbounded(), Bound::unbounded())),
            (Ids{2, 4}));
  EXPECT_EQ(index->index_map().begin()->first.value(), i32(10));
}

TEST(BitmapLoad, RefusesFilesItCannotRead) {
  struct Case {
    const char* what;
    RecordBatchRef batch;
  };
  // Each batch stops at a different check: the type of the second column, the decoding of a set,
  // the number of columns. The byte string is given its length because it contains a zero, where a
  // plain C string would end.
  const Case cases[] = {
      {"bitmaps of another type",
       bitmap_rows(int32s({1}), columnar::StringArray::from({std::string_view("x")}))},
      {"bytes that are no set",
       bitmap_rows(int32s({1}), columnar::BinaryArray::from({std::string_view("\x05\x00", 2)}))},
      {"one column", columnar::RecordBatch::make(
                         columnar::Schema::make({columnar::Field::make("keys", DataType::int32())}),
                         {int32s({1})})
                         .value()},
  };
  for (const Case& c : cases) {
    auto loaded = bitmap_load(file_of(c.batch));
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error().kind(), QuarnErrorKind::Index) << c.what << ": " << loaded.error();
  }
}

// Floats are keyed as rows compare: -0.0 is 0.0, and every NaN (a sign-set NaN is what
// 0.0 / 0.0 gives on x86) is one value above every number.
TEST(BitmapIndex, FloatKeysAreTheValuesRowsCompareAs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows 0..6: -0.0 0.0 NaN -NaN -1 1 null
  const std::vector<std::optional<double>> doubles{-0.0, 0.0, nan, -nan, -1.0, 1.0, std::nullopt};
  // The narrowing keeps the sign of zero and turns NaN into NaN, so both columns pose the same
  // cases.
  std::vector<std::optional<float>> floats;
  for (const auto& d : doubles) floats.push_back(d ? std::optional(float(*d)) : std::nullopt);
  const ArrayRef columns[] = {
      columnar::Float64Array::from(std::span<const std::optional<double>>(doubles)),
      columnar::Float32Array::from(std::span<const std::optional<float>>(floats))};
  for (const ArrayRef& values : columns) {
    SCOPED_TRACE(values->type().to_string());
    const bool wide = values->type() == DataType::float64();
    // Query values take the width of the column, since the keys they are compared with have it.
    const auto v = [&](double x) {
      return wide ? ScalarValue::float64(x) : ScalarValue::float32(float(x));
    };
    const Bound u = Bound::unbounded();
    struct Case {
      const char* what;
      SargableQuery query;
      Ids ids;
    };
    // The order is -1 {4}, zero {0, 1}, 1 {5}, NaN {2, 3}, with null {6} in no range. So "> 1.0"
    // finds just the NaN rows, "< -1.0" stays empty even with a sign-set NaN stored, and "> -0.0"
    // skips the row of 0.0 too. In "[-0.0, 0.0]" the bounds compare equal and both are included,
    // so the range is not empty.
    const Case cases[] = {
        {"= 0.0", SargableQuery::equals(v(0.0)), {0, 1}},
        {"= -0.0", SargableQuery::equals(v(-0.0)), {0, 1}},
        {"= NaN", SargableQuery::equals(v(nan)), {2, 3}},
        {"= -NaN", SargableQuery::equals(v(-nan)), {2, 3}},
        {"IN (0.0, 1.0)", SargableQuery::is_in({v(0.0), v(1.0)}), {0, 1, 5}},
        {"< 0.0", SargableQuery::range(u, Bound::excluded(v(0.0))), {4}},
        {"< -1.0", SargableQuery::range(u, Bound::excluded(v(-1.0))), {}},
        {">= 0.0", SargableQuery::range(Bound::included(v(0.0)), u), {0, 1, 2, 3, 5}},
        {"> -0.0", SargableQuery::range(Bound::excluded(v(-0.0)), u), {2, 3, 5}},
        {"> 1.0", SargableQuery::range(Bound::excluded(v(1.0)), u), {2, 3}},
        {"[-0.0, 0.0]",
         SargableQuery::range(Bound::included(v(-0.0)), Bound::included(v(0.0))),
         {0, 1}},
    };
    auto index = trained(values);
    // -1, zero, 1 and NaN: six non-null rows fold into four keys while training.
    EXPECT_EQ(index->statistics().value(), (nlohmann::json{{"num_bitmaps", 4}}));
    for (const Case& c : cases) EXPECT_EQ(ids_of(*index, c.query), c.ids) << c.what;

    // A file written while each zero and each NaN was a key of its own answers the same.
    const std::vector<std::string> sets{set_bytes({0}), set_bytes({1}), set_bytes({2}),
                                        set_bytes({3}), set_bytes({4}), set_bytes({5}),
                                        set_bytes({6})};
    const std::vector<std::string_view> views(sets.begin(), sets.end());
    // Seven stored rows, one per input row. Here the folding happens in the loader: -0.0 with {0}
    // meets 0.0 with {1} and the entry becomes {0, 1}, where a repeated key of the same bits would
    // replace the set.
    auto old = reload(file_of(bitmap_rows(values, columnar::BinaryArray::from(views))));
    EXPECT_EQ(old->statistics().value(), (nlohmann::json{{"num_bitmaps", 4}}));
    for (const Case& c : cases) EXPECT_EQ(ids_of(*old, c.query), c.ids) << "old file: " << c.what;
  }
}

}  // namespace
}  // namespace quarn_index
