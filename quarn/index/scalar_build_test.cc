/*
 * Builds scalar indexes on small tables through `build_scalar_index` and checks what the build
 * leaves behind: the details message, the file names in the index folder, and contents read back
 * through the store or a loaded index. Each test writes a dataset, builds under a uuid and then
 * opens the store of that same uuid, because the uuid is the one link between a build and its
 * files. No test here commits an index record, so the built files are reached through the store
 * and not through the dataset.
 */
#include "quarn/index/scalar_build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarn-index/scalar/bitmap.h"
#include "quarn-index/scalar/btree.h"
#include "quarn-index/scalar/label_list.h"
#include "quarn-index/scalar/ngram.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/store.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

// GoogleTest makes a new fixture object for each test, so each one builds under its own uuid and
// cannot meet files left by another.
class ScalarBuildTest : public testing::IndexTable {
 protected:
  const std::string uuid_ = base::Uuid::new_v4().to_string();

  // The failure is reported with EXPECT because GoogleTest's ASSERT macros return without a value
  // and so compile only in functions returning void; `file` below does the same.
  IndexStorePtr store(const DatasetPtr& dataset) {
    auto opened = index_store_for(*dataset, uuid_);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return *opened;
  }
  std::shared_ptr<const quarn_index::IndexFileReader> file(const DatasetPtr& dataset,
                                                           std::string_view name) {
    auto reader = store(dataset)->open_file(name);
    EXPECT_TRUE(reader.has_value()) << reader.error();
    return *reader;
  }
  // The list is compared with `index_files()` element by element, so the order counts: `page_data`
  // before `page_lookup`, the ascending order of the names.
  std::vector<std::string> btree_files() const {
    return {uuid_ + "/page_data.quarn", uuid_ + "/page_lookup.quarn"};
  }
};

TEST_F(ScalarBuildTest, ImageIdGivesBothFilesAndAnswersLookups) {
  DatasetPtr dataset = write(testing::image_schema(), {testing::image_rows(0, 10)});
  // No kind is given, so this also covers the B-tree default; the details' type url below shows
  // which trainer ran.
  auto details = build_scalar_index(dataset, "id", uuid_, std::nullopt);
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(details->type_url, "/quarn.table.BTreeIndexDetails");
  EXPECT_EQ(details->value, "");
  EXPECT_EQ(index_files(), btree_files());

  auto lookup = file(dataset, "page_lookup.quarn");
  EXPECT_EQ(lookup->schema().metadata.at("batch_size"), "4096");
  // The lookup file holds one row per page and the data file one per table row: 10 rows fit into
  // one chunk of 4096, which gives 1 and 10.
  EXPECT_EQ(lookup->row_count(), 1u);
  EXPECT_EQ(file(dataset, "page_data.quarn")->row_count(), 10u);

  auto index = quarn_index::btree_load(store(dataset));
  ASSERT_TRUE(index.has_value()) << index.error();
  // Searching the loaded index shows that the two files fit together, which row counts alone would
  // not. `image_id(3)` sits in row 3, so that id and no other must come back.
  auto found = (*index)->search(
      quarn_index::SargableQuery::equals(query::ScalarValue::utf8(testing::image_id(3))));
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->row_ids.len(), 1u);
  EXPECT_TRUE(found->row_ids.contains(3));
}

TEST_F(ScalarBuildTest, PagesOfExactlyTheChunkSize) {
  auto schema = columnar::Schema::make(
      {columnar::Field::make("id", columnar::DataType::utf8(), /*nullable=*/false)});
  std::vector<std::string> ids;
  // 4097 is one row more than a chunk, the smallest table that needs a second page.
  for (uint32_t i = 0; i < 4097; ++i) ids.push_back(testing::image_id(i));
  // The views point into the strings of `ids`, so `ids` must stay unchanged while they are in use;
  // it is sorted only after the table is written and indexed.
  std::vector<std::string_view> views(ids.begin(), ids.end());
  DatasetPtr dataset =
      write(schema, {*columnar::RecordBatch::make(schema, {columnar::StringArray::from(views)})});
  auto details = build_scalar_index(dataset, "id", uuid_, ScalarIndexKind::BTree);
  ASSERT_TRUE(details.has_value()) << details.error();

  EXPECT_EQ(file(dataset, "page_data.quarn")->row_count(), 4097u);
  // Two rows are asked for and two must come back, one for each page.
  auto pages = file(dataset, "page_lookup.quarn")->read_rows(0, 2);
  ASSERT_TRUE(pages.has_value()) << pages.error();
  ASSERT_EQ((*pages)->num_rows(), 2);
  auto page_idx = columnar::downcast<columnar::UInt32Array>((*pages)->column_by_name("page_idx"));
  auto nulls = columnar::downcast<columnar::UInt32Array>((*pages)->column_by_name("null_count"));
  auto mins = columnar::downcast<columnar::StringArray>((*pages)->column_by_name("min"));
  auto maxes = columnar::downcast<columnar::StringArray>((*pages)->column_by_name("max"));
  // Stops the test if a column is missing or has another type, since the values below are read
  // through these pointers.
  ASSERT_TRUE(page_idx && nulls && mins && maxes);
  EXPECT_EQ(page_idx->value(0), 0u);
  EXPECT_EQ(page_idx->value(1), 1u);
  EXPECT_EQ(nulls->value(0) + nulls->value(1), 0u);
  // The table was written in generation order, but pages are cut from the sorted column. After
  // this sort, positions 0 to 4095 are the first page and position 4096, which is `ids.back()`, is
  // the second, so that value is both its minimum and its maximum.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(mins->value(0), ids.front());
  EXPECT_EQ(maxes->value(0), ids[4095]);
  EXPECT_EQ(mins->value(1), ids.back());  // the last page holds one row
  EXPECT_EQ(maxes->value(1), ids.back());
}

