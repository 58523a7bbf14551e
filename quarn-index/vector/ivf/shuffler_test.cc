#include "quarn-index/vector/ivf/shuffler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quarn-index/vector/test_batches.h"
#include "quarn-index/vector/transform.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnErrorKind;
using testing::make_batch;

columnar::RecordBatchRef run(std::uint32_t partition, std::vector<std::uint64_t> row_ids) {
  const std::vector<std::uint32_t> ids(row_ids.size(), partition);
  std::vector<std::uint8_t> codes;
  for (const auto id : row_ids) codes.insert(codes.end(), {static_cast<std::uint8_t>(id), 9});
  return make_batch(
      {{"_rowid", columnar::UInt64Array::from(std::move(row_ids))},
       {std::string(kPartIdColumn), columnar::UInt32Array::from(std::span(ids))},
       {"__pq_code",
        fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)), 2).value()}});
}

TEST(LegacyShuffler, DefaultsAndTemporaryFolder) {
  auto shuffler = legacy_shuffler_new(4, std::nullopt, std::nullopt);
  ASSERT_TRUE(shuffler.has_value()) << shuffler.error().to_string();
  EXPECT_EQ(shuffler->prefix, "sorted");
  EXPECT_TRUE(shuffler->unsorted_files.empty());
  const std::filesystem::path folder = shuffler->temp_folder->path();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  *shuffler = LegacyShuffler{};
  EXPECT_FALSE(std::filesystem::exists(folder));

  const auto given =
      legacy_shuffler_new(2, objstore::Path::from("tmp/x"), std::string("chunk")).value();
  EXPECT_EQ(given.output_dir.as_str(), "tmp/x");
  EXPECT_EQ(given.prefix, "chunk");
  EXPECT_EQ(given.temp_folder, nullptr);
}

TEST(LegacyShuffler, OneListPerPartitionWithRows) {
  LegacyChunkState state{{2, 0, 3, 0}, {}};
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(2, {20, 21})).has_value());
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(0, {1, 2})).has_value());
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(2, {22})).has_value());
  ASSERT_TRUE(shuffle_partitions_v1(state, *run(3, {}).get()).has_value());  // empty: ignored

  const auto refused = shuffle_partitions_v1(state, *run(1, {5}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "partition size was zero but received data for partition 1");
  EXPECT_EQ(shuffle_partitions_v1(state, *run(4, {5})).error().kind(), QuarnErrorKind::Index);

  const auto lists = partition_builders_to_lists(state);
  ASSERT_TRUE(lists.has_value()) << lists.error().to_string();
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0]->length(), 1);
  EXPECT_EQ((*lists)[0]->value(0)->length(), 2);
  const auto second = columnar::downcast<columnar::StructArray>((*lists)[1]->value(0));
  ASSERT_EQ(second->length(), 3);
  EXPECT_EQ(*second->field(0), *columnar::UInt64Array::from({20, 21, 22}));
  EXPECT_TRUE(state.builders.empty());
}

TEST(LegacyShuffler, RefusesOtherColumns) {
  LegacyChunkState state{{1}, {}};
  const auto text = make_batch({{std::string(kPartIdColumn), columnar::UInt32Array::from({0})},
                                {"name", columnar::StringArray::from({"a"})}});
  const auto refused = shuffle_partitions_v1(state, *text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Unexpected column type in shuffled file: Utf8");
  const auto floats = make_batch({{std::string(kPartIdColumn), columnar::UInt32Array::from({0})},
                                  {"vec", testing::floats({1, 2}, 2)}});
  EXPECT_EQ(shuffle_partitions_v1(state, *floats).error().text(),
            "Unexpected fixed size list item type in shuffled file: Float32");
  const auto no_ids = make_batch({{"_rowid", columnar::UInt64Array::from({1})}});
  EXPECT_EQ(shuffle_partitions_v1(state, *no_ids).error().text(), "Partition ID column not found");
}

}  // namespace
}  // namespace quarn_index
