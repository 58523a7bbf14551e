/*
 * Runs the join stage of a merge insert on a small table and compares the joined stream, column
 * names and rows, with hand-written text. `MergeJoinTest` writes two fragments with one deleted
 * row and covers the full-table join, the schema check and the choice between the two joins.
 * `IndexedJoinTest` builds on that table: it adds a B-tree and then a fragment outside it, so one
 * join has to combine index hits with scanned rows. Most tests make a job, pass a one-batch source
 * to `build_joined_stream` and drain the result with `collect`, which sorts the rows so that their
 * arrival order does not matter.
 */
#include "quarn/dataset/write/merge_insert_join.h"

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/query/exec_test_util.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/dataset/write/write.h"
#include "quarn/index/create.h"

namespace quarn {
namespace {

using columnar::DataType;
using columnar::Field;
using columnar::RecordBatchRef;
using columnar::SchemaRef;
using quarn_core::QuarnErrorKind;
using query::testing::i64;
using query::testing::sorted_rows;
using query::testing::str;

// Takes optionals so that a test can put nulls among the values; `std::nullopt` becomes a null
// slot.
columnar::ArrayRef i32(std::vector<std::optional<int32_t>> values) {
  return columnar::Int32Array::from(std::span<const std::optional<int32_t>>(values));
}

RecordBatchRef make_batch(SchemaRef schema, std::vector<columnar::ArrayRef> columns) {
  auto batch = columnar::RecordBatch::make(std::move(schema), std::move(columns));
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

SchemaRef table_schema() {
  return columnar::Schema::make({Field::make("path", DataType::utf8()),
                                 Field::make("value", DataType::int32()),
                                 Field::make("name", DataType::utf8())});
}

// `make_batch` gets its own copy of the schema pointer, because the return line still needs
// `schema` for the stream and moves it there.
quarn_sql::SqlSchemaStream source_of(SchemaRef schema, std::vector<columnar::ArrayRef> columns) {
  RecordBatchRef batch = make_batch(schema, std::move(columns));
  return {std::move(schema), quarn_sql::SqlBatchStream::from_values({batch})};
}

// A table of paths a, b (and x, deleted) in fragment 0, then c and a row without a path in
// fragment 1. The table is made once per test, with the indices of the first call.
class MergeJoinTest : public ::testing::Test {
 protected:
  // A later call gets the cached table and its `indices` argument has no effect, so a test that
  // wants an index entry must pass it before anything else, `job` included, has called `table`.
  DatasetPtr table(std::vector<quarn_table::IndexMetadata> indices = {}) {
    if (!table_) table_ = make_table(std::move(indices));
    return table_;
  }
  DatasetPtr make_table(std::vector<quarn_table::IndexMetadata> indices) {
    const quarn_core::Schema schema = *quarn_core::schema_from_arrow(*table_schema());
    std::vector<quarn_table::Fragment> fragments;
    const RecordBatchRef parts[] = {
        make_batch(table_schema(), {str({"a", "b", "x"}), i32({1, 2, 9}), str({"na", "nb", "nx"})}),
        make_batch(table_schema(), {str({"c", std::nullopt}), i32({3, 7}), str({"nc", "nz"})}),
    };
    // Each part is written by a call of its own and gives one fragment. That fixes which row lands
    // where, and the row ids in the expected rows depend on it.
    for (const RecordBatchRef& part : parts) {
      auto written = write_fragments(*fixture_.store(), fixture_.base(), schema,
                                     quarn_sql::BatchStream::from_values({part}), WriteSettings{},
                                     quarn_encoding::QuarnFileVersion::V2_0);
      EXPECT_TRUE(written.has_value()) << written.error();
      fragments.push_back(written->at(0));
      // The id is the fragment's place in the list: after the first push the size is 1 and the id
      // 0, after the second it is 1. Row ids are built from these ids, so reordering `parts`
      // changes the expected numbers.
      fragments.back().id = fragments.size() - 1;
    }
    // Offset 2 of fragment 0 is the row x. Its data stays in the file and only the deletion file
    // hides it, so a join that ignored deletions would show x with row id 2.
    const uint32_t deleted[] = {2};
    fragments[0].deletion_file = fixture_.write_deletions(0, deleted);
    return std::make_shared<const Dataset>(
        fixture_.committed(std::move(fragments), std::move(indices), schema));
  }

  // Leaves the action for target-only rows at its default, which keeps them; with a single key
  // that is what lets the indexed join be chosen.
  static MergeInsertParams upsert(std::vector<std::string> keys, bool insert = true) {
    MergeInsertParams params;
    params.on_keys = std::move(keys);
    params.matched_action.action = MatchedAction::UpdateAll{};
    params.insert_unmatched_source = insert;
    return params;
  }
  MergeInsertJob job(std::vector<std::string> keys, bool insert = true) {
    return MergeInsertJob{table(), upsert(std::move(keys), insert)};
  }

  // Each row is one string, its cells joined by `|` in column order and a null printed as `NULL`,
  // so one comparison covers values, nulls and column positions.
  struct Joined {
    std::vector<std::string> names;
    std::vector<std::string> rows;
  };
  // Uses up the stream. Building a join reads no data, so an error in reading the files shows up
  // here and not where the stream was made.
  static Joined collect(quarn_sql::SqlSchemaStream stream) {
    Joined out;
    for (const auto& field : stream.schema->fields()) out.names.push_back(field->name());
    auto batches = std::move(stream.batches).collect();
    EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
    if (batches) out.rows = sorted_rows(*batches);
    return out;
  }

  testing::FragmentFixture fixture_;
  // Null until the first `table` call. Declared after `fixture_`, it is destroyed before it, so
  // this reference to the dataset goes before the store the dataset was made on.
  DatasetPtr table_;
};

// A row id holds the fragment id in its upper 32 bits and the row's offset in the lower ones: 1 *
// 2^32 + 0 = 4294967296, and the next row of that fragment is 4294967297.
constexpr std::string_view kFragment1 = "4294967296";  // row 0 of fragment 1

// Three source rows and four live target rows share only the key a, so the full join gives 1
// matched, 2 source-only and 3 target-only rows, six in all. Both sides have a row with a null
// path; had nulls matched each other, there would be five.
TEST_F(MergeJoinTest, FullSourcePairsEveryRowWithItsPartnerOrNulls) {
  auto source = source_of(
      table_schema(), {str({"a", "d", std::nullopt}), i32({10, 4, 5}), str({"na2", "nd", "nn"})});
  auto joined = build_joined_stream(job({"path"}), std::move(source));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  const Joined out = collect(std::move(*joined));
  EXPECT_EQ(out.names, (std::vector<std::string>{"path", "value", "name", "target_path",
                                                 "target_value", "target_name", "target__rowid"}));
  // The null keys on both sides match nothing; the deleted row x is not there.
  const std::string f1 = std::string(kFragment1);
  const std::string f1_next = "4294967297";
  std::vector<std::string> expected = {
      "NULL|5|nn|NULL|NULL|NULL|NULL",
      "NULL|NULL|NULL|NULL|7|nz|" + f1_next,
      "NULL|NULL|NULL|b|2|nb|1",
      "NULL|NULL|NULL|c|3|nc|" + f1,
      "a|10|na2|a|1|na|0",
      "d|4|nd|NULL|NULL|NULL|NULL",
  };
  // `collect` returns the rows sorted as text, so the expected ones are sorted the same way
  // instead of relying on the order they are written in.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(out.rows, expected);
}

// With no fragments there is no batch to take the target's columns from, yet they must still be in
// the stream: each source row ends in four nulls, three for the table's columns and one for the
// row id.
TEST_F(MergeJoinTest, ATableWithoutRowsGivesEverySourceRowAlone) {
  const quarn_core::Schema schema = *quarn_core::schema_from_arrow(*table_schema());
  MergeInsertJob empty{std::make_shared<const Dataset>(fixture_.committed({}, {}, schema)),
                       upsert({"path"})};
  auto joined = build_joined_stream(
      empty, source_of(table_schema(), {str({"a", "b"}), i32({1, 2}), str({"na", "nb"})}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(collect(std::move(*joined)).rows,
            (std::vector<std::string>{"a|1|na|NULL|NULL|NULL|NULL", "b|2|nb|NULL|NULL|NULL|NULL"}));
}

// The source leaves out `name`, which makes it partial: the target side repeats only `value` and
// `path` and gains the row address. The target rows b and the one without a path appear in neither
// case, as no target-only rows are produced; `insert` decides only whether the source row d stays.
TEST_F(MergeJoinTest, PartialSourceJoinsLeftWithInsertionAndInnerWithout) {
  // The source's columns in its own order; the target side follows that order.
  const SchemaRef partial = columnar::Schema::make(
      {Field::make("value", DataType::int32()), Field::make("path", DataType::utf8())});
  const std::vector<std::string> names = {"value",       "path",          "target_value",
                                          "target_path", "target__rowid", "target__rowaddr"};
  const std::string f1 = std::string(kFragment1);
  struct Case {
    bool insert;
    std::vector<std::string> rows;
  };
  // The rows stand in text order, in which "10" comes before "3". The row address repeats the row
  // id here: 0 for a, and 4294967296 for c.
  const Case cases[] = {
      {true, {"10|a|1|a|0|0", "3|c|3|c|" + f1 + "|" + f1, "4|d|NULL|NULL|NULL|NULL"}},
      {false, {"10|a|1|a|0|0", "3|c|3|c|" + f1 + "|" + f1}},
  };
  for (const Case& c : cases) {
    auto source = source_of(partial, {i32({10, 4, 3}), str({"a", "d", "c"})});
    auto joined = build_joined_stream(job({"path"}, c.insert), std::move(source));
    ASSERT_TRUE(joined.has_value()) << joined.error();
    const Joined out = collect(std::move(*joined));
    EXPECT_EQ(out.names, names);
    EXPECT_EQ(out.rows, c.rows) << c.insert;
  }
}

TEST_F(MergeJoinTest, TwoKeysPairPairwise) {
  // (a, 1) matches a; (b, 3) has b's path but not its value; (x, 2) has b's value only.
  auto source =
      source_of(table_schema(), {str({"a", "b", "x"}), i32({1, 3, 2}), str({"s1", "s2", "s3"})});
  auto joined = build_joined_stream(job({"path", "value"}), std::move(source));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  // The key value b shows up in two rows, once source-only and once target-only, because a pair
  // counts only when both keys are equal. A join on `path` alone would have put them in one row.
  std::vector<std::string> expected = {
      "a|1|s1|a|1|na|0",
      "b|3|s2|NULL|NULL|NULL|NULL",
      "x|2|s3|NULL|NULL|NULL|NULL",
      "NULL|NULL|NULL|b|2|nb|1",
      "NULL|NULL|NULL|c|3|nc|" + std::string(kFragment1),
      "NULL|NULL|NULL|NULL|7|nz|4294967297",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(collect(std::move(*joined)).rows, expected);
}

// A source counts as full only with the same columns in the same order, so a reordered one is
// partial although it carries every column. A differing nullability passes for a partial source,
// while a differing type does not.
TEST_F(MergeJoinTest, SourceSchemasAreFullPartialOrRefused) {
  const SchemaRef columns = table_schema();
  struct Case {
    std::string what;
    columnar::Fields fields;
    std::optional<bool> partial;  // none: refused
    std::string message;
  };
  const Case cases[] = {
      {"the table's schema", columns->fields(), false, ""},
      {"some columns", {columns->field(2), columns->field(0)}, true, ""},
      {"all columns reordered",
       {columns->field(1), columns->field(0), columns->field(2)},
       true,
       ""},
      {"another nullability", {Field::make("path", DataType::utf8(), false)}, true, ""},
      {"a column the table lacks",
       {columns->field(0), Field::make("size", DataType::int64())},
       std::nullopt,
       "unexpected=[size]"},
      {"another type",
       {columns->field(0), Field::make("value", DataType::int64())},
       std::nullopt,
       ""},
  };
  DatasetPtr dataset = table();
  for (const Case& c : cases) {
    auto result = check_source_schema(*dataset, columnar::Schema(c.fields));
    if (c.partial) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      EXPECT_EQ(*result, *c.partial) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().kind(), QuarnErrorKind::SchemaMismatch) << c.what;
      // An empty `message` is found in any text, so for such a case only the error kind is really
      // tested.
      EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error();
    }
  }
}

// The arrow schema names the dictionary type but carries no values, whereas the table's field
// holds x and y. The dataset is put together from a manifest without fragments, since the check
// needs nothing but the schema.
TEST_F(MergeJoinTest, ASourceDifferingOnlyInDictionaryValuesIsRefused) {
  const SchemaRef arrow = columnar::Schema::make(
      {Field::make("path", DataType::utf8()),
       Field::make("tag", DataType::dictionary(DataType::int32(), DataType::utf8()))});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  schema.fields[1].dictionary = quarn_core::Dictionary{0, 2, str({"x", "y"})};
  auto manifest = std::make_shared<const quarn_table::Manifest>(quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
  auto dataset = std::make_shared<const Dataset>(make_dataset_from_manifest(
      fixture_.store(), fixture_.base(), "memory://t", manifest,
      fixture_.base().child("_versions").child("1.manifest"), fixture_.session(), nullptr,
      quarn_table::ManifestNamingScheme::V2));
  auto result = check_source_schema(*dataset, *arrow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::SchemaMismatch);
  EXPECT_NE(result.error().to_string().find("dictionary for"), std::string::npos) << result.error();
  // A partial source is partial by either test, with the dictionary column or without.
  for (int column : {0, 1}) {
    auto partial = check_source_schema(*dataset, columnar::Schema({arrow->field(column)}));
    ASSERT_TRUE(partial.has_value()) << partial.error();
    EXPECT_TRUE(*partial);
  }
}

TEST_F(MergeJoinTest, SchemaErrorsComeBeforeAnyDataIsRead) {
  const SchemaRef lacking = columnar::Schema::make(
      {Field::make("path", DataType::utf8()), Field::make("size", DataType::int64())});
  // `job` makes the table on first use, so it has to run before the count is taken; otherwise
  // reads done while setting up could be mistaken for reads of the join.
  MergeInsertJob on_path = job({"path"});
  const size_t reads = fixture_.reads();
  auto joined = build_joined_stream(on_path, source_of(lacking, {str({"a"}), i64({1})}));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind(), QuarnErrorKind::SchemaMismatch);
  EXPECT_EQ(fixture_.reads(), reads);
}

// The index is just a metadata entry on field 0, which is `path`; no index is built, as the choice
// of the join is tested and not the lookup. `value` has no index, and two keys rule the index out
// even though one of them has one.
TEST_F(MergeJoinTest, OnlyOneKeyWithTargetRowsKeptLooksForAnIndex) {
  quarn_table::IndexMetadata index;
  index.uuid = base::Uuid::new_v4().bytes();
  index.name = "path_idx";
  index.fields = {0};
  DatasetPtr indexed = table({index});
  // Varies only the keys and the action for target-only rows; the table is the same for each call.
  // On an error the expectation fails and `value_or` supplies a result, so the remaining calls
  // still run.
  auto way_of = [&](std::vector<std::string> keys, UnmatchedTargetAction target) {
    MergeInsertJob job{indexed, {}};
    job.params.on_keys = std::move(keys);
    job.params.insert_unmatched_source = true;
    job.params.unmatched_target_action = std::move(target);
    auto way = choose_join_way(job);
    EXPECT_TRUE(way.has_value()) << way.error();
    return way.value_or(MergeJoinWay::FullTable);
  };
  base::LogCapture capture(base::LevelFilter::Info);
  EXPECT_EQ(way_of({"path"}, {}), MergeJoinWay::Indexed);
  EXPECT_EQ(way_of({"value"}, {}), MergeJoinWay::FullTable);
  EXPECT_EQ(way_of({"path", "value"}, {}), MergeJoinWay::FullTable);
  // Checked before the deleting call, so that it covers the two earlier full-table choices: they
  // are made without a log line. Only the deletion of target-only rows brings the Info line.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(way_of({"path"}, {UnmatchedTargetAction::Delete{}}), MergeJoinWay::FullTable);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::LogLevel::Info);
  EXPECT_EQ(records[0].target, "quarn::dataset::write::merge_insert");
  EXPECT_EQ(records[0].message,
            "The merge insert operation is configured to delete rows from the target table, "
            "this requires a potentially costly full table scan");
}

// The table with a B-tree on `path`, then a fragment appended after it (e, and a row
// without a path), so that fragment 2 is not covered by the index.
class IndexedJoinTest : public MergeJoinTest {
 protected:
  DatasetPtr indexed_table() {
    // `create_index` works on a copy because the cached table is const. The index must be made
    // before the append: in the other order the new rows would be in the index and no fragment
    // would be left to scan.
    Dataset dataset = *table();
    auto made =
        create_index(dataset, std::vector<std::string>{"path"}, quarn_index::EngineIndexType::BTree,
                     std::nullopt, ScalarIndexParams(), false);
    EXPECT_TRUE(made.has_value()) << made.error();
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset), &append};
    auto rows =
        make_batch(table_schema(), {str({"e", std::nullopt}), i32({5, 8}), str({"ne", "nq"})});
    auto written =
        insert_builder_execute(builder, *quarn_core::schema_from_arrow(*table_schema()),
                               {table_schema(), quarn_sql::BatchStream::from_values({rows})});
    EXPECT_TRUE(written.has_value()) << written.error();
    return std::make_shared<const Dataset>(std::move(*written));
  }
  // Covers each path once or more: a and c are found through the index, e only by scanning
  // fragment 2, and d and the null key match nothing. A merge of it therefore updates 3 rows and
  // inserts 2.
  quarn_sql::SqlSchemaStream source() {
    return source_of(table_schema(),
                     {str({"a", "e", std::nullopt, "d", "c"}), i32({10, 50, 5, 4, 30}),
                      str({"na2", "ne2", "nn", "nd", "nc2"})});
  }
  // Rows with a source side: what the merger acts on when target-only rows are kept.
  static std::vector<std::string> with_source(const Joined& joined) {
    std::vector<std::string> out;
    for (const std::string& row : joined.rows) {
      // The source's three columns come first, so a target-only row begins with three nulls. The
      // source row with a null key begins "NULL|5|nn|" and is kept, which a test of the key alone
      // would get wrong.
      if (!row.starts_with("NULL|NULL|NULL|")) out.push_back(row);
    }
    return out;
  }
  size_t reads() {
    // Counts whole-object and ranged reads together, so the total does not depend on which of the
    // two a reader uses.
    return fixture_.counting().count(objstore::testing::Operation::Get) +
           fixture_.counting().count(objstore::testing::Operation::GetRange);
  }
};

TEST_F(IndexedJoinTest, GivesTheFullTableJoinsRowsNullKeysIncluded) {
  const DatasetPtr dataset = indexed_table();
  // A condition over the target's values has them fetched: the rows are the full join's.
  MergeInsertParams reads_values = upsert({"path"});
  reads_values.matched_action = *MatchedAction::update_if(*dataset, "target.value < 100");
  const MergeInsertJob conditional{dataset, reads_values};
  // Without this check a fall back to the full scan would go unnoticed, since the test would then
  // compare the full join with itself.
  ASSERT_EQ(choose_join_way(conditional).value(), MergeJoinWay::Indexed);
  auto indexed = build_joined_stream(conditional, source());
  ASSERT_TRUE(indexed.has_value()) << indexed.error();
  auto full = full_table_join(conditional, source());
  ASSERT_TRUE(full.has_value()) << full.error();
  const Joined by_index = collect(std::move(*indexed));
  const Joined by_scan = collect(std::move(*full));
  EXPECT_EQ(by_index.names, by_scan.names);
  // The full join also gives target-only rows such as b, which the indexed join need not produce,
  // so only rows with a source side can be compared.
  EXPECT_EQ(with_source(by_index), with_source(by_scan));
  // The appended e still matches; the source's null key matches no null-key target row.
  const std::string f2 = std::to_string(uint64_t(2) << 32);
  const std::vector<std::string> expected = {
      "NULL|5|nn|NULL|NULL|NULL|NULL", "a|10|na2|a|1|na|0",     "c|30|nc2|c|3|nc|4294967296",
      "d|4|nd|NULL|NULL|NULL|NULL",    "e|50|ne2|e|5|ne|" + f2,
  };
  EXPECT_EQ(with_source(by_index), expected);

  // A plain update replaces matched rows whole: the rows fetched through the index carry
  // their key and row id only, while the unindexed fragment's scanned row is whole.
  const MergeInsertJob job{dataset, upsert({"path"})};
  auto plain = build_joined_stream(job, source());
  ASSERT_TRUE(plain.has_value()) << plain.error();
  const Joined by_key = collect(std::move(*plain));
  EXPECT_EQ(by_key.names, by_scan.names);
  const std::vector<std::string> keys_only = {
      "NULL|5|nn|NULL|NULL|NULL|NULL", "a|10|na2|a|NULL|NULL|0", "c|30|nc2|c|NULL|NULL|4294967296",
      "d|4|nd|NULL|NULL|NULL|NULL",    "e|50|ne2|e|5|ne|" + f2,
  };
  EXPECT_EQ(with_source(by_key), keys_only);

  // The merge counts agree too.
  auto merged = merge_insert_join(job, source());
  ASSERT_TRUE(merged.has_value()) << merged.error();
  auto rejoined = full_table_join(job, source());
  auto merged_full = merge_insert_joined(job, table_schema(), std::move(*rejoined));
  ASSERT_TRUE(merged_full.has_value()) << merged_full.error();
  EXPECT_EQ(merged->counts.inserted_rows, merged_full->counts.inserted_rows);
  EXPECT_EQ(merged->counts.updated_rows, merged_full->counts.updated_rows);
  EXPECT_EQ(merged->counts.inserted_rows, 2u);
  EXPECT_EQ(merged->counts.updated_rows, 3u);
}

// The only source key is a. The indexed join has to scan just fragment 2, while the full join
// reads all three fragments, so it must need more reads. The test compares the two counts and
// fixes neither, as the exact numbers depend on the file layout.
TEST_F(IndexedJoinTest, ReadsTheMatchingRowsAndTheUnindexedFragmentOnly) {
  const DatasetPtr dataset = indexed_table();
  const MergeInsertJob job{dataset, upsert({"path"})};
  auto one_key = [&] { return source_of(table_schema(), {str({"a"}), i32({10}), str({"na2"})}); };
  // First runs open the index and the files; the second of each is counted.
  collect(*build_joined_stream(job, one_key()));
  collect(*full_table_join(job, one_key()));
  // The counters are cleared before each measured run, so that neither the warm-up runs nor the
  // other join adds to its count.
  fixture_.counting().reset();
  collect(*build_joined_stream(job, one_key()));
  const size_t indexed_reads = reads();
  fixture_.counting().reset();
  collect(*full_table_join(job, one_key()));
  const size_t full_reads = reads();
  EXPECT_LT(indexed_reads, full_reads);
}

// Without insertion the join is an inner one, so zz, which is in no fragment, drops out. Rows from
// the index and from the scan must both carry the address after the row id, or the two parts would
// not fit one schema.
TEST_F(IndexedJoinTest, APartialSourceCarriesRowAddresses) {
  const DatasetPtr dataset = indexed_table();
  const SchemaRef partial = columnar::Schema::make(
      {Field::make("path", DataType::utf8()), Field::make("value", DataType::int32())});
  const MergeInsertJob job{dataset, upsert({"path"}, /*insert=*/false)};
  auto joined =
      build_joined_stream(job, source_of(partial, {str({"c", "e", "zz"}), i32({31, 51, 0})}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  const Joined out = collect(std::move(*joined));
  EXPECT_EQ(out.names, (std::vector<std::string>{"path", "value", "target_path", "target_value",
                                                 "target__rowid", "target__rowaddr"}));
  const std::string f1 = std::string(kFragment1);
  const std::string f2 = std::to_string(uint64_t(2) << 32);
  // c comes through the index, so without its value; e is scanned from the unindexed
  // fragment.
  EXPECT_EQ(out.rows, (std::vector<std::string>{"c|31|c|NULL|" + f1 + "|" + f1,
                                                "e|51|e|5|" + f2 + "|" + f2}));
}

}  // namespace
}  // namespace quarn
