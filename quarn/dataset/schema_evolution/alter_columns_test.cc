/*
 * Runs column changes against small tables on disk and checks the returned error or the committed
 * result: version, field ids, data files, indices and values read back. One fixture writes a table
 * with a column of each of several types and serves the cast rules, the refusals and the numbering
 * of new ids. The other starts from a shared test table and covers what a change does to files and
 * indices. Tests that loop over cases build a new table for each, because a successful change
 * moves the dataset to its next version and would affect the following case.
 */
#include "quarn/dataset/schema_evolution/alter_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "platform/columnar/compute/cast.h"

#include "quarn/dataset/schema_evolution/add_columns.h"
#include "quarn/dataset/schema_evolution/schema_evolution_testing.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using testing::expect_error;

// Shared by the fixture and the cases, so a vector target is refused for its size only where a
// case names another one, such as 512.
constexpr int32_t kWidth = 768;

DataType fsl(DataType item, int32_t size) {
  return DataType::fixed_size_list(columnar::Field::make("item", std::move(item)), size);
}
DataType list_of(DataType item) {
  return DataType::list(columnar::Field::make("item", std::move(item)));
}

// i: Int32 {1, 300, 3}; f: Float32; u: Utf8; v: 768 Float32 per row, row 1 null;
// l: List of Int32 {[1], [2, 3], []}; s: struct of x: Int32. Ids 0 to 7 (l's item is 5,
// s.x is 7).
class AlterTypedTest : public testing::IndexTable {
 protected:
  // Writes the three rows as a single batch. The order of the schema fields fixes the ids the
  // tests expect, so a field added anywhere but at the end would shift them.
  Dataset typed() {
    auto schema = columnar::Schema::make({
        columnar::Field::make("i", DataType::int32()),
        columnar::Field::make("f", DataType::float32()),
        columnar::Field::make("u", DataType::utf8()),
        columnar::Field::make("v", fsl(DataType::float32(), kWidth)),
        columnar::Field::make("l", list_of(DataType::int32())),
        columnar::Field::make("s", DataType::struct_({columnar::Field::make("x", DataType::int32())})),
    });
    std::vector<float> items(3 * kWidth);
    // The values run through 0, 0.25 and so on up to 1.5, all of which Float16 holds exactly. As
    // 768 is not a multiple of 7, the rows differ: row 0 starts at 0, row 1 at 1.25 (768 % 7 = 5)
    // and row 2 at 0.75.
    for (size_t k = 0; k < items.size(); ++k) items[k] = float(k % 7) * 0.25f;
    const bool valid[] = {true, false, true};
    // Row 1 is null but still takes up its 768 items in the child array, as the fixed-size layout
    // requires; hence 3 * 768 items above.
    auto v = *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(items)),
                                                 kWidth, columnar::Bitmap::from_bools(valid));
    // Row k spans offsets k to k + 1: 0 to 1 gives [1], 1 to 3 gives [2, 3], and 3 to 3 gives an
    // empty row that is not null. The item field is taken from the schema so that array and schema
    // agree on the type.
    auto l = *columnar::ListArray::make({0, 1, 3, 3}, columnar::Int32Array::from({1, 2, 3}),
                                        std::nullopt, schema->field(4)->type().value_field());
    std::vector<std::string_view> texts{"x", "y", "z"};
    auto st = *columnar::StructArray::make(schema->field(5)->type().fields(),
                                           {columnar::Int32Array::from({7, 8, 9})});
    auto batch = *columnar::RecordBatch::make(
        schema,
        {columnar::Int32Array::from({1, 300, 3}), columnar::Float32Array::from({0.5f, 1.5f, -2.f}),
         columnar::StringArray::from(texts), v, l, st},
        3);
    return *write(schema, {batch});
  }

  // Counts every regular file below the table directory, whatever its kind, so a stray data file
  // shows up as well as a new version.
  size_t file_count() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) ++n;
    }
    return n;
  }

  // Scans a copy of the dataset, so the caller's object can be altered afterwards. A failed scan
  // is recorded as a test failure and gives null. Callers should pick columns by name, since the
  // row ids are requested too.
  RecordBatchRef read(const Dataset& dataset, const std::vector<std::string>& columns) {
    auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    EXPECT_TRUE(scanner.has_value()) << scanner.error();
    EXPECT_TRUE(project_by_column_names(*scanner, columns).has_value());
    // A list column is fetched by row id after the scan, which then has to carry the ids.
    scanner->set_with_row_id();
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return batch.value_or(nullptr);
  }
};

