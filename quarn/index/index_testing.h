#pragma once

// Small real tables for the index-management tests, in a temporary folder, written through
// the insert path: any schema, or the image-like table of `image_schema`.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"

namespace quarn::testing {

// The embedding width of the image table.
inline constexpr int32_t kImageVectorWidth = 768;

// id (Utf8, not null), embedding (FixedSizeList of 768 nullable Float32), s (struct of
// x: Int32), tags (List of Utf8), large (LargeUtf8).
inline columnar::SchemaRef image_schema() {
  using columnar::DataType;
  using columnar::Field;
  return columnar::Schema::make({
      Field::make("id", DataType::utf8(), /*nullable=*/false),
      Field::make("embedding", DataType::fixed_size_list(Field::make("item", DataType::float32()),
                                                         kImageVectorWidth)),
      Field::make("s", DataType::struct_({Field::make("x", DataType::int32())})),
      Field::make("tags", DataType::list(Field::make("item", DataType::utf8()))),
      Field::make("large", DataType::large_utf8()),
  });
}

// The 32-hex-digit id of row i, in an order unrelated to i.
inline std::string image_id(uint32_t i) {
  const uint64_t mixed = (uint64_t(i) * 0x9E3779B97F4A7C15ull) ^ 0x5bd1e995u;
  return fmt::format("{:016x}{:016x}", mixed, uint64_t(i));
}

// Rows [first, first + n) of `image_schema`: s.x = n - 1 - i, every tag list ["t"].
inline columnar::RecordBatchRef image_rows(uint32_t first, uint32_t n) {
  std::vector<std::string> ids;
  std::vector<int32_t> xs;
  std::vector<int32_t> offsets{0};
  for (uint32_t i = first; i < first + n; ++i) {
    ids.push_back(image_id(i));
    xs.push_back(int32_t(first + n - 1 - i));
    offsets.push_back(offsets.back() + 1);
  }
  std::vector<std::string_view> views(ids.begin(), ids.end());
  std::vector<std::string_view> tag_items(n, "t");
  const columnar::SchemaRef schema = image_schema();
  auto embedding = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>(size_t(n) * kImageVectorWidth, 0.5f)),
      kImageVectorWidth);
  auto s = *columnar::StructArray::make(schema->field(2)->type().fields(),
                                        {columnar::Int32Array::from(std::move(xs))});
  auto tags = *columnar::ListArray::make(std::move(offsets), columnar::StringArray::from(tag_items),
                                         std::nullopt, schema->field(3)->type().value_field());
  return *columnar::RecordBatch::make(schema,
                                      {columnar::StringArray::from(views), embedding, s, tags,
                                       columnar::LargeStringArray::from(views)},
                                      n);
}

class IndexTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-index-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The batches written as the first version of a new table, opened.
  DatasetPtr write(const columnar::SchemaRef& schema,
                   std::vector<columnar::RecordBatchRef> batches) {
    quarn_core::Schema table = *quarn_core::schema_from_arrow(*schema);
    quarn_core::schema_assign_field_ids(table);
    InsertBuilder builder{dir_.string(), nullptr};
    auto written = insert_builder_execute(
        builder, table, {schema, quarn_sql::BatchStream::from_values(std::move(batches))});
    EXPECT_TRUE(written.has_value()) << written.error();
    auto opened = DatasetBuilder::from_uri(dir_.string()).load();
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::make_shared<const Dataset>(std::move(*opened));
  }

  // The files under the table's index folder, as paths relative to it.
  std::vector<std::string> index_files() const {
    std::vector<std::string> files;
    const auto root = dir_ / "_indices";
    if (!std::filesystem::exists(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.is_regular_file())
        files.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::filesystem::path dir_;
};

}  // namespace quarn::testing
