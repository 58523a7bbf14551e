// Full-text queries through the scanner on a small real table: the inverted index on `desc`
// covers the first fragment, a second fragment is appended after it (one of its rows then
// deleted), so both search nodes contribute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "platform/base/uuid.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/dataset/fts_search.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/create.h"
#include "quarn/index/store.h"
#include "quarn/index/training_source.h"
#include "quarn-index/scalar/inverted/builder.h"
#include "quarn/manifest_builder.h"
#include "quarn/index/index_testing.h"
#include "quarn/io/exec/fts.h"

namespace quarn {
namespace {

using quarn_index::EngineIndexType;
using quarn_index::FullTextSearchQuery;

// id (Utf8), desc (Utf8), note (Utf8, never indexed).
columnar::SchemaRef text_schema() {
  // `desc` must stay nullable, because the first fragment holds a null description.
  return columnar::Schema::make({
      columnar::Field::make("id", columnar::DataType::utf8(), false),
      columnar::Field::make("desc", columnar::DataType::utf8()),
      columnar::Field::make("note", columnar::DataType::utf8()),
  });
}

// Names the rows r<first>, r<first + 1> and so on, and repeats that name in `note`, so the same
// filter can be put to an indexed and to an unindexed column.
columnar::RecordBatchRef text_rows(std::vector<std::optional<std::string_view>> descs,
                                   uint32_t first) {
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < descs.size(); ++i) ids.push_back("r" + std::to_string(first + i));
  // The views are taken once `ids` is complete, since a growing vector moves its strings and would
  // leave earlier views dangling.
  std::vector<std::string_view> views(ids.begin(), ids.end());
  return columnar::RecordBatch::make(
             text_schema(),
             {columnar::StringArray::from(views),
              columnar::StringArray::from(std::span<const std::optional<std::string_view>>(descs)),
              columnar::StringArray::from(views)})
      .value();
}

// A row id here is the fragment id in the upper 32 bits and the row's offset in the lower 32, so
// offset 2 of fragment 1 is 4294967298.
constexpr uint64_t kFragment1 = uint64_t(1) << 32;

std::vector<uint64_t> ids(const std::vector<std::pair<uint64_t, float>>& rows) {
  std::vector<uint64_t> out;
  for (const auto& row : rows) out.push_back(row.first);
  return out;
}

class FullTextScanTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    // Rows r0 and r3 match "red"; r2 has a null description, which the index build has to accept.
    DatasetPtr written = write(text_schema(), {text_rows({"a red kite", "blue sea", std::nullopt,
                                                          "red sea"},
                                                         0)});
    dataset_ = *written;
    // Both indices are built before the append, which is what leaves fragment 1 uncovered.
    index({"desc"}, EngineIndexType::Inverted, InvertedIndexParams());
    index({"id"}, EngineIndexType::BTree, ScalarIndexParams());
    // Fragment 1, which the index does not cover; its "red balloon" row is then deleted.
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset_), &append};
    auto schema = *quarn_core::schema_from_arrow(*text_schema());
    // Numbering goes on at 4, so the new rows are r4 to r6 and "red red red" is r6, at offset 2 of
    // fragment 1.
    auto appended = insert_builder_execute(
        builder, schema,
        {text_schema(), quarn_sql::BatchStream::from_values(
                            {text_rows({"red balloon", "green sea", "red red red"}, 4)})});
    ASSERT_TRUE(appended.has_value()) << appended.error();
    dataset_ = *appended;
    // The delete leaves the other offsets alone, so r6 keeps offset 2 although r4 is gone.
    ASSERT_TRUE(delete_rows_by_predicate(dataset_, "desc = 'red balloon'").has_value());
  }

  // `create_index` updates `dataset_` in place, so a scanner made afterwards sees the index.
  void index(std::vector<std::string> columns, EngineIndexType type, const IndexParams& params) {
    auto created = create_index(dataset_, columns, type, std::nullopt, params, false);
    ASSERT_TRUE(created.has_value()) << created.error();
  }

  // Projects `id` alone: the searched column need not be part of the output. The scanner gets its
  // own copy of the dataset, and the row id is requested because `run` reads it.
  Scanner scanner(FullTextSearchQuery query) {
    Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset_));
    EXPECT_TRUE(project_by_column_names(s, {"id"}).has_value());
    s.set_with_row_id();
    EXPECT_TRUE(set_full_text_query(s, std::move(query)).has_value());
    return s;
  }

  // (row id, score) best first.
  Result<std::vector<std::pair<uint64_t, float>>> run(const Scanner& s) {
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, scanner_collect_batch(s));
    auto ids = columnar::downcast<columnar::UInt64Array>(batch->column_by_name("_rowid"));
    auto scores = columnar::downcast<columnar::Float32Array>(batch->column_by_name("_score"));
    std::vector<std::pair<uint64_t, float>> rows;
    // Pairs are taken in batch order, so the ranking survives for the tests that check it.
    for (int64_t i = 0; i < batch->num_rows(); ++i) rows.emplace_back(ids->value(i), scores->value(i));
    return rows;
  }

  static std::vector<uint64_t> ids_of(const std::vector<std::pair<uint64_t, float>>& rows) {
    std::vector<uint64_t> ids;
    for (const auto& row : rows) ids.push_back(row.first);
    return ids;
  }

  Dataset dataset_;
};