// Every allowed change is committed and reads back as the new type, values cast; every
// refused one names both types in their debug text and leaves the table at version 1.
TEST_F(AlterTypedTest, TypeFamilies) {
  struct Case {
    std::string column;
    DataType to;
    bool allowed;
  };
  // The refused cases each fail on a different rule: `i`, `f` and `u` leave their family, `v`
  // changes its size or its item family, `l` keeps the list family but changes that of its items,
  // and `s` has no family at all.
  const std::vector<Case> cases = {
      {"i", DataType::int64(), true},
      {"i", DataType::uint64(), true},
      {"f", DataType::float16(), true},
      {"f", DataType::float64(), true},
      {"u", DataType::large_utf8(), true},
      {"v", fsl(DataType::float16(), kWidth), true},
      {"l", DataType::large_list(columnar::Field::make("item", DataType::int64())), true},
      {"l", fsl(DataType::int32(), 1), true},
      {"i", DataType::float32(), false},
      {"i", DataType::boolean(), false},
      {"f", DataType::int32(), false},
      {"u", DataType::binary(), false},
      {"v", fsl(DataType::float32(), 512), false},
      {"v", fsl(DataType::int32(), kWidth), false},
      {"l", list_of(DataType::utf8()), false},
      {"s", DataType::struct_({columnar::Field::make("x", DataType::int64())}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " to " + c.to.debug());
    // An empty directory for each case makes the table start at version 1 again, which the version
    // checks below count on.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset dataset = typed();
    // Taken before the call, because a successful change replaces the type in the dataset's schema
    // and the expected message needs the old one.
    const DataType from = quarn_core::field_arrow_data_type(*dataset.manifest->schema.field(c.column));
    EXPECT_EQ(can_change_type(from, c.to), c.allowed);
    const RecordBatchRef before = read(dataset, {c.column});
    auto altered = alter_columns(dataset, {{c.column, std::nullopt, std::nullopt, c.to}});
    if (!c.allowed) {
      ASSERT_FALSE(altered.has_value());
      expect_error(altered.error(), QuarnErrorKind::InvalidInput,
                   "Cannot cast column \"" + c.column + "\" from " + from.debug() + " to " +
                       c.to.debug());
      EXPECT_EQ(dataset.version(), 1u);
      continue;
    }
    // "l" to a list of one does not fit the row [2, 3]: a failed cast, not a refusal.
    if (c.to.id() == columnar::TypeId::FixedSizeList && c.column == "l") {
      ASSERT_FALSE(altered.has_value());
      EXPECT_EQ(altered.error().kind(), QuarnErrorKind::Arrow) << altered.error();
      continue;
    }
    ASSERT_TRUE(altered.has_value()) << altered.error();
    EXPECT_EQ(dataset.version(), 2u);
    RecordBatchRef batch = read(dataset, {c.column});
    ASSERT_NE(batch, nullptr);
    const columnar::ArrayRef column = batch->column_by_name(c.column);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->type(), c.to);
    // The expected column is the old data cast directly, so the comparison covers the whole way
    // through writing and reading back, not the cast rules themselves.
    auto expected = columnar::compute::cast(*before->column_by_name(c.column), c.to);
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(**expected == *column);
    // Only `v` has a null row, and it must remain the only null: a value lost in a cast would
    // raise the count.
    EXPECT_EQ(column->null_count(), c.column == "v" ? 1 : 0);
  }
}

