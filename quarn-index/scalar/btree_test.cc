/*
 * Trains B-tree indexes over small sorted columns in memory stores, loads them back, and checks
 * what searches, updates and remaps return, which pages they read and how they fail. The usual
 * path is trained(), which writes a page data file and a lookup file, then btree_load() on that
 * store, then search_ids() or a direct look at page_lookup(). Row ids default to a row's position,
 * so expected ids can be counted off the value lists. Wrapper stores count opens and page reads or
 * fail a chosen write. The damage tests rewrite the lookup file after training and demand an error
 * or the complete answer.
 */
#include "quarn-index/scalar/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>

#include "platform/base/log.h"
#include "platform/base/overloaded.h"
#include "platform/base/random.h"
#include "platform/objstore/memory_store.h"
#include "quarn-index/scalar/scalar_testing.h"

namespace quarn_index {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using query::ScalarValue;

// ---- fixtures ----

using testing::memory_index_store;
using testing::search_ids;
using testing::SortedRows;

// Records which files are opened and which pages are read through the store.
class CountingIndexStore final : public IndexFileStore {
 public:
  // Shares ownership of the wrapped store, so the result of trained() can be passed straight in
  // without being kept elsewhere.
  explicit CountingIndexStore(std::shared_ptr<const IndexFileStore> inner)
      : inner_(std::move(inner)) {}

  // Counts attempts to open a file, failed ones included, because open_file() counts before it
  // forwards. A name that was not asked for gives 0, and find() keeps such a question from adding
  // an entry to the map.
  int opens(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto found = opens_.find(std::string(name));
    return found == opens_.end() ? 0 : found->second;
  }
  // Page tasks finish in no fixed order, so the numbers are sorted to compare with an expected
  // list. Repeats are kept: a page read twice appears twice, which is how the tests see a cache
  // miss.
  std::vector<uint64_t> pages_read() const {
    std::lock_guard lock(mu_);
    auto pages = pages_;
    std::sort(pages.begin(), pages.end());
    return pages;
  }

  std::string debug() const override { return "CountingIndexStore"; }
  uint64_t deep_size_of() const override { return inner_->deep_size_of(); }
  uint64_t deep_size_of_children(DeepSizeContext& c) const override {
    return inner_->deep_size_of_children(c);
  }
  // Gives the wrapper, not the wrapped store, so a caller asking for the concrete type does not
  // see through to a QuarnIndexStore.
  AnyRef as_any() const override { return AnyRef::of(*this); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  // Writers come straight from the wrapped store and are not counted; opens and batch reads are
  // what this class records.
  Result<std::unique_ptr<IndexFileWriter>> create_file(
      std::string_view name, const columnar::Schema& schema) const override {
    return inner_->create_file(name, schema);
  }
  Result<std::shared_ptr<const IndexFileReader>> open_file(std::string_view name) const override {
    {
      // The lock covers just the count and is released before the inner open, so opens on several
      // threads still overlap.
      std::lock_guard lock(mu_);
      ++opens_[std::string(name)];
    }
    // An error returns here with the count already raised, which lets a test see how often a
    // missing file was tried.
    QUARN_ASSIGN_OR_RETURN(auto reader, inner_->open_file(name));
    return std::make_shared<const Reader>(std::move(reader), this);
  }
  Result<void> copy_file(std::string_view name, const IndexFileStore& dest) const override {
    return inner_->copy_file(name, dest);
  }

 private:
  // A nested class may reach the private mu_ and pages_ of its owner, so reads through any number
  // of readers end up in one list.
  class Reader final : public IndexFileReader {
   public:
    Reader(std::shared_ptr<const IndexFileReader> inner, const CountingIndexStore* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    // Notes the page number before the read, so a read that fails is recorded as well. The number
    // alone is kept, without the file it belongs to. read_rows() leaves no record, and the tests
    // that expect an empty list after a load rely on the lookup not being read by batch.
    Result<RecordBatchRef> read_batch_at(uint64_t batch, uint64_t size) const override {
      {
        std::lock_guard lock(owner_->mu_);
        owner_->pages_.push_back(batch);
      }
      return inner_->read_batch_at(batch, size);
    }
    Result<RecordBatchRef> read_rows(
        uint64_t start, uint64_t end,
        std::optional<std::span<const std::string>> columns) const override {
      return inner_->read_rows(start, end, columns);
    }
    Result<uint32_t> batch_count() const override { return inner_->batch_count(); }
    uint64_t row_count() const override { return inner_->row_count(); }
    const quarn_core::Schema& schema() const override { return inner_->schema(); }

   private:
    std::shared_ptr<const IndexFileReader> inner_;
    // Not owned: the counting store must outlive the readers it has handed out.
    const CountingIndexStore* owner_;
  };

  std::shared_ptr<const IndexFileStore> inner_;
  // Guards opens_ and pages_, and is also taken by the readers through owner_. It and the two
  // records are mutable because the store and reader interfaces are const.
  mutable std::mutex mu_;
  mutable std::map<std::string, int> opens_;
  mutable std::vector<uint64_t> pages_;
};

// An empty optional becomes a null. Taking the vector by value lets the tests write the column as
// a braced list.
ArrayRef int32s(std::vector<std::optional<int32_t>> values) {
  return columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values));
}

// Trains into a fresh memory store; the training must succeed.
std::shared_ptr<const QuarnIndexStore> trained(ArrayRef values, uint32_t batch_size,
                                               std::optional<std::vector<uint64_t>> ids = {}) {
  auto store = memory_index_store();
  // Without ids the rows are numbered 0, 1, 2 and so on. The ids may be moved because one branch
  // runs, but values is copied, since the next line still asks for its type. The values must
  // already be sorted, nulls first.
  SortedRows rows = ids ? SortedRows(values, std::move(*ids)) : SortedRows(values);
  auto done = btree_train(rows, FlatIndexMetadata(values->type()), *store, batch_size);
  // An EXPECT and not an ASSERT, because ASSERT macros return nothing and cannot be used in a
  // function with a result. The error is read only if the expectation fails.
  EXPECT_TRUE(done.has_value()) << done.error();
  return store;
}

// Reads the whole lookup file past the index, one row per page, so a test can compare what
// training stored with what loading makes of it. With no pages the range is 0 to 0 and the batch
// is empty.
RecordBatchRef lookup_rows(const IndexFileStore& store) {
  auto reader = store.open_file(kBTreePageLookupFile).value();
  return reader->read_rows(0, reader->row_count()).value();
}

ScalarValue i32(int32_t v) {
  return ScalarValue::int32(v);
}
// A null of the column's own type. Asking for values equal to it is expected to find the null
// rows, just as is_null does.
const ScalarValue kNull32 = ScalarValue::null(DataType::int32());
using Pages = std::vector<uint32_t>;
using Ids = std::vector<uint64_t>;

// Pages [1..10], [10..10], [10..20] of three rows each: 1 5 10 | 10 10 10 | 10 15 20.
ArrayRef three_pages() {
  // With the default ids, 10 sits in rows 2 to 6 and touches all three pages when they are cut at
  // three rows. This makes it the value that shows whether shared page edges are handled.
  return int32s({1, 5, 10, 10, 10, 10, 10, 15, 20});
}

// ---- page selection and search ----

struct QueryCase {
  const char* what;
  SargableQuery query;
  Pages pages;  // selected, and read from a cold cache
  // In ascending order. This can be empty although pages is not, since a page is chosen by its
  // bounds before its rows are compared.
  Ids ids;
};

// Checks each query three ways: the pages the lookup names, the ids the search returns, and the
// pages actually read from the store. Agreement of the first and last shows that search reads what
// the lookup chose and nothing more.
TEST(BTreeIndex, SelectsOnlyThePagesThatCanHoldTheValues) {
  const Bound u = Bound::unbounded();
  // Page choice treats an excluded bound like an included one. For values above 10, pages 0 and 1
  // are still selected because they end at 10, yet the rows found are 7 and 8 on page 2. For 10 up
  // to but not including 10, all three pages are read and no row remains. Bounds in reverse order,
  // such as 15 to 5, select no page at all.
  const QueryCase cases[] = {
      {"equals on three pages", SargableQuery::equals(i32(10)), {0, 1, 2}, {2, 3, 4, 5, 6}},
      {"equals below all", SargableQuery::equals(i32(0)), {}, {}},
      {"equals above the closing max", SargableQuery::equals(i32(25)), {}, {}},
      {"equals inside the first page", SargableQuery::equals(i32(5)), {0}, {1}},
      {"equals inside the last page", SargableQuery::equals(i32(15)), {2}, {7}},
      {"equals the closing max", SargableQuery::equals(i32(20)), {2}, {8}},
      {"excluded lower", SargableQuery::range(Bound::excluded(i32(10)), u), {0, 1, 2}, {7, 8}},
      {"between 15 and 5",
       SargableQuery::range(Bound::included(i32(15)), Bound::included(i32(5))),
       {},
       {}},
      {"between 12 and 11",
       SargableQuery::range(Bound::included(i32(12)), Bound::included(i32(11))),
       {},
       {}},
      {"lower equals excluded upper",
       SargableQuery::range(Bound::included(i32(10)), Bound::excluded(i32(10))),
       {0, 1, 2},
       {}},
      {"upper only", SargableQuery::range(u, Bound::excluded(i32(5))), {0}, {0}},
      {"closed range",
       SargableQuery::range(Bound::included(i32(11)), Bound::included(i32(16))),
       {2},
       {7}},
      {"neither bound", SargableQuery::range(u, u), {0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"is in with repeats", SargableQuery::is_in({i32(5), i32(5), i32(15)}), {0, 2}, {1, 7}},
      {"empty is in", SargableQuery::is_in({}), {}, {}},
      {"is null without nulls", SargableQuery::is_null(), {}, {}},
      {"equals null without nulls", SargableQuery::equals(kNull32), {}, {}},
  };
  // Trained once for all the cases; searches do not change the files, so a new wrapper and a new
  // index are enough to start cold.
  auto store = trained(three_pages(), 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh index per case, so that its cache is cold and every selected page is read.
    auto counting = std::make_shared<CountingIndexStore>(store);
    auto index = btree_load(counting).value();
    // Calls the lookup method that belongs to the query's kind; the last arm takes is_null. A null
    // inside equals goes to lookup_equal(), which must give no pages here as the column has no
    // nulls.
    EXPECT_EQ(std::visit(base::Overloaded{
                             [&](const SargableQuery::Equals& q) {
                               return index->page_lookup().lookup_equal(q.value);
                             },
                             [&](const SargableQuery::Range& q) {
                               return index->page_lookup().lookup_range(q.lower, q.upper);
                             },
                             [&](const SargableQuery::IsIn& q) {
                               return index->page_lookup().lookup_any_of(q.values);
                             },
                             [&](const auto&) { return index->page_lookup().lookup_nulls(); },
                         },
                         c.query.kind()),
              c.pages);
    EXPECT_EQ(search_ids(*index, c.query), c.ids);
    // The expected numbers are widened from 32 to 64 bits for the comparison. Equality also rules
    // out a page being read twice within one search.
    EXPECT_EQ(counting->pages_read(), Ids(c.pages.begin(), c.pages.end()));
    // A search over several pages shares one open of the data file, and a search that selects none
    // does not open it.
    EXPECT_EQ(counting->opens(kBTreePageDataFile), c.pages.empty() ? 0 : 1);
  }
}

// Over text keys the lookup of one value compares bytes rather than scalar values; it
// selects exactly the pages the range [value, value] selects, pages that share a value at
// their edges and a key with no pages (the closing maximum) included.
TEST(BTreeLookup, TextEqualityAsTheRange) {
  auto text = [](std::string_view v) {
    return OrderableScalarValue(ScalarValue::utf8(std::string(v)));
  };
  // Keys are the least values of pages, and each record holds its page's greatest value and
  // number. Built by hand, the tree can hold the edges wanted: page 0 ends at b, page 1 holds
  // nothing but b, and page 2 starts at b.
  BTreeLookup::Tree tree;
  tree[text("a")] = {PageRecord{text("b"), 0}};
  tree[text("b")] = {PageRecord{text("b"), 1}, PageRecord{text("d"), 2}};
  tree[text("f")] = {PageRecord{text("g"), 3}};
  // Indexing alone inserts the key with an empty list. It marks where the last page ends, so g
  // itself is still found on page 3 through the key f.
  tree[text("g")];
  const BTreeLookup lookup(std::move(tree), {});
  // The text of b and a zero byte needs its length of 2 spelled out, or the literal would stop at
  // the zero. It sorts just above b, so pages 0 and 1, which end at b, drop out and page 2
  // remains. The value e falls in the gap between d and f and finds nothing.
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"", {}},   {"a", {0}},       {"aa", {0}}, {"b", {0, 1, 2}}, {std::string("b\0", 2), {2}},
      {"c", {2}}, {"d", {2}},       {"e", {}},   {"f", {3}},       {"g", {3}},
      {"h", {}},  {"\xc3\xbf", {}},
  };
  for (const auto& [value, pages] : cases) {
    SCOPED_TRACE(value);
    const ScalarValue v = ScalarValue::utf8(value);
    EXPECT_EQ(lookup.lookup_equal(v), pages);
    // The upper bound is excluded on purpose: choosing pages does not look at exclusion, so this
    // range must select the same pages as equality does.
    EXPECT_EQ(lookup.lookup_equal(v), lookup.lookup_range(Bound::included(v), Bound::excluded(v)));
    // The keys are Utf8, but a LargeUtf8 value with the same text must select the same pages.
    EXPECT_EQ(lookup.lookup_equal(ScalarValue::large_utf8(value)), pages);
  }
}