TEST_F(FullTextScanTest, IndexedAndNewRowsRankTogetherAndDeletedRowsNeverCome) {
  Scanner s = scanner(FullTextSearchQuery{{}, "red", std::nullopt, std::nullopt});
  // With no column named, the plan has to choose: `id` has a B-tree and `note` has no index, which
  // leaves `desc`.
  s.full_text_query->columns.clear();
  auto rows = run(s);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // "red balloon" (fragment 1, row 0) is deleted; "red red red" is the flat node's.
  EXPECT_THAT(ids_of(*rows), ::testing::UnorderedElementsAre(0, 3, kFragment1 + 2));
  // Equal neighbours are allowed, since two rows may score the same.
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_GE((*rows)[i - 1].second, (*rows)[i].second);
  for (const auto& row : *rows) EXPECT_GT(row.second, 0.0f);
}

TEST_F(FullTextScanTest, TheScannerLimitAndOffsetRuleNotTheQueryLimit) {
  struct Case {
    std::optional<int64_t> query_limit, limit, offset;
    size_t rows;
  };
  // Three rows match "red". A query limit of 1 leaves all three; scanner limit 2 with offset 1
  // keeps the best two and skips one, leaving one; offset 2 of limit 2 leaves none.
  for (const Case& c : std::vector<Case>{{1, std::nullopt, std::nullopt, 3},
                                         {1, 2, std::nullopt, 2},
                                         {std::nullopt, 0, std::nullopt, 0},
                                         {std::nullopt, 2, 1, 1},
                                         {std::nullopt, 2, 2, 0}}) {
    Scanner s = scanner(FullTextSearchQuery{{"desc"}, "red", c.query_limit, std::nullopt});
    ASSERT_TRUE(scanner_limit(s, c.limit, c.offset).has_value());
    auto rows = run(s);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(rows->size(), c.rows) << c.limit.value_or(-1) << " " << c.offset.value_or(-1);
  }
  // Offset 1 of limit 2: the second best of the unlimited ranking.
  auto all = run(scanner(FullTextSearchQuery{{"desc"}, "red", std::nullopt, std::nullopt}));
  Scanner s = scanner(FullTextSearchQuery{{"desc"}, "red", std::nullopt, std::nullopt});
  ASSERT_TRUE(scanner_limit(s, 2, 1).has_value());
  auto second = run(s);
  ASSERT_TRUE(all.has_value() && second.has_value());
  ASSERT_EQ(second->size(), 1u);
  // Compares scores instead of row ids, because rows with equal scores may change places between
  // two runs.
  EXPECT_EQ((*second)[0].second, (*all)[1].second);
}

TEST_F(FullTextScanTest, AFilterRestrictsBothSearches) {
  // `note` has no index; the B-tree on `id` covers fragment 0 only, so r6 (fragment 1)
  // must come from the rows the index does not cover.
  for (const char* filter : {"note = 'r3' OR note = 'r6'", "id = 'r3' OR id = 'r6'"}) {
    // The result must be the same whether the filter runs before or after the search. Of the three
    // matches, r0 fails the filter, which leaves r3 (row id 3) and r6 in fragment 1.
    for (bool prefilter : {true, false}) {
      Scanner s = scanner(FullTextSearchQuery{{"desc"}, "red", std::nullopt, std::nullopt});
      s.set_prefilter(prefilter);
      scanner_set_filter_text(s, filter);
      auto rows = run(s);
      ASSERT_TRUE(rows.has_value()) << rows.error();
      EXPECT_THAT(ids_of(*rows), ::testing::UnorderedElementsAre(3, kFragment1 + 2))
          << filter << " " << prefilter << query::display_plan(**scanner_create_plan(s));
    }
  }
}

