/*
 * Checks pool limits through reservations, the parsing of pool settings, and the spill files that
 * operators can fall back on. The limit tests follow running totals, so each expected number
 * depends on the calls before it. The disk test writes real temporary files and checks when their
 * folders exist.
 */
#include "platform/query/memory_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/query/disk_manager.h"
#include "platform/query/exec_test_util.h"
#include "platform/query/physical_expr.h"

namespace query {
namespace {
using namespace query::testing;

TEST(MemoryPool, GreedyRefusesPastLimitAndFreesOnDestroy) {
  auto pool = make_greedy_pool(100);
  {
    MemoryReservation a = MemoryConsumer("a").register_with(pool);
    ASSERT_TRUE(a.try_grow(60));
    MemoryReservation b = MemoryConsumer("b").register_with(pool);
    auto refused = b.try_grow(50);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ResourcesExhausted);
    EXPECT_EQ(
        refused.error().to_string(),
        "Resources exhausted: Failed to allocate additional 50 bytes for b with 0 bytes already "
        "allocated - maximum available is 40");
    // Exactly the 40 bytes left: a request equal to the remainder passes.
    EXPECT_TRUE(b.try_grow(40));
    a.shrink(10);
    // 60 - 10 + 40 = 90; the resize below then leaves 50 + 10 = 60.
    EXPECT_EQ(pool->reserved(), 90u);
    EXPECT_TRUE(b.try_resize(10));
    EXPECT_EQ(pool->reserved(), 60u);
  }
  // Both reservations ended with the block, while `pool` keeps the pool alive.
  EXPECT_EQ(pool->reserved(), 0u);
}

TEST(MemoryPool, FairSpillPoolSharesAmongSpillers) {
  auto pool = make_fair_spill_pool(100);
  MemoryReservation fixed = MemoryConsumer("fixed").register_with(pool);
  ASSERT_TRUE(fixed.try_grow(20));
  MemoryReservation s1 = MemoryConsumer("s1", true).register_with(pool);
  MemoryReservation s2 = MemoryConsumer("s2", true).register_with(pool);
  // 80 left for two spillers: 40 each.
  EXPECT_TRUE(s1.try_grow(40));
  EXPECT_FALSE(s1.try_grow(1));
  EXPECT_TRUE(s2.try_grow(40));
  // The unspillable consumer cannot take what the spillers hold.
  EXPECT_FALSE(fixed.try_grow(1));
  // Leaves 20 + 40 = 60 bytes in use, so the unspillable consumer has room for 40 more.
  s1.free();
  EXPECT_TRUE(fixed.try_grow(10));
}

TEST(MemoryPool, Settings) {
  EXPECT_EQ(must(pool_from_settings(std::nullopt, std::nullopt))->limit(), std::nullopt);
  auto fair = must(pool_from_settings("1024", std::nullopt));
  EXPECT_EQ(fair->name(), "fair(1024)");
  // Being set at all bypasses spilling, whatever the value says.
  for (const char* bypass : {"true", "false", ""})
    EXPECT_EQ(must(pool_from_settings("1024", bypass))->name(), "greedy(1024)") << bypass;
  EXPECT_EQ(must(parse_memory_pool_size("2048")), 2048u);
  // No digits, a sign, a trailing blank and a base prefix: the whole text has to be decimal
  // digits.
  for (const char* text : {"", "-1", "1 ", "0x10"})
    EXPECT_FALSE(parse_memory_pool_size(text)) << text;
  auto bad = pool_from_settings("10k", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Configuration);
}

TEST(DiskManager, SpillRoundTripAndCleanUp) {
  std::filesystem::path dir;
  {
    auto disk = must(DiskManager::make());
    auto file = must(disk->create_tmp_file("sort run"));
    dir = file->path().parent_path();
    auto b = batch({"a", "s"}, {i64({1, std::nullopt, 3}), str({"x", std::nullopt, "zz"})});
    auto sliced = must(lift(b->slice(1, 2)));
    // Both batches go into one file and must come back as two, in order, nulls included.
    must(write_spill(*file, {b, sliced}));
    auto back = must(read_spill(*file, b->schema()));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(*back[0], *b);
    EXPECT_EQ(*back[1], *sliced);
    // A damaged file is an error, not a crash.
    std::filesystem::resize_file(file->path(), 20);
    EXPECT_FALSE(read_spill(*file, b->schema()));
  }
  // The manager and the file went out of scope with the block.
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A manager that never spills makes no folder, so a manager kept to the end of the
  // process leaves nothing behind.
  const auto base =
      std::filesystem::temp_directory_path() / ("quarn-spill-base-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  {
    auto idle = must(DiskManager::make(base));
    // Checked while the manager is alive, so an empty base means no folder was made, not that one
    // was cleaned up.
    EXPECT_TRUE(std::filesystem::is_empty(base));
  }
  std::filesystem::remove_all(base);
  // Only asking a disabled manager for a file fails, with the same error kind as a refusing pool.
  auto refused = DiskManager::disabled()->create_tmp_file("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ResourcesExhausted);
}

}  // namespace
}  // namespace query