// Fixes the stored form first, by column order, names, contents and metadata, and then the tree
// that loading builds from it. A change to either side alone shows up here.
TEST(BTreeIndex, LoadsTheLookupAsTrained) {
  auto store = trained(three_pages(), 3);
  auto lookup = lookup_rows(*store);
  ASSERT_EQ(lookup->num_columns(), 4);
  EXPECT_EQ(lookup->schema()->field(0)->name(), "min");
  EXPECT_EQ(lookup->schema()->field(1)->name(), "max");
  EXPECT_EQ(lookup->schema()->field(2)->name(), "null_count");
  EXPECT_EQ(lookup->schema()->field(3)->name(), "page_idx");
  // One row per page: the pages 1 5 10, 10 10 10 and 10 15 20 give minimums 1, 10, 10 and maximums
  // 10, 10, 20.
  EXPECT_EQ(*lookup->column(0), *int32s({1, 10, 10}));
  EXPECT_EQ(*lookup->column(1), *int32s({10, 10, 20}));
  // The page size travels as text in the schema's metadata, and batch_size() below is read back
  // from it.
  EXPECT_EQ(store->open_file(kBTreePageLookupFile).value()->schema().metadata.at("batch_size"),
            "3");

  auto index = btree_load(store).value();
  EXPECT_EQ(index->batch_size(), 3u);
  const auto& tree = index->page_lookup().tree();
  ASSERT_EQ(tree.size(), 3u);  // 1, 10 and the closing 20
  // Pages 1 and 2 both start at 10, so they share one key with two records.
  EXPECT_EQ(tree.at(OrderableScalarValue(i32(10))).size(), 2u);
  // No page starts at 20; the key is there to close the last page's range and has no records.
  EXPECT_TRUE(tree.at(OrderableScalarValue(i32(20))).empty());
  EXPECT_EQ(index->page_lookup().every_page(), (Pages{0, 1, 2}));
  EXPECT_EQ(index->statistics().value(),
            (nlohmann::json{{"min", "1"}, {"max", "20"}, {"num_pages", 3}}));
  EXPECT_EQ(index->index_type(), EngineIndexType::BTree);
  EXPECT_TRUE(index->answers_exactly());
}

// The nulls sort first and fill page 0 exactly, so page 1 holds the values 0 to 9 under ids 4096
// to 4105. A page with nothing but nulls must be reachable through the null pages and not through
// the tree.
TEST(BTreeIndex, APageOfNullsIsOnlyANullPage) {
  std::vector<std::optional<int32_t>> values(4096, std::nullopt);
  for (int32_t v = 0; v < 10; ++v) values.push_back(v);
  auto store = trained(int32s(values), 4096);
  auto lookup = lookup_rows(*store);
  // A page without values has no least or greatest one, so both bounds are stored as null.
  EXPECT_TRUE(lookup->column(0)->is_null(0));
  EXPECT_TRUE(lookup->column(1)->is_null(0));
  EXPECT_EQ(*lookup->column(2), *columnar::UInt32Array::from(std::vector<uint32_t>{4096, 0}));

  auto index = btree_load(store).value();
  EXPECT_EQ(index->page_lookup().null_pages(), (Pages{0}));
  for (const auto& [key, records] : index->page_lookup().tree()) {
    // Page 0 must not hang under any key, or searches for values would read a page that cannot
    // match.
    for (const auto& record : records) EXPECT_EQ(record.page_number, 1u);
  }
  Ids nulls(4096);
  std::iota(nulls.begin(), nulls.end(), 0);
  EXPECT_EQ(search_ids(*index, SargableQuery::is_null()), nulls);
  // Value 3 is the fourth row after the 4096 nulls, which is id 4096 + 3 = 4099.
  EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(3))), (Ids{4099}));
  // A null in the list brings in the null rows: 4096 of them and the one row holding 9.
  EXPECT_EQ(search_ids(*index, SargableQuery::is_in({kNull32, i32(9)})).size(), 4097u);
  // A range without bounds still means values, so the nulls stay out and ten rows are left.
  EXPECT_EQ(search_ids(*index, SargableQuery::range(Bound::unbounded(), Bound::unbounded())).size(),
            10u);
}

TEST(BTreeIndex, AnAllNullColumnHasOneNullKey) {
  // At 4096 rows a page, 5000 nulls make two pages of 4096 and 904 rows.
  auto store = trained(int32s(std::vector<std::optional<int32_t>>(5000, std::nullopt)), 4096);
  auto index = btree_load(store).value();
  EXPECT_EQ(index->page_lookup().null_pages(), (Pages{0, 1}));
  const auto& tree = index->page_lookup().tree();
  // With no values to use as keys the tree holds a single null key without records, and both pages
  // are listed as null pages instead.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_TRUE(tree.begin()->first.value().is_null());
  EXPECT_TRUE(tree.begin()->second.empty());

  // These three forms must agree on the null rows. The 1 in the list matches nothing and must not
  // hide the null beside it.
  for (const auto& query : {SargableQuery::is_null(), SargableQuery::equals(kNull32),
                            SargableQuery::is_in({i32(1), kNull32})}) {
    EXPECT_EQ(search_ids(*index, query).size(), 5000u) << query.debug();
  }
  // None of these asks for null, so no row may come back, not even from the range without bounds.
  for (const auto& query : {SargableQuery::equals(i32(1)), SargableQuery::is_in({i32(1)}),
                            SargableQuery::range(Bound::unbounded(), Bound::unbounded()),
                            SargableQuery::range(Bound::included(i32(1)), Bound::unbounded())}) {
    EXPECT_TRUE(search_ids(*index, query).empty()) << query.debug();
  }
  const std::string null_text = kNull32.to_string();
  // The count of 1 matches the single key in the tree, while null_pages() above lists two pages.
  EXPECT_EQ(index->statistics().value(),
            (nlohmann::json{{"min", null_text}, {"max", null_text}, {"num_pages", 1}}));
}

