#include "quarn-io/object_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/store_ops.h"

namespace quarn_io {
namespace {

using objstore::testing::CountingStore;
using objstore::testing::FaultInjectingStore;
using objstore::testing::Operation;

class LocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() /
            ("quarn-io-reader-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(file_) << "0123456789abcdefghij";
    path_ = *Path::from_absolute_path(file_);
  }
  void TearDown() override { std::filesystem::remove(file_); }
  std::filesystem::path file_;
  Path path_;
};

TEST_F(LocalFile, RangesAndShortReads) {
  auto reader = open_object_reader(*local_store(), path_);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(is_local_reader(**reader));
  EXPECT_EQ((*reader)->io_parallelism(), 8u);
  EXPECT_EQ(*(*reader)->size(), 20u);
  EXPECT_EQ((*reader)->get_range({2, 5})->to_string(), "234");
  EXPECT_TRUE((*reader)->get_range({10, 10})->empty());
  auto past = (*reader)->get_range({16, 24});
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().to_string().find("failed to fill whole buffer. Expected 8 bytes, got 4"),
            std::string::npos);
  EXPECT_EQ((*reader)->get_all()->to_string(), "0123456789abcdefghij");
}

TEST_F(LocalFile, MissingFileIsNotFound) {
  Path nope = *Path::from_absolute_path(file_.string() + "-nope");
  auto missing = open_object_reader(*local_store(), nope);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::NotFound);
  EXPECT_EQ(missing.error().text(), nope.as_str());
}

TEST_F(LocalFile, FileObjectStoreReadsThroughTheStore) {
  auto resolved = resolve_local_path(file_.string(), "file-object-store");
  ASSERT_TRUE(resolved.has_value());
  auto reader = open_with_size(*resolved->store, resolved->path, 20);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(is_local_reader(**reader));
  EXPECT_EQ((*reader)->get_range({0, 4})->to_string(), "0123");
  EXPECT_EQ((*reader)->io_parallelism(), 64u);
}

struct Cloud {
  std::shared_ptr<objstore::ObjectStore> memory = objstore::new_memory_store();
  std::shared_ptr<FaultInjectingStore> faults = std::make_shared<FaultInjectingStore>(memory);
  std::shared_ptr<CountingStore> counted = std::make_shared<CountingStore>(faults);
  Cloud() { (void)memory->put(Path::from("o"), objstore::Bytes(std::string(100, 'x'))); }
  ReaderPtr reader(size_t retries = 3) {
    return make_cloud_reader(counted, Path::from("o"), std::nullopt, 64, retries);
  }
};

TEST(CloudReader, SizeIsAskedOnceEvenConcurrently) {
  Cloud c;
  c.faults->delay(Operation::Head, std::chrono::milliseconds(20));
  auto reader = c.reader();
  std::thread other([&] { EXPECT_EQ(*reader->size(), 100u); });
  EXPECT_EQ(*reader->size(), 100u);
  other.join();
  EXPECT_EQ(c.counted->count(Operation::Head), 1u);
}

TEST(CloudReader, FailedRequestsAreRetriedSilentlyFourTimesInAll) {
  Cloud c;
  c.faults->fail_next(Operation::GetRange, 3, objstore::Error::generic("m", "flaky"));
  EXPECT_EQ(c.reader()->get_range({0, 10})->size(), 10u);
  c.faults->clear();
  c.counted->reset();
  c.faults->fail_next(Operation::GetRange, 4, objstore::Error::generic("m", "down"));
  EXPECT_FALSE(c.reader()->get_range({0, 10}).has_value());
  EXPECT_EQ(c.counted->count(Operation::GetRange), 4u);
}

// A body that arrives short is a failed download: retried with a new request, never
// handed out short.
TEST(CloudReader, ShortBodiesAreRetriedThenFail) {
  Cloud c;
  for (size_t n = 1; n <= 3; ++n) c.faults->short_read_nth(n, 5);
  EXPECT_EQ(c.reader(3)->get_range({0, 10})->size(), 10u);
  EXPECT_EQ(c.counted->count(Operation::GetRange), 4u);
  c.faults->clear();
  for (size_t n = 1; n <= 4; ++n) c.faults->short_read_nth(n, 5);
  EXPECT_FALSE(c.reader(3)->get_range({0, 10}).has_value());
}

}  // namespace
}  // namespace quarn_io
