/*
 * Checks the flat scalar index against known answers. Pages come from sample_page, whose few rows
 * let the expected row ids be written out by hand, or from random_page, whose answers are compared
 * with those of a second index that is forced to scan. Both build a two-column training batch and
 * pass it through train_page, and FlatIndex::make then wraps the page. search_ids and answer_text
 * turn a search outcome into something comparable, the first treating an error as a test failure
 * and the second as part of the answer. The remap test also sends a page through an in-memory
 * index store and reads it back.
 */
#include "quarn-index/scalar/flat.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/index_store.h"

namespace quarn_index {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using query::ScalarValue;

// Values 5, null, 3, 7, null, 5, 9 with row ids 10 .. 16, rows 4 .. 6 in fragment 1.
RecordBatchRef sample_page(bool with_nulls = true) {
  std::vector<std::optional<int32_t>> values{5, std::nullopt, 3, 7, std::nullopt, 5, 9};
  // The replacement 100 lies above the values the tests ask for, so rows 11 and 14 drop out of a
  // range ending at 7 instead of joining it.
  if (!with_nulls) values[1] = values[4] = 100;
  // Plain ids such as 10 belong to fragment 0, while row_address(1, 14) puts its row in fragment
  // 1, so the page spans two fragments.
  std::vector<uint64_t> ids{10,
                            11,
                            12,
                            13,
                            quarn_core::row_address(1, 14),
                            quarn_core::row_address(1, 15),
                            quarn_core::row_address(1, 16)};
  // The training columns are named "v" and "id" on purpose: train_page gives the page its own
  // names, "values" and "row_ids", which a later test checks.
  auto training =
      columnar::RecordBatch::make(
          columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int32()),
                                  columnar::Field::make("id", columnar::DataType::uint64())}),
          {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values)),
           columnar::UInt64Array::from(std::move(ids))})
          .value();
  return FlatIndexMetadata(columnar::DataType::int32()).train_page(training).value();
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function. A
// failed search yields an empty list, but the failure is already recorded, so a case that expects
// no ids cannot pass by accident.
std::vector<uint64_t> search_ids(const FlatIndex& index, const SargableQuery& query) {
  auto outcome = index.search(query);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  if (!outcome) return {};
  EXPECT_EQ(outcome->kind, SearchOutcomeKind::Exact);
  return outcome->row_ids.row_ids().value();
}

// Builds a new memory store on each call, so tests that write files never see one another's. The
// ObjectStore is filled in by hand, with just its inner store and scheme set.
std::shared_ptr<const QuarnIndexStore> memory_index_store() {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = objstore::new_memory_store();
  store->scheme = "memory";
  return QuarnIndexStore::create(store, objstore::Path::from("_indices/new")).value();
}

ScalarValue i32(int32_t v) {
  return ScalarValue::int32(v);
}
// A null that carries the column's type, unlike the untyped ScalarValue() that one of the list
// cases uses. Both have to match null rows.
const ScalarValue kNull = ScalarValue::null(columnar::DataType::int32());

