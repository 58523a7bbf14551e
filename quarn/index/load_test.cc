/*
 * Checks how an index is found, how its kind is decided and what the session remembers, using two
 * fixtures. One builds real tables and indices in a temporary folder and opens them through the
 * public functions. The other commits bare metadata records and one-byte marker files to a store
 * that counts its operations, so the kind decision can be checked by the number of head requests.
 * Caching is proved by shared pointers, by deleted folders and by unchanged counts.
 */
#include "quarn/index/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/objstore/store_testing.h"
#include "quarn-index/vector/index_files.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;

// Each test gets its own temporary folder from `IndexTable`, so tests can delete or add index
// files freely.
class LoadIndexTest : public testing::IndexTable {
 protected:
  // The image table with `id_idx`, and the index's uuid text.
  std::pair<Dataset, std::string> indexed() {
    Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 20)}));
    std::vector<std::string> columns{"id"};
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(create_index(dataset, columns, quarn_index::EngineIndexType::BTree, std::nullopt,
                             ScalarIndexParams(), false)
                    .has_value());
    // The table is new and has one index, so the first record is the one just created. Nothing has
    // been opened through `load_index_cached` yet.
    return {dataset, base::Uuid((*load_indices(dataset).value())[0].uuid).to_string()};
  }
};

// Deletes the index folder between opens and compares handles by address, which tells a cached
// object from an equal one loaded again.
TEST_F(LoadIndexTest, ASecondOpenReadsNoFileAndSharesTheHandle) {
  auto [dataset, uuid] = indexed();
  auto first = load_index_cached(dataset, "id", uuid);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->index_type(), quarn_index::EngineIndexType::BTree);
  // With the index folder gone, only the cache can answer.
  std::filesystem::remove_all(dir_ / "_indices" / uuid);
  auto second = load_index_cached(dataset, "id", uuid);
  auto any = open_any_index(dataset, "id", uuid);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(any.has_value()) << any.error();
  EXPECT_EQ(first->get(), second->get());
  // The two results have different static types, so the scalar pointer is converted to the base
  // before the addresses are compared.
  EXPECT_EQ(static_cast<const quarn_index::IndexCore*>(first->get()), any->get());
  // Another session has no such entry and must read.
  Dataset fresh = dataset;
  // The copied dataset would otherwise share the first one's session. With a new session and no
  // folder the open must fail, which shows that the hits above came from the session and not from
  // the dataset.
  fresh.session = new_session();
  EXPECT_FALSE(load_index_cached(fresh, "id", uuid).has_value());
}

// Takes an n-gram index through creation, kind decision, loading and search, with a whole id as
// the substring to find.
TEST_F(LoadIndexTest, AnNGramIndexIsCreatedLoadedAndSearched) {
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 20)}));
  std::vector<std::string> columns{"id"};
  auto created = create_index(dataset, columns, quarn_index::EngineIndexType::NGram,
                              std::nullopt, ScalarIndexParams(), false);
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::string uuid = base::Uuid((*load_indices(dataset).value())[0].uuid).to_string();
  auto index = load_index_cached(dataset, "id", uuid);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ((*index)->index_type(), quarn_index::EngineIndexType::NGram);
  auto found = (*index)->search(quarn_index::TextQuery::string_contains(testing::image_id(3)));
  ASSERT_TRUE(found.has_value()) << found.error();
  // The ids end in the row number as sixteen hex digits, so those of rows 3 and 4 differ. The
  // table has one fragment, numbered 0, so row ids equal row positions.
  EXPECT_TRUE(found->row_ids.contains(3));
  EXPECT_FALSE(found->row_ids.contains(4));
}

// Concurrent first opens may each load; every one succeeds and later opens share the one
// handle the cache kept.
TEST_F(LoadIndexTest, ConcurrentFirstOpensAllSucceed) {
  auto [dataset, uuid] = indexed();
  constexpr int kThreads = 8;
  // Sized in advance so that each thread writes only its own slot; the vector never reallocates
  // and needs no lock.
  std::vector<ScalarIndexPtr> opened(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      auto index = load_index_cached(dataset, "id", uuid);
      // A failed load leaves the slot null, and the main thread reports it after the joins.
      if (index) opened[i] = *index;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ScalarIndexPtr& index : opened) ASSERT_NE(index, nullptr);
  auto later = load_index_cached(dataset, "id", uuid);
  ASSERT_TRUE(later.has_value());
  // Any of the eight handles may be the one kept, since the last insertion wins, but it must be
  // one of them and not a ninth load.
  EXPECT_NE(std::find(opened.begin(), opened.end(), *later), opened.end());
  EXPECT_EQ(load_index_cached(dataset, "id", uuid).value(), *later);
}