// Covers failures at different depths: the checks inside the change loop, the validation of the
// finished schema, and a cast that fails only once the data is read. In each case the table must
// keep its version and its number of files.
TEST_F(AlterTypedTest, RefusedBeforeAnyCommit) {
  struct Case {
    std::string name;
    std::vector<ColumnChange> changes;
    QuarnErrorKind kind;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"no such column", {{"nope", "x", std::nullopt, std::nullopt}}, QuarnErrorKind::InvalidInput,
       "Column \"nope\" does not exist in the dataset"},
      {"a later change names the column by its old path",
       {{"i", "j", std::nullopt, std::nullopt}, {"j", std::nullopt, true, std::nullopt}}, QuarnErrorKind::InvalidInput,
       "Column \"j\" does not exist in the dataset"},
      {"nullable to non-nullable", {{"u", std::nullopt, false, std::nullopt}}, QuarnErrorKind::InvalidInput,
       "Column \"u\" is already nullable and thus cannot be made non-nullable"},
      {"a field inside a struct", {{"s.x", std::nullopt, std::nullopt, DataType::int64()}},
       QuarnErrorKind::NotSupported, "Column \"s.x\" is a nested field"},
      {"again after a type change",
       {{"i", std::nullopt, std::nullopt, DataType::int64()}, {"i", "j", std::nullopt, std::nullopt}},
       QuarnErrorKind::NotSupported, "Column \"i\" has its type changed earlier"},
      {"a name taken by another column", {{"i", "f", std::nullopt, std::nullopt}}, QuarnErrorKind::Schema, ""},
      {"300 does not fit Int8", {{"i", std::nullopt, std::nullopt, DataType::int8()}}, QuarnErrorKind::Arrow,
       "300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset dataset = typed();
    const size_t files = file_count();
    auto refused = alter_columns(dataset, c.changes);
    ASSERT_FALSE(refused.has_value());
    if (!c.message.empty()) expect_error(refused.error(), c.kind, c.message);
    EXPECT_EQ(dataset.version(), 1u);
    EXPECT_EQ(file_count(), files);
    // Loads the table again from disk, since the object in memory could still say version 1 after
    // a commit had gone through.
    auto latest = DatasetBuilder::from_uri(dir_.string()).load();
    ASSERT_TRUE(latest.has_value()) << latest.error();
    EXPECT_EQ(latest->version(), 1u);
  }
}

// Ids go on from the largest the version knows (7), in change order and pre-order: l and
// its item first, then i; the new file lists exactly those ids.
TEST_F(AlterTypedTest, TwoTypeChangesNumberInChangeOrder) {
  Dataset dataset = typed();
  const DataType large = DataType::large_list(columnar::Field::make("item", DataType::int64()));
  auto altered = alter_columns(dataset, {{"l", std::nullopt, std::nullopt, large},
                                         {"i", std::nullopt, std::nullopt, DataType::int64()}});
  ASSERT_TRUE(altered.has_value()) << altered.error();
  const quarn_core::Schema& schema = dataset.manifest->schema;
  const quarn_core::Field* l = schema.field("l");
  ASSERT_EQ(l->children.size(), 1u);
  EXPECT_EQ(std::make_tuple(l->id, l->parent_id), std::make_tuple(8, -1));
  EXPECT_EQ(std::make_tuple(l->children[0].id, l->children[0].parent_id), std::make_tuple(9, 8));
  EXPECT_EQ(schema.field("i")->id, 10);
  EXPECT_EQ(schema.fields[0].name, "i");  // columns keep their places
  // The new file comes after the original one, which stays in the fragment because it still stores
  // `f`, `u`, `v` and `s`. The ids are sorted as their order within the file is not what is being
  // tested.
  std::vector<int32_t> stored = dataset.manifest->fragments->front().files.back().fields;
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<int32_t>{8, 9, 10}));

  RecordBatchRef batch = read(dataset, {"i", "l"});
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(*batch->column_by_name("i") == *columnar::Int64Array::from({1, 300, 3}));
  // The downcast depends on `l` now being a LargeList, whose offsets are 64 bits wide. They still
  // read 0, 1, 3, 3, so the row boundaries and the empty last row survived the cast.
  const auto& list = static_cast<const columnar::LargeListArray&>(*batch->column_by_name("l"));
  EXPECT_EQ(std::vector<int64_t>(list.value_offsets().begin(), list.value_offsets().end()),
            (std::vector<int64_t>{0, 1, 3, 3}));
  EXPECT_TRUE(*list.values() == *columnar::Int64Array::from({1, 2, 3}));
}

class AlterColumnsTest : public testing::SchemaTable {};