// Runs a table of queries over one unsorted page with nulls, then a few over the same page without
// them. Nulls match when they are asked for, by is_null, by equality with null or by a null in a
// list, and never through a range.
TEST(FlatIndex, AnswersSargableQueriesExactly) {
  const uint64_t f14 = quarn_core::row_address(1, 14), f15 = quarn_core::row_address(1, 15),
                 f16 = quarn_core::row_address(1, 16);
  const Bound u = Bound::unbounded();
  struct Case {
    const char* what;
    SargableQuery query;
    std::vector<uint64_t> ids;
  };
  // Expected ids stand in page order. The value 5 sits in rows 10 and f15, so equals(5) gives
  // both; the range 3 to 7 adds 12 (value 3) and 13 (value 7) and leaves out f16 (value 9). With
  // neither bound set, the five non-null rows answer and the two nulls stay out.
  const Case cases[] = {
      {"equals", SargableQuery::equals(i32(5)), {10, f15}},
      {"equals null is IsNull", SargableQuery::equals(kNull), {11, f14}},
      {"is null", SargableQuery::is_null(), {11, f14}},
      {"in with null", SargableQuery::is_in({i32(3), kNull}), {11, 12, f14}},
      {"untyped null in the list", SargableQuery::is_in({i32(3), ScalarValue()}), {11, 12, f14}},
      {"in without null", SargableQuery::is_in({i32(3), i32(9), i32(4)}), {12, f16}},
      {"empty in", SargableQuery::is_in({}), {}},
      {"closed range",
       SargableQuery::range(Bound::included(i32(3)), Bound::included(i32(7))),
       {10, 12, 13, f15}},
      {"reversed range",
       SargableQuery::range(Bound::included(i32(7)), Bound::included(i32(3))),
       {}},
      {"doubly excluded",
       SargableQuery::range(Bound::excluded(i32(5)), Bound::excluded(i32(5))),
       {}},
      {"lower only", SargableQuery::range(Bound::excluded(i32(5)), u), {13, f16}},
      {"upper only", SargableQuery::range(u, Bound::excluded(i32(5))), {12}},
      {"neither bound", SargableQuery::range(u, u), {10, 12, 13, f15, f16}},
  };
  auto index = FlatIndex::make(sample_page());
  EXPECT_TRUE(index->has_nulls());
  for (const auto& c : cases) {
    // Names the case in a failure message, since the checks inside search_ids would otherwise
    // report the same lines for each query.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(search_ids(*index, c.query), c.ids);
  }

  // Without nulls in the page, non-null values are answered the same way.
  auto no_nulls = FlatIndex::make(sample_page(false));
  EXPECT_FALSE(no_nulls->has_nulls());
  EXPECT_EQ(search_ids(*no_nulls, SargableQuery::range(u, Bound::included(i32(7)))),
            (std::vector<uint64_t>{10, 12, 13, f15}));
  // The null in the list finds nothing to match here, and it must not disturb the match on 5
  // either.
  EXPECT_EQ(search_ids(*no_nulls, SargableQuery::is_in({i32(5), kNull})),
            (std::vector<uint64_t>{10, f15}));
  EXPECT_TRUE(search_ids(*no_nulls, SargableQuery::is_null()).empty());
}

// A page of no rows still has to load, search and describe itself without errors. It uses a text
// column, so the queries carry text values of the same type.
TEST(FlatIndex, AnEmptyPageAnswersNothing) {
  auto metadata = FlatIndexMetadata(columnar::DataType::utf8());
  auto empty = columnar::RecordBatch::make_empty(metadata.page_schema());
  auto loaded = metadata.load_page(empty).value();
  // The reference points into the object that loaded owns, so loaded has to stay alive for the
  // rest of the test.
  const auto& index = *loaded->as_any().as<FlatIndex>();
  for (const auto& query : {SargableQuery::equals(ScalarValue::utf8("a")), SargableQuery::is_null(),
                            SargableQuery::range(Bound::unbounded(), Bound::unbounded()),
                            SargableQuery::is_in({ScalarValue::utf8("a")})}) {
    EXPECT_TRUE(search_ids(index, query).empty()) << query.debug();
  }
  EXPECT_EQ(index.statistics().value().dump(), R"({"num_values":0})");
  EXPECT_TRUE(index.calculate_included_frags().value().empty());
}