// Rows 0..19 hold s.x = 19 - row and the tag list ["t"].
TEST_F(LoadIndexTest, BitmapAndLabelListIndicesOpenByTheirKind) {
  // The query is held through its base type, because the two indices answer different query
  // classes.
  struct Case {
    const char* column;
    quarn_index::EngineIndexType type;
    std::shared_ptr<const quarn_index::IndexQuery> query;
    uint64_t rows;
  };
  // With s.x = 19 - row, the value 4 is found in row 15 alone, giving 1 row. Every row carries the
  // tag "t", giving 20. The dotted "s.x" also covers a nested column.
  const Case cases[] = {
      {"s.x", quarn_index::EngineIndexType::Bitmap,
       std::make_shared<quarn_index::SargableQuery>(
           quarn_index::SargableQuery::equals(query::ScalarValue::int32(4))),
       1},
      {"tags", quarn_index::EngineIndexType::LabelList,
       std::make_shared<quarn_index::LabelListQuery>(
           quarn_index::LabelListQuery::has_all_labels({query::ScalarValue::utf8("t")})),
       20},
  };
  // Both indices are built on this one dataset, so the second pass sees a list of two records.
  Dataset dataset(*write(testing::image_schema(), {testing::image_rows(0, 20)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    std::vector<std::string> columns{c.column};
    auto created = create_index(dataset, columns, c.type, std::nullopt, ScalarIndexParams(), false);
    ASSERT_TRUE(created.has_value()) << created.error();
    std::string uuid;
    for (const IndexMetadata& index : *load_indices(dataset).value()) {
      // Picks the record by its default name, such as "s.x_idx", since its position in the list is
      // not something to rely on.
      if (index.name == std::string(c.column) + "_idx") uuid = base::Uuid(index.uuid).to_string();
    }
    ASSERT_FALSE(uuid.empty());
    auto opened = load_index_cached(dataset, c.column, uuid);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->index_type(), c.type);
    auto found = (*opened)->search(*c.query);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->row_ids.len(), c.rows);
  }
}

// Tries the uuid in upper case and without hyphens. The cache key is the text as given, so these
// spellings miss there as well and reach the record lookup.
TEST_F(LoadIndexTest, OnlyTheExactLowerCaseTextFindsTheRecord) {
  auto [dataset, uuid] = indexed();
  std::string upper = uuid, bare;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (char c : uuid)
    if (c != '-') bare += c;
  for (const std::string& text : {upper, bare}) {
    EXPECT_FALSE(find_index_by_uuid(dataset, text).value().has_value());
    auto missing = load_index_cached(dataset, "id", text);
    // The error repeats the caller's spelling and not the stored one, so the message is built from
    // `text`.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(missing.error().text(), "Index with id " + text + " does not exist");
  }
  EXPECT_TRUE(find_index_by_uuid(dataset, uuid).value().has_value());
}

// Plants a vector file beside a working B-tree index to show that the file's presence alone picks
// the path, even though the record describes a scalar index.
TEST_F(LoadIndexTest, AnIndexFileInTheFolderGoesToTheVectorOpening) {
  auto [dataset, uuid] = indexed();
  // The stream that writes this file sits in its own braces, so the byte is flushed and the file
  // closed before the open below.
  std::filesystem::path file = dir_ / "_indices" / uuid / "index.idx";
  { std::ofstream(file) << "x"; }
  auto opened = open_any_index(dataset, "id", uuid);
  ASSERT_FALSE(opened.has_value());
  // The vector opening's answer (a one-byte file is no index file), not the B-tree loader's.
  EXPECT_NE(opened.error().to_string().find("does not have sufficient data"), std::string::npos)
      << opened.error().to_string();
  std::filesystem::remove(file);
  // The same dataset and session now succeed, so the failed vector opening left nothing behind
  // that blocks the scalar path.
  auto scalar = open_any_index(dataset, "id", uuid);
  ASSERT_TRUE(scalar.has_value()) << scalar.error();
  EXPECT_EQ((*scalar)->index_type(), quarn_index::EngineIndexType::BTree);
}

// Kinds of records without details, told from the column type and the index folder.
class IndexKindTest : public ::testing::Test {
 protected:
  // The three types take different routes: List is settled by type alone, LargeList looks similar
  // but must be probed, and Utf8 serves the tests on details. Field ids are assigned here because
  // `record` copies them.
  IndexKindTest() {
    using columnar::DataType;
    using columnar::Field;
    auto arrow = columnar::Schema::make({Field::make("tags", DataType::list(DataType::utf8())),
                                         Field::make("big", DataType::large_list(DataType::utf8())),
                                         Field::make("t", DataType::utf8())});
    schema_ = *quarn_core::schema_from_arrow(*arrow);
    quarn_core::schema_assign_field_ids(schema_);
  }
  // Builds metadata only; no index exists behind it. The fresh uuid gives each record its own
  // folder and its own cache entry. The column must be in `schema_`, as the lookup is dereferenced
  // unchecked.
  IndexMetadata record(std::string_view column,
                       std::optional<std::string_view> details = std::nullopt) {
    IndexMetadata index;
    index.uuid = base::Uuid::new_v4().bytes();
    index.name = std::string(column) + "_idx";
    index.fields = {quarn_core::field_by_path(schema_, column)->id};
    index.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32());
    if (details) index.index_details = IndexMetadata::Details{std::string(*details), ""};
    return index;
  }
  // One byte is enough, because probing asks whether the file exists and never reads it. A failed
  // ASSERT here leaves only this helper, not the test that called it.
  void put(const IndexMetadata& index, std::string_view file) {
    auto dir = quarn_index::index_directory(fixture_.base(), base::Uuid(index.uuid).to_string());
    ASSERT_TRUE(fixture_.store()->inner->put(dir.child(file), objstore::Bytes(std::string("x"))));
  }
  // A running total for the store, so tests compare it before and after a call.
  size_t heads() { return fixture_.counting().count(Operation::Head); }

  testing::FragmentFixture fixture_;
  quarn_core::Schema schema_;
};