// Training on nothing must still write both files with the right types, and the loaded index must
// answer queries and list fragments from the lookup alone.
TEST(BTreeIndex, AnIndexOfNoRowsNeverOpensItsPages) {
  auto store = trained(columnar::new_empty_array(DataType::utf8()), 4096);
  auto lookup = lookup_rows(*store);
  EXPECT_EQ(lookup->num_rows(), 0);
  // The bound columns keep the type of the values even without a row to show it, so the column's
  // type is not lost.
  EXPECT_EQ(lookup->column(0)->type(), DataType::utf8());
  EXPECT_EQ(lookup->column(1)->type(), DataType::utf8());
  EXPECT_EQ(store->open_file(kBTreePageDataFile).value()->row_count(), 0u);

  auto counting = std::make_shared<CountingIndexStore>(store);
  auto index = btree_load(counting).value();
  for (const auto& query : {SargableQuery::equals(ScalarValue::utf8("a")), SargableQuery::is_null(),
                            SargableQuery::is_in({ScalarValue::utf8("a")}),
                            SargableQuery::range(Bound::unbounded(), Bound::unbounded())}) {
    EXPECT_TRUE(search_ids(*index, query).empty()) << query.debug();
  }
  EXPECT_TRUE(index->calculate_included_frags().value().empty());
  // Checked after the searches and the fragment listing, so it covers both.
  EXPECT_EQ(counting->opens(kBTreePageDataFile), 0);
  EXPECT_EQ(index->statistics().value(),
            (nlohmann::json{{"min", "N/A"}, {"max", "N/A"}, {"num_pages", 0}}));
}

// `count` random 32-digit hexadecimal ids, row i holding the i-th one drawn.
std::vector<std::pair<std::string, uint64_t>> random_ids(base::Random& random, int count) {
  std::vector<std::pair<std::string, uint64_t>> rows;
  for (int i = 0; i < count; ++i) {
    std::string id;
    // Sixteen choices in each of 32 places make a repeat among 10,000 ids practically impossible,
    // and the tests count on one row per id.
    for (int c = 0; c < 32; ++c) id.push_back("0123456789abcdef"[random.next_u64() % 16]);
    rows.emplace_back(std::move(id), uint64_t(i));
  }
  return rows;
}

TEST(BTreeIndex, FindsEveryRandomIdAtItsRow) {
  // A fixed seed gives the same ids in every run, so a failure can be repeated.
  base::Random random(75);
  const auto rows = random_ids(random, 10'000);
  // Training needs sorted values, so the pairs are sorted by id and each carries the row it was
  // drawn at. The unsorted rows are kept to ask in an order that jumps between pages.
  auto sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  // These views point into the strings of sorted, which must stay unchanged until the array has
  // been built from them.
  std::vector<std::string_view> values;
  Ids ids;
  for (const auto& [id, row] : sorted) {
    values.push_back(id);
    ids.push_back(row);
  }
  auto store = trained(columnar::StringArray::from(values), 4096, ids);
  auto counting = std::make_shared<CountingIndexStore>(store);
  auto index = btree_load(counting).value();
  EXPECT_EQ(index->batch_size(), 4096u);
  // 10,000 rows at 4096 a page make pages of 4096, 4096 and 1808 rows.
  EXPECT_EQ(index->page_lookup().every_page(), (Pages{0, 1, 2}));
  for (const auto& [id, row] : rows) {
    ASSERT_EQ(search_ids(*index, SargableQuery::equals(ScalarValue::utf8(id))), (Ids{row})) << id;
  }
  // Every page is cached after its first search; searches after that read nothing.
  EXPECT_EQ(counting->pages_read(), (Ids{0, 1, 2}));
  EXPECT_EQ(index->page_cache().entry_count(), 3u);
  EXPECT_EQ(index->statistics().value()["min"], sorted.front().first);
  EXPECT_EQ(index->statistics().value()["max"], sorted.back().first);
}

// A list of values is split by page, each page asked only for the values its key range
// can hold: ids from every page, the first and last id of each page, repeats and ids the
// table lacks find exactly the rows of the ids it holds.
TEST(BTreeIndex, AListOfIdsOverEveryPageFindsExactlyTheirRows) {
  base::Random random(76);
  auto sorted = random_ids(random, 10'000);
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string_view> values;
  Ids ids;
  for (const auto& [id, row] : sorted) {
    values.push_back(id);
    ids.push_back(row);
  }
  auto index = btree_load(trained(columnar::StringArray::from(values), 4096, ids)).value();
  std::vector<ScalarValue> asked;
  Ids want;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Takes positions 0, 4095, 4096, 8191 and 8192, where a value could be given to the wrong
    // page, and about one in twenty of the rest.
    const bool page_edge = i % 4096 == 0 || i % 4096 == 4095;
    if (!page_edge && random.next_u64() % 20 != 0) continue;
    asked.push_back(ScalarValue::utf8(sorted[i].first));
    want.push_back(sorted[i].second);
    if (i % 7 == 0) asked.push_back(ScalarValue::utf8(sorted[i].first));  // a repeat
    // With 33 characters it cannot equal a 32-digit id, and it sorts directly after the id it
    // extends. After the last id of a page it therefore tends to fall in the gap before the next
    // page.
    asked.push_back(ScalarValue::utf8(sorted[i].first + "0"));            // absent
  }
  asked.push_back(ScalarValue::utf8(""));   // below every id
  asked.push_back(ScalarValue::utf8("g"));  // above every id
  // The ids were collected in the order of the values, while search_ids() returns them ascending.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(search_ids(*index, SargableQuery::is_in(asked)), want);
}

// Each value's rows with the value's first position, in row order: the rows a search of
// the list finds, also for a value over three pages, a repeat, an absent value and nulls.
TEST(BTreeIndex, FindsEachValueWithItsRows) {
  using Pairs = std::vector<std::pair<uint32_t, uint64_t>>;
  // Each wanted pair is a position in asked, then a row id; pairs are listed by row id and not by
  // position.
  struct Case {
    const char* what;
    ArrayRef values;
    std::vector<ScalarValue> asked;
    Pairs want;
  };
  // In the first case 10 is asked at positions 0 and 4, and rows 2 to 6 report position 0, the
  // first. Row 0 holds 1, asked at position 1, and row 8 holds 20, asked at position 3; 7 is
  // absent and leaves no pair. In the second case the null at position 1 claims rows 0 and 1.
  const Case cases[] = {
      {"a value over every page",
       three_pages(),
       {i32(10), i32(1), i32(7), i32(20), i32(10)},
       {{1, 0}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {3, 8}}},
      {"nulls first",
       int32s({std::nullopt, std::nullopt, 1, 5, 5, 9}),
       {i32(5), kNull32, i32(9), i32(0)},
       {{1, 0}, {1, 1}, {0, 3}, {0, 4}, {2, 5}}},
      {"nothing asked", three_pages(), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = btree_load(trained(c.values, 3)).value();
    auto found = index->find_each(c.asked);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, c.want);
    Ids rows;
    for (const auto& [position, row] : *found) rows.push_back(row);
    // With the positions dropped, the rows must equal those of a list search. That also demands
    // ascending order and one pair per row, even where a value was asked twice.
    EXPECT_EQ(rows, search_ids(*index, SargableQuery::is_in(c.asked)));
  }
}

// The second search must be served from the cache: one open and one read per page in total,
// although 10 touches all three pages both times.
TEST(BTreeIndex, AHotPageOpensThePageFileOnce) {
  auto counting = std::make_shared<CountingIndexStore>(trained(three_pages(), 3));
  auto index = btree_load(counting).value();
  EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(10))), (Ids{2, 3, 4, 5, 6}));
  EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(10))), (Ids{2, 3, 4, 5, 6}));
  EXPECT_EQ(counting->opens(kBTreePageDataFile), 1);
  EXPECT_EQ(counting->pages_read(), (Ids{0, 1, 2}));
  // Each entry weighs its page plus the handle.
  uint64_t weights = 0;
  index->page_cache().for_each(
      [&](const uint32_t&, const auto& page) { weights += page->deep_size_of() + 16; });
  EXPECT_EQ(index->page_cache().weighted_size(), weights);
  // The cached pages count towards the size of the index, which has parts of its own besides them
  // and so must be strictly larger.
  EXPECT_GT(index->deep_size_of(), weights);
}

