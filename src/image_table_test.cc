/*
 * Covers the table's schema, opening and creating the table, and decoding record batches into
 * results. The `OpenDb` tests work on a database in a temporary home and look at it through the
 * returned handle and through a connection of their own. The decoding tests need no database: they
 * build small batches in memory, alter a column or two and check the rows or the error.
 */
#include "src/image_table.h"

#include <gtest/gtest.h>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarndb/connection.h"
#include "quarndb/index.h"
#include "src/home_testing.h"
#include "src/result_decoding.h"

namespace zelvo_client {
namespace {

using columnar::DataType;
using columnar::Field;

TEST(ImageTableSchema, NineFieldsWithoutMetadata) {
  const columnar::Schema& schema = *IMG_IDX_SCHEMA;
  // The same address from macro and function: both give the one shared schema, not equal copies.
  EXPECT_EQ(&IMG_IDX_SCHEMA, &img_idx_schema());
  EXPECT_TRUE(schema.metadata().empty());
  const char* names[] = {"id",        "name",  "path", "root",     "sign",
                         "thumbnail", "idxed", "desc", "embedding"};
  ASSERT_EQ(schema.num_fields(), 9);
  for (int i = 0; i < 9; ++i) {
    const Field& field = *schema.field(i);
    EXPECT_EQ(field.name(), names[i]);
    EXPECT_TRUE(field.metadata().empty());
    // Only the last two fields, `desc` at 7 and `embedding` at 8, may be null.
    EXPECT_EQ(field.nullable(), i >= 7) << names[i];
    // Text columns are 0 to 5 and 7; the two others, 6 and 8, are checked after the loop.
    if (i < 6 || i == 7) {
      EXPECT_EQ(field.type(), DataType::utf8()) << names[i];
    }
  }
  EXPECT_EQ(schema.field(6)->type(), DataType::boolean());
  EXPECT_EQ(schema.field(8)->type(),
            DataType::fixed_size_list(Field::make("item", DataType::float32(), true), 768));
}

class OpenDb : public TempHomeTest {
 protected:
  // A connection separate from the one `open_db` makes, for setting tables up beforehand and for
  // listing them afterwards. The path has to be the folder that `open_db` uses, or the tests would
  // look at another database.
  quarndb::DatabaseConnection connect_db() {
    auto connection =
        quarndb::connect({(home_ / ".zelvo" / "db").string(), {}, std::nullopt, nullptr});
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  // Captures standard output during the call and drops it, so that anything printed while opening
  // stays out of the test's output.
  Result<ImageDb> open() {
    ::testing::internal::CaptureStdout();
    auto db = open_db();
    ::testing::internal::GetCapturedStdout();
    return db;
  }
};

TEST_F(OpenDb, FirstOpenCreatesTheTableWithOneIndexAndTheSecondBuildsNothing) {
  auto first = open();
  ASSERT_TRUE(first.has_value()) << app_error_display(first.error());
  ASSERT_NE(first->table, nullptr);
  ASSERT_NE(first->embedding_registry, nullptr);
  EXPECT_EQ(first->table->table_name(), "img_idx");
  auto schema = first->table->table_schema();
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE((*schema)->equals_ignoring_metadata(*IMG_IDX_SCHEMA));
  EXPECT_EQ(first->table->table_count_rows(std::nullopt).value(), 0u);
  auto indices = first->table->table_list_indices();
  ASSERT_TRUE(indices.has_value());
  ASSERT_EQ(indices->size(), 1u);
  EXPECT_EQ((*indices)[0].index_type, quarndb::IndexType::BTree);
  EXPECT_EQ((*indices)[0].columns, std::vector<std::string>{"id"});
  // Read once table and index are in place. If the second open wrote to the table, for instance by
  // building the index again, the version below would differ.
  const uint64_t version = first->table->table_version().value();

  auto second = open();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->table->table_version().value(), version);
  EXPECT_EQ(second->table->table_list_indices().value(), *indices);
  EXPECT_EQ(connect_db().database->db_table_names({}).value(), std::vector<std::string>{"img_idx"});
}

TEST_F(OpenDb, OnlyTheExactNameCountsAndExistingTablesOpenUnchanged) {
  auto other = columnar::Schema::make({Field::make("x", DataType::int32())});
  // Two near misses: one differs only in case, the other only by a suffix.
  for (const char* name : {"IMG_IDX", "img_idx_old"}) {
    auto created = connect_db().database->db_create_table(
        {name, {quarndb::InitialTableData::EmptyTable{{{}, other}}}, {}, std::nullopt});
    ASSERT_TRUE(created.has_value());
  }
  auto db = open();
  ASSERT_TRUE(db.has_value()) << app_error_display(db.error());
  // Upper case sorts before lower case in byte order, hence "IMG_IDX" first.
  EXPECT_EQ(connect_db().database->db_table_names({}).value(),
            (std::vector<std::string>{"IMG_IDX", "img_idx", "img_idx_old"}));

  // A table `img_idx` of another schema is opened as it stands.
  TearDown();
  // Together with the `TearDown` before it, this swaps in a new empty home without the three
  // tables above. The pair can run twice in one test because `TearDown` restores `HOME` and
  // `SetUp` saves it again.
  SetUp();
  ASSERT_TRUE(
      connect_db()
          .database
          ->db_create_table(
              {"img_idx", {quarndb::InitialTableData::EmptyTable{{{}, other}}}, {}, std::nullopt})
          .has_value());
  auto foreign = open();
  ASSERT_TRUE(foreign.has_value());
  // One column instead of nine, and no index: the branch for an existing table neither compares
  // schemas nor adds the index.
  EXPECT_EQ(foreign->table->table_schema().value()->num_fields(), 1);
  EXPECT_TRUE(foreign->table->table_list_indices().value().empty());
}

TEST_F(OpenDb, DataFolderFailurePassesThrough) {
  // Only the test's own value is removed; `TearDown` puts back the one saved by `SetUp`. The
  // folder is resolved before anything connects, so its error comes out unchanged.
  unsetenv("HOME");
  auto db = open_db();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), AppError::internal("home directory not found"));
}