// Checks both the answer and its cost in head requests for each route through the probing.
TEST_F(IndexKindTest, ColumnTypeThenFilesThenBTree) {
  struct Case {
    std::string_view column;
    std::vector<std::string_view> files;
    ScalarIndexKind kind;
    size_t probes;
  };
  // "tags" has a bitmap file that is never asked about, so 0 probes. For "big", no files means two
  // misses, 2; only the inverted file means a miss then a hit, 2; with both files the first
  // request settles it, 1.
  const Case cases[] = {
      {"tags", {"bitmap_page_lookup.quarn"}, ScalarIndexKind::LabelList, 0},
      {"big", {}, ScalarIndexKind::BTree, 2},
      {"big", {"invert.quarn"}, ScalarIndexKind::Inverted, 2},
      {"big", {"bitmap_page_lookup.quarn", "invert.quarn"}, ScalarIndexKind::Bitmap, 1},
  };
  std::vector<IndexMetadata> records;
  for (const Case& c : cases) {
    records.push_back(record(c.column));
    for (std::string_view file : c.files) put(records.back(), file);
  }
  // All files and records are in place before counting starts. The three "big" records share a
  // name and a column and differ only by uuid, which is what the kind cache is keyed on.
  Dataset dataset = fixture_.committed({}, records, schema_);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    size_t before = heads();
    auto kind = scalar_index_kind_of(dataset, c.column, records[i]);
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(*kind, c.kind) << i;
    EXPECT_EQ(heads() - before, c.probes) << i;
    // Kept per uuid: asked again, nothing is probed.
    before = heads();
    EXPECT_EQ(scalar_index_kind_of(dataset, c.column, records[i]).value(), c.kind);
    EXPECT_EQ(heads(), before);
  }
}

// Covers the two outcomes of present details, a scalar kind and a refusal, then a missing column
// on a record without them.
TEST_F(IndexKindTest, DetailsDecideAndRefuseVectorIndices) {
  IndexMetadata ngram = record("t", "/quarn.table.NGramIndexDetails");
  // Bait: probing this folder would answer Inverted, so NGram with no head request shows that the
  // details were used.
  put(ngram, "invert.quarn");
  IndexMetadata vector = record("t", "/quarn.table.VectorIndexDetails");
  IndexMetadata orphan = record("t");
  Dataset dataset = fixture_.committed({}, {ngram, vector, orphan}, schema_);
  const size_t before = heads();
  EXPECT_EQ(scalar_index_kind_of(dataset, "t", ngram).value(), ScalarIndexKind::NGram);
  EXPECT_EQ(heads(), before);

  const std::string uuid = base::Uuid(vector.uuid).to_string();
  // Goes through the full load, which looks the uuid up in the dataset's index list; that is why
  // the records had to be committed.
  auto refused = load_index_cached(dataset, "t", uuid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(refused.error().text(),
            "Index details for index " + uuid + " are not a recognized scalar index type");

  // The record itself belongs to "t"; only the column passed in is unknown, and that argument is
  // what the probe looks up. Having no details, the record gets that far.
  auto missing = scalar_index_kind_of(dataset, "gone", orphan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(missing.error().text(),
            "Index refers to column gone which does not exist in dataset schema");
}

// Fails a single head request and checks that the error is passed on instead of being read as a
// missing file.
TEST_F(IndexKindTest, AStoreErrorOtherThanNotFoundEndsTheProbe) {
  auto faulty = std::make_shared<objstore::testing::FaultInjectingStore>(fixture_.store()->inner);
  IndexMetadata index = record("big");
  Dataset dataset = fixture_.committed({}, {index}, schema_);
  // Works on a copy of the store object, so the faulty inner store is seen by this dataset alone
  // and not by the fixture. The commit above has already run against the plain store.
  auto store = std::make_shared<quarn_io::ObjectStore>(*dataset.object_store);
  store->inner = faulty;
  dataset.object_store = store;
  // Armed for one call, the bitmap probe, which is the first request for a LargeList column.
  faulty->fail_next(Operation::Head, 1, objstore::Error::generic("memory", "connection reset"));
  auto kind = scalar_index_kind_of(dataset, "big", index);
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().kind(), QuarnErrorKind::IO);
  // Nothing was cached: the next probe answers.
  EXPECT_EQ(scalar_index_kind_of(dataset, "big", index).value(), ScalarIndexKind::BTree);
}

}  // namespace
}  // namespace quarn
