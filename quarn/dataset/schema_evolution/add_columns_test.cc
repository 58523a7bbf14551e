/*
 * Runs `add_columns` against small tables in both storage layouts and checks what it writes, what
 * it refuses, which field ids it assigns and whether an existing index still answers. The fixture
 * supplies a seven-row table in two fragments, a reader and a count of writes. Comparing that
 * count before and after a call shows whether data files were produced or a refusal came early
 * enough, while the number of files per fragment shows where new values were stored.
 */
#include "quarn/dataset/schema_evolution/add_columns.h"

#include <gtest/gtest.h>

#include "platform/base/uuid.h"
#include "quarn-index/scalar/btree.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/schema_evolution/schema_evolution_testing.h"
#include "quarn/index/scalar_build.h"
#include "quarn/index/store.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;
using testing::expect_error;
using testing::int_column;

Expressions exprs(std::vector<std::pair<std::string, std::string>> columns) {
  return Expressions{std::move(columns)};
}

// In manifest order, one entry per fragment. The fixture's table starts at {1, 1}, so {2, 2} means
// each fragment gained a file.
std::vector<size_t> file_counts(const Dataset& dataset) {
  std::vector<size_t> counts;
  for (const Fragment& fragment : *dataset.manifest->fragments)
    counts.push_back(fragment.files.size());
  return counts;
}

// The column's values, null as none.
std::vector<std::optional<int64_t>> values_of(const RecordBatchRef& batch, std::string_view name) {
  // The name must be in the batch, as the lookup result is dereferenced unchecked.
  const columnar::ArrayRef& column = batch->column(*batch->schema()->index_of(name));
  std::vector<std::optional<int64_t>> out;
  for (int64_t i = 0; i < column->length(); ++i) {
    if (column->is_null(i)) {
      out.emplace_back();
    } else if (column->type() == DataType::int32()) {
      out.emplace_back(static_cast<const columnar::Int32Array&>(*column).value(i));
    } else {
      // Everything that is not int32 is read as int64, so use this helper on those two types only.
      out.emplace_back(static_cast<const columnar::Int64Array&>(*column).value(i));
    }
  }
  return out;
}

// Seven empty optionals, one for each row of the fixture's table.
const std::vector<std::optional<int64_t>> kSevenNulls(7);

class AddColumnsTest : public testing::SchemaTable {};