// Plain filtered scans asking for columns out of the table's order: through the B-tree on
// `id` (fragment 1 uncovered, so scanned and filtered) and through a residual filter.
TEST_F(FullTextScanTest, FilteredScansReadColumnsInTheOrderAsked) {
  // The first filter can use the B-tree for fragment 0 and the second has no index to use; both
  // select r3 and r6.
  for (const char* filter : {"id = 'r3' OR id = 'r6'", "note = 'r3' OR note = 'r6'"}) {
    // The table's order is id, desc, note, so both lists ask for a later column before an earlier
    // one.
    for (const std::vector<std::string>& columns :
         {std::vector<std::string>{"desc", "id"}, std::vector<std::string>{"note", "desc"}}) {
      Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset_));
      ASSERT_TRUE(project_by_column_names(s, columns).has_value());
      scanner_set_filter_text(s, filter);
      auto batch = scanner_collect_batch(s);
      ASSERT_TRUE(batch.has_value()) << batch.error();
      // Read by name, so a batch whose data follows the table's order under the requested names
      // would show ids or notes such as "r3" here.
      auto descs = columnar::downcast<columnar::StringArray>((*batch)->column_by_name("desc"));
      std::vector<std::string> got;
      for (int64_t i = 0; i < (*batch)->num_rows(); ++i) got.emplace_back(descs->value(i));
      EXPECT_THAT(got, ::testing::UnorderedElementsAre("red sea", "red red red"))
          << filter << " " << columns[0] << query::display_plan(**scanner_create_plan(s));
    }
  }
}

TEST_F(FullTextScanTest, ColumnsWithoutAnInvertedIndex) {
  // `note` has to be named to reach this error; with an empty list it would just not be chosen.
  auto unindexed = run(scanner(FullTextSearchQuery{{"note"}, "r1", std::nullopt, std::nullopt}));
  ASSERT_FALSE(unindexed.has_value());
  EXPECT_THAT(unindexed.error().to_string(), ::testing::HasSubstr("Column note has no inverted index"));
  // A B-tree plans, and the search refuses it.
  Scanner btree = scanner(FullTextSearchQuery{{"id"}, "r1", std::nullopt, std::nullopt});
  // Planning checks that the column has an index but not which kind, so the error surfaces when
  // the plan runs.
  ASSERT_TRUE(scanner_create_plan(btree).has_value());
  auto refused = run(btree);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("is not an inverted index"));
}

// 30 rows whose `desc` all hold "red", each longer than the one before, so that every row
// scores differently (row 0 best); `title` is "red" in row 0 only.
class ManyMatchesTest : public testing::IndexTable {
 protected:
  static columnar::SchemaRef schema() {
    return columnar::Schema::make({columnar::Field::make("desc", columnar::DataType::utf8()),
                                   columnar::Field::make("title", columnar::DataType::utf8())});
  }
  static columnar::RecordBatchRef rows(uint32_t first, uint32_t count) {
    std::vector<std::string> descs, titles;
    for (uint32_t i = first; i < first + count; ++i) {
      std::string desc = "red";
      // Row i gets i extra words: row 0 is "red", row 2 is "red word word". One match in a longer
      // text scores lower, so the ranking follows the row number.
      for (uint32_t j = 0; j < i; ++j) desc += " word";
      descs.push_back(std::move(desc));
      // Gives `title` a single match for "red", while the other rows hold the phrase "blue kite"
      // that the phrase test looks for.
      titles.push_back(i == 0 ? "red" : "blue kite");
    }
    // Views into the finished vectors; both must outlive the building of the arrays below.
    std::vector<std::string_view> d(descs.begin(), descs.end()), t(titles.begin(), titles.end());
    return columnar::RecordBatch::make(
               schema(), {columnar::StringArray::from(d), columnar::StringArray::from(t)})
        .value();
  }

