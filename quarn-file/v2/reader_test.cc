#include "quarn-file/v2/reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/columnar/compute/selection.h"
#include "quarn-file/v2/file_testing.h"

namespace quarn_file::v2 {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::collect;
using testing::expect_rows;
using testing::iota;
using testing::MemoryFile;

constexpr int64_t kRows = 300;

struct Fixture {
  MemoryFile file;
  columnar::RecordBatchRef batch = testing::sample_batch(kRows);

  explicit Fixture(uint64_t page_rows = 64) {
    auto layout = file.layout(testing::v2_column_count(*batch->schema()));
    auto laid = testing::lay_out_v2_batch(*layout, *batch, page_rows);
    EXPECT_TRUE(laid.has_value()) << laid.error().to_string();
  }

  std::shared_ptr<const FileReader> open() {
    auto reader = open_file_reader(file.scheduler(), std::nullopt, nullptr, {}, {});
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    return *reader;
  }
};

TEST(FileReader, EveryReadFormGivesTheWrittenRows) {
  Fixture f;
  auto reader = f.open();
  EXPECT_EQ(reader->num_rows(), uint64_t(kRows));
  EXPECT_EQ(reader->base_projection().column_indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  struct Case {
    ReadBatchParams params;
    std::vector<uint32_t> rows;
  };
  const std::vector<Case> cases = {
      {ReadBatchParams::range_full(), iota(0, kRows)},
      {ReadBatchParams::range(10, 200), iota(10, 200)},
      {ReadBatchParams::range(64, 64), {}},
      {ReadBatchParams::range_to(kRows), iota(0, kRows)},
      {ReadBatchParams::range_from(kRows - 1), {kRows - 1}},
      {ReadBatchParams::indices(columnar::UInt32Array::from({7, 2, 7, 299, 0})), {7, 2, 7, 299, 0}},
  };
  for (const auto& c : cases) {
    for (uint32_t read_ahead : {1u, 4u}) {
      auto stream = reader->read_stream(c.params, 50, read_ahead, "");
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      auto got = collect(std::move(*stream));
      ASSERT_NE(got, nullptr) << quarn_core::debug_read_batch_params(c.params);
      expect_rows(*got, *f.batch, c.rows);
    }
  }
}

TEST(FileReader, BatchTasksHoldAtMostTheBatchSize) {
  Fixture f;
  auto tasks = f.open()->read_tasks(ReadBatchParams::range(5, 130), 50, std::nullopt, "");
  ASSERT_TRUE(tasks.has_value());
  std::vector<uint32_t> sizes;
  while (auto task = (*tasks)->next()) {
    sizes.push_back(task->num_rows);
    ASSERT_TRUE(task->task().has_value());
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{50, 50, 25}));
}

TEST(FileReader, ProjectionsByNameAndByFieldId) {
  Fixture f;
  auto reader = f.open();
  const auto& schema = *reader->metadata().file_schema;
  // Pre-order: id 0, score 1, s 2, s.x 3, s.flag 4, vec 5.
  std::vector<std::string> nested = {"s.x"};
  auto by_name = reader_projection_from_names(schema, nested);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->column_indices, (std::vector<uint32_t>{2, 3}));
  std::vector<std::string> two = {"vec", "id"};
  auto reordered = reader_projection_from_names(schema, two);
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->column_indices, (std::vector<uint32_t>{5, 0}));
  auto stream =
      reader->read_stream_projected(ReadBatchParams::range_to(100), 64, 2, *reordered, "");
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  EXPECT_EQ(stream->schema->fields()[0]->name(), "vec");
  auto got = collect(std::move(*stream));
  ASSERT_NE(got, nullptr);
  expect_rows(*got, *f.batch, iota(0, 100));

  std::vector<std::string> unknown = {"nope"};
  auto missing = reader_projection_from_names(schema, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Column nope does not exist");

  // Field ids map to the columns the caller recorded; an id it lacks adds nothing.
  auto projected = std::make_shared<const quarn_core::Schema>(
      quarn_core::schema_project_by_ids(schema, {1, 5}, false));
  auto by_id = reader->reader_projection_from_field_ids(projected, {{1, 1}, {5, 5}, {9, 9}});
  EXPECT_EQ(by_id.column_indices, (std::vector<uint32_t>{1, 5}));
  auto by_id_read = reader->read_stream_projected(
      ReadBatchParams::indices(columnar::UInt32Array::from({3, 1})), 10, 1, by_id, "");
  ASSERT_TRUE(by_id_read.has_value());
  auto rows = collect(std::move(*by_id_read));
  ASSERT_NE(rows, nullptr);
  expect_rows(*rows, *f.batch, {3, 1});
}

