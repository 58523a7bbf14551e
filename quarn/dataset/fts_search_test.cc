// Full-text queries through the scanner on a small real table: the inverted index on `desc`
// covers the first fragment, a second fragment is appended after it (one of its rows then
// deleted), so both search nodes contribute.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/base/uuid.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/dataset/fts_search.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/io/exec/fts.h"

namespace quarn {
namespace {

using quarn_index::EngineIndexType;
using quarn_index::FullTextSearchQuery;

// id (Utf8), desc (Utf8), note (Utf8, never indexed).
columnar::SchemaRef text_schema() {
  return columnar::Schema::make({
      columnar::Field::make("id", columnar::DataType::utf8(), false),
      columnar::Field::make("desc", columnar::DataType::utf8()),
      columnar::Field::make("note", columnar::DataType::utf8()),
  });
}

columnar::RecordBatchRef text_rows(std::vector<std::optional<std::string_view>> descs,
                                   uint32_t first) {
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < descs.size(); ++i) ids.push_back("r" + std::to_string(first + i));
  std::vector<std::string_view> views(ids.begin(), ids.end());
  return columnar::RecordBatch::make(
             text_schema(),
             {columnar::StringArray::from(views),
              columnar::StringArray::from(std::span<const std::optional<std::string_view>>(descs)),
              columnar::StringArray::from(views)})
      .value();
}

constexpr uint64_t kFragment1 = uint64_t(1) << 32;

class FullTextScanTest : public testing::IndexTable {
 protected:
  void SetUp() override {
    IndexTable::SetUp();
    DatasetPtr written = write(text_schema(), {text_rows({"a red kite", "blue sea", std::nullopt,
                                                          "red sea"},
                                                         0)});
    dataset_ = *written;
    index({"desc"}, EngineIndexType::Inverted, InvertedIndexParams());
    index({"id"}, EngineIndexType::BTree, ScalarIndexParams());
    // Fragment 1, which the index does not cover; its "red balloon" row is then deleted.
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset_), &append};
    auto schema = *quarn_core::schema_from_arrow(*text_schema());
    auto appended = insert_builder_execute(
        builder, schema,
        {text_schema(), quarn_sql::BatchStream::from_values(
                            {text_rows({"red balloon", "green sea", "red red red"}, 4)})});
    ASSERT_TRUE(appended.has_value()) << appended.error();
    dataset_ = *appended;
    ASSERT_TRUE(delete_rows_by_predicate(dataset_, "desc = 'red balloon'").has_value());
  }

  void index(std::vector<std::string> columns, EngineIndexType type, const IndexParams& params) {
    auto created = create_index(dataset_, columns, type, std::nullopt, params, false);
    ASSERT_TRUE(created.has_value()) << created.error();
  }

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
  s.full_text_query->columns.clear();
  auto rows = run(s);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // "red balloon" (fragment 1, row 0) is deleted; "red red red" is the flat node's.
  EXPECT_THAT(ids_of(*rows), ::testing::UnorderedElementsAre(0, 3, kFragment1 + 2));
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_GE((*rows)[i - 1].second, (*rows)[i].second);
  for (const auto& row : *rows) EXPECT_GT(row.second, 0.0f);
}

TEST_F(FullTextScanTest, TheScannerLimitAndOffsetRuleNotTheQueryLimit) {
  struct Case {
    std::optional<int64_t> query_limit, limit, offset;
    size_t rows;
  };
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
  EXPECT_EQ((*second)[0].second, (*all)[1].second);
}

