/*
 * Builds label-list indexes in memory stores, then checks what they write, answer and report.
 * lists_of turns literal texts into a list array, trained_store indexes it, and load opens the
 * result for searching. The any_of and all_of helpers reduce a search to plain row ids, while
 * stored reads the lookup file directly, so that the file's content is checked apart from search.
 * The last tests cover update and remap, each writing into a fresh store that is loaded again, and
 * the stream that flattens lists into one row per item.
 */
#include "quarn-index/scalar/label_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "quarn-index/scalar/scalar_testing.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using query::ScalarValue;
using Ids = std::vector<uint64_t>;
using Lists = std::vector<std::vector<std::optional<std::string_view>>>;

// Lists of texts; `valid`, when given, marks the null lists (false).
template <class ListArray>
ArrayRef lists_of(const Lists& lists, std::vector<bool> valid = {}) {
  // One more offset than there are lists: [a, b], [b], [] give 0, 2, 3, 3, so an empty list is two
  // equal offsets in a row.
  std::vector<typename ListArray::OffsetType> offsets{0};
  std::vector<std::optional<std::string_view>> items;
  for (const auto& list : lists) {
    items.insert(items.end(), list.begin(), list.end());
    offsets.push_back(typename ListArray::OffsetType(items.size()));
  }
  auto values = columnar::StringArray::from(
      std::span<const std::optional<std::string_view>>(items.data(), items.size()));
  std::optional<columnar::Bitmap> nulls;
  // An empty `valid` means no null bitmap at all; otherwise it needs one flag per list.
  if (!valid.empty()) {
    // std::vector<bool> packs its flags and has no bool storage to view, so they are copied into a
    // real array for the span.
    auto flags = std::make_unique<bool[]>(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) flags[i] = valid[i];
    nulls = columnar::Bitmap::from_bools(std::span<const bool>(flags.get(), valid.size()));
  }
  return ListArray::make(std::move(offsets), values, nulls).value();
}

// Without `ids` the rows count from 0, as the expectations of the tests below show; with them,
// ids[i] is the row id of list i.
std::shared_ptr<const QuarnIndexStore> trained_store(ArrayRef lists,
                                                     std::optional<Ids> ids = std::nullopt) {
  auto store = testing::memory_index_store();
  const DataType type = lists->type();
  testing::SortedRows rows =
      ids ? testing::SortedRows(lists, std::move(*ids)) : testing::SortedRows(lists);
  auto built = build_label_list_index(rows, type, *store);
  EXPECT_TRUE(built.has_value()) << built.error();
  return store;
}

std::shared_ptr<const LabelListIndex> load(std::shared_ptr<const QuarnIndexStore> store) {
  auto index = label_list_load(std::move(store));
  EXPECT_TRUE(index.has_value()) << index.error();
  return *index;
}

ScalarValue text(std::string_view v) { return ScalarValue::utf8(v); }
// A null that still carries the text type, standing for a null item inside a list and not for a
// null list.
const ScalarValue kNullText = ScalarValue::null(DataType::utf8());

// A failed search is recorded as a test failure and then reads as no rows, so the test goes on to
// its other checks.
Ids any_of(const LabelListIndex& index, std::vector<ScalarValue> labels) {
  auto found = index.search(LabelListQuery::has_any_label(std::move(labels)));
  EXPECT_TRUE(found.has_value()) << found.error();
  return found ? found->row_ids.row_ids().value() : Ids{};
}
Ids all_of(const LabelListIndex& index, std::vector<ScalarValue> labels) {
  auto found = index.search(LabelListQuery::has_all_labels(std::move(labels)));
  EXPECT_TRUE(found.has_value()) << found.error();
  return found ? found->row_ids.row_ids().value() : Ids{};
}