TEST(FileReader, BadRequestsFailBeforeAnyRead) {
  Fixture f;
  auto reader = f.open();
  f.file.store->reset();
  struct Case {
    ReadBatchParams params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ReadBatchParams::range_from(kRows), "cannot read RangeFrom(300..) from file with 300 rows"},
      {ReadBatchParams::range(0, kRows + 1), "cannot read Range(0..301) from file with 300 rows"},
      {ReadBatchParams::range_to(kRows + 1), "cannot read RangeTo(..301) from file with 300 rows"},
      {ReadBatchParams::range(20, 10), "cannot read Range(20..10): the range starts after its end"},
      {ReadBatchParams::indices(
           columnar::UInt32Array::from(std::vector<std::optional<uint32_t>>{1, std::nullopt, 2})),
       "Null value in indices array"},
  };
  for (const auto& c : cases) {
    auto tasks = reader->read_tasks(c.params, 10, std::nullopt, "");
    ASSERT_FALSE(tasks.has_value()) << c.message;
    EXPECT_EQ(tasks.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(tasks.error().to_string().find(c.message) != std::string::npos, true)
        << tasks.error().to_string();
  }
  auto take = reader->read_tasks(ReadBatchParams::indices(columnar::UInt32Array::from({1, 300})),
                                 10, std::nullopt, "");
  ASSERT_FALSE(take.has_value());
  EXPECT_NE(take.error().to_string().find("from file with 300 rows"), std::string::npos);

  ReaderProjection twice{reader->base_projection().schema, {0, 0}};
  ReaderProjection beyond{reader->base_projection().schema, {5, 6}};
  ReaderProjection none{std::make_shared<const quarn_core::Schema>(), {}};
  EXPECT_EQ(validate_read_projection(twice, 6).error().to_string().find(
                "The projection specified the column index 0 more than once") != std::string::npos,
            true);
  EXPECT_NE(validate_read_projection(beyond, 6).error().to_string().find(
                "The projection specified the column index 6 but there are only 6 columns in the "
                "file"),
            std::string::npos);
  EXPECT_NE(
      validate_read_projection(none, 6).error().to_string().find(
          "Attempt to read zero columns from the file, at least one column must be specified"),
      std::string::npos);
  EXPECT_FALSE(reader->read_tasks(ReadBatchParams::range_full(), 10, twice, "").has_value());
  EXPECT_EQ(f.file.store->total(), 0u);
}

TEST(FileReader, OpenCostsTwoRequestsAndACachedOneNone) {
  Fixture f;
  const std::string bytes = f.file.bytes();
  f.file.store->reset();
  auto scheduler = f.file.scheduler();
  f.file.store->reset();
  quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(8),
                                      std::nullopt};
  auto metadata = cached_v2_reader_metadata(scheduler, cache);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  EXPECT_EQ(f.file.store->total(), 2u);
  f.file.store->reset();
  auto again = cached_v2_reader_metadata(scheduler, cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), metadata->get());
  EXPECT_EQ(f.file.store->total(), 0u);

  const auto& m = **metadata;
  EXPECT_EQ(m.num_rows, uint64_t(kRows));
  EXPECT_EQ(m.column_infos->size(), 6u);
  EXPECT_EQ(m.file_buffers.size(), 1u);
  EXPECT_EQ(m.num_footer_bytes, bytes.size() - m.file_buffers[0].position);
  EXPECT_EQ(m.num_data_bytes, m.file_buffers[0].position);
  EXPECT_EQ(m.major_version, 0);
  EXPECT_EQ(m.minor_version, 3);
  EXPECT_EQ(file_version_from_footer(m).value(), QuarnFileVersion::V2_0);
}

}  // namespace
}  // namespace quarn_file::v2