// Pins the error kind for each refused request, since callers may branch on the kind. The messages
// are searched for a fragment, so the text around them is free to change.
TEST(FlatIndex, RefusesWhatItDoesNotAnswer) {
  auto index = FlatIndex::make(sample_page());
  auto fts =
      index->search(SargableQuery::full_text_search({{"v"}, "x", std::nullopt, std::nullopt}));
  ASSERT_FALSE(fts.has_value());
  EXPECT_EQ(fts.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(fts.error().to_string().find(
                "full text search is not supported for flat index, build a inverted index for it"),
            std::string::npos);

  // A TextQuery is a different query class from the SargableQuery this index answers, and it is
  // reported as an internal error rather than as bad input.
  EXPECT_EQ(index->search(TextQuery::string_contains("x")).error().kind(),
            QuarnErrorKind::Internal);
  // The text "5" is not converted to the number 5; comparing it with an int32 column is an error
  // of the columnar library.
  EXPECT_EQ(index->search(SargableQuery::equals(ScalarValue::utf8("5"))).error().kind(),
            QuarnErrorKind::Arrow);

  auto cast = index->as_vector_index();
  ASSERT_FALSE(cast.has_value());
  EXPECT_EQ(cast.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(cast.error().to_string().find("FlatIndex is not vector index"), std::string::npos);

  EXPECT_EQ(index->update(BatchStream(), *memory_index_store()).error().kind(),
            QuarnErrorKind::NotSupported);
}

// Covers what the index reports about itself. num_values counts rows with nulls included, 7 here,
// and the fragments come from the row ids: 10 to 13 give 0, the other three give 1.
TEST(FlatIndex, DescribesItself) {
  auto page = sample_page();
  auto index = FlatIndex::make(page);
  EXPECT_EQ(index->index_type(), EngineIndexType::Scalar);
  EXPECT_TRUE(index->answers_exactly());
  EXPECT_EQ(index->statistics().value().dump(), R"({"num_values":7})");
  EXPECT_EQ(index->calculate_included_frags().value().to_vector(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(index->as_index().get(), index.get());
  // The size is the index object plus the memory of its two arrays, so a new field that owns heap
  // memory would have to be added to this sum.
  EXPECT_EQ(index->deep_size_of(), sizeof(FlatIndex) + page->column(0)->array_memory_size() +
                                       page->column(1)->array_memory_size());
  // Loading shares the page.
  auto loaded = FlatIndexMetadata(columnar::DataType::int32()).load_page(page).value();
  // Compares pointers, not contents: a copy of the page would fail here.
  EXPECT_EQ(loaded->as_any().as<FlatIndex>()->data().get(), page.get());
}

TEST(FlatIndexMetadata, ShapesPagesAndRefusesOtherTypes) {
  FlatIndexMetadata metadata(columnar::DataType::int32());
  const auto& schema = *metadata.page_schema();
  // Stops the test if the count is wrong, because the lines below index into the fields.
  ASSERT_EQ(schema.num_fields(), 2);
  EXPECT_EQ(schema.field(0)->name(), "values");
  EXPECT_EQ(schema.field(1)->name(), "row_ids");
  EXPECT_TRUE(schema.field(0)->nullable());
  EXPECT_TRUE(schema.field(1)->nullable());
  auto page = sample_page();
  EXPECT_EQ(page->schema()->field(0)->name(), "values");
  EXPECT_EQ(metadata.retrieve_page_data(page).value().get(), page.get());

  // The page holds int32 and the metadata expects int64. Training refuses the mismatch instead of
  // casting the column.
  auto wrong = FlatIndexMetadata(columnar::DataType::int64()).train_page(page);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), QuarnErrorKind::Arrow);
  // Row ids must be unsigned. The mapping passed below is empty, so the refusal comes from the
  // column's type and not from any id being remapped.
  auto signed_ids =
      columnar::RecordBatch::make(
          columnar::Schema::make({columnar::Field::make("values", columnar::DataType::int32()),
                                  columnar::Field::make("row_ids", columnar::DataType::int64())}),
          {columnar::Int32Array::from({1}), columnar::Int64Array::from({1})})
          .value();
  EXPECT_EQ(metadata.remap_page(signed_ids, {}).error().kind(), QuarnErrorKind::Arrow);
}

TEST(FlatIndexMetadata, RemapKeepsOrderDropsRemovedRowsAndKeepsUnmappedIds) {
  auto page = sample_page();
  // The three outcomes of a lookup: 10 becomes 100 and 12 becomes 5, 11 and 13 map to nothing and
  // are removed, and the ids in fragment 1 are not listed and stay as they are. Seven rows less
  // two leaves five.
  const RowIdMapping mapping{{10, 100}, {11, std::nullopt}, {13, std::nullopt}, {12, 5}};
  auto remapped = FlatIndexMetadata(columnar::DataType::int32()).remap_page(page, mapping).value();
  EXPECT_EQ(*remapped->schema(), *page->schema());
  auto values = columnar::downcast<columnar::Int32Array>(remapped->column(0));
  auto ids = columnar::downcast<columnar::UInt64Array>(remapped->column(1));
  ASSERT_EQ(remapped->num_rows(), 5);
  // The new ids 100 and 5 stay in the order of their rows, so a remap does not sort by id. The
  // values move with their rows, which gives 5, 3, null, 5, 9.
  EXPECT_EQ(
      std::vector<uint64_t>(ids->values().begin(), ids->values().end()),
      (std::vector<uint64_t>{100, 5, quarn_core::row_address(1, 14), quarn_core::row_address(1, 15),
                             quarn_core::row_address(1, 16)}));
  EXPECT_EQ(values->get(0), 5);
  EXPECT_EQ(values->get(1), 3);
  EXPECT_EQ(values->get(2), std::nullopt);
  EXPECT_EQ(values->get(4), 9);
}

// Follows a remap through storage: the row with id 12 is dropped, the rest is written to the
// destination, and an index made from the file read back has to answer without that row.
TEST(FlatIndex, RemapWritesDataQuarnToTheDestination) {
  auto dest = memory_index_store();
  auto index = FlatIndex::make(sample_page());
  ASSERT_TRUE(index->remap({{12, std::nullopt}}, *dest).has_value());
  auto reader = dest->open_file("data.quarn").value();
  // Seven rows less the removed one. The value 3 was held by row 12 alone, so the search for it
  // below must come back empty.
  EXPECT_EQ(reader->row_count(), 6u);
  auto reloaded = FlatIndex::make(reader->read_rows(0, 6, std::nullopt).value());
  EXPECT_EQ(search_ids(*reloaded, SargableQuery::equals(i32(3))), std::vector<uint64_t>{});
  EXPECT_EQ(search_ids(*reloaded, SargableQuery::equals(i32(7))), std::vector<uint64_t>{13});
  EXPECT_TRUE(reloaded->has_nulls());
}

// A pool of values of one type: the first `in_page` may fill pages, the rest never do.
struct ValuePool {
  const char* what;
  columnar::ArrayRef values;
  // Must lie between 1 and the pool's length, since random_page takes a random number modulo it to
  // choose an index.
  int64_t in_page;
};

std::vector<ValuePool> value_pools() {
  // Texts that agree in their first eight bytes, and one that is another's prefix with a
  // zero byte added, besides short ones.
  const std::vector<std::string_view> texts{"long-prefix-1",
                                            "long-prefix-12",
                                            "long-pre",
                                            std::string_view("ab\0", 3),
                                            "",
                                            "a",
                                            "ab",
                                            "b",
                                            "ba",
                                            "zz",
                                            "~",
                                            "abc",
                                            "long-prefix-2",
                                            "m",
                                            "q"};
  // Values beyond the in_page count turn up in queries alone, so searches also look for absent
  // values: 4 and 8 fall between the int32 values in the page. The uint64 pool holds 1 << 63 and
  // the largest value, which a signed comparison would wrongly order below zero.
  return {
      {"int32", columnar::Int32Array::from({-7, 0, 3, 5, 9, 1 << 30, 4, 8}), 6},
      {"utf8", columnar::StringArray::from(std::span<const std::string_view>(texts)), 11},
      {"float64 with both zeros",
       columnar::Float64Array::from({-0.0, 0.0, -1.5, 2.25, 1e300, -1e300, 0.5, 3.0}), 6},
      {"uint64", columnar::UInt64Array::from({0, 1, ~uint64_t{0}, 1ull << 63, 2, 7}), 4},
  };
}

// `rows` values drawn from the page part of the pool, about a fifth null, sorted nulls first
// when `sorted` (equal values in either order), else shuffled.
RecordBatchRef random_page(const ValuePool& pool, int64_t rows, bool sorted, std::mt19937& random) {
  // Positions into the pool, drawn with repetition. With at most 11 values to choose from, a page
  // of 300 rows is bound to contain long runs of duplicates.
  std::vector<std::optional<uint32_t>> picks;
  for (int64_t i = 0; i < rows; ++i) {
    if (random() % 5 == 0) {
      picks.push_back(std::nullopt);
    } else {
      picks.push_back(uint32_t(random() % uint32_t(pool.in_page)));
    }
  }
  // A null position yields a null value, which is how the nulls get into the page.
  auto drawn = columnar::compute::take(
                   *pool.values,
                   *columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(picks)))
                   .value();
  if (sorted) {
    drawn = columnar::compute::sort(*drawn).value();
  } else {
    // Shuffles the row positions and takes by them, which works for a column of any type.
    std::vector<uint32_t> order(static_cast<size_t>(rows));
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    drawn = columnar::compute::take(*drawn, *columnar::UInt32Array::from(std::move(order))).value();
  }
  // Ids are given out after the ordering, so each id names a position in the page. Fragments cycle
  // 0, 1, 2, and ids therefore do not ascend with the rows: row 3 is in fragment 0 and row 1 in
  // fragment 1.
  std::vector<uint64_t> ids(static_cast<size_t>(rows));
  for (size_t i = 0; i < ids.size(); ++i)
    ids[i] = quarn_core::row_address(uint32_t(i % 3), uint32_t(i));
  auto training =
      columnar::RecordBatch::make(
          columnar::Schema::make({columnar::Field::make("v", drawn->type()),
                                  columnar::Field::make("id", columnar::DataType::uint64())}),
          {drawn, columnar::UInt64Array::from(std::move(ids))})
          .value();
  return FlatIndexMetadata(drawn->type()).train_page(training).value();
}

// Makes 127 queries: four fixed ones about nulls and empty lists, forty rounds of an equality, a
// range and a list, and three with unusual values at the end.
std::vector<SargableQuery> random_queries(const ValuePool& pool, std::mt19937& random) {
  auto value = [&]() {
    return ScalarValue::from_array(pool.values, int64_t(random() % uint64_t(pool.values->length())))
        .value();
  };
  // The two ends of a range are drawn independently, so reversed, empty and half-open ranges all
  // can occur.
  auto bound = [&]() {
    switch (random() % 3) {
      case 0:
        return Bound::included(value());
      case 1:
        return Bound::excluded(value());
      default:
        return Bound::unbounded();
    }
  };
  const ScalarValue null = ScalarValue::null(pool.values->type());
  std::vector<SargableQuery> queries{SargableQuery::is_null(), SargableQuery::equals(null),
                                     SargableQuery::is_in({}), SargableQuery::is_in({null})};
  for (int i = 0; i < 40; ++i) {
    queries.push_back(SargableQuery::equals(value()));
    queries.push_back(SargableQuery::range(bound(), bound()));
    std::vector<ScalarValue> list;
    // Lists hold zero to three entries, each null about one time in six, and may repeat a value.
    for (size_t n = random() % 4; n > 0; --n) list.push_back(random() % 6 ? value() : null);
    queries.push_back(SargableQuery::is_in(std::move(list)));
  }
  // Values the column does not hold: the scan's kernels decide on them.
  queries.push_back(SargableQuery::equals(ScalarValue::utf8("5")));
  queries.push_back(
      SargableQuery::range(Bound::included(ScalarValue::int64(3)), Bound::unbounded()));
  queries.push_back(SargableQuery::range(Bound::included(null), Bound::unbounded()));
  return queries;
}

// An error becomes text as well, so two indexes agree only if they fail with the same message. The
// prefix keeps an error apart from an empty answer, which is the empty string.
std::string answer_text(const Result<SearchOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  return fmt::format("{}", fmt::join(outcome->row_ids.row_ids().value(), ","));
}

// A sorted page answers by binary search, an unsorted one by the scan; every answer is the
// one the scan gives over the same page, duplicates, nulls and both float zeros included.
TEST(FlatIndex, SortedAndUnsortedPagesAnswerAsTheScan) {
  // The fixed seed makes a failure repeatable. Pages and queries share this one generator, so
  // adding a pool or a row count changes what the later cases draw.
  std::mt19937 random(113);
  for (const ValuePool& pool : value_pools()) {
    // Four pools, five sizes and two orders make 40 pages. The sizes include the empty page and
    // pages of one and two rows, where the edges of a binary search are easiest to get wrong.
    for (int64_t rows : {0, 1, 2, 17, 300}) {
      for (bool sorted : {true, false}) {
        SCOPED_TRACE(
            fmt::format("{}, {} rows, {}", pool.what, rows, sorted ? "sorted" : "shuffled"));
        const RecordBatchRef page = random_page(pool, rows, sorted, random);
        const auto made = FlatIndex::make(page);
        // Calling the constructor directly skips the check for order that make performs, so this
        // index scans even a sorted page.
        const FlatIndex scan(page, made->has_nulls());
        // Without this the loop could compare the binary search with itself and prove nothing.
        ASSERT_FALSE(scan.sorted());
        // Nothing is asserted for the shuffled side, since a page of no rows or one row is in
        // order however it is shuffled.
        if (sorted) {
          EXPECT_TRUE(made->sorted());
        }
        for (const SargableQuery& query : random_queries(pool, random)) {
          SCOPED_TRACE(query.debug());
          EXPECT_EQ(answer_text(made->search(query)), answer_text(scan.search(query)));
        }
      }
    }
  }
}

TEST(FlatIndex, OnlyPagesInStoredOrderGoByBinarySearch) {
  // The sample holds a null after values and values out of order.
  EXPECT_FALSE(FlatIndex::make(sample_page())->sorted());
  // Reports whether make finds the values in order. The row ids are all 1 because they have no
  // part in the decision.
  auto page = [](std::vector<std::optional<int32_t>> values) {
    std::vector<uint64_t> ids(values.size(), 1);
    auto batch = columnar::RecordBatch::make(
                     flat_page_schema(columnar::DataType::int32()),
                     {columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values)),
                      columnar::UInt64Array::from(std::move(ids))})
                     .value();
    return FlatIndex::make(batch)->sorted();
  };
  // No rows count as sorted. Nulls must come first and equal neighbours are allowed; a null after
  // a value breaks the order.
  EXPECT_TRUE(page({}));
  EXPECT_TRUE(page({std::nullopt, std::nullopt, 1, 1, 2}));
  EXPECT_FALSE(page({1, std::nullopt, 2}));
  EXPECT_FALSE(page({2, 1}));
  // Texts are checked by their first eight bytes, and whole where those agree.
  auto text_page = [](std::vector<std::string_view> values) {
    std::vector<uint64_t> ids(values.size(), 1);
    auto batch = columnar::RecordBatch::make(
                     flat_page_schema(columnar::DataType::utf8()),
                     {columnar::StringArray::from(std::span<const std::string_view>(values)),
                      columnar::UInt64Array::from(std::move(ids))})
                     .value();
    return FlatIndex::make(batch)->sorted();
  };
  // The explicit length keeps the zero byte, at which a plain string literal would end.
  const std::string_view zero("ab\0", 3);
  // Covers a text followed by itself plus a zero byte, equal texts of eight bytes, and a longer
  // text after its own prefix. In the first false case below the leading eight bytes are equal and
  // the ninth decides, j before i.
  EXPECT_TRUE(text_page({"", "ab", zero, "abcdefgh", "abcdefgh", "abcdefghi", "b"}));
  EXPECT_FALSE(text_page({"abcdefghj", "abcdefghi"}));
  EXPECT_FALSE(text_page({zero, "ab"}));
  EXPECT_FALSE(text_page({"abcdefghi", "abcdefgh"}));
  EXPECT_FALSE(text_page({"b", "abcdefghi"}));
  // A sorted slice of an unsorted page is searched as sorted; its offset is respected.
  auto values = columnar::Int32Array::from({9, 1, 2, 3, 0});
  auto ids = columnar::UInt64Array::from({0, 1, 2, 3, 4});
  auto batch = columnar::RecordBatch::make(flat_page_schema(columnar::DataType::int32()),
                                           {values->slice(1, 3), ids->slice(1, 3)})
                   .value();
  auto sliced = FlatIndex::make(batch);
  EXPECT_TRUE(sliced->sorted());
  EXPECT_EQ(search_ids(*sliced, SargableQuery::equals(i32(2))), std::vector<uint64_t>{2});
  EXPECT_EQ(search_ids(*sliced, SargableQuery::range(Bound::excluded(i32(1)), Bound::unbounded())),
            (std::vector<uint64_t>{2, 3}));
}

}  // namespace
}  // namespace quarn_index
