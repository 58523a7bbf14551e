// A full-text index on a text column of a real table, end to end: created through index
// creation with either parameter record, opened through the session's index cache,
// searched, reported, and updated with the rows of an appended fragment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/columnar/builder.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-index/scalar/inverted/search.h"
#include "quarn/dataset/indices.h"
#include "quarn/index/create.h"
#include "quarn/index/index_testing.h"
#include "quarn/index/load.h"
#include "quarn/index/statistics.h"
#include "quarn/index/store.h"
#include "quarn/index/training_source.h"

namespace quarn {
namespace {

using quarn_index::EngineIndexType;
using quarn_index::SargableQuery;

// id (Utf8, not null) and desc (Utf8, nullable): the image table's text columns.
columnar::SchemaRef described_schema() {
  return columnar::Schema::make({
      columnar::Field::make("id", columnar::DataType::utf8(), false),
      columnar::Field::make("desc", columnar::DataType::utf8()),
  });
}

columnar::RecordBatchRef described_rows(std::vector<std::optional<std::string_view>> descs,
                                        uint32_t first) {
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < descs.size(); ++i) ids.push_back(testing::image_id(first + i));
  std::vector<std::string_view> id_views(ids.begin(), ids.end());
  return columnar::RecordBatch::make(
             described_schema(),
             {columnar::StringArray::from(id_views),
              columnar::StringArray::from(std::span<const std::optional<std::string_view>>(descs))})
      .value();
}

SargableQuery full_text(std::string text) {
  return SargableQuery::full_text_search(
      quarn_index::FullTextSearchQuery{{"desc"}, std::move(text), {}, {}});
}

class InvertedIndexTable : public testing::IndexTable {
 protected:
  // Four rows in fragment 0, indexed on `desc` as "desc_idx".
  void create_on_desc(const IndexParams& params, EngineIndexType type) {
    dataset_ = *write(described_schema(),
                      {described_rows({"a red kite", "blue sea", std::nullopt, "red sea"}, 0)});
    const std::vector<std::string> columns{"desc"};
    auto created = create_index(dataset_, columns, type, std::nullopt, params, false);
    ASSERT_TRUE(created.has_value()) << created.error();
    auto list = load_indices(dataset_);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ((*list)->size(), 1u);
    EXPECT_EQ((*list)->front().name, "desc_idx");
    uuid_ = base::Uuid((*list)->front().uuid).to_string();
  }

  std::vector<uint64_t> search(const ScalarIndexPtr& index, std::string text) {
    auto found = index->search(full_text(std::move(text)));
    EXPECT_TRUE(found.has_value()) << found.error();
    if (!found) return {};
    EXPECT_EQ(found->kind, quarn_index::SearchOutcomeKind::Exact);
    return found->row_ids.row_ids().value();
  }

  // Appends two rows, which land in fragment 1, and returns their rows of `desc` with row
  // ids, as optimisation reads the rows an index does not cover.
  quarn_index::BatchStream append_and_read_new_rows() {
    WriteSettings append;
    append.mode = TableWriteMode::Append;
    InsertBuilder builder{std::make_shared<const Dataset>(dataset_), &append};
    auto schema = *quarn_core::schema_from_arrow(*described_schema());
    auto written = insert_builder_execute(
        builder, schema,
        {described_schema(),
         quarn_sql::BatchStream::from_values({described_rows({"red balloon", "green sea"}, 4)})});
    EXPECT_TRUE(written.has_value()) << written.error();
    dataset_ = *written;
    auto rows = scan_training_column(std::make_shared<const Dataset>(dataset_), "desc", 4096,
                                     /*sorted=*/false);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return std::move(*rows).and_then(
        [](columnar::RecordBatchRef batch) -> Result<columnar::RecordBatchRef> {
          auto ids = columnar::downcast<columnar::UInt64Array>(batch->column(1));
          columnar::BooleanBuilder fresh;
          for (uint64_t id : ids->values()) fresh.append((id >> 32) == 1);
          auto kept = columnar::compute::filter_record_batch(*batch, *fresh.finish());
          if (!kept) return std::unexpected(quarn_core::arrow_error_to_quarn_error(kept.error()));
          return std::move(*kept);
        });
  }

  void check_index() {
    auto loaded = load_index_cached(dataset_, "desc", uuid_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_NE((*loaded)->as_any().as<quarn_index::InvertedIndex>(), nullptr);
    EXPECT_EQ((*loaded)->index_type(), EngineIndexType::Inverted);
    EXPECT_EQ(search(*loaded, "red"), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(search(*loaded, "sea kite"), (std::vector<uint64_t>{0, 1, 3}));
    // The session keeps it: a second open is the same object.
    EXPECT_EQ(load_index_cached(dataset_, "desc", uuid_).value(), *loaded);

    auto text = index_statistics(dataset_, "desc_idx");
    ASSERT_TRUE(text.has_value()) << text.error();
    const auto stats = nlohmann::json::parse(*text);
    EXPECT_EQ(stats["index_type"], "Inverted");
    EXPECT_EQ(stats["indices"][0], (nlohmann::json{{"num_docs", 3}, {"num_tokens", 5}}));

    // The update of the appended rows, written where optimisation would put a new delta.
    const std::string next = base::Uuid::new_v4().to_string();
    auto store = index_store_for(dataset_, next);
    ASSERT_TRUE(store.has_value()) << store.error();
    auto updated = (*loaded)->update(append_and_read_new_rows(), **store);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    auto reopened = quarn_index::inverted_index_load(*store);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    const ScalarIndexPtr after = *reopened;
    const uint64_t fragment1 = uint64_t(1) << 32;
    EXPECT_EQ(search(after, "red"), (std::vector<uint64_t>{0, 3, fragment1}));
    EXPECT_EQ(search(after, "green"), (std::vector<uint64_t>{fragment1 + 1}));
    EXPECT_EQ(after->calculate_included_frags().value().to_vector(), (std::vector<uint32_t>{0, 1}));
  }

  Dataset dataset_;
  std::string uuid_;
};

TEST_F(InvertedIndexTable, CreatedWithTheFullTextRecord) {
  create_on_desc(InvertedIndexParams(), EngineIndexType::Inverted);
  check_index();
}

TEST_F(InvertedIndexTable, CreatedWithTheScalarRecordOfTheInvertedKind) {
  create_on_desc(ScalarIndexParams(ScalarIndexKind::Inverted), EngineIndexType::Inverted);
  check_index();
}

}  // namespace
}  // namespace quarn
