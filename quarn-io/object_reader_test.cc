#include "quarn-io/object_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/cloud/flaky_object_server_testing.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/s3_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/store_ops.h"
#include "quarn-io/traced.h"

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
  auto all = (*reader)->get_all();
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(all->to_string(), "0123456789abcdefghij");
}

// Reads of 4 KiB and more go to reused buffers (and new ones of 64 KiB and more are made
// present before the read): a buffer taken again after its last holder let go, on the
// same or on another thread, holds exactly the bytes of its new range, whatever the
// previous range left in it.
TEST(LocalReader, ReusedReadBuffersHoldExactlyTheirRange) {
  auto file =
      std::filesystem::temp_directory_path() / ("quarn-io-reuse-" + std::to_string(::getpid()));
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131 + i / 4099) & 0xff);
  std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  auto reader = open_local_reader(*Path::from_absolute_path(file), 4096);
  ASSERT_TRUE(reader.has_value());
  const std::vector<Range> ranges = {
      {0, 4096},          {7, 4096 + 7},      {1, 65537},         {65536, 131072},
      {3, (1 << 20) + 3}, {5, (1 << 20) - 5}, {1 << 20, 3 << 20}, {(2 << 20) + 9, 3 << 20}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass) {
        for (size_t i = 0; i < ranges.size(); ++i) {
          const Range& r = ranges[(i + size_t(t)) % ranges.size()];
          auto got = (*reader)->get_range(r);
          if (!got || got->to_string() != content.substr(r.start, r.size())) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::filesystem::remove(file);
}

// Buffers that no one holds go back to the system once idle, from the shared pool and from
// the cache of each thread, whether the thread still runs (and reads on meanwhile) or lies
// idle; a reader taking buffers while they are trimmed still gets exactly its bytes.
TEST(LocalReader, IdleReadBuffersGoBackToTheSystem) {
  auto file =
      std::filesystem::temp_directory_path() / ("quarn-io-trim-" + std::to_string(::getpid()));
  std::string content(2 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 29 + i / 511) & 0xff);
  std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  auto reader = open_local_reader(*Path::from_absolute_path(file), 4096);
  ASSERT_TRUE(reader.has_value());
  const std::vector<Range> ranges = {{0, 4096}, {100, 70000}, {1, (1 << 20) + 1}, {64, 200}};
  auto read_all = [&] {
    int wrong = 0;
    for (const Range& r : ranges) {
      auto got = (*reader)->get_range(r);
      if (!got || got->to_string() != content.substr(r.start, r.size())) ++wrong;
    }
    return wrong;
  };
  auto kept_drains = [] {
    for (int i = 0; i < 100 && pooled_read_buffer_bytes() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pooled_read_buffer_bytes();
  };

  std::atomic<bool> idle{false};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread sleeper([&] {
    wrong += read_all();
    idle = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  wrong += read_all();
  EXPECT_GT(pooled_read_buffer_bytes(), 0u);
  EXPECT_EQ(kept_drains(), 0u);

  std::thread busy([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) wrong += read_all();
  });
  busy.join();
  EXPECT_EQ(kept_drains(), 0u);
  done = true;
  sleeper.join();
  EXPECT_EQ(wrong.load(), 0);
  std::filesystem::remove(file);
}

// Stored lengths reach the reader unchecked: a range far past the end is an error naming
// the range and the file's size, never an allocation of that many bytes.
TEST_F(LocalFile, HugeRangesAreErrorsNamingTheSize) {
  auto reader = open_object_reader(*local_store(), path_);
  ASSERT_TRUE(reader.has_value());
  for (Range range : {Range{0, uint64_t(1) << 50}, Range{uint64_t(1) << 47, uint64_t(1) << 48},
                      Range{5, UINT64_MAX}}) {
    auto got = (*reader)->get_range(range);
    ASSERT_FALSE(got.has_value());
    std::string text = got.error().to_string();
    EXPECT_NE(text.find(fmt::format("{}..{}", range.start, range.end)), std::string::npos) << text;
    EXPECT_NE(text.find("holds 20 bytes"), std::string::npos) << text;
  }
}

// Reads that must not wait for the disk, into a buffer of their own and into caller
// memory: a range past the end is still the reader's error and leaves the memory alone;
// cached bytes come back whole (where the file system can read that way); other readers
// never read this way.
TEST_F(LocalFile, ReadsOnlyFromTheFileCache) {
  auto reader = open_object_reader(*local_store(), path_);
  ASSERT_TRUE(reader.has_value());
  auto past = read_local_if_cached(**reader, {16, 1 << 20});
  ASSERT_TRUE(past.has_value());
  ASSERT_FALSE(past->has_value());
  EXPECT_NE(past->error().to_string().find("holds 20 bytes"), std::string::npos);
  std::string place(16, '.');
  auto past_into = read_local_into_if_cached(**reader, {16, 32}, place.data());
  ASSERT_TRUE(past_into.has_value());
  ASSERT_FALSE(past_into->has_value());
  EXPECT_NE(past_into->error().to_string().find("holds 20 bytes"), std::string::npos);
  EXPECT_EQ(place, std::string(16, '.'));
  auto cached = read_local_if_cached(**reader, {2, 12});
  if (cached) {
    ASSERT_TRUE(cached->has_value()) << cached->error().to_string();
    EXPECT_EQ((*cached)->to_string(), "23456789ab");
  }
  auto cached_into = read_local_into_if_cached(**reader, {2, 12}, place.data() + 3);
  if (cached_into) {
    ASSERT_TRUE(cached_into->has_value()) << cached_into->error().to_string();
    EXPECT_EQ(place, "...23456789ab...");
  }
  auto cloud = make_cloud_reader(objstore::new_memory_store(), Path::from("o"), 20, 64, 0);
  EXPECT_FALSE(read_local_if_cached(*cloud, {0, 4}).has_value());
  EXPECT_FALSE(read_local_into_if_cached(*cloud, {0, 4}, place.data()).has_value());
}

// Threads that keep reading one file read it through openings of their own: they read the
// file the reader opened, also once its path names another file, through every read path.
TEST_F(LocalFile, ManyThreadsReadTheOpenedFileAfterItsPathIsReplaced) {
  auto reader = open_object_reader(*local_store(), path_);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)->get_range({0, 4})->to_string(), "0123");
  std::filesystem::remove(file_);
  std::ofstream(file_) << "ABCDEFGHIJKLMNOPQRST";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 100; ++i) {
        const uint64_t start = (i + uint64_t(t)) % 16;
        const std::string want = std::string("0123456789abcdefghij").substr(start, 4);
        char into[4];
        auto got = (*reader)->get_range({start, start + 4});
        auto filled = (*reader)->read_into({start, start + 4}, into);
        auto cached = read_local_if_cached(**reader, {start, start + 4});
        if (!got || got->to_string() != want || !filled || std::string(into, 4) != want ||
            (cached && (!*cached || (*cached)->to_string() != want))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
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

// The engine wraps every store it builds for tracing; an object of the memory store behind
// the wrapper is still read as one of the memory store (on the requester's thread), and
// one of any other store behind it is not.
TEST(CloudReader, MemoryStoreIsKnownThroughTheTracingWrapper) {
  const Path path = Path::from("t/one");
  struct Case {
    std::shared_ptr<objstore::ObjectStore> inner;
    bool memory;
  };
  auto bare = objstore::new_memory_store();
  auto wrapped = new_memory_store();
  auto other = traced(std::make_shared<FaultInjectingStore>(objstore::new_memory_store()));
  for (const Case& c :
       {Case{bare, true}, Case{wrapped, true}, Case{traced(wrapped), true}, Case{other, false}}) {
    ASSERT_TRUE(c.inner->put(path, objstore::Bytes(std::string("abc"))).has_value());
    ObjectStore store;
    store.inner = c.inner;
    store.scheme = "memory";
    auto reader = open_object_reader(store, path);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    EXPECT_EQ(is_memory_reader(**reader), c.memory) << c.inner->to_string();
    EXPECT_EQ((*reader)->get_all()->to_string(), "abc");
  }
}

TEST(CloudReader, SizeIsAskedOnceEvenConcurrently) {
  Cloud c;
  c.faults->delay(Operation::Head, std::chrono::milliseconds(20));
  auto reader = c.reader();
  std::thread other([&] { EXPECT_EQ(*reader->size(), 100u); });
  EXPECT_EQ(*reader->size(), 100u);
  other.join();
  EXPECT_EQ(c.counted->count(Operation::Head), 1u);
}

// A get that fails before any body is sent again silently; four failures in a row fail
// the read without touching the download retries.
TEST(CloudReader, FailedGetsAreRetriedSilentlyFourTimesInAll) {
  Cloud c;
  base::LogCapture logs;
  c.faults->fail_next(Operation::Get, 3, objstore::Error::generic("m", "flaky"));
  EXPECT_EQ(c.reader()->get_range({0, 10})->size(), 10u);
  EXPECT_EQ(c.counted->count(Operation::Get), 4u);
  c.faults->clear();
  c.counted->reset();
  c.faults->fail_next(Operation::Get, 4, objstore::Error::generic("m", "down"));
  EXPECT_FALSE(c.reader()->get_range({0, 10}).has_value());
  EXPECT_EQ(c.counted->count(Operation::Get), 4u);
  EXPECT_FALSE(logs.contains("Retrying"));
  EXPECT_FALSE(logs.contains("Failed to download"));
}

// A body that arrives short is a failed download: retried with a new get and a message
// counting down, never handed out short; the last failure is the warning. Gets failing
// between the downloads are retried silently on the way.
TEST(CloudReader, ShortBodiesAreDownloadRetriesWithTheirTexts) {
  struct Case {
    std::string what;
    std::function<objstore::Result<Bytes>(Reader&)> read;
    size_t size;
  };
  std::vector<Case> cases = {
      {"range 0..10",
       [](Reader& r) {
         return r.get_range({0, 10});
       },
       10},
      {"read_all", [](Reader& r) { return r.get_all(); }, 100},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    Cloud c;
    base::LogCapture logs;
    for (size_t n = 1; n <= 3; ++n) c.faults->short_read_nth(n, 5);
    c.faults->fail_nth(Operation::Get, 2, objstore::Error::generic("m", "flaky"));
    auto got = one.read(*c.reader(3));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), one.size);
    EXPECT_EQ(c.counted->count(Operation::Get), 5u);
    for (int left = 3; left >= 1; --left) {
      EXPECT_TRUE(logs.contains(
          fmt::format("Retrying {} from o (remaining retries: {}).", one.what, left)));
    }
    EXPECT_FALSE(logs.contains("Failed to download"));

    c.faults->clear();
    for (size_t n = 1; n <= 4; ++n) c.faults->short_read_nth(n, 5);
    auto failed = one.read(*c.reader(3));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("the body held 5 of"), std::string::npos);
    EXPECT_TRUE(
        logs.contains(fmt::format("Failed to download {} from o after 3 attempts.", one.what)));
  }
}