  void SetUp() override {
    IndexTable::SetUp();
    dataset_ = *write(schema(), {rows(0, 30)});
    // The default parameters store positions, which lets the phrase query on `desc` succeed; the
    // index on `title` is built without them for contrast.
    index("desc", InvertedIndexParams());
    quarn_index::InvertedIndexParams positions_off;
    positions_off.with_position = false;
    index("title", InvertedIndexParams(positions_off));
  }

  void index(const std::string& column, const IndexParams& params) {
    auto created = create_index(dataset_, std::vector<std::string>{column},
                                EngineIndexType::Inverted, std::nullopt, params, false);
    ASSERT_TRUE(created.has_value()) << created.error();
  }

  // `query_limit` goes into the query and `limit` and `offset` into the scanner, so a test can set
  // them against each other. An empty `columns` searches both `desc` and `title`.
  Result<std::vector<std::pair<uint64_t, float>>> search(
      std::vector<std::string> columns, std::string text, std::optional<int64_t> query_limit,
      std::optional<int64_t> limit = std::nullopt, std::optional<int64_t> offset = std::nullopt) {
    Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset_));
    s.set_with_row_id();
    // Errors from setting up the scan are returned like those from running it, so a test can check
    // either through the result.
    QUARN_TRY(set_full_text_query(s, FullTextSearchQuery{std::move(columns), std::move(text),
                                                          query_limit, std::nullopt}));
    QUARN_TRY(scanner_limit(s, limit, offset));
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, scanner_collect_batch(s));
    auto ids = columnar::downcast<columnar::UInt64Array>(batch->column_by_name("_rowid"));
    auto scores = columnar::downcast<columnar::Float32Array>(batch->column_by_name("_score"));
    std::vector<std::pair<uint64_t, float>> out;
    for (int64_t i = 0; i < batch->num_rows(); ++i) out.emplace_back(ids->value(i), scores->value(i));
    return out;
  }

  Dataset dataset_;
};

TEST_F(ManyMatchesTest, TheScannerLimitKeepsTheBestRowsAndTheOffsetSkipsAmongThem) {
  auto all = search({"desc"}, "red", std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 30u);
  // The table is one fragment with id 0, so row ids are 0 to 29 and rank i must be row i. The
  // cases below rely on this strict order to compare slices exactly.
  for (size_t i = 0; i < all->size(); ++i) ASSERT_EQ((*all)[i].first, i) << "distinct scores";
  struct Case {
    std::optional<int64_t> query_limit, limit, offset;
    uint64_t first, end;  // the ranks [first, end) of the whole ranking
  };
  // Limit 10 with offset 5 gives ranks 5 to 9, that is five rows and not ten, because the offset
  // skips within the limit. Query limit 5 changes nothing beside scanner limit 20, nor when the
  // scanner has no limit.
  for (const Case& c : std::vector<Case>{{std::nullopt, 10, 5, 5, 10},
                                         {5, 20, std::nullopt, 0, 20},
                                         {std::nullopt, 0, std::nullopt, 0, 0},
                                         {5, std::nullopt, std::nullopt, 0, 30}}) {
    auto got = search({"desc"}, "red", c.query_limit, c.limit, c.offset);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The expected rows are a slice of the unlimited ranking with its scores, so a limit must
    // change neither the order nor a score.
    std::vector<std::pair<uint64_t, float>> want(all->begin() + c.first, all->begin() + c.end);
    EXPECT_EQ(*got, want) << c.limit.value_or(-1) << " " << c.offset.value_or(-1);
  }
}

TEST_F(ManyMatchesTest, ARowMatchingInTwoColumnsComesOnceWithItsBetterScore) {
  auto desc = search({"desc"}, "red", std::nullopt);
  auto title = search({"title"}, "red", std::nullopt);
  // No columns named, so both inverted indices are searched and row 0 matches twice.
  auto both = search({}, "red", std::nullopt);
  ASSERT_TRUE(desc.has_value() && title.has_value() && both.has_value());
  ASSERT_EQ(title->size(), 1u);
  // `desc` gives 30 matches and `title` one more for row 0; 30 rows in all means the double match
  // was merged.
  ASSERT_EQ(both->size(), 30u);
  EXPECT_EQ(std::ranges::count(ids(*both), 0u), 1);
  const float best = std::max((*desc)[0].second, (*title)[0].second);
  // The two scores of row 0 must differ, or keeping the wrong one would go unnoticed.
  EXPECT_NE((*desc)[0].second, (*title)[0].second);
  EXPECT_EQ((*both)[0], std::make_pair(uint64_t(0), best));
}