// A batch of the columns that decoding reads, with optional extra columns.
struct BatchSpec {
  // The two lists run in parallel, entry i of one describing entry i of the other, so a test that
  // replaces or erases a column has to do the same to its field.
  columnar::Fields fields;
  std::vector<columnar::ArrayRef> columns;

  void add(const char* name, columnar::ArrayRef column) {
    fields.push_back(Field::make(name, column->type(), true));
    columns.push_back(std::move(column));
  }
  columnar::RecordBatchRef make() const {
    return columnar::RecordBatch::make(columnar::Schema::make(fields), columns).value();
  }
};

// Has no `embedding` column, which decoding does not need. The order matters to the tests that
// alter columns by position: `id` is 0, `name` is 1 and `idxed` is 6.
BatchSpec two_rows(bool with_desc = true) {
  BatchSpec spec;
  spec.add("id", columnar::StringArray::from({"i1", "i2"}));
  spec.add("name", columnar::StringArray::from({"a.png", "b.png"}));
  spec.add("path", columnar::StringArray::from({"/p/a.png", "/p/b.png"}));
  spec.add("root", columnar::StringArray::from({"/p", "/p"}));
  spec.add("sign", columnar::StringArray::from({"s1", "s2"}));
  spec.add("thumbnail", columnar::StringArray::from({"/t/1.png", "/t/2.png"}));
  const bool idxed[] = {true, false};
  spec.add("idxed", columnar::BooleanArray::from(std::span<const bool>(idxed)));
  if (with_desc) {
    // A null in the first row and an empty string in the second, which must stay different after
    // decoding.
    const std::optional<std::string_view> desc[] = {std::nullopt, ""};
    spec.add("desc",
             columnar::StringArray::from(std::span<const std::optional<std::string_view>>(desc)));
  }
  return spec;
}

TEST(BatchToResults, DecodesRowsWithOrWithoutScore) {
  auto plain = batch_to_results(*two_rows().make());
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].id, "i1");
  EXPECT_EQ((*plain)[1].thumbnail, "/t/2.png");
  EXPECT_TRUE((*plain)[0].idxed);
  EXPECT_FALSE((*plain)[1].idxed);
  EXPECT_EQ((*plain)[0].desc, std::nullopt);
  EXPECT_EQ((*plain)[1].desc, std::string());
  EXPECT_EQ((*plain)[0].score, std::nullopt);

  // With both columns present `_distance` is used: the scores come out as 0.25 and 0.5, not 9.
  BatchSpec both = two_rows();
  both.add("score", columnar::Float32Array::from({9.0f, 9.0f}));
  both.add("_distance", columnar::Float32Array::from({0.25f, 0.5f}));
  auto scored = batch_to_results(*both.make());
  ASSERT_TRUE(scored.has_value());
  EXPECT_EQ((*scored)[0].score, 0.25f);
  EXPECT_EQ((*scored)[1].score, 0.5f);

  // Without `_distance`, the `score` column is read instead.
  BatchSpec only_score = two_rows();
  only_score.add("score", columnar::Float32Array::from({1.5f, 2.5f}));
  EXPECT_EQ(batch_to_results(*only_score.make()).value()[1].score, 2.5f);

  BatchSpec empty = two_rows();
  // No rows but all columns: the result is an empty list and not an error.
  auto none = batch_to_results(*empty.make()->slice(0, 0).value());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(BatchToResults, FailuresInCheckOrder) {
  struct Case {
    BatchSpec spec;
    const char* error;
  };
  BatchSpec no_desc_empty = two_rows(false);
  BatchSpec large_id = two_rows();
  large_id.columns[0] = columnar::LargeStringArray::from({"i1", "i2"});
  large_id.fields[0] = Field::make("id", DataType::large_utf8());
  // The column is called `_distance`, yet the expected error names `score`, the result field it
  // would fill.
  BatchSpec f64_distance = two_rows();
  f64_distance.add("_distance", columnar::Float64Array::from({0.5, 0.5}));
  // Two faults in one batch, `idxed` of the wrong type and `desc` missing. The error names
  // `idxed`, which fixes that it is checked before `desc`.
  BatchSpec bad_idxed_and_desc = two_rows(false);
  bad_idxed_and_desc.columns[6] = columnar::StringArray::from({"t", "f"});
  bad_idxed_and_desc.fields[6] = Field::make("idxed", DataType::utf8());
  BatchSpec no_name = two_rows();
  no_name.columns.erase(no_name.columns.begin() + 1);
  no_name.fields.erase(no_name.fields.begin() + 1);
  const Case cases[] = {
      {no_desc_empty, "Missing column: desc"},
      {large_id, "Invalid type for column: id"},
      {f64_distance, "Invalid type for column: score"},
      {bad_idxed_and_desc, "Invalid type for column: idxed"},
      {no_name, "Missing column: name"},
  };
  for (const Case& c : cases) {
    auto batch = c.spec.make();
    // The same error is expected with no rows, so the columns have to be checked even when there
    // is nothing to read from them.
    for (int64_t rows : {int64_t{2}, int64_t{0}}) {
      auto results = batch_to_results(*batch->slice(0, rows).value());
      ASSERT_FALSE(results.has_value()) << c.error;
      EXPECT_EQ(results.error(), AppError::internal(c.error));
    }
  }
}

}  // namespace
}  // namespace zelvo_client