TEST_F(ScalarBuildTest, EmptyTable) {
  DatasetPtr dataset = write(testing::image_schema(), {});
  auto details = build_scalar_index(dataset, "id", uuid_, std::nullopt);
  ASSERT_TRUE(details.has_value()) << details.error();
  // A build over no rows still writes both files, so the index can be opened later like one that
  // has pages.
  EXPECT_EQ(file(dataset, "page_data.quarn")->row_count(), 0u);
  auto lookup = file(dataset, "page_lookup.quarn");
  EXPECT_EQ(lookup->row_count(), 0u);
  // With no value to take a type from, the lookup file's first field must get its type from the
  // column itself.
  EXPECT_EQ(quarn_core::field_arrow_data_type(lookup->schema().fields[0]).id(),
            columnar::TypeId::Utf8);
}

// Every refusal comes before the index folder holds a file.
TEST_F(ScalarBuildTest, ColumnChecks) {
  DatasetPtr dataset = write(testing::image_schema(), {testing::image_rows(0, 10)});
  struct Case {
    std::string column;
    std::optional<ScalarIndexKind> kind;
    QuarnErrorKind error;
    std::string text;
  };
  const std::string nested = "A scalar index can only be created on a non-nested field.";
  // Whether a column is accepted depends on the kind as well: `tags` is a list and is refused here
  // for a bitmap, while the label list test below builds on it.
  const Case cases[] = {
      {"nope", std::nullopt, QuarnErrorKind::InvalidInput, "No column with name nope"},
      {"embedding", std::nullopt, QuarnErrorKind::InvalidInput, nested},
      {"s", ScalarIndexKind::BTree, QuarnErrorKind::InvalidInput, nested},
      {"tags", ScalarIndexKind::Bitmap, QuarnErrorKind::InvalidInput, nested},
      {"id", ScalarIndexKind::LabelList, QuarnErrorKind::InvalidInput,
       "LabelList index can only be created on List or LargeList type columns. Column 'id' has "
       "type Utf8"},
      {"large", ScalarIndexKind::NGram, QuarnErrorKind::InvalidInput,
       "NGram index can only be created on Utf8 type columns"},
  };
  for (const Case& c : cases) {
    // The cases can share one uuid because each must be refused before it writes; the single check
    // after the loop then covers them all.
    auto built = build_scalar_index(dataset, c.column, uuid_, c.kind);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_EQ(built.error().kind(), c.error) << built.error();
    ASSERT_NE(built.error().held_error(), nullptr);
    if (c.error == QuarnErrorKind::InvalidInput) {
      // The exact text is compared on the held error, the one without whatever the outer error
      // adds when printed.
      EXPECT_EQ(built.error().held_error()->display(), c.text);
    } else {
      EXPECT_THAT(built.error().to_string(), ::testing::HasSubstr(c.text));
    }
  }
  EXPECT_THAT(index_files(), ::testing::IsEmpty());
}

