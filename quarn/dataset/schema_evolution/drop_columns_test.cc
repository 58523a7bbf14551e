/*
 * Drops columns from small tables and checks the schema, data files, indices and errors that
 * result. The struct cases write a fresh table for each entry of a case list and compare the
 * fields left, ids included, or check that a refusal committed nothing. The other tests use the
 * shared four-column table; one of them first adds column z, so that one column has files of its
 * own while the rest share theirs.
 */
#include "quarn/dataset/schema_evolution/drop_columns.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "quarn/dataset/schema_evolution/add_columns.h"
#include "quarn/dataset/schema_evolution/schema_evolution_testing.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using testing::expect_error;

// "name:id" of every field in pre-order.
std::vector<std::string> shape(const quarn_core::Schema& schema) {
  std::vector<std::string> out;
  // Pre-order puts a struct before its members, and the name is the field's own, without its path:
  // the full table gives k:0, s:1, a:2, b:3, so dropping s.a removes the entry a:2.
  for (const quarn_core::Field* field : quarn_core::fields_pre_order(schema.fields)) {
    out.push_back(fmt::format("{}:{}", field->name, field->id));
  }
  return out;
}

// k: Int32 {1, 2}; s: struct of a, b (Int32 {3, 4} and {5, 6}). Ids k 0, s 1, a 2, b 3.
class DropStructTest : public testing::IndexTable {
 protected:
  Dataset with_struct() {
    const columnar::Fields members{columnar::Field::make("a", DataType::int32()),
                                   columnar::Field::make("b", DataType::int32())};
    auto schema = columnar::Schema::make({columnar::Field::make("k", DataType::int32()),
                                          columnar::Field::make("s", DataType::struct_(members))});
    auto s = *columnar::StructArray::make(
        members, {columnar::Int32Array::from({3, 4}), columnar::Int32Array::from({5, 6})});
    auto batch = *columnar::RecordBatch::make(schema, {columnar::Int32Array::from({1, 2}), s}, 2);
    return *write(schema, {batch});
  }
};

TEST_F(DropStructTest, Cases) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> shape;  // empty: refused with `kind` and `message`
    QuarnErrorKind kind = QuarnErrorKind::InvalidInput;
    std::string message;
  };
  const std::string all = "Cannot drop all columns from a dataset";
  // A struct goes with its last member: dropping s.a and s.b together leaves only k, which is why
  // adding k to them counts as dropping all columns. The ids of the remaining fields do not move.
  const std::vector<Case> cases = {
      {{"s.a"}, {"k:0", "s:1", "b:3"}, QuarnErrorKind::InvalidInput, ""},
      {{"s.a", "s.b"}, {"k:0"}, QuarnErrorKind::InvalidInput, ""},
      {{"s"}, {"k:0"}, QuarnErrorKind::InvalidInput, ""},
      {{"s.b", "k"}, {"s:1", "a:2"}, QuarnErrorKind::InvalidInput, ""},
      {{"k", "s"}, {}, QuarnErrorKind::InvalidInput, all},
      {{"k", "s.a", "s.b"}, {}, QuarnErrorKind::InvalidInput, all},
      // No quotes around a name that is no column.
      {{"nope"}, {}, QuarnErrorKind::InvalidInput, "Column nope does not exist in the dataset"},
      {{"k", "s.c"}, {}, QuarnErrorKind::InvalidInput, "Column s.c does not exist in the dataset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.columns, ", ")));
    // All cases share dir_, so it is emptied first: the versions 1 and 2 checked below count from
    // a table written new for the case.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset dataset = with_struct();
    auto dropped = drop_columns(dataset, c.columns);
    if (c.shape.empty()) {
      ASSERT_FALSE(dropped.has_value());
      expect_error(dropped.error(), c.kind, c.message);
      EXPECT_EQ(dataset.version(), 1u);
      // The handle alone could look unchanged after a commit, so the table is also loaded again
      // from storage to show that its latest version is still 1.
      auto latest = DatasetBuilder::from_uri(dir_.string()).load();
      ASSERT_TRUE(latest.has_value()) << latest.error();
      EXPECT_EQ(latest->version(), 1u);
      continue;
    }
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    EXPECT_EQ(dataset.version(), 2u);
    EXPECT_EQ(shape(dataset.manifest->schema), c.shape);
    // What is left still reads.
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    ASSERT_TRUE(scanner.has_value()) << scanner.error();
    auto batch = scanner_collect_batch(*scanner);
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ((*batch)->num_rows(), 2);
    // Both sides count top-level columns only: after dropping s.a they are k and s, so 2, although
    // shape lists three fields.
    EXPECT_EQ(size_t((*batch)->num_columns()), dataset.manifest->schema.fields.size());
  }
}

class DropColumnsTest : public testing::SchemaTable {};

// b shares its files with a, c and d: every file stays and only b_idx goes, while a_idx
// still answers. z has files of its own: they leave every fragment, and a column added
// next takes z's id again, no file listing it any more.
TEST_F(DropColumnsTest, FilesIndicesAndIds) {
  Dataset dataset = table(/*legacy=*/false);
  ASSERT_TRUE(add_columns(dataset, Expressions{{{"z", "a * 2"}}}).has_value());
  ASSERT_EQ(dataset.manifest->schema.field("z")->id, 4);
  const quarn_table::IndexMetadata a_idx = testing::create_btree(dataset, "a");
  testing::create_btree(dataset, "b");
  // Taken after z is added, so each entry holds two paths: the shared file at 0 and z's file at 1.
  const auto paths = testing::file_paths(dataset);

  ASSERT_TRUE(drop_columns(dataset, {"b"}).has_value());
  EXPECT_EQ(testing::file_paths(dataset), paths);
  EXPECT_EQ(dataset.manifest->schema.field("b"), nullptr);
  EXPECT_EQ(testing::index_names(dataset), std::vector<std::string>{"a_idx"});
  // a equals the row number, so value 2 sits at offset 2 of fragment 0, whose row address is plain
  // 2.
  EXPECT_TRUE(testing::btree_finds(dataset, a_idx, query::ScalarValue::int32(2), 2));
  EXPECT_EQ(testing::int_column(*read(dataset, {"a", "c"}), "c"),
            (std::vector<int32_t>{0, 100, 200, 300, 400, 500, 600}));

  ASSERT_TRUE(drop_columns(dataset, {"z"}).has_value());
  for (size_t f = 0; f < paths.size(); ++f) {
    EXPECT_EQ(testing::file_paths(dataset)[f], std::vector<std::string>{paths[f][0]});
  }
  ASSERT_TRUE(add_columns(dataset, Expressions{{{"y", "a + 1"}}}).has_value());
  EXPECT_EQ(dataset.manifest->schema.field("y")->id, 4);
}

TEST_F(DropColumnsTest, ABlobColumnIsNotDropped) {
  quarn_core::Schema schema = testing::FragmentFixture().projection({0, 1, 2, 3});
  // Only the schema marks d as Blob; the file is written as for the other columns, so the refusal
  // depends on the storage class alone.
  schema.fields[3].storage_class = quarn_core::StorageClass::Blob;
  Dataset dataset = table(/*legacy=*/false, schema);
  // Counted after the table is made, since its own files go through the same store. One refused
  // column refuses the whole call: a is not dropped either.
  const size_t before = writes();
  auto refused = drop_columns(dataset, {"a", "d"});
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), QuarnErrorKind::NotSupported,
               "Column \"d\" is not a default storage column and cannot yet be dropped");
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(dataset.version(), 1u);
}

}  // namespace
}  // namespace quarn