TEST(BTreeIndex, LogsThePagesItSearches) {
  auto index = btree_load(trained(three_pages(), 3)).value();
  // Capture starts after the load, so the records examined come from the search. It has to exist
  // before the search, or the message would be missed.
  base::LogCapture capture(base::LevelFilter::Debug);
  search_ids(*index, SargableQuery::equals(i32(10)));
  bool found = false;
  for (const auto& record : capture.records()) {
    // Both the target and the exact text are compared. The number 3 is the count of pages selected
    // for 10.
    found |= record.target == kBTreeLogTarget && record.message == "Searching 3 btree pages";
  }
  EXPECT_TRUE(found);
}

TEST(BTreeIndex, ManySearchesAtOnceAgree) {
  std::vector<std::optional<int32_t>> values;
  // Dividing by 3 gives three rows to each value from 0 to 665; 666 gets just the two rows left
  // over.
  for (int32_t v = 0; v < 2000; ++v) values.push_back(v / 3);
  auto index = btree_load(trained(int32s(values), 64)).value();
  // The threads count mismatches in an atomic, which is checked once after they have all been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Staggers the ranges so that the threads overlap on some pages and miss on others. The
        // start stays below 600, so a range ends at 618 at most, where every value still has its
        // three rows: 20 values × 3 gives the 60 rows expected.
        const int32_t low = (t * 97 + i * 13) % 600;
        auto outcome = index->search(
            SargableQuery::range(Bound::included(i32(low)), Bound::excluded(i32(low + 20))));
        if (!outcome || outcome->row_ids.len() != std::optional<uint64_t>(60)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BTreeIndex, CoversTheFragmentsOfItsRowsWithoutCaching) {
  // The ids are out of order although the values are sorted, and fragment 4 occurs twice on
  // different pages. The result must gather fragments over all three pages and name each once.
  auto store = trained(int32s({1, 2, 3, 4, 5}), 2,
                       Ids{quarn_core::row_address(0, 1), quarn_core::row_address(4, 0),
                           quarn_core::row_address(4, 9), quarn_core::row_address(7, 2),
                           quarn_core::row_address(2, 0)});
  auto index = btree_load(store).value();
  EXPECT_EQ(index->calculate_included_frags().value(),
            quarn_core::Bitmap32::of(std::vector<uint32_t>{0, 2, 4, 7}));
  // Listing fragments reads every page but leaves the cache empty, so it does not push out pages
  // that searches use.
  EXPECT_EQ(index->page_cache().entry_count(), 0u);
}

// ---- refusals ----

TEST(BTreeIndex, RefusesWhatItDoesNotAnswer) {
  // Three different refusals with three different kinds: a full text query is a SargableQuery this
  // index does not answer, a vector index is a capability it lacks, and a TextQuery is another
  // type of query altogether.
  auto index = btree_load(trained(three_pages(), 3)).value();
  auto fts =
      index->search(SargableQuery::full_text_search({{"v"}, "x", std::nullopt, std::nullopt}));
  ASSERT_FALSE(fts.has_value());
  EXPECT_EQ(fts.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(fts.error().to_string().find(
                "full text search is not supported for BTree index, build a inverted index for it"),
            std::string::npos);

  auto vector = index->as_vector_index();
  ASSERT_FALSE(vector.has_value());
  EXPECT_EQ(vector.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(vector.error().to_string().find("BTreeIndex is not vector index"), std::string::npos);

  auto text = index->search(TextQuery::string_contains("x"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), QuarnErrorKind::Internal);
}

TEST(BTreeIndex, APageFileThatCannotBeOpenedFailsTheSearch) {
  // Only the lookup reaches the index's store: its page data file is missing.
  auto trained_store = trained(three_pages(), 3);
  auto lonely = memory_index_store();
  ASSERT_TRUE(trained_store->copy_file(kBTreePageLookupFile, *lonely).has_value());
  auto counting = std::make_shared<CountingIndexStore>(lonely);
  // Loading succeeds because it needs just the lookup file; the missing page data shows when a
  // search first wants a page.
  auto index = btree_load(counting).value();
  std::vector<int> opens;
  // The value 5 needs one page and 10 needs three, so the two searches differ in how many tasks
  // try to open the file.
  for (const auto& query : {SargableQuery::equals(i32(5)), SargableQuery::equals(i32(10))}) {
    auto outcome = index->search(query);
    ASSERT_FALSE(outcome.has_value()) << query.debug();
    EXPECT_EQ(outcome.error().kind(), QuarnErrorKind::IO);
    opens.push_back(counting->opens(kBTreePageDataFile));
  }
  // A failed open leaves nothing behind, so each page task that misses tries again: the
  // one-page search opened once; of the three-page search's tasks, the first failed before
  // the search ended, and the later ones may still be trying as it returns.
  EXPECT_EQ(opens[0], 1);
  // The counts add up over both searches: one open from the first, then between one and three from
  // the second, which gives 2 to 4.
  EXPECT_GE(opens[1], 2);
  EXPECT_LE(opens[1], 4);
  // An error must not be kept as if it were a page, or later searches would fail even after the
  // file had become readable.
  EXPECT_EQ(index->page_cache().entry_count(), 0u);
  // The empty selection still answers.
  EXPECT_TRUE(search_ids(*index, SargableQuery::equals(i32(25))).empty());
}

// Rows compare -0.0 equal to 0.0, but a page's bounds hold whichever zero came first and
// the lookup orders -0.0 below 0.0: a lookup at either zero, or a range bounded by one,
// finds the rows of both zeros at every page size, as a comparison of the rows does.
TEST(BTreeIndex, EitherZeroFindsTheRowsOfBothZeros) {
  // The zeros fill rows 2 to 6 in mixed order. Since they compare equal, this still counts as
  // sorted input.
  const std::vector<double> rows = {-2.0, -1.0, -0.0, -0.0, 0.0, -0.0, 0.0, 1.0, 2.0};
  // Half-precision bits of the few values the rows and queries use.
  auto half_bits = [](double x) -> uint16_t {
    // The comparison with 0 is true for both zeros, so the sign bit has to tell them apart.
    if (x == 0) return std::signbit(x) ? 0x8000 : 0;
    // Covers magnitudes 1 and 2 alone: 1.0 is 0x3c00 and 2.0 is 0x4000, with 0x8000 added for a
    // negative. Another value in rows would silently be given the bits of 2.
    return (x < 0 ? 0x8000 : 0) | (std::abs(x) == 1 ? 0x3c00 : 0x4000);
  };
  using Make = std::function<ScalarValue(double)>;
  // Pairs each column with a function that makes query values of the same type. The half-precision
  // value is read out of an array of one element.
  const std::vector<std::pair<ArrayRef, Make>> types = {
      {columnar::Float64Array::from(std::vector<double>(rows)),
       [](double x) { return ScalarValue::float64(x); }},
      {columnar::Float32Array::from(std::vector<float>(rows.begin(), rows.end())),
       [](double x) { return ScalarValue::float32(float(x)); }},
      {columnar::Float16Array::from([&] {
         std::vector<uint16_t> bits;
         for (double x : rows) bits.push_back(half_bits(x));
         return bits;
       }()),
       [&](double x) {
         return ScalarValue::from_array(
                    columnar::Float16Array::from(std::vector<uint16_t>{half_bits(x)}), 0)
             .value();
       }},
  };
  for (const auto& [values, value] : types) {
    // Page sizes 1 to 9 move the page edges through the run of zeros. At size 3 the middle page is
    // -0.0, 0.0, -0.0: it holds a positive zero although both its first and last rows are negative
    // ones.
    for (uint32_t page = 1; page <= rows.size(); ++page) {
      SCOPED_TRACE(::testing::Message() << values->type().to_string() << " page " << page);
      auto index = btree_load(trained(values, page)).value();
      // Each query comes with a plain C++ comparison as its reference, in which -0.0 and 0.0 are
      // equal. The lambdas capture nothing, so they convert to function pointers.
      const struct {
        SargableQuery query;
        bool (*keeps)(double);
      } cases[] = {
          {SargableQuery::equals(value(0.0)), [](double x) { return x == 0; }},
          {SargableQuery::equals(value(-0.0)), [](double x) { return x == 0; }},
          {SargableQuery::is_in({value(-1.0), value(0.0)}),
           [](double x) { return x == 0 || x == -1; }},
          {SargableQuery::range(Bound::included(value(0.0)), Bound::unbounded()),
           [](double x) { return x >= 0; }},
          {SargableQuery::range(Bound::unbounded(), Bound::included(value(-0.0))),
           [](double x) { return x <= 0; }},
      };
      for (const auto& c : cases) {
        // Expected ids come from scanning the rows directly; a row's position is its id because no
        // ids were given to the training.
        Ids want;
        for (size_t i = 0; i < rows.size(); ++i)
          if (c.keeps(rows[i])) want.push_back(i);
        EXPECT_EQ(search_ids(*index, c.query), want) << c.query.debug();
      }
    }
  }
}

// NaN, of either sign, is one value above every number, as the sort and the comparisons
// order it: trained and updated indices hold it, and ranges above every number reach it.
TEST(BTreeIndex, NaNIsTheGreatestValueAtTrainingAndUpdate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Sorted as the training source sorts: nulls, numbers, then the NaNs in any sign.
  const std::vector<std::optional<double>> rows = {std::nullopt, -1.0, -0.0, 1.0, nan, -nan};
  const std::vector<std::optional<double>> added = {0.5, -nan};  // ids 10, 11
  using Make = std::function<ScalarValue(double)>;
  // Two builders with one signature, so the same rows can be tried as 64-bit and as 32-bit floats.
  auto f64s = [](const std::vector<std::optional<double>>& v) -> ArrayRef {
    return columnar::Float64Array::from(std::span<const std::optional<double>>(v));
  };
  auto f32s = [](const std::vector<std::optional<double>>& v) -> ArrayRef {
    std::vector<std::optional<float>> narrow;
    for (const auto& x : v) narrow.push_back(x ? std::optional(float(*x)) : std::nullopt);
    return columnar::Float32Array::from(std::span<const std::optional<float>>(narrow));
  };
  const std::vector<
      std::tuple<std::function<ArrayRef(const std::vector<std::optional<double>>&)>, Make>>
      types = {{f64s, [](double x) { return ScalarValue::float64(x); }},
               {f32s, [](double x) { return ScalarValue::float32(float(x)); }}};
  for (const auto& [array, value] : types) {
    // At two rows a page the pages are null and -1, then -0.0 and 1, then both NaNs, which gives
    // NaN a page of its own. At 4096 all six rows share one page.
    for (uint32_t page : {2u, 4096u}) {
      SCOPED_TRACE(::testing::Message() << array(rows)->type().to_string() << " page " << page);
      auto index = btree_load(trained(array(rows), page)).value();
      const Bound u = Bound::unbounded();
      // Row 0 is the null, rows 1 to 3 are -1, -0.0 and 1, and rows 4 and 5 are the NaNs. Anything
      // above 1 reaches the NaNs, while a range ending at 1 must not, and 0.0 as a lower bound
      // takes in the -0.0 of row 2.
      const std::vector<std::pair<SargableQuery, Ids>> cases = {
          {SargableQuery::equals(value(nan)), {4, 5}},
          {SargableQuery::equals(value(-nan)), {4, 5}},
          {SargableQuery::range(Bound::excluded(value(1.0)), u), {4, 5}},
          {SargableQuery::range(u, Bound::excluded(value(-0.5))), {1}},
          {SargableQuery::range(u, Bound::included(value(1.0))), {1, 2, 3}},
          {SargableQuery::range(Bound::included(value(0.0)), u), {2, 3, 4, 5}},
          {SargableQuery::is_in({value(nan), value(0.0)}), {2, 4, 5}},
          {SargableQuery::is_null(), {0}},
      };
      for (const auto& [query, ids] : cases)
        EXPECT_EQ(search_ids(*index, query), ids) << query.debug();

      auto dest = memory_index_store();
      // The added rows must be sorted like training input, so the NaN comes last. Their ids 10 and
      // 11 stay clear of the old ids 0 to 5.
      auto done = index->update(
          testing::chunks_of(testing::training_batch(array(added), {10, 11}), 4096), *dest);
      ASSERT_TRUE(done.has_value()) << done.error();
      auto updated = btree_load(dest).value();
      EXPECT_EQ(search_ids(*updated, SargableQuery::equals(value(nan))), (Ids{4, 5, 11}));
      EXPECT_EQ(search_ids(*updated, SargableQuery::range(Bound::excluded(value(0.0)), u)),
                (Ids{3, 4, 5, 10, 11}));
      // From the old rows come -1 and -0.0, from the new ones 0.5 under id 10. The null of row 0
      // stays out although it sorts first.
      EXPECT_EQ(search_ids(*updated, SargableQuery::range(u, Bound::excluded(value(1.0)))),
                (Ids{1, 2, 10}));
    }
  }
  // A Float16 NaN is a value like the others too.
  auto halves =
      btree_load(trained(columnar::Float16Array::from(std::vector<uint16_t>{0x3c00, 0x7e00}), 4096))
          .value();
  // 0x3c00 is 1.0 in row 0 and 0x7e00 is a NaN in row 1, so a range strictly above 1.0 must find
  // row 1.
  EXPECT_EQ(
      search_ids(
          *halves,
          SargableQuery::range(
              Bound::excluded(ScalarValue::from_array(
                                  columnar::Float16Array::from(std::vector<uint16_t>{0x3c00}), 0)
                                  .value()),
              Bound::unbounded())),
      Ids{1});
}

// One row more than a full page: 4097 rows must give a page of 4096 and a last page of 1.
TEST(BTreeTrain, CutsPagesAtTheBatchSize) {
  std::vector<std::optional<int32_t>> values;
  for (int32_t v = 0; v < 4097; ++v) values.push_back(v);
  auto store = trained(int32s(values), 4096);
  auto lookup = lookup_rows(*store);
  EXPECT_EQ(*lookup->column(3), *columnar::UInt32Array::from(std::vector<uint32_t>{0, 1}));
  auto pages = store->open_file(kBTreePageDataFile).value();
  EXPECT_EQ(pages->read_batch_at(0, 4096).value()->num_rows(), 4096);
  EXPECT_EQ(pages->read_batch_at(1, 4096).value()->num_rows(), 1);
  // The name of the first column is part of the stored format.
  EXPECT_EQ(pages->schema().fields.at(0).name, "values");
}

// The bytes of file `name` of a store in memory.
std::string stored_bytes(const QuarnIndexStore& store, std::string_view name) {
  // Reads through the underlying object store rather than an index reader, so the comparison sees
  // the exact file contents.
  auto got = store.object_store()->inner->get(store.index_dir().child(name));
  EXPECT_TRUE(got.has_value()) << got.error().to_string();
  // A failed read gives an empty string, but the expectation above has already failed the test, so
  // two missing files do not pass as equal.
  return got ? got->bytes.to_string() : std::string();
}

TEST(BTreeTrain, PagesKeptAsGivenWriteTheFileOfCopiedPages) {
  // Pages of 3 rows are slices at offsets that are no multiple of 8, over nulls.
  std::vector<std::optional<std::string_view>> texts = {
      std::nullopt, std::nullopt, "", "a", "ab", "abc", "b", "bb", "c", "c", "d"};
  std::vector<std::optional<int32_t>> numbers = {std::nullopt, -5, -1, 0, 0, 2, 7, 9, 11, 40};
  const ArrayRef cases[] = {
      columnar::StringArray::from(std::span<const std::optional<std::string_view>>(texts)),
      int32s(numbers)};
  for (const ArrayRef& values : cases) {
    SCOPED_TRACE(values->type().to_string());
    auto kept = memory_index_store();
    SortedRows kept_rows(values);
    // Each store is trained from its own source over the same values.
    ASSERT_TRUE(btree_train(kept_rows, FlatIndexMetadata(values->type()), *kept, 3).has_value());
    // A store that only has the usual writer, which copies what it collects.
    auto inner = memory_index_store();
    // Keeping inner at hand gives direct access to the files that were written through the
    // wrapper.
    CountingIndexStore copying(inner);
    SortedRows copied_rows(values);
    ASSERT_TRUE(
        btree_train(copied_rows, FlatIndexMetadata(values->type()), copying, 3).has_value());
    // The lookup is compared as well, since its bounds and null counts are taken from the same
    // sliced pages.
    for (std::string_view name : {kBTreePageDataFile, kBTreePageLookupFile})
      EXPECT_EQ(stored_bytes(*kept, name), stored_bytes(*inner, name)) << name;
  }
}

// A store in memory whose page-data writer fails its `fail_at`-th batch (from 1), counting
// the batches it was given.
class FailingPageStore final : public IndexFileStore {
 public:
  // With 0 no write fails, because the count is already 1 when it is first compared. Tests use
  // that to count writes alone.
  explicit FailingPageStore(int fail_at) : fail_at_(fail_at) {}
  // Atomic because pages are written on the pool while the test's thread goes on taking rows.
  std::atomic<int> page_writes{0};

  std::string debug() const override { return "FailingPageStore"; }
  uint64_t deep_size_of() const override { return 0; }
  uint64_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  AnyRef as_any() const override { return AnyRef::of(*this); }
  uint64_t io_parallelism() const override { return 1; }
  Result<std::unique_ptr<IndexFileWriter>> create_file(
      std::string_view name, const columnar::Schema& schema) const override {
    QUARN_ASSIGN_OR_RETURN(auto inner, inner_->create_file(name, schema));
    // Other files get the plain writer, so page_writes counts batches of the page data file and no
    // others.
    if (name != kBTreePageDataFile) return inner;
    // create_file() is const but the writer has to raise page_writes, hence the cast. That is well
    // defined as long as the store object itself is not const, as in the tests here.
    return std::unique_ptr<IndexFileWriter>(
        new Writer(std::move(inner), const_cast<FailingPageStore&>(*this)));
  }
  Result<std::shared_ptr<const IndexFileReader>> open_file(std::string_view name) const override {
    return inner_->open_file(name);
  }
  Result<void> copy_file(std::string_view name, const IndexFileStore& dest) const override {
    return inner_->copy_file(name, dest);
  }

 private:
  class Writer final : public IndexFileWriter {
   public:
    Writer(std::unique_ptr<IndexFileWriter> inner, FailingPageStore& store)
        : inner_(std::move(inner)), store_(store) {}
    Result<void> write_batch(const columnar::RecordBatch& batch) override {
      // Counts first and compares after, so the failing batch is counted but does not reach the
      // inner writer. With fail_at 3, two batches are stored and the count stands at 3.
      if (++store_.page_writes == store_.fail_at_) {
        return std::unexpected(quarn_core::io_error_from_message("the disk is full"));
      }
      return inner_->write_batch(batch);
    }
    Result<void> finish() override { return inner_->finish(); }
    Result<void> finish_with_metadata(const std::map<std::string, std::string>& m) override {
      return inner_->finish_with_metadata(m);
    }

   private:
    std::unique_ptr<IndexFileWriter> inner_;
    // A plain reference: the store must outlive the writers it creates.
    FailingPageStore& store_;
  };

  int fail_at_;
  std::shared_ptr<const QuarnIndexStore> inner_ = memory_index_store();
};

// Rows of 0 .. n - 1 in chunks, then an error in place of the chunk after `good_chunks`.
class RowsThenAnError final : public TrainingData {
 public:
  RowsThenAnError(int32_t n, size_t good_chunks) : n_(n), good_chunks_(good_chunks) {}
  // Builds all the rows at once, cuts them into chunks, and lets the first good_chunks_ of them
  // through before the error.
  Result<BatchStream> ordered_chunks(uint32_t chunk_size) override {
    std::vector<int32_t> values(static_cast<size_t>(n_));
    std::iota(values.begin(), values.end(), 0);
    auto batch = testing::training_batch(columnar::Int32Array::from(std::move(values)),
                                         SortedRows::iota(n_));
    auto chunks = testing::chunks_of(batch, chunk_size);
    // The closure owns the chunks and its own countdown, so every call starts afresh and
    // good_chunks_ stays as it was. It is mutable because both change on each pull.
    return BatchStream::from_fn([chunks = std::move(chunks), left = good_chunks_]() mutable
                                -> runtime::StreamItem<columnar::RecordBatchRef, QuarnError> {
      // Once the countdown is at 0 every further pull gives the error again; the stream does not
      // end in the normal way here.
      if (left == 0) return std::unexpected(quarn_core::io_error_from_message("the source broke"));
      --left;
      return chunks.next();
    });
  }
  Result<BatchStream> unordered_chunks(uint32_t chunk_size) override {
    return ordered_chunks(chunk_size);
  }

 private:
  int32_t n_;
  size_t good_chunks_;
};

// Pages are written on the pool while the next page is taken: a failed write still ends the
// training with its own error before another page is written, and an error of the rows
// while a write is in flight comes back after that write has ended.
TEST(BTreeTrain, AFailedPageWriteOrSourceEndsTheTrainingWithItsError) {
  std::vector<std::optional<int32_t>> values;
  for (int32_t v = 0; v < 50; ++v) values.push_back(v);
  {
    // 50 rows at 10 a page make five pages, so a failure on the third leaves two more that must
    // not be written.
    FailingPageStore store(/*fail_at=*/3);
    SortedRows rows(int32s(values));
    auto done = btree_train(rows, FlatIndexMetadata(columnar::DataType::int32()), store, 10);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().to_string().find("the disk is full"), std::string::npos);
    // Exactly 3 shows that no fourth write was started after the failure.
    EXPECT_EQ(store.page_writes.load(), 3);
    // The lookup must not exist after a failed training, so a half-written index cannot be loaded.
    EXPECT_FALSE(store.open_file(kBTreePageLookupFile).has_value());
  }
  // Of five chunks, the source breaks before the first, after the first, and just before the last.
  for (size_t good : {0, 1, 4}) {
    SCOPED_TRACE(good);
    FailingPageStore store(/*fail_at=*/0);
    RowsThenAnError rows(50, good);
    auto done = btree_train(rows, FlatIndexMetadata(columnar::DataType::int32()), store, 10);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().to_string().find("the source broke"), std::string::npos);
    // The chunks taken before the error are all counted by the time training returns, so no write
    // is still running on a store about to be destroyed.
    EXPECT_EQ(store.page_writes.load(), int(good));
  }
}

// A lookup file written by hand: `columns` under `fields`, with `metadata`.
std::shared_ptr<const QuarnIndexStore> hand_made_lookup(std::vector<columnar::FieldRef> fields,
                                                        std::vector<ArrayRef> columns,
                                                        columnar::Metadata metadata) {
  // Goes around btree_train() to store lookups that training would not write. No page data file is
  // made, so such a store serves to test loading and not searching.
  auto store = memory_index_store();
  auto schema = columnar::Schema::make(std::move(fields), std::move(metadata));
  auto batch = columnar::RecordBatch::make(schema, std::move(columns)).value();
  // The writer is given the schema with the metadata, which is how the batch_size text reaches the
  // file.
  auto writer = store->create_file(kBTreePageLookupFile, *schema).value();
  EXPECT_TRUE(writer->write_batch(*batch).has_value());
  EXPECT_TRUE(writer->finish().has_value());
  return store;
}

TEST(BTreeLoad, ReadsThePageSizeOrItsDefault) {
  // One valid page, with values 1 to 2, no nulls and number 0, so the metadata is the one thing
  // that differs between the cases.
  auto stats =
      page_stats_batch(std::vector<PageStats>{{i32(1), i32(2), 0, 0}}, DataType::int32()).value();
  struct Case {
    columnar::Metadata metadata;
    std::optional<uint64_t> batch_size;  // none: refused
  };
  // Absent text and text that is no unsigned number fall back to 4096 without an error. A 0 does
  // parse, but a page of no rows is impossible, so it is refused.
  const Case cases[] = {
      {{}, 4096},
      {{{"batch_size", "abc"}}, 4096},
      {{{"batch_size", "-5"}}, 4096},
      {{{"batch_size", "100"}}, 100},
      {{{"batch_size", "0"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = hand_made_lookup(stats->schema()->fields(), stats->columns(), c.metadata);
    auto index = btree_load(store);
    if (!c.batch_size) {
      ASSERT_FALSE(index.has_value());
      EXPECT_EQ(index.error().kind(), QuarnErrorKind::Index);
      continue;
    }
    ASSERT_TRUE(index.has_value()) << index.error();
    EXPECT_EQ((*index)->batch_size(), *c.batch_size);
  }
}

TEST(BTreeLoad, RefusesALookupOfAnotherShape) {
  auto field = [](const char* name, DataType type) { return columnar::Field::make(name, type); };
  // Serves both as a null count of 0 and as page number 0, so one array can fill either column.
  auto u32 = columnar::UInt32Array::from(std::vector<uint32_t>{0});
  auto i64 = columnar::Int64Array::from(std::vector<int64_t>{0});
  struct Case {
    const char* what;
    std::vector<columnar::FieldRef> fields;
    std::vector<ArrayRef> columns;
  };
  // Each case departs in one way from the accepted shape, which is min and max of the same type
  // followed by null_count and page_idx as UInt32.
  const Case cases[] = {
      {"null_count Int64",
       {field("min", DataType::int32()), field("max", DataType::int32()),
        field("null_count", DataType::int64()), field("page_idx", DataType::uint32())},
       {int32s({1}), int32s({2}), i64, u32}},
      {"page_idx Int64",
       {field("min", DataType::int32()), field("max", DataType::int32()),
        field("null_count", DataType::uint32()), field("page_idx", DataType::int64())},
       {int32s({1}), int32s({2}), u32, i64}},
      {"three columns",
       {field("min", DataType::int32()), field("max", DataType::int32()),
        field("null_count", DataType::uint32())},
       {int32s({1}), int32s({2}), u32}},
      {"min and max differ",
       {field("min", DataType::int32()), field("max", DataType::int64()),
        field("null_count", DataType::uint32()), field("page_idx", DataType::uint32())},
       {int32s({1}), i64, u32, u32}},
      {"null page number",
       {field("min", DataType::int32()), field("max", DataType::int32()),
        field("null_count", DataType::uint32()), field("page_idx", DataType::uint32())},
       {int32s({1}), int32s({2}), u32,
        columnar::UInt32Array::from(std::vector<std::optional<uint32_t>>{std::nullopt})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = btree_load(hand_made_lookup(c.fields, c.columns, {}));
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().kind(), QuarnErrorKind::Index);
    // The error must name the file, so that a reader of the message knows which of the two is
    // wrong.
    EXPECT_NE(index.error().to_string().find("page_lookup.quarn"), std::string::npos);
  }
}

// A file that is not there is reported with the store's IO kind, as opposed to the Index kind
// given for a lookup of the wrong shape.
TEST(BTreeLoad, AMissingLookupIsTheStoresError) {
  auto index = btree_load(memory_index_store());
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), QuarnErrorKind::IO);
}

// ---- the cache setting ----

TEST(BTreeCacheSize, ParsesAnUnsignedNumberOrFallsBack) {
  // 18446744073709551616 is 2 to the power 64, one more than fits, and falls back instead of
  // wrapping or being cut to the greatest value. The number one below it is accepted in full, and
  // -1 is not turned into a large unsigned number.
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {std::nullopt, kDefaultBTreeCacheBytes},
      {"abc", kDefaultBTreeCacheBytes},
      {"", kDefaultBTreeCacheBytes},
      {"-1", kDefaultBTreeCacheBytes},
      {"18446744073709551616", kDefaultBTreeCacheBytes},
      {"1024", 1024},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [setting, capacity] : cases) {
    // The parser takes the setting as an argument, so these cases run without touching the
    // environment, which is read once per process.
    EXPECT_EQ(btree_cache_capacity_from(setting), capacity) << setting.value_or("<absent>");
  }
}

// Runs in a process of its own with QUARN_BTREE_CACHE_SIZE=abc (see CMakeLists.txt).
TEST(BTreeCacheSizeNotANumber, GivesTheDefault) {
  const char* set = std::getenv("QUARN_BTREE_CACHE_SIZE");
  // Skips unless the process was started with the setting, because another test may already have
  // caused it to be read.
  if (set == nullptr || std::string_view(set) != "abc") GTEST_SKIP() << "needs its own process";
  // 536,870,912 bytes are 512 MiB.
  EXPECT_EQ(btree_cache_capacity(), 536'870'912u);
}

// Runs in a process of its own with QUARN_BTREE_CACHE_SIZE=1: no page fits, so every
// search reads its pages again; the setting is read once.
TEST(BTreeCacheSizeOneByte, KeepsNoPage) {
  const char* set = std::getenv("QUARN_BTREE_CACHE_SIZE");
  if (set == nullptr || std::string_view(set) != "1") GTEST_SKIP() << "needs its own process";
  auto counting = std::make_shared<CountingIndexStore>(trained(three_pages(), 3));
  auto index = btree_load(counting).value();
  EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(5))), (Ids{1}));
  EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(5))), (Ids{1}));
  // The value 5 is on page 0, and both searches had to read it.
  EXPECT_EQ(counting->pages_read(), (Ids{0, 0}));
  // Every miss opens the data file again, so two misses give two opens.
  EXPECT_EQ(counting->opens(kBTreePageDataFile), 2);
  ASSERT_EQ(setenv("QUARN_BTREE_CACHE_SIZE", "1000000", 1), 0);
  // The new value must have no effect, since the first one was kept when it was read.
  EXPECT_EQ(btree_cache_capacity(), 1u);
}