TEST_F(ManyMatchesTest, APhraseQueryNeedsPositions) {
  // The inner quotes make this a phrase. Row 0 is just "red", so 29 of the 30 rows hold "red
  // word".
  auto with = search({"desc"}, "\"red word\"", std::nullopt);
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_EQ(with->size(), 29u);
  // The rows do contain this phrase, but the index on `title` has no positions to check it with,
  // so an error is expected and not an empty result.
  auto without = search({"title"}, "\"blue kite\"", std::nullopt);
  ASSERT_FALSE(without.has_value());
  EXPECT_THAT(without.error().to_string(),
              ::testing::HasSubstr("position is not found but required for phrase queries"));
}

// A second record of the same index covering only the appended fragment, as an index
// update leaves it: both records are searched, nothing is left to the flat node.
TEST_F(ManyMatchesTest, EveryRecordOfTheIndexIsSearched) {
  WriteSettings append;
  append.mode = TableWriteMode::Append;
  InsertBuilder builder{std::make_shared<const Dataset>(dataset_), &append};
  auto table_schema = *quarn_core::schema_from_arrow(*schema());
  auto appended = insert_builder_execute(
      builder, table_schema, {schema(), quarn_sql::BatchStream::from_values({rows(30, 5)})});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // The index record made below has to refer to the version that contains the new fragment, so the
  // dataset is replaced first.
  dataset_ = *appended;

  // `create_index` was given no name, and the index on `desc` is found as "desc_idx".
  auto records = load_indices_by_name(dataset_, "desc_idx");
  ASSERT_TRUE(records.has_value() && records->size() == 1u);
  Dataset appended_only = dataset_;
  // Training reads what the manifest lists, so a copy listing just the last fragment limits it to
  // the five new rows. `dataset_` keeps its own manifest with both fragments.
  auto manifest = std::make_shared<quarn_table::Manifest>(*dataset_.manifest);
  manifest->fragments = std::make_shared<const std::vector<quarn_table::Fragment>>(
      std::vector<quarn_table::Fragment>{manifest->fragments->back()});
  appended_only.manifest = manifest;
  // One uuid serves the index store and the record below; with a different one the record would
  // not lead to the files written here.
  const base::Uuid uuid = base::Uuid::new_v4();
  auto store = index_store_for(dataset_, uuid.to_string());
  ASSERT_TRUE(store.has_value()) << store.error();
  DatasetTrainingSource source("desc", std::make_shared<const Dataset>(appended_only));
  ASSERT_TRUE(quarn_index::full_text_train_entry(source, **store, {}).has_value());
  // Starting from the existing record keeps the name and the column, which makes this a second
  // record of the same index.
  IndexMetadata delta = records->front();
  delta.uuid = uuid.bytes();
  delta.dataset_version = dataset_.version();
  // Claims fragment 1, the one just trained on. Together with the first record's fragment 0 the
  // whole table is covered, so no fragment counts as unindexed.
  delta.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(std::vector<uint32_t>{1}));
  ASSERT_TRUE(commit_index_transaction(
                  dataset_, new_transaction(dataset_.version(), CreateIndex{{records->front(), delta}, {}}))
                  .has_value());
  // The records of one name are committed together; a new one alone would replace the old.
  ASSERT_EQ(load_indices_by_name(dataset_, "desc_idx")->size(), 2u);

  // Built by hand instead of through `search`, because the plan itself is inspected here.
  Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset_));
  s.set_with_row_id();
  ASSERT_TRUE(set_full_text_query(s, FullTextSearchQuery{{"desc"}, "red", std::nullopt,
                                                         std::nullopt})
                  .has_value());
  const std::string plan = query::display_plan(**scanner_create_plan(s));
  // With every fragment covered, the flat node gets an empty plan, so no table scan may appear.
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("QuarnScan"))) << plan;
  auto found = search({"desc"}, "red", std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  // Expects 35 ids: 0 to 29 from the first record and offsets 0 to 4 of fragment 1 from the
  // second. Missing either group would mean that a record was not searched.
  std::set<uint64_t> want;
  for (uint64_t i = 0; i < 30; ++i) want.insert(i);
  for (uint64_t i = 0; i < 5; ++i) want.insert(kFragment1 + i);
  const std::vector<uint64_t> got = ids(*found);
  EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), want);
}