// The layers of retries over a real HTTP store: a failure before the answer's head is
// sent again silently (by the store, then by the reader's gets); a body that breaks off
// or comes back short is a failed download, retried with a fresh get and a message, and
// never sent again by the store itself.
TEST(CloudReader, HttpFailuresMeetTheirRetryLayers) {
  using Fault = cloud::testing::FlakyObjectServer::Fault;
  std::string object(100, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = char('a' + i % 26);
  cloud::testing::FlakyObjectServer server(object);
  objstore::S3Options options;
  options.bucket = "b";
  options.endpoint = server.endpoint();
  options.skip_signature = true;
  options.http.allow_http = true;
  options.retry.initial_backoff = std::chrono::milliseconds(1);
  options.retry.max_backoff = std::chrono::milliseconds(2);
  options.retry.max_retries = 2;  // three attempts a get
  auto store = objstore::new_s3_store(options);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();

  struct Case {
    std::string name;
    bool whole;  // get_all rather than the range 10..20
    std::vector<Fault> faults;
    int requests;
    std::vector<int> retries_logged;  // the remaining retries each message names
    std::string error;                // empty when the read succeeds
    std::string detail = {};          // in the first message's error details
  };
  const std::vector<Case> cases = {
      {"before the head, resent by the store",
       false,
       {Fault::BeforeHead, Fault::BeforeHead},
       3,
       {},
       ""},
      // Three attempts for each of the reader's four gets.
      {"before the head, every time",
       false,
       std::vector<Fault>(12, Fault::BeforeHead),
       12,
       {},
       "error sending request"},
      {"mid-body", false, {Fault::MidBody}, 2, {3}, "", "error reading response body"},
      {"short body",
       false,
       std::vector<Fault>(4, Fault::ShortBody),
       4,
       {3, 2, 1},
       "asked for bytes 10..20 but got 10..15"},
      {"mixed", false, {Fault::MidBody, Fault::BeforeHead, Fault::ShortBody}, 4, {3, 2}, ""},
      {"whole object mid-body", true, {Fault::MidBody}, 2, {3}, ""},
      {"whole object short",
       true,
       std::vector<Fault>(4, Fault::ShortBody),
       4,
       {3, 2, 1},
       "the body held 50 of 100 bytes",
       "the body held 50 of 100 bytes"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    base::LogCapture logs;
    server.fail_next(one.faults);
    int before = server.requests();
    ReaderPtr reader = make_cloud_reader(*store, Path::from("o"), std::nullopt, 64, 3);
    auto got = one.whole ? reader->get_all() : reader->get_range({10, 20});
    EXPECT_EQ(server.requests() - before, one.requests);
    std::string what = one.whole ? "read_all" : "range 10..20";
    size_t logged = 0;
    for (const auto& record : logs.records()) {
      if (record.message.find("Retrying") != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, one.retries_logged.size());
    if (!one.detail.empty()) {
      EXPECT_TRUE(logs.contains(one.detail));
    }
    for (int left : one.retries_logged) {
      EXPECT_TRUE(logs.contains(
          fmt::format("Retrying {} from o (remaining retries: {}).  Error details: ", what, left)));
    }
    if (one.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->to_string(), one.whole ? object : object.substr(10, 10));
      EXPECT_FALSE(logs.contains("Failed to download"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().to_string().find(one.error), std::string::npos)
          << got.error().to_string();
      EXPECT_EQ(logs.contains(fmt::format("Failed to download {} from o after 3 attempts.", what)),
                !one.retries_logged.empty());
    }
  }
}

// A range the object does not hold is no transient failure.
TEST(CloudReader, RangePastTheEndFailsAtOnceNamingTheSize) {
  Cloud c;
  auto past = c.reader(3)->get_range({90, 110});
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().to_string().find("90..110"), std::string::npos);
  EXPECT_NE(past.error().to_string().find("holds 100 bytes"), std::string::npos);
  EXPECT_EQ(c.counted->count(Operation::Get), 1u);
}

}  // namespace
}  // namespace quarn_io