// The stored rows, sorted by key text, as (key, ids) pairs.
std::vector<std::pair<std::string, Ids>> stored(const IndexFileStore& store) {
  auto reader = store.open_file(kBitmapLookupFile).value();
  auto batch = reader->read_rows(0, reader->row_count()).value();
  std::vector<std::pair<std::string, Ids>> rows;
  auto keys = columnar::downcast<columnar::StringArray>(batch->column(0));
  auto sets = columnar::downcast<columnar::BinaryArray>(batch->column(1));
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    auto set = quarn_core::RowIdTreeMap::from_bytes(sets->value_bytes(r)).value();
    rows.emplace_back(keys->is_null(r) ? "<null>" : std::string(keys->value(r)),
                      set.row_ids().value());
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(LabelListBuild, EachLabelHoldsTheRowsWhoseListHasIt) {
  // [a, b], [b], []: a {0}, b {0, 1}; row 2 in no set. LargeList writes the same file.
  const Lists lists{{"a", "b"}, {"b"}, {}};
  // Row 2 has an empty list and so must appear under neither label.
  const std::vector<std::pair<std::string, Ids>> want{{"a", {0}}, {"b", {0, 1}}};
  EXPECT_EQ(stored(*trained_store(lists_of<columnar::ListArray>(lists))), want);
  EXPECT_EQ(stored(*trained_store(lists_of<columnar::LargeListArray>(lists))), want);
}

TEST(LabelListIndex, SearchesByLabel) {
  // Rows 10..14: [a, b], [b, b], [c], [a, null], [b, c, a]
  auto index = load(trained_store(
      lists_of<columnar::ListArray>({{"a", "b"}, {"b", "b"}, {"c"}, {"a", std::nullopt},
                                     {"b", "c", "a"}}),
      Ids{10, 11, 12, 13, 14}));
  struct Case {
    const char* what;
    bool all;
    std::vector<ScalarValue> labels;
    Ids ids;
  };
  // By label the sets are a {10, 13, 14}, b {10, 11, 14}, c {12, 14} and null {13}. Any of a and c
  // is their union {10, 12, 13, 14}; all of a and b is the intersection {10, 14}. Row 11 holds b
  // twice but comes back once.
  const Case cases[] = {
      {"any of one", false, {text("a")}, {10, 13, 14}},
      {"all of one", true, {text("a")}, {10, 13, 14}},
      {"any of two", false, {text("a"), text("c")}, {10, 12, 13, 14}},
      {"all of two", true, {text("a"), text("b")}, {10, 14}},
      {"a label twice in a row", false, {text("b")}, {10, 11, 14}},
      {"all with an absent label", true, {text("a"), text("z")}, {}},
      {"any with an absent label", false, {text("z"), text("c")}, {12, 14}},
      {"a null label", false, {kNullText}, {13}},
      {"all of a and null", true, {text("a"), kNullText}, {13}},
      {"any of none", false, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.all ? all_of(*index, c.labels) : any_of(*index, c.labels), c.ids) << c.what;
  }
  // Asking for all of no labels is refused, whereas any of no labels, the last case above,
  // succeeds with no rows.
  auto none = index->search(LabelListQuery::has_all_labels({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), QuarnErrorKind::InvalidInput);
  // A query of another kind is an error too, but of kind Internal, not InvalidInput.
  EXPECT_EQ(index->search(SargableQuery::is_null()).error().kind(), QuarnErrorKind::Internal);

  // The three are a, b and c: the null label can be searched for but is not in the count.
  EXPECT_EQ(index->statistics().value(), (nlohmann::json{{"num_bitmaps", 3}}));  // not 5 rows
  auto cast = index->as_vector_index();
  ASSERT_FALSE(cast.has_value());
  EXPECT_NE(cast.error().to_string().find("LabeListIndex is not a vector index"),
            std::string::npos);
  EXPECT_EQ(index->index_type(), EngineIndexType::LabelList);
  // Only a lower bound is checked: the size has to exceed the two bare records, which shows that
  // held data is counted as well.
  EXPECT_GT(index->deep_size_of(), sizeof(LabelListIndex) + sizeof(BitmapIndex));
}

TEST(LabelListIndex, EmptyAndNullListsGiveNoRows) {
  // Row 1 is a null list spanning nothing.
  auto store = trained_store(lists_of<columnar::ListArray>({{}, {}, {}}, {true, false, true}));
  // With no label to store, the lookup file still exists with zero rows, and loading it has to
  // work.
  EXPECT_EQ(store->open_file(kBitmapLookupFile).value()->row_count(), 0u);
  auto index = load(store);
  EXPECT_EQ(any_of(*index, {text("a")}), Ids{});
  // A null list holds no items, so it must not be found under the null label.
  EXPECT_EQ(any_of(*index, {kNullText}), Ids{});
  EXPECT_EQ(all_of(*index, {text("a")}), Ids{});
}

TEST(LabelListIndex, UpdateAndRemap) {
  auto index = load(trained_store(lists_of<columnar::ListArray>({{"a"}, {"b"}})));
  auto dest = testing::memory_index_store();
  // Row 7 brings a known label and a new one; row 8 has an empty list and must add nothing.
  auto added = testing::training_batch(lists_of<columnar::ListArray>({{"a", "c"}, {}}), {7, 8});
  ASSERT_TRUE(index->update(BatchStream::from_values({added}), *dest).has_value());
  auto updated = load(dest);
  EXPECT_EQ(any_of(*updated, {text("a")}), (Ids{0, 7}));
  EXPECT_EQ(any_of(*updated, {text("c")}), Ids{7});
  // a, b and c: b is carried over from the old index though the new rows lack it.
  EXPECT_EQ(updated->statistics().value(), (nlohmann::json{{"num_bitmaps", 3}}));

  auto moved = testing::memory_index_store();
  // A mapping to nullopt deletes the row, a mapping to a number moves it, and an id not mentioned
  // stays. So a goes from {0, 7} to {70}, and b keeps {1}.
  ASSERT_TRUE(updated->remap({{0, std::nullopt}, {7, 70}}, *moved).has_value());
  auto remapped = load(moved);
  EXPECT_EQ(any_of(*remapped, {text("a")}), Ids{70});
  EXPECT_EQ(any_of(*remapped, {text("b")}), Ids{1});
}

TEST(UnnestListStream, OneBatchPerInputBatch) {
  auto full = testing::training_batch(lists_of<columnar::LargeListArray>({{"x", "y"}, {"z"}}),
                                      {5, 6});
  auto empty = testing::training_batch(lists_of<columnar::LargeListArray>({{}}), {9});
  auto flat = unnest_list_stream(BatchStream::from_values({full, empty}));
  auto first = flat.next();
  // Two layers are checked: whether the stream gave anything, then whether that is a batch or an
  // error.
  ASSERT_TRUE(first && first->has_value());
  const RecordBatchRef& items = **first;
  EXPECT_EQ(items->schema()->field(0)->name(), "value");
  EXPECT_EQ(items->column(0)->type(), DataType::utf8());
  EXPECT_TRUE(items->schema()->field(0)->nullable());
  auto ids = columnar::downcast<columnar::UInt64Array>(items->column(1));
  ASSERT_EQ(items->num_rows(), 3);
  // The row id is repeated for each item of its list: row 5 has x and y, row 6 has z.
  EXPECT_EQ((Ids{ids->value(0), ids->value(1), ids->value(2)}), (Ids{5, 5, 6}));
  auto second = flat.next();
  ASSERT_TRUE(second && second->has_value());
  // A batch whose lists are all empty still yields a batch, with zero rows, before the stream
  // ends.
  EXPECT_EQ((**second)->num_rows(), 0);
  EXPECT_FALSE(flat.next());

  auto not_lists = testing::training_batch(columnar::StringArray::from({"a"}), {1});
  // The wrong column type shows up as an error from the first next(), not when the stream is made.
  auto refused = unnest_list_stream(BatchStream::from_values({not_lists})).next();
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind(), QuarnErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quarn_index