// On a current-layout table CAST(NULL AS ...) columns cost a commit and nothing more: the
// same writes as adding no column at all. Their values come from the null reader.
TEST_F(AddColumnsTest, NullCastsWriteNoDataFile) {
  Dataset dataset = table(/*legacy=*/false);
  size_t before = writes();
  // The baseline: an empty list adds no field and writes no data file, yet still commits, taking
  // the table from version 1 to 2 with its four fields unchanged.
  ASSERT_TRUE(add_columns(dataset, exprs({})).has_value());
  const size_t commit_only = writes() - before;
  EXPECT_EQ(dataset.version(), 2u);
  EXPECT_EQ(dataset.manifest->schema.fields.size(), 4u);

  before = writes();
  auto added =
      add_columns(dataset, exprs({{"x", "CAST(NULL AS BIGINT)"}, {"y", "cast(null as int)"}}));
  ASSERT_TRUE(added.has_value()) << added.error();
  // Equal counts mean the two columns cost no write beyond the commit itself.
  EXPECT_EQ(writes() - before, commit_only);
  EXPECT_EQ(file_counts(dataset), (std::vector<size_t>{1, 1}));
  const quarn_core::Field* x = dataset.manifest->schema.field("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->logical_type.text, "int64");
  EXPECT_TRUE(x->nullable);
  // Column a is stored while x and y are in no file, so the read has to combine both kinds in one
  // batch.
  RecordBatchRef batch = read(dataset, {"a", "x", "y"});
  EXPECT_EQ(values_of(batch, "x"), kSevenNulls);
  EXPECT_EQ(values_of(batch, "y"), kSevenNulls);
}

// Where the values are computed, each fragment gains exactly one file.
TEST_F(AddColumnsTest, EvaluatedExpressions) {
  // Each case compares a single column, which is why the mixed source appears twice, once for x
  // and once for z.
  struct Case {
    std::string name;
    bool legacy;
    Expressions source;
    std::string column;
    // None: not compared (legacy files keep no validity for fixed-width values).
    std::optional<std::vector<std::optional<int64_t>>> values;
  };
  // Column a holds 0 to 6 in row order, so a * 2 runs from 0 to 12.
  const std::vector<std::optional<int64_t>> doubled{0, 2, 4, 6, 8, 10, 12};
  // One computed expression keeps the whole list on the writing path, so the null cast beside it
  // is stored as real nulls. In the letter-case entry, A is accepted next to a because names are
  // compared exactly; its values, such as 11 in the second row, are a + b with b ten times a.
  const std::vector<Case> cases = {
      {"null cast on a legacy table", true, exprs({{"x", "CAST(NULL AS BIGINT)"}}), "x",
       std::nullopt},
      {"null cast beside another", false, exprs({{"x", "CAST(NULL AS BIGINT)"}, {"z", "a * 2"}}),
       "x", kSevenNulls},
      {"the other one", false, exprs({{"x", "CAST(NULL AS BIGINT)"}, {"z", "a * 2"}}), "z",
       doubled},
      {"legacy a * 2", true, exprs({{"z", "a * 2"}}), "z", doubled},
      {"constant", false, exprs({{"k", "42"}}), "k", std::vector<std::optional<int64_t>>(7, 42)},
      // Reading no column still keeps the legacy files' stored batches of 2.
      {"legacy constant", true, exprs({{"k", "42"}}), "k",
       std::vector<std::optional<int64_t>>(7, 42)},
      {"another letter case", false, exprs({{"A", "a + b"}}), "A",
       std::vector<std::optional<int64_t>>{0, 11, 22, 33, 44, 55, 66}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so the file counts below always start from one per fragment.
    Dataset dataset = table(c.legacy);
    auto added = add_columns(dataset, c.source);
    ASSERT_TRUE(added.has_value()) << added.error();
    // The original file plus one new file, however many columns the source adds.
    EXPECT_EQ(file_counts(dataset), (std::vector<size_t>{2, 2}));
    RecordBatchRef batch = read(dataset, {"a", c.column});
    // Also covers the case whose values are not compared: the new files must still line up with
    // all seven rows.
    EXPECT_EQ(batch->num_rows(), 7);
    if (c.values) {
      EXPECT_EQ(values_of(batch, c.column), *c.values);
    }
  }
}

// A constant reads no column: the new files hold only the new field.
TEST_F(AddColumnsTest, AConstantReadsOnlyAddresses) {
  Dataset dataset = table(/*legacy=*/false);
  ASSERT_TRUE(add_columns(dataset, exprs({{"k", "'k'"}})).has_value());
  const int32_t id = dataset.manifest->schema.field("k")->id;
  for (const Fragment& fragment : *dataset.manifest->fragments) {
    // The last file in the list is the one just added. Exactly one id shows that no existing
    // column was copied into it.
    EXPECT_EQ(fragment.files.back().fields, std::vector<int32_t>{id});
  }
}

// Each case must fail with the write count and the version unchanged. Several cases break two
// rules at once to fix the order in which the checks run.
TEST_F(AddColumnsTest, RefusedBeforeAnyWrite) {
  auto int_field = [](std::string name, bool nullable = true) {
    return columnar::Field::make(std::move(name), DataType::int32(), nullable);
  };
  auto struct_of = [](columnar::FieldRef child) {
    return columnar::Field::make("s", DataType::struct_({std::move(child)}), /*nullable=*/true);
  };
  struct Case {
    std::string name;
    bool legacy;
    // A factory instead of a value: `BatchReader` holds a unique_ptr, which makes `ColumnSource`
    // move-only, and a braced list of cases has to copy its elements.
    std::function<ColumnSource()> source;
    QuarnErrorKind kind;
    std::string message;
  };
  const std::string exists = "Column b already exists in the dataset";
  const std::string not_nullable = "All-null columns must be nullable.";
  const std::string legacy = "Cannot add all-null columns to legacy dataset version.";
  // The fields are captured by value in the returned closure, so it stays usable after this call
  // ends.
  auto nulls = [](std::vector<columnar::FieldRef> fields) {
    return [fields] { return ColumnSource(NullColumns{columnar::Schema::make(fields)}); };
  };
  // A non-nullable b breaks both the name and the nullability rule and must report the name. A
  // non-nullable n on a legacy table breaks nullability and the layout rule and must report
  // nullability. The null cast named b shows that the name check also applies after the rewrite to
  // `NullColumns`.
  const std::vector<Case> cases = {
      {"expression named like a column", false,
       [] {
         return ColumnSource(exprs({{"b", "a + 1"}}));
       },
       QuarnErrorKind::InvalidInput, exists},
      {"null cast named like a column", false,
       [] {
         return ColumnSource(exprs({{"b", "CAST(NULL AS INT)"}}));
       },
       QuarnErrorKind::InvalidInput, exists},
      {"stream named like a column", false,
       [] {
         return ColumnSource(BatchStream{{testing::int_batch("b", {})->schema(), {}}});
       },
       QuarnErrorKind::InvalidInput, exists},
      {"existing name before nullability", false, nulls({int_field("b", false)}),
       QuarnErrorKind::InvalidInput, exists},
      {"non-nullable child of a nullable struct", false,
       nulls({int_field("n"), struct_of(int_field("x", false))}), QuarnErrorKind::InvalidInput,
       not_nullable},
      {"nullability before the legacy check", true, nulls({int_field("n", false)}),
       QuarnErrorKind::InvalidInput, not_nullable},
      {"all-null columns on a legacy table", true, nulls({int_field("n")}),
       QuarnErrorKind::NotSupported, legacy},
      {"a text that does not parse", false,
       [] {
         return ColumnSource(exprs({{"n", "a +"}}));
       },
       QuarnErrorKind::InvalidInput, ""},
      {"a column that does not exist", false,
       [] {
         return ColumnSource(exprs({{"n", "nope + 1"}}));
       },
       QuarnErrorKind::InvalidInput, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dataset dataset = table(c.legacy);
    const size_t before = writes();
    auto refused = add_columns(dataset, c.source());
    ASSERT_FALSE(refused.has_value());
    // An empty message marks errors that come from parsing or planning, whose wording is not fixed
    // here. Those cases are held to the refusal itself and the two checks below.
    if (!c.message.empty()) {
      expect_error(refused.error(), c.kind, c.message);
    }
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(dataset.version(), 1u);
  }
}

// Columns c and d were dropped from the schema but fragment files still list ids 2 and 3:
// new ids start at 4, in pre-order with parent ids, and the new files use the same ids.
TEST_F(AddColumnsTest, IdsStartAboveEveryIdTheVersionKnows) {
  // The schema keeps only a and b with ids 0 and 1, so numbering from the schema alone would hand
  // out 2 again, an id the files still list for a dropped column.
  Dataset dataset = table(/*legacy=*/false, testing::FragmentFixture().projection({0, 1}));
  ASSERT_EQ(quarn_table::manifest_max_field_id(*dataset.manifest), 3);
  ASSERT_TRUE(add_columns(dataset, exprs({{"z", "a * 2"}})).has_value());
  EXPECT_EQ(dataset.manifest->schema.field("z")->id, 4);
  // The id in the file must equal the one in the schema, because that is how a stored column is
  // matched to its field.
  for (const Fragment& fragment : *dataset.manifest->fragments) {
    EXPECT_EQ(fragment.files.back().fields, std::vector<int32_t>{4});
  }

  auto s =
      columnar::Field::make("s", DataType::struct_({columnar::Field::make("p", DataType::int32()),
                                                    columnar::Field::make("q", DataType::utf8())}));
  // Passed as `NullColumns` directly, so no file is written and the ids can be seen only in the
  // schema.
  ASSERT_TRUE(add_columns(dataset, NullColumns{columnar::Schema::make({s})}).has_value());
  const quarn_core::Field* added = dataset.manifest->schema.field("s");
  ASSERT_NE(added, nullptr);
  ASSERT_EQ(added->children.size(), 2u);
  // z took 4, so s gets 5 and, being top level, parent -1. Its children follow in order: p gets 6
  // and q gets 7, both with parent 5.
  EXPECT_EQ(std::make_pair(added->id, added->parent_id), std::make_pair(5, -1));
  EXPECT_EQ(std::make_pair(added->children[0].id, added->children[0].parent_id),
            std::make_pair(6, 5));
  EXPECT_EQ(std::make_pair(added->children[1].id, added->children[1].parent_id),
            std::make_pair(7, 5));
}

// The B-tree on "a" stays in the index list and still answers after a column is added.
TEST_F(AddColumnsTest, AnIndexOnAnotherColumnStillServes) {
  // The same uuid goes into the metadata entry, the build call and the store lookup, which ties
  // the entry to the index files.
  const base::Uuid uuid = base::Uuid::new_v4();
  quarn_table::IndexMetadata index;
  std::copy(uuid.bytes().begin(), uuid.bytes().end(), index.uuid.begin());
  index.name = "a_idx";
  // The field id of column a, not a position in the index.
  index.fields = {0};
  index.dataset_version = 1;
  // Marks fragments 0 and 1 as covered, which is the whole table.
  index.fragment_bitmap =
      serialize_fragment_bitmap(quarn_core::Bitmap32::of(std::vector<uint32_t>{0, 1}));
  index.index_details = quarn_table::IndexMetadata::Details{"/quarn.table.BTreeIndexDetails", ""};
  // The entry is part of the table from the start; the index files it refers to are built right
  // after.
  Dataset dataset = table(/*legacy=*/false, std::nullopt, {index});
  auto built = build_scalar_index(std::make_shared<const Dataset>(dataset), "a", uuid.to_string(),
                                  ScalarIndexKind::BTree);
  ASSERT_TRUE(built.has_value()) << built.error();

  // A computed expression is used so that both fragments really gain a file, which a null cast
  // would not cause.
  auto added = add_columns(dataset, exprs({{"z", "a * 2"}}));
  ASSERT_TRUE(added.has_value()) << added.error();
  auto indices = load_indices(dataset);
  ASSERT_TRUE(indices.has_value()) << indices.error();
  ASSERT_EQ((*indices)->size(), 1u);
  EXPECT_EQ((*indices)->front().uuid, index.uuid);
  EXPECT_EQ((*indices)->front().fields, index.fields);

  // Opened through the handle after the commit, so the lookup runs against the new version.
  auto store = index_store_for(dataset, uuid.to_string());
  ASSERT_TRUE(store.has_value()) << store.error();
  auto loaded = quarn_index::btree_load(*store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto found = (*loaded)->search(quarn_index::SargableQuery::equals(query::ScalarValue::int32(5)));
  ASSERT_TRUE(found.has_value()) << found.error();
  // A row address has the fragment id in the upper 32 bits and the row offset in the lower 32. The
  // value 5 is the second row of fragment 1, as fragment 0 holds 0 to 3, so its address is
  // 4294967296 + 1.
  EXPECT_TRUE(found->row_ids.contains((uint64_t(1) << 32) + 1));
}

}  // namespace
}  // namespace quarn