// ---- update and remap ----

namespace update_remap {

// Values 0, 2, 4, ... with row ids 0, 1, 2, ...
ArrayRef even_values(int32_t n) {
  std::vector<std::optional<int32_t>> values;
  for (int32_t i = 0; i < n; ++i) values.push_back(2 * i);
  return int32s(values);
}

std::shared_ptr<const BTreeIndex> load(std::shared_ptr<const QuarnIndexStore> store) {
  auto index = btree_load(std::move(store));
  EXPECT_TRUE(index.has_value()) << index.error();
  return *index;
}

// The row counts of the stored pages, and all stored values in page order.
std::pair<std::vector<int64_t>, std::vector<int32_t>> pages_of(const BTreeIndex& index) {
  // Reads the stored pages directly, past the index's cache, so that a test sees how rows were
  // packed and not just which are found.
  auto reader = index.store()->open_file(kBTreePageDataFile).value();
  std::vector<int64_t> sizes;
  std::vector<int32_t> values;
  for (uint32_t page : index.page_lookup().every_page()) {
    auto batch = reader->read_batch_at(page, index.batch_size()).value();
    sizes.push_back(batch->num_rows());
    auto column = columnar::downcast<columnar::Int32Array>(batch->column(0));
    // Nulls are not told apart here, so a test with a null in its column should look at the sizes
    // and leave the values alone.
    for (int64_t r = 0; r < batch->num_rows(); ++r) values.push_back(column->value(r));
  }
  return {sizes, values};
}

// The values must be sorted and ids must hold one entry for each of them; chunk sets how many rows
// come per batch.
BatchStream rows_stream(std::vector<int32_t> values, std::vector<uint64_t> ids, uint32_t chunk) {
  std::vector<std::optional<int32_t>> optional(values.begin(), values.end());
  return testing::chunks_of(testing::training_batch(int32s(optional), std::move(ids)), chunk);
}

TEST(BTreeUpdate, MergesInterleavedRowsIntoFullPages) {
  auto old_index = load(trained(even_values(10'000), kDefaultBTreeBatchSize));
  std::vector<int32_t> odd;
  std::vector<uint64_t> new_ids;
  for (int32_t i = 0; i < 100; ++i) {
    // The new values 1, 201, 401 up to 19,801 each fall between two even ones and are spread over
    // all the old pages.
    odd.push_back(200 * i + 1);
    // Starts far above the old ids 0 to 9,999, so a found id tells whether an old or a new row
    // matched.
    new_ids.push_back(1'000'000 + uint64_t(i));
  }
  auto dest = memory_index_store();
  // Small batches of new rows: the merge must interleave, not append.
  auto done = old_index->update(rows_stream(odd, new_ids, 7), *dest);
  ASSERT_TRUE(done.has_value()) << done.error();

  auto index = load(dest);
  auto [sizes, values] = pages_of(*index);
  // 10,100 rows in all: two full pages and 10,100 - 8,192 = 1,908 rows on the last.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 1908}));
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  for (int32_t i = 0; i < 10'000; i += 37) {
    EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(2 * i))), Ids{uint64_t(i)}) << i;
  }
  for (int32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(odd[i]))), Ids{new_ids[i]}) << i;
  }
  EXPECT_EQ(lookup_rows(*dest)->schema()->metadata().at(std::string(kBTreeBatchSizeKey)), "4096");
}