TEST_F(ScalarBuildTest, StructChildByDottedPath) {
  DatasetPtr dataset = write(testing::image_schema(), {testing::image_rows(0, 10)});
  auto details = build_scalar_index(dataset, "s.x", uuid_, std::nullopt);
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(details->type_url, "/quarn.table.BTreeIndexDetails");
  // Column 0 of the data file holds the values and column 1 the row ids they came from.
  auto page = file(dataset, "page_data.quarn")->read_rows(0, 10);
  ASSERT_TRUE(page.has_value()) << page.error();
  auto values = columnar::downcast<columnar::Int32Array>((*page)->column(0));
  auto row_ids = columnar::downcast<columnar::UInt64Array>((*page)->column(1));
  ASSERT_TRUE(values && row_ids);
  // Row 0 holds 9 and row 9 holds 0, so sorting by value reverses the row ids: position 0 has
  // value 0 and row id 9, position 9 has value 9 and row id 0.
  for (int64_t r = 0; r < 10; ++r) {
    EXPECT_EQ(values->value(r), r);  // s.x = 9 - row
    EXPECT_EQ(row_ids->value(r), uint64_t(9 - r));
  }
}

// Rows 0..9 hold s.x = 9 - row and the tag list ["t"].
TEST_F(ScalarBuildTest, BitmapAndLabelListFiles) {
  DatasetPtr dataset = write(testing::image_schema(), {testing::image_rows(0, 10)});
  auto bitmap = build_scalar_index(dataset, "s.x", uuid_, ScalarIndexKind::Bitmap);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error();
  EXPECT_EQ(bitmap->type_url, "/quarn.table.BitmapIndexDetails");
  EXPECT_EQ(index_files(), std::vector<std::string>{uuid_ + "/bitmap_page_lookup.quarn"});
  // The bitmap file has one row per distinct value, and the ten rows hold ten different values.
  EXPECT_EQ(file(dataset, "bitmap_page_lookup.quarn")->row_count(), 10u);
  auto values = quarn_index::bitmap_load(store(dataset));
  ASSERT_TRUE(values.has_value()) << values.error();
  auto found = (*values)->search(quarn_index::SargableQuery::equals(query::ScalarValue::int32(2)));
  ASSERT_TRUE(found.has_value()) << found.error();
  // 9 - row = 2 gives row 7.
  EXPECT_EQ(found->row_ids.row_ids(), std::vector<uint64_t>{7});

  // A second uuid gives the label list its own folder, apart from the bitmap's files. The `store`
  // helper is tied to `uuid_`, so this store is opened directly.
  const std::string labels_uuid = base::Uuid::new_v4().to_string();
  auto labels = build_scalar_index(dataset, "tags", labels_uuid, ScalarIndexKind::LabelList);
  ASSERT_TRUE(labels.has_value()) << labels.error();
  EXPECT_EQ(labels->type_url, "/quarn.table.LabelListIndexDetails");
  auto label_store = index_store_for(*dataset, labels_uuid);
  ASSERT_TRUE(label_store.has_value());
  auto index = quarn_index::label_list_load(*label_store);
  ASSERT_TRUE(index.has_value()) << index.error();
  auto tagged = (*index)->search(
      quarn_index::LabelListQuery::has_any_label({query::ScalarValue::utf8("t")}));
  ASSERT_TRUE(tagged.has_value()) << tagged.error();
  // Each of the ten rows carries the tag, so the search must return them all.
  EXPECT_EQ(tagged->row_ids.len(), 10u);
}

TEST_F(ScalarBuildTest, FullTextThroughTheScalarEntry) {
  DatasetPtr dataset = write(testing::image_schema(), {testing::image_rows(0, 10)});
  auto details = build_scalar_index(dataset, "id", uuid_, ScalarIndexKind::Inverted);
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(details->type_url, "/quarn.table.InvertedIndexDetails");
  // Checks for one file by name instead of the whole list, so other files of the full text build
  // do not matter here.
  EXPECT_THAT(index_files(), ::testing::Contains(uuid_ + "/invert.quarn"));
}

TEST_F(ScalarBuildTest, NGramThroughTheScalarEntry) {
  DatasetPtr dataset = write(testing::image_schema(), {testing::image_rows(0, 10)});
  auto details = build_scalar_index(dataset, "id", uuid_, ScalarIndexKind::NGram);
  ASSERT_TRUE(details.has_value()) << details.error();
  EXPECT_EQ(details->type_url, "/quarn.table.NGramIndexDetails");
  EXPECT_THAT(index_files(), ::testing::ElementsAre(uuid_ + "/ngram_postings.quarn"));
  auto index = quarn_index::ngram_load(store(dataset));
  ASSERT_TRUE(index.has_value()) << index.error();
  auto found = (*index)->search(quarn_index::TextQuery::string_contains(testing::image_id(7)));
  ASSERT_TRUE(found.has_value()) << found.error();
  // A superset may include rows that do not match, so the test asks only that row 7 is among them
  // and does not count the result.
  EXPECT_EQ(found->kind, quarn_index::SearchOutcomeKind::Superset);
  EXPECT_TRUE(found->row_ids.contains(7));
}

}  // namespace
}  // namespace quarn