TEST_F(FullTextScanTest, AFilterRestrictsBothSearches) {
  // `note` has no index; the B-tree on `id` covers fragment 0 only, so r6 (fragment 1)
  // must come from the rows the index does not cover.
  for (const char* filter : {"note = 'r3' OR note = 'r6'", "id = 'r3' OR id = 'r6'"}) {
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
  for (const char* filter : {"id = 'r3' OR id = 'r6'", "note = 'r3' OR note = 'r6'"}) {
    for (const std::vector<std::string>& columns :
         {std::vector<std::string>{"desc", "id"}, std::vector<std::string>{"note", "desc"}}) {
      Scanner s = *new_dataset_scanner(std::make_shared<const Dataset>(dataset_));
      ASSERT_TRUE(project_by_column_names(s, columns).has_value());
      scanner_set_filter_text(s, filter);
      auto batch = scanner_collect_batch(s);
      ASSERT_TRUE(batch.has_value()) << batch.error();
      auto descs = columnar::downcast<columnar::StringArray>((*batch)->column_by_name("desc"));
      std::vector<std::string> got;
      for (int64_t i = 0; i < (*batch)->num_rows(); ++i) got.emplace_back(descs->value(i));
      EXPECT_THAT(got, ::testing::UnorderedElementsAre("red sea", "red red red"))
          << filter << " " << columns[0] << query::display_plan(**scanner_create_plan(s));
    }
  }
}

TEST_F(FullTextScanTest, ColumnsWithoutAnInvertedIndex) {
  auto unindexed = run(scanner(FullTextSearchQuery{{"note"}, "r1", std::nullopt, std::nullopt}));
  ASSERT_FALSE(unindexed.has_value());
  EXPECT_THAT(unindexed.error().to_string(), ::testing::HasSubstr("Column note has no inverted index"));
  // A B-tree plans, and the search refuses it.
  Scanner btree = scanner(FullTextSearchQuery{{"id"}, "r1", std::nullopt, std::nullopt});
  ASSERT_TRUE(scanner_create_plan(btree).has_value());
  auto refused = run(btree);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("is not an inverted index"));
}

class FullTextColumnChoiceTest : public testing::IndexTable {};

TEST_F(FullTextColumnChoiceTest, OnlyTopLevelUtf8AndLargeUtf8WithAnInvertedIndex) {
  // b: B-tree on Utf8; big: inverted on LargeUtf8; view: Utf8View, never chosen.
  auto schema = columnar::Schema::make({
      columnar::Field::make("b", columnar::DataType::utf8()),
      columnar::Field::make("big", columnar::DataType::large_utf8()),
  });
  std::vector<std::string_view> b = {"red", "blue"};
  std::vector<std::string_view> big = {"red kite", "blue sea"};
  auto batch = columnar::RecordBatch::make(schema, {columnar::StringArray::from(b),
                                                    columnar::LargeStringArray::from(big)})
                   .value();
  DatasetPtr written = write(schema, {batch});
  Dataset dataset = *written;
  ASSERT_TRUE(create_index(dataset, std::vector<std::string>{"b"}, EngineIndexType::BTree,
                           std::nullopt, ScalarIndexParams(), false)
                  .has_value());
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
  ASSERT_TRUE(create_index(dataset, std::vector<std::string>{"big"}, EngineIndexType::Inverted,
                           std::nullopt, InvertedIndexParams(), false)
                  .has_value());
  auto found = search();
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ((*found)->num_rows(), 1);
}

TEST(FtsExecTest, ReplacingChildren) {
  const auto empty = query::empty_exec(quarn_index::fts_schema());
  const FullTextSearchQuery q{{"desc"}, "red", std::nullopt, std::nullopt};
  auto filtered = FtsExec::make(nullptr, {}, q, FilteredRowIds{empty});
  ASSERT_EQ(filtered->children().size(), 1u);
  auto replaced = filtered->with_new_children({empty});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)->children().size(), 1u);
  auto dropped = filtered->with_new_children({});
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE((*dropped)->children().empty());
  auto none = FtsExec::make(nullptr, {}, q, NoPrefilterSource{});
  EXPECT_THAT(none->with_new_children({empty}).error().to_string(),
              ::testing::HasSubstr("Unexpected prefilter source"));
  EXPECT_THAT(filtered->with_new_children({empty, empty}).error().to_string(),
              ::testing::HasSubstr("Unexpected number of children"));
  auto flat = FlatFtsExec::make(nullptr, {FtsColumnInput{"desc", {}, empty}}, q);
  EXPECT_EQ(flat->children().size(), 1u);
  EXPECT_THAT(flat->with_new_children({}).error().to_string(),
              ::testing::HasSubstr("Unexpected number of children"));
  EXPECT_EQ(filtered->display(), "Fts: query=red");
  EXPECT_EQ(flat->display(), "FlatFts: query=red");
  EXPECT_EQ(full_text_query_debug(q),
            "FullTextSearchQuery { columns: [\"desc\"], query: \"red\", limit: None, wand_factor: None }");
}

}  // namespace
}  // namespace quarn