TEST(BTreeUpdate, FromNoRowsAndWithNoNewRows) {
  {
    auto empty = load(trained(int32s({}), kDefaultBTreeBatchSize));
    auto dest = memory_index_store();
    ASSERT_TRUE(empty->update(rows_stream({3, 5}, {30, 50}, 4096), *dest).has_value());
    auto index = load(dest);
    EXPECT_EQ(pages_of(*index).second, (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(5))), Ids{50});
  }
  {
    // Pages of 3 rows become one page of 4096.
    auto old_index = load(trained(int32s({std::nullopt, 1, 2, 2, 9}), 3));
    auto dest = memory_index_store();
    // An update without new rows still writes a complete index to dest.
    ASSERT_TRUE(old_index->update(BatchStream::from_values({}), *dest).has_value());
    auto index = load(dest);
    // An update cuts its pages at the default size whatever the old index used, whereas a remap
    // keeps the old size.
    EXPECT_EQ(index->batch_size(), kDefaultBTreeBatchSize);
    EXPECT_EQ(pages_of(*index).first, (std::vector<int64_t>{5}));
    EXPECT_EQ(search_ids(*index, SargableQuery::is_null()), Ids{0});
    EXPECT_EQ(search_ids(*index, SargableQuery::equals(i32(2))), (Ids{2, 3}));
  }
}