// The paragraphs of a license text every Debian system carries (base-files is essential),
// one row each: the first 22 indexed, the other 100 appended after the index.
class DocumentationTextTest : public testing::IndexTable {
 protected:
  static constexpr const char* kText = "/usr/share/common-licenses/GPL-3";
  static constexpr int32_t kIndexed = 22;

  static std::vector<std::string> paragraphs() {
    // If the file cannot be opened, the loop does not run and the list stays empty, which the size
    // check in `SetUp` reports.
    std::ifstream in(kText);
    std::vector<std::string> out;
    std::string line, paragraph;
    while (std::getline(in, line)) {
      // A line of blanks, tabs or carriage returns also ends a paragraph, and several such lines
      // in a row add no empty ones.
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        if (!paragraph.empty()) out.push_back(std::move(paragraph));
        // A moved-from string has an unspecified value, so it is cleared before the next paragraph
        // is collected.
        paragraph.clear();
      } else {
        // Lines are joined with a newline, which keeps the last word of one line apart from the
        // first word of the next.
        paragraph += paragraph.empty() ? line : "\n" + line;
      }
    }
    // Adds the last paragraph when the text does not end with a blank line.
    if (!paragraph.empty()) out.push_back(std::move(paragraph));
    return out;
  }

  static columnar::SchemaRef schema() {
    return columnar::Schema::make(
        {columnar::Field::make("para", columnar::DataType::int32(), false),
         columnar::Field::make("text", columnar::DataType::utf8())});
  }
  // Takes the paragraphs [first, end), with their position as `para`. The views point into
  // `paragraphs_`, so that vector must be loaded before and left unchanged meanwhile.
  columnar::RecordBatchRef rows(int32_t first, int32_t end) const {
    std::vector<int32_t> numbers;
    std::vector<std::string_view> texts;
    for (int32_t i = first; i < end; ++i) {
      numbers.push_back(i);
      texts.push_back(paragraphs_[size_t(i)]);
    }
    return columnar::RecordBatch::make(schema(), {columnar::Int32Array::from(std::move(numbers)),
                                                  columnar::StringArray::from(texts)})
        .value();
  }

  void SetUp() override {
    IndexTable::SetUp();
    paragraphs_ = paragraphs();
    // Checked before any row is built, because `rows` indexes `paragraphs_` without a bounds check
    // and needs 122 entries.
    ASSERT_EQ(paragraphs_.size(), size_t(kIndexed + 100)) << kText;
    dataset_ = *write(schema(), {rows(0, kIndexed)});
    // Both indices see paragraphs 0 to 21 only, since paragraphs 22 to 121 are appended afterwards
    // as a second fragment.
    auto text = create_index(dataset_, std::vector<std::string>{"text"},
                             EngineIndexType::Inverted, std::nullopt, InvertedIndexParams(), false);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto para = create_index(dataset_, std::vector<std::string>{"para"}, EngineIndexType::BTree,
                             std::nullopt, ScalarIndexParams(), false);
    ASSERT_TRUE(para.has_value()) << para.error();
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset_), &append};
    auto appended = insert_builder_execute(
        builder, *quarn_core::schema_from_arrow(*schema()),
        {schema(), quarn_sql::BatchStream::from_values({rows(kIndexed, kIndexed + 100)})});
    ASSERT_TRUE(appended.has_value()) << appended.error();
    dataset_ = *appended;
  }

  // The paragraph numbers found, best first, with their scores.
  Result<std::vector<std::pair<int32_t, float>>> search(const std::string& text,
                                                        std::optional<std::string> filter,
                                                        bool prefilter) {
    Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset_));
    // Returns the paragraph number in place of a row id; the search adds `_score` without being
    // asked.
    QUARN_TRY(project_by_column_names(s, {"para"}));
    // With no columns named, `text` is chosen, the one text column here with an inverted index.
    QUARN_TRY(set_full_text_query(s, FullTextSearchQuery{{}, text, std::nullopt, std::nullopt}));
    s.set_prefilter(prefilter);
    if (filter) scanner_set_filter_text(s, *filter);
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, scanner_collect_batch(s));
    auto numbers = columnar::downcast<columnar::Int32Array>(batch->column_by_name("para"));
    auto scores = columnar::downcast<columnar::Float32Array>(batch->column_by_name("_score"));
    std::vector<std::pair<int32_t, float>> out;
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      out.emplace_back(numbers->value(i), scores->value(i));
    }
    return out;
  }

  // The paragraphs holding `word` as a whole word, whatever its case.
  std::set<int32_t> holding(const std::string& word) const {
    std::set<int32_t> out;
    for (size_t i = 0; i < paragraphs_.size(); ++i) {
      std::string lower = paragraphs_[i];
      // The character is taken as unsigned because `std::tolower` is undefined for negative values
      // other than EOF.
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // A hit inside a longer word does not end the search; it goes on one character later, so a
      // whole-word hit further on still counts.
      for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
        const size_t end = at + word.size();
        // A word ends at the edge of the text or at a character that is neither letter nor digit:
        // "warranty," counts, "warrantyx" does not.
        if ((at == 0 || !std::isalnum(static_cast<unsigned char>(lower[at - 1]))) &&
            (end == lower.size() || !std::isalnum(static_cast<unsigned char>(lower[end])))) {
          out.insert(int32_t(i));
          break;
        }
      }
    }
    return out;
  }

  std::vector<std::string> paragraphs_;
  Dataset dataset_;
};

