/*
 * Checks the defaults that writes, table opening and fragment reads start from, by calling each
 * function and comparing plain values. The builder tests work on settings alone and load no table.
 * The batch size tests write a small file and open it; since the result can depend on an
 * environment variable, each of them skips itself unless the process was started with the setting
 * it needs.
 */
#include "quarn/dataset/write/write_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quarn-table/commit.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/fragment_reader.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_table::Fragment;

TEST(WriteDefaults, EveryWriteStartsFromTheDocumentedLimitsAndANoopProgress) {
  const WriteSettings settings = write_settings_default();
  EXPECT_EQ(settings.rows_per_file_limit, 1048576u);
  EXPECT_EQ(settings.rows_per_group, 1024u);
  // 90 GiB: 90 * 2^30 = 96,636,764,160 bytes. The number is spelled out so that a change of the
  // constant shows up here.
  EXPECT_EQ(settings.bytes_per_file_limit, 96636764160u);
  ASSERT_NE(settings.progress, nullptr);
  EXPECT_EQ(settings.progress->debug(), "NoopFragmentWriteProgress");
  EXPECT_TRUE(settings.progress->begin(Fragment{}).has_value());
  EXPECT_TRUE(settings.progress->complete(Fragment{}).has_value());
}

TEST(OpenDefaults, ABuilderFromAUriCountsCacheEntriesAndLeavesTheRestToLoading) {
  const DatasetBuilder builder = dataset_builder_from_uri("memory://t");
  EXPECT_EQ(builder.index_cache_capacity(), 256u);
  EXPECT_EQ(builder.metadata_cache_capacity(), 256u);
  EXPECT_EQ(builder.session(), nullptr);
  EXPECT_EQ(builder.commit_handler(), nullptr);
  EXPECT_FALSE(builder.store_params().store_wrapper);
}

TEST(OpenDefaults, MergedOpenParamsTakeTheCapacitiesAlwaysAndTheRestWhereGiven) {
  const SessionPtr mine = new_session();
  const auto handler = quarn_table::unsafe_commit_handler();
  DatasetBuilder builder = dataset_builder_from_uri("memory://t");
  builder.with_session(mine).with_commit_handler(handler);

  // Session, handler and store parameters stay unset here, so the merged builder has to keep
  // `mine` and `handler` while the capacities move from 256 to 7 and 9.
  OpenParams sparse;
  sparse.index_cache_capacity = 7;
  sparse.metadata_cache_capacity = 9;
  const DatasetBuilder kept = merge_write_open_params(builder, sparse);
  EXPECT_EQ(kept.index_cache_capacity(), 7u);
  EXPECT_EQ(kept.metadata_cache_capacity(), 9u);
  EXPECT_EQ(kept.session(), mine);
  EXPECT_EQ(kept.commit_handler(), handler);
  EXPECT_EQ(builder.index_cache_capacity(), 256u);  // a copy: the builder is unchanged

  OpenParams full = sparse;
  full.session = new_session();
  full.commit_handler = quarn_table::unsafe_commit_handler();
  full.store_params = quarn_io::ObjectStoreParams{};
  full.store_params->block_size = 4096;
  const DatasetBuilder replaced = merge_write_open_params(builder, full);
  EXPECT_EQ(replaced.session(), full.session);
  EXPECT_EQ(replaced.commit_handler(), full.commit_handler);
  EXPECT_EQ(replaced.store_params().block_size, std::optional<uint64_t>(4096));
}

class FragmentReadBatchSize : public ::testing::Test {
 protected:
  // Writes 8 rows as batches of 3, 3 and 2, opens them as one fragment and asks for its read size.
  // A legacy file gives 3, the length of its first batch; the other layout leaves the choice to
  // the setting or the default.
  uint64_t batch_size_of(bool legacy) {
    const std::vector<uint32_t> batches = {3, 3, 2};
    Fragment fragment{0, {fixture_.write_file(legacy, {0}, batches)}, {}, {}, 8};
    auto reader = fixture_.fragment(fragment).open(fixture_.projection({0}), {});
    EXPECT_TRUE(reader.has_value()) << reader.error();
    auto size = fragment_read_batch_size(*reader);
    EXPECT_TRUE(size.has_value()) << size.error();
    // A failure has been reported above; 0 matches none of the expected sizes.
    return size.value_or(0);
  }
  testing::FragmentFixture fixture_;
};

// Also run in a process of its own with the setting removed (quarn/CMakeLists.txt).
TEST_F(FragmentReadBatchSize, ALegacyFilesBatchLengthElseTenTwentyFourRowsWhenUnset) {
  if (std::getenv("QUARN_DEFAULT_BATCH_SIZE") != nullptr) GTEST_SKIP() << "the setting is set";
  EXPECT_EQ(batch_size_of(/*legacy=*/true), 3u);
  EXPECT_EQ(batch_size_of(/*legacy=*/false), 1024u);
}

// Own process: QUARN_DEFAULT_BATCH_SIZE=100.
TEST_F(FragmentReadBatchSize, BatchSizeFromTheEnvironmentWhenTheReaderRecordsNone) {
  const char* set = std::getenv("QUARN_DEFAULT_BATCH_SIZE");
  // The comparison is with the exact text 100, because the expected size below is fixed to it.
  if (set == nullptr || std::string_view(set) != "100") GTEST_SKIP() << "needs the setting 100";
  EXPECT_EQ(batch_size_of(/*legacy=*/true), 3u);
  EXPECT_EQ(batch_size_of(/*legacy=*/false), 100u);
}

}  // namespace
}  // namespace quarn