TEST(BTreeUpdate, ErrorsOfTheNewRowsComeBackAsThemselves) {
  auto old_index = load(trained(even_values(10), 4));
  auto failing = BatchStream::from_fn(
      [calls = 0]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        // The first pull succeeds and the second fails, so the error arrives after the new rows
        // have begun to flow.
        if (calls++ == 0) return testing::training_batch(int32s({1}), {100});
        return std::unexpected(QuarnError::io(
            quarn_core::make_boxed_error(quarn_core::MessageError("the disk went away"))));
      });
  auto dest = memory_index_store();
  auto done = old_index->update(std::move(failing), *dest);
  ASSERT_FALSE(done.has_value());
  // The kind and text of the source's error must survive the merge and not be wrapped into another
  // kind.
  EXPECT_EQ(done.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(done.error().to_string().find("the disk went away"), std::string::npos);

  // Rows of another type than the index's.
  auto texts = testing::training_batch(columnar::StringArray::from({"a"}), {1});
  auto wrong = old_index->update(BatchStream::from_values({texts}), *memory_index_store());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), QuarnErrorKind::InvalidInput);
}

struct RemapCase {
  const char* what;
  // The size the index is trained with, and which the remapped index must still have.
  uint32_t page_size;
  bool remove_every_tenth;
};