TEST_F(DocumentationTextTest, IndexedAndAppendedParagraphsRankTogether) {
  const std::set<int32_t> want = holding("warranty");
  // The word has to occur on both sides of paragraph 22, or one of the two searches would
  // contribute nothing and the test would prove less.
  ASSERT_TRUE(*want.begin() < kIndexed && *want.rbegin() >= kIndexed);
  auto found = search("warranty", std::nullopt, true);
  ASSERT_TRUE(found.has_value()) << found.error();
  std::set<int32_t> got;
  for (const auto& [para, score] : *found) got.insert(para);
  // Compared as sets, because the text alone tells which paragraphs match but not their order; the
  // order is checked by score below.
  EXPECT_EQ(got, want);
  for (size_t i = 1; i < found->size(); ++i) EXPECT_GE((*found)[i - 1].second, (*found)[i].second);

  // With a filter the B-tree answers (it covers the indexed paragraphs only): the same rows
  // less those the filter drops, with the same scores, filtered before or after.
  const std::string filter = "para >= 9 AND para < 110";
  std::vector<std::pair<int32_t, float>> kept;
  for (const auto& row : *found) {
    // Applies the same bounds as the filter text. They cut into both parts: paragraphs 9 to 21
    // remain of the indexed ones and 22 to 109 of the appended ones.
    if (row.first >= 9 && row.first < 110) kept.push_back(row);
  }
  for (bool prefilter : {true, false}) {
    auto filtered = search("warranty", filter, prefilter);
    ASSERT_TRUE(filtered.has_value()) << filtered.error();
    // Compares order and scores as well as numbers, so a filter must not change how the remaining
    // rows are scored.
    EXPECT_EQ(*filtered, kept) << "prefilter " << prefilter;
  }
}

class FullTextColumnChoiceTest : public testing::IndexTable {};