// Names and nullability are schema-only: the same files, the same ids, and the B-tree on
// the renamed column still answers under its new name.
TEST_F(AlterColumnsTest, RenameKeepsIdFilesAndIndex) {
  Dataset dataset = table(/*legacy=*/false);
  const quarn_table::IndexMetadata index = testing::create_btree(dataset, "a");
  // Recorded before either of the two commits below, so the later comparison covers both.
  const auto paths = testing::file_paths(dataset);
  size_t before = writes();
  // An empty change list still commits, which gives the number of writes a bare commit costs. The
  // rename must cost exactly as many, or it has written something besides its commit.
  ASSERT_TRUE(alter_columns(dataset, {}).has_value());
  const size_t commit_only = writes() - before;
  before = writes();
  auto altered = alter_columns(dataset, {{"a", "x", true, std::nullopt}});
  ASSERT_TRUE(altered.has_value()) << altered.error();
  EXPECT_EQ(writes() - before, commit_only);
  EXPECT_EQ(testing::file_paths(dataset), paths);
  const quarn_core::Field* x = dataset.manifest->schema.field("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->id, 0);
  EXPECT_TRUE(x->nullable);
  EXPECT_EQ(dataset.manifest->schema.field("a"), nullptr);

  auto found = find_index_for_column(dataset, "x");
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  // The same uuid shows that the index is the one built before the rename and not a new one.
  EXPECT_EQ((*found)->uuid, index.uuid);
  EXPECT_TRUE(testing::btree_finds(dataset, **found, query::ScalarValue::int32(5),
                                   (uint64_t(1) << 32) + 1));
  EXPECT_EQ(testing::int_column(*read(dataset, {"x"}), "x"),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
}

// A column in a file of its own (z, added) rewritten as its own type: new id, its old file
// gone from every fragment, its index dropped. A column sharing a file (b): new id too, the
// shared file stays whole; the index on another column (a) stays throughout.
TEST_F(AlterColumnsTest, TypeChangeRewritesUnderNewIdsAndPrunesFiles) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    Dataset dataset = table(legacy);
    ASSERT_TRUE(add_columns(dataset, Expressions{{{"z", "b + 1"}}}).has_value());
    ASSERT_EQ(dataset.manifest->schema.field("z")->id, 4);
    testing::create_btree(dataset, "a");
    testing::create_btree(dataset, "z");
    // Taken after `z` was added, so each fragment lists two paths: the original file first, then
    // the one holding only `z`.
    const auto paths = testing::file_paths(dataset);
    const DataType same = quarn_core::field_arrow_data_type(*dataset.manifest->schema.field("z"));
    const RecordBatchRef before = read(dataset, {"z"});

    // Asking for the type the column already has is not skipped: it goes through the full rewrite.
    // The values can therefore be compared directly while ids, files and indices change.
    auto altered = alter_columns(dataset, {{"z", std::nullopt, std::nullopt, same}});
    ASSERT_TRUE(altered.has_value()) << altered.error();
    EXPECT_EQ(dataset.manifest->schema.field("z")->id, 5);
    EXPECT_EQ(testing::index_names(dataset), std::vector<std::string>{"a_idx"});
    for (size_t f = 0; f < paths.size(); ++f) {
      const auto& files = (*dataset.manifest->fragments)[f].files;
      // Still two files, as the old `z` file left and the new one took its place. The first path
      // is unchanged and the second is new, storing id 5 alone.
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0].path, paths[f][0]);
      EXPECT_NE(files[1].path, paths[f][1]);
      EXPECT_EQ(files[1].fields, std::vector<int32_t>{5});
    }
    EXPECT_TRUE(*read(dataset, {"z"})->column(0) == *before->column(0));

    // `b` shares the original file with other columns, so nothing can be removed this time: the
    // original file, the `z` file and the new `b` file make three.
    ASSERT_TRUE(
        alter_columns(dataset, {{"b", std::nullopt, std::nullopt, DataType::int64()}}).has_value());
    EXPECT_EQ(dataset.manifest->schema.field("b")->id, 6);
    for (size_t f = 0; f < paths.size(); ++f) {
      const auto& files = (*dataset.manifest->fragments)[f].files;
      ASSERT_EQ(files.size(), 3u);
      EXPECT_EQ(files[0].path, paths[f][0]);
    }
    EXPECT_EQ(testing::index_names(dataset), std::vector<std::string>{"a_idx"});
    RecordBatchRef batch = read(dataset, {"a", "b"});
    EXPECT_TRUE(*batch->column_by_name("b") ==
                *columnar::Int64Array::from({0, 10, 20, 30, 40, 50, 60}));
  }
}

TEST_F(AlterColumnsTest, ABlobColumnIsNotAltered) {
  quarn_core::Schema schema = testing::FragmentFixture().projection({0, 1, 2, 3});
  // Marks the last of the four columns, `d`, as a blob while leaving the others at the default
  // storage class.
  schema.fields[3].storage_class = quarn_core::StorageClass::Blob;
  Dataset dataset = table(/*legacy=*/false, schema);
  const size_t before = writes();
  // A plain rename is enough to be refused, because the storage class is checked before the code
  // looks at what the change asks for.
  auto refused = alter_columns(dataset, {{"d", "e", std::nullopt, std::nullopt}});
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), QuarnErrorKind::NotSupported,
               "Column \"d\" is not a default storage column and cannot yet be altered");
  EXPECT_EQ(writes(), before);
}

}  // namespace
}  // namespace quarn