// Row i holds 2 × i; row ids move to i + 50,000, some stay unnamed (kept), every tenth may
// be removed. Every remaining row is then found under its new id, no removed row at all.
TEST(BTreeRemap, EveryRemainingRowIsFoundAtItsNewId) {
  const RemapCase cases[] = {
      {"move only", kDefaultBTreeBatchSize, false},
      {"1,000 of 10,000 removed", kDefaultBTreeBatchSize, true},
      {"removed, pages of another size", 1000, true},
  };
  for (const RemapCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto old_index = load(trained(even_values(10'000), c.page_size));
    // An id has three possible fates: mapped to a new id, mapped to nothing and so removed, or
    // absent from the mapping and kept as it is.
    RowIdMapping mapping;
    const auto removed = [&](uint64_t i) { return c.remove_every_tenth && i % 10 == 3; };
    // Row 7 is left out of the mapping and keeps id 7. Row 63 fits both rules, so it is removed
    // when rows are being removed and otherwise left out.
    const auto unnamed = [&](uint64_t i) { return !removed(i) && i % 7 == 0; };
    // States the wanted outcome apart from the index: row 4 moves to 50,004, for example. Moved
    // ids start at 50,000 and kept ones are below 10,000, so they cannot collide.
    auto expected = [&](uint64_t i) -> std::optional<uint64_t> {
      if (removed(i)) return std::nullopt;
      return unnamed(i) ? i : i + 50'000;
    };
    for (uint64_t i = 0; i < 10'000; ++i) {
      if (!unnamed(i)) mapping[i] = expected(i);
    }
    auto dest = memory_index_store();
    auto done = old_index->remap(mapping, *dest);
    ASSERT_TRUE(done.has_value()) << done.error();
    auto index = load(dest);
    EXPECT_EQ(index->batch_size(), c.page_size);
    const auto [sizes, values] = pages_of(*index);
    const int64_t remaining = c.remove_every_tenth ? 9'000 : 10'000;
    ASSERT_FALSE(sizes.empty());
    // Removal must not leave gaps: the remaining rows are packed again, so 9,000 rows at 4096 a
    // page make pages of 4096, 4096 and 808.
    for (size_t p = 0; p + 1 < sizes.size(); ++p) EXPECT_EQ(sizes[p], c.page_size);
    EXPECT_EQ(int64_t(values.size()), remaining);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    for (uint64_t i = 0; i < 10'000; ++i) {
      auto found = search_ids(*index, SargableQuery::equals(i32(int32_t(2 * i))));
      auto want = expected(i);
      EXPECT_EQ(found, want ? Ids{*want} : Ids{}) << i;
      // Stops after the first failure, which would otherwise be repeated for up to 10,000 rows.
      if (HasFailure()) break;
    }
    // The lookups above ask for known values; the count over everything also catches rows that
    // should not be there.
    auto all = search_ids(*index, SargableQuery::range(Bound::unbounded(), Bound::unbounded()));
    EXPECT_EQ(int64_t(all.size()), remaining);
  }
}

}  // namespace update_remap

// ---- damaged files ----

// A memory store whose files a test reads and damages byte by byte.
struct DamageableStore {
  // Must be declared before index: members are initialised in the order of declaration, and the
  // initialiser of index uses inner.
  std::shared_ptr<objstore::ObjectStore> inner = objstore::new_memory_store();
  std::shared_ptr<const QuarnIndexStore> index = [this] {
    auto store = std::make_shared<quarn_io::ObjectStore>();
    store->inner = inner;
    store->scheme = "memory";
    return QuarnIndexStore::create(store, objstore::Path::from("idx")).value();
  }();
  // Has to name the same directory that index was created with, or the bytes read and replaced
  // would not be those the index sees.
  objstore::Path path(std::string_view name) const {
    return objstore::Path::from("idx").child(name);
  }
  std::string bytes(std::string_view name) const {
    return inner->get(path(name)).value().bytes.to_string();
  }
  void put(std::string_view name, std::string bytes) const {
    EXPECT_TRUE(inner->put(path(name), objstore::Bytes(std::move(bytes))).has_value());
  }
};

// Pages of 4 rows: null 1 2 3 | 4 5 6 7 | 8 9 (ids 0..9), then the lookup rewritten from
// `change` of the trained page statistics.
std::shared_ptr<const QuarnIndexStore> relabelled(
    const std::function<void(std::vector<PageStats>&)>& change) {
  auto store = trained(int32s({std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 4);
  // Describes the pages as they were trained, by least value, greatest value, null count and page
  // number, so a case changes just the one thing it is about.
  std::vector<PageStats> pages = {
      {i32(1), i32(3), 1, 0}, {i32(4), i32(7), 0, 1}, {i32(8), i32(9), 0, 2}};
  change(pages);
  auto batch = page_stats_batch(pages, DataType::int32()).value();
  // The page size has to be put back, as a lookup without it loads with the default of 4096 and
  // the pages would no longer match.
  auto with_size = batch->with_metadata({{std::string(kBTreeBatchSizeKey), "4"}});
  // Writes over the trained lookup under the same name; the page data file stays as training left
  // it.
  auto writer = store->create_file(kBTreePageLookupFile, *with_size->schema()).value();
  EXPECT_TRUE(writer->write_batch(*with_size).has_value());
  EXPECT_TRUE(writer->finish().has_value());
  return store;
}

// A lookup that sorted rows cannot give is refused at load; a page that does not hold what
// its lookup row claims is refused before the search answers from it.
TEST(BTreeDamage, ALookupThatDisagreesWithItsPagesIsACorruptFile) {
  using Change = std::function<void(std::vector<PageStats>&)>;
  struct Case {
    const char* what;
    Change change;
    bool at_load;
    const char* text;
  };
  // The first five cases contradict sorted rows within the lookup itself and fail at load. The
  // last three are consistent in themselves, such as a page said to run from 4 to 6 before one
  // starting at 8, so they come to light when the page is read.
  const Case cases[] = {
      {"pages renumbered", [](auto& p) { std::swap(p[1].page_number, p[2].page_number); }, true,
       "lookup row 1: it is numbered page 2"},
      {"a least value above the greatest", [](auto& p) { p[1].min = i32(9); }, true,
       "lookup row 1: its least value is above its greatest"},
      {"a page starting inside the one before", [](auto& p) { p[2].min = i32(6); }, true,
       "lookup row 2: its page starts below the end of the page before it"},
      {"nulls after values", [](auto& p) { p[2].null_count = 1; }, true,
       "lookup row 2: its page holds nulls after a page of values"},
      {"only one bound null", [](auto& p) { p[0].max = ScalarValue::null(DataType::int32()); },
       true, "lookup row 0: one of its least and greatest values is null"},
      {"a bound moved within its neighbours", [](auto& p) { p[1].max = i32(6); }, false,
       "page 1 does not match its lookup row: it holds 4 to 7, the lookup says 4 to 6"},
      {"a null count", [](auto& p) { p[0].null_count = 2; }, false,
       "page 0 does not match its lookup row: it holds 1 nulls, the lookup says 2"},
      {"a page too many",
       [](auto& p) {
         // With a fourth row in the lookup, page 2 is no longer the last and would have to hold a
         // full 4 rows. It holds the two values 8 and 9, which gives the lie away before the
         // missing page 3 matters.
         p.push_back({i32(10), i32(12), 0, 3});
       },
       false, "page 2 does not match its lookup row: it holds 2 rows, the lookup gives it 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = btree_load(relabelled(c.change));
    std::string text;
    QuarnErrorKind kind;
    if (c.at_load) {
      ASSERT_FALSE(index.has_value());
      kind = index.error().kind();
      text = index.error().to_string();
    } else {
      ASSERT_TRUE(index.has_value()) << index.error();
      // All values are at least 0, so every page is selected and the mislabelled one is sure to be
      // among them.
      auto found =
          (*index)->search(SargableQuery::range(Bound::included(i32(0)), Bound::unbounded()));
      ASSERT_FALSE(found.has_value());
      kind = found.error().kind();
      text = found.error().to_string();
    }
    EXPECT_EQ(kind, QuarnErrorKind::CorruptFile);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // Damage found at load is blamed on the lookup file, and a page that disagrees is reported
    // against the page data file.
    EXPECT_NE(text.find(c.at_load ? "page_lookup.quarn" : "page_data.quarn"), std::string::npos)
        << text;
  }
}

// Flipped bits and zeroed blocks anywhere in a lookup file: a search that reads every page
// answers every row or fails, never a wrong set without an error.
TEST(BTreeDamage, ADamagedLookupNeverAnswersWrongly) {
  // Sorted as training sorts: 6 nulls, then 294 values over five pages of 64 rows.
  std::vector<std::optional<int32_t>> values(6, std::nullopt);
  // The 300 rows make four pages of 64 and one of 44; page 0 holds the 6 nulls and the first 58
  // values.
  for (int32_t i = 0; i < 294; ++i) values.push_back(i);
  DamageableStore clean;
  {
    SortedRows rows(int32s(values));
    ASSERT_TRUE(
        btree_train(rows, FlatIndexMetadata(DataType::int32()), *clean.index, 64).has_value());
  }
  const std::string lookup = clean.bytes(kBTreePageLookupFile);
  const std::string pages = clean.bytes(kBTreePageDataFile);
  base::Random random(134);
  int refused = 0, answered = 0;
  for (int round = 0; round < 400; ++round) {
    std::string damaged = lookup;
    // Every fourth round zeroes a block of 1 to 64 bytes, cut short at the end of the file. The
    // other rounds flip 1 to 4 single bits.
    if (round % 4 == 3) {
      const size_t at = size_t(random.below(uint64_t(damaged.size())));
      const size_t len = std::min<size_t>(damaged.size() - at, 1 + random.below(64));
      std::fill_n(damaged.begin() + ptrdiff_t(at), len, '\0');
    } else {
      for (uint64_t k = 0, flips = 1 + random.below(4); k < flips; ++k) {
        // Two flips may hit the same bit and undo each other; the file is then whole and has to be
        // answered in full.
        const size_t at = size_t(random.below(uint64_t(damaged.size())));
        damaged[at] = char(uint8_t(damaged[at]) ^ uint8_t(1u << random.below(8)));
      }
    }
    // Each round has a store of its own, with the page data intact, so damage does not add up and
    // a refusal is due to the lookup.
    DamageableStore store;
    store.put(kBTreePageLookupFile, std::move(damaged));
    store.put(kBTreePageDataFile, pages);
    auto index = btree_load(store.index);
    if (!index) {
      ++refused;
      continue;
    }
    // Starting from -1, below the least value 0, selects every page holding values, and the null
    // query adds the nulls. Between them all 300 rows are accounted for.
    auto all = (*index)->search(SargableQuery::range(Bound::included(i32(-1)), Bound::unbounded()));
    auto nulls = (*index)->search(SargableQuery::is_null());
    // An error at search counts as a refusal just like one at load. What is not allowed is a
    // result with the wrong number of rows.
    if (!all || !nulls) {
      ++refused;
      continue;
    }
    ++answered;
    ASSERT_EQ(all->row_ids.len(), std::optional<uint64_t>(294)) << "round " << round;
    ASSERT_EQ(nulls->row_ids.len(), std::optional<uint64_t>(6)) << "round " << round;
  }
  // Both outcomes must occur, or the test would prove nothing: without refusals the damage was
  // never noticed, and without answers the counts above were never compared.
  EXPECT_GT(refused, 0);
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace quarn_index