TEST_F(FullTextColumnChoiceTest, OnlyTopLevelUtf8AndLargeUtf8WithAnInvertedIndex) {
  // b: B-tree on Utf8; big: inverted on LargeUtf8; s.text: inverted on a nested Utf8,
  // never chosen.
  const columnar::Fields nested = {columnar::Field::make("text", columnar::DataType::utf8())};
  // The nested field is declared once and used for both the schema and the struct array, so that
  // their types agree.
  auto schema = columnar::Schema::make({
      columnar::Field::make("b", columnar::DataType::utf8()),
      columnar::Field::make("big", columnar::DataType::large_utf8()),
      columnar::Field::make("s", columnar::DataType::struct_(nested)),
  });
  // Each column holds "red" somewhere, so searching a wrong one would produce rows: row 0 through
  // `b`, both rows through `s.text`.
  std::vector<std::string_view> b = {"red", "blue"};
  std::vector<std::string_view> big = {"red kite", "blue sea"};
  std::vector<std::string_view> text = {"red red", "red"};
  auto batch = columnar::RecordBatch::make(
                   schema, {columnar::StringArray::from(b), columnar::LargeStringArray::from(big),
                            *columnar::StructArray::make(nested, {columnar::StringArray::from(text)})})
                   .value();
  DatasetPtr written = write(schema, {batch});
  Dataset dataset = *written;
  ASSERT_TRUE(create_index(dataset, std::vector<std::string>{"b"}, EngineIndexType::BTree,
                           std::nullopt, ScalarIndexParams(), false)
                  .has_value());
  // Naming the nested column by its path does build an inverted index, so the error below comes
  // from the choice of columns and not from a lack of indices.
  auto inner = create_index(dataset, std::vector<std::string>{"s.text"}, EngineIndexType::Inverted,
                            std::nullopt, InvertedIndexParams(), false);
  ASSERT_TRUE(inner.has_value()) << inner.error();
  // Captures `dataset` by reference, so the second call sees the index created between the two.
  // Each call makes a new scanner from the dataset as it then stands.
  auto search = [&]() {
    Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset));
    s.full_text_query = FullTextSearchQuery{{}, "red", std::nullopt, std::nullopt};
    s.set_with_row_id();
    return scanner_collect_batch(s);
  };
  auto none = search();
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().to_string(),
              ::testing::HasSubstr("Cannot perform full text search unless an INVERTED index has "
                                   "been created on at least one column"));
  // The one change between the two searches, so the success that follows is due to `big` having an
  // inverted index.
  ASSERT_TRUE(create_index(dataset, std::vector<std::string>{"big"}, EngineIndexType::Inverted,
                           std::nullopt, InvertedIndexParams(), false)
                  .has_value());
  auto found = search();
  ASSERT_TRUE(found.has_value()) << found.error();
  // "red" occurs in row 0 of `big` alone. Row 1 holds "red" in `s.text`, so a second row would
  // mean that the nested column was searched too.
  EXPECT_EQ((*found)->num_rows(), 1);
}

TEST(FtsExecTest, ReplacingChildren) {
  // These nodes are built and inspected but not run, so a null dataset and empty plans are enough.
  const auto empty = query::empty_exec(quarn_index::fts_schema());
  const FullTextSearchQuery q{{"desc"}, "red", std::nullopt, std::nullopt};
  // A filtered source carries a plan that yields row ids, and that plan is the node's one child.
  auto filtered = FtsExec::make(nullptr, {}, q, FilteredRowIds{empty});
  ASSERT_EQ(filtered->children().size(), 1u);
  auto replaced = filtered->with_new_children({empty});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)->children().size(), 1u);
  // Giving no children is accepted and leaves the node without a child, unlike for the flat node
  // below.
  auto dropped = filtered->with_new_children({});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE((*dropped)->children().empty());
  // Without a prefilter the node has no place for a child, so being given one is an error.
  auto none = FtsExec::make(nullptr, {}, q, NoPrefilterSource{});
  EXPECT_THAT(none->with_new_children({empty}).error().to_string(),
              ::testing::HasSubstr("Unexpected prefilter source"));
  // Two plans are too many for a node that takes at most one prefilter child.
  EXPECT_THAT(filtered->with_new_children({empty, empty}).error().to_string(),
              ::testing::HasSubstr("Unexpected number of children"));
  // The flat node has one child per column input, here one, and the number of replacements has to
  // match it.
  auto flat = FlatFtsExec::make(nullptr, {FtsColumnInput{"desc", {}, empty}}, q);
  EXPECT_EQ(flat->children().size(), 1u);
  EXPECT_THAT(flat->with_new_children({}).error().to_string(),
              ::testing::HasSubstr("Unexpected number of children"));
  // Both nodes show just the query text, while the debug form below also spells out the columns
  // and the unset options.
  EXPECT_EQ(filtered->display(), "Fts: query=red");
  EXPECT_EQ(flat->display(), "FlatFts: query=red");
  EXPECT_EQ(full_text_query_debug(q),
            "FullTextSearchQuery { columns: [\"desc\"], query: \"red\", limit: None, wand_factor: None }");
}

}  // namespace
}  // namespace quarn
