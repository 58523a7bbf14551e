/*
 * Feeds hand-made streams to the two mask loaders and checks the masks or errors that `load`
 * returns. Each stream is a list of items that may be batches or errors, so no plan is executed.
 * The helpers build a batch with one column and the serialised form of a row id set.
 */
#include "quarn/io/exec/prefilter_source.h"

#include <gtest/gtest.h>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"

namespace quarn {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;
using quarn_core::RowIdTreeMap;

columnar::RecordBatchRef one_column(std::string name, ArrayRef column) {
  // The row count comes from the column itself, so batch and column agree in length.
  const int64_t rows = column->length();
  columnar::Fields fields{columnar::Field::make(std::move(name), column->type())};
  return *columnar::RecordBatch::make(columnar::Schema::make(fields), {column}, rows);
}

query::RecordBatchStream stream_of(std::vector<query::Result<columnar::RecordBatchRef>> items) {
  return query::RecordBatchStream::from_items(std::move(items));
}

std::string bytes_of(const RowIdTreeMap& map) {
  std::vector<uint8_t> bytes = map.to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

TEST(PrefilterLoaderTest, RowIdsBecomeAnAllowList) {
  // The null in the first batch is skipped and the second batch is read too: 3, null, 9 and then
  // 12 give {3, 9, 12}.
  std::vector<std::optional<uint64_t>> ids{3, std::nullopt, 9};
  auto mask = row_id_loader(stream_of({one_column("_rowid", columnar::UInt64Array::from(ids)),
                                       one_column("_rowid", columnar::UInt64Array::from({12}))}))
                  ->load();
  ASSERT_TRUE(mask.has_value());
  EXPECT_FALSE(mask->block_list.has_value());
  EXPECT_EQ(mask->allow_list, RowIdTreeMap::from_ids(std::vector<uint64_t>{3, 9, 12}));
}

TEST(PrefilterLoaderTest, RowIdLoaderRefusals) {
  struct Case {
    columnar::RecordBatchRef batch;
    std::string text;
  };
  for (const Case& c :
       {Case{one_column("other", columnar::UInt64Array::from({1})),
             "input batch missing row id column even though it is in the schema for the stream"},
        Case{one_column("_rowid", columnar::Int32Array::from({1})),
             "row id column in input batch had incorrect type"}}) {
    auto mask = row_id_loader(stream_of({c.batch}))->load();
    ASSERT_FALSE(mask.has_value());
    EXPECT_EQ(mask.error().kind(), QuarnErrorKind::Internal);
    // Looks for the text as a substring, so anything else the printed error contains doesn't
    // matter.
    EXPECT_NE(mask.error().to_string().find(c.text), std::string::npos) << mask.error().to_string();
  }
}

TEST(PrefilterLoaderTest, SelectionVectorReadsBothListsOfTheFirstBatch) {
  // Named strings, because `rows` holds views into them and they must live until the array is
  // built.
  const std::string allow = bytes_of(RowIdTreeMap::from_ids(std::vector<uint64_t>{1, 2}));
  const std::string block = bytes_of(RowIdTreeMap::from_ids(std::vector<uint64_t>{2}));
  std::vector<std::optional<std::string_view>> rows{allow, block};
  std::vector<std::optional<std::string_view>> nulls{std::nullopt, std::nullopt};
  // The second item is an error, so reading past the first batch would make the load fail.
  auto both = selection_vector_loader(
                  stream_of({one_column("result", columnar::BinaryArray::from(rows)),
                             std::unexpected(query::QueryError::execution("never read"))}))
                  ->load();
  ASSERT_TRUE(both.has_value());
  // Row 1 is in the allow list alone and passes. Row 2 is in both lists, and the block list wins.
  // Row 3 is in neither and fails, because a present allow list excludes what it doesn't name.
  EXPECT_TRUE(both->selected(1));
  EXPECT_FALSE(both->selected(2));
  EXPECT_FALSE(both->selected(3));

  auto neither =
      selection_vector_loader(stream_of({one_column("result", columnar::BinaryArray::from(nulls))}))
          ->load();
  ASSERT_TRUE(neither.has_value());
  // Two null rows mean two absent lists, and with no list at all each row is selected.
  EXPECT_TRUE(neither->selects_all());
}

TEST(PrefilterLoaderTest, SelectionVectorRefusals) {
  struct Case {
    std::vector<query::Result<columnar::RecordBatchRef>> items;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "Selection vector source for prefilter did not yield any batches"});
  cases.push_back({{one_column("result", columnar::UInt64Array::from({1}))},
                   "Expected selection vector input to yield binary arrays but got UInt64"});
  // Taken by mutable reference because each stream takes over the items of its case.
  for (Case& c : cases) {
    auto mask = selection_vector_loader(stream_of(std::move(c.items)))->load();
    ASSERT_FALSE(mask.has_value());
    EXPECT_EQ(mask.error().kind(), QuarnErrorKind::Internal);
    EXPECT_NE(mask.error().to_string().find(c.text), std::string::npos) << mask.error().to_string();
  }
}

}  // namespace
}  // namespace quarn
