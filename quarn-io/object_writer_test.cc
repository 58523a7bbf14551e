/*
 * The writer and the store helpers run against a memory store wrapped so that calls are counted
 * and chosen ones fail or wait; one test uses real local folders. Writer tests build a Fixture,
 * write data, shut down or drop the writer, then check call counts, sizes or stored bytes. Part
 * uploads run on pool threads, so tests that expect a failed part accept it from a write or from
 * shutdown. The upload settings tests at the end depend on environment variables and skip
 * themselves when the size is not set.
 */
#include "quarn-io/object_writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/store_ops.h"

namespace quarn_io {
namespace {

using objstore::testing::FaultInjectingStore;
using objstore::testing::Operation;

constexpr size_t kMiB = 1024 * 1024;

// Members are initialised in order of declaration, so faults has to come before store, which
// shares it. Tests use f.faults to count calls and plan failures on the very store the writer
// uses.
struct Fixture {
  std::shared_ptr<FaultInjectingStore> faults =
      std::make_shared<FaultInjectingStore>(objstore::new_memory_store());
  ObjectStore store = [&] {
    ObjectStore s;
    s.inner = faults;
    s.scheme = "memory";
    return s;
  }();
  UploadSettings settings = [] {
    UploadSettings s;
    // The default pause of 2 to 8 seconds would make each resend that slow; here it is 0 or 1 ms.
    s.retry_pause_min = std::chrono::milliseconds(0);
    s.retry_pause_max = std::chrono::milliseconds(1);
    return s;
  }();
};

std::string pattern(size_t n) {
  std::string out(n, '\0');
  // 7i alone repeats every 256 bytes, so blocks could be swapped unseen; i / 4093 shifts it. Bytes
  // 0 and 4096 would both be 0 without it, and are 0 and 1 with it.
  for (size_t i = 0; i < n; ++i) out[i] = char((i * 7 + i / 4093) & 0xff);
  return out;
}

std::string stored(Fixture& f, const Path& path) {
  return f.faults->get(path).value().bytes.to_string();
}

// Counts the bytes of every part it is given and keeps none of them, so that uploads of
// hundreds of parts stay cheap.
class PartSizeStore final : public objstore::ObjectStore {
 public:
  std::vector<size_t> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::string to_string() const override { return "PartSizeStore"; }
  objstore::Result<objstore::PutResult> put_opts(const Path&, Bytes,
                                                 const objstore::PutOptions&) override {
    return objstore::PutResult{};
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const Path&, const objstore::PutMultipartOptions&) override {
    return std::unique_ptr<objstore::MultipartUpload>(new Upload(this));
  }
  objstore::Result<objstore::GetResult> get_opts(const Path&,
                                                 const objstore::GetOptions&) override {
    return std::unexpected(objstore::Error::not_implemented());
  }
  objstore::Result<void> delete_object(const Path&) override { return {}; }
  objstore::StreamPtr<objstore::ObjectMeta> list(const std::optional<Path>&) override {
    return objstore::function_stream<objstore::ObjectMeta>(
        []() -> std::optional<objstore::Result<objstore::ObjectMeta>> { return std::nullopt; });
  }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<Path>&) override {
    return objstore::ListResult{};
  }
  objstore::Result<void> copy(const Path&, const Path&) override { return {}; }
  objstore::Result<void> copy_if_not_exists(const Path&, const Path&) override { return {}; }

 private:
  class Upload final : public objstore::MultipartUpload {
   public:
    explicit Upload(PartSizeStore* store) : store_(store) {}
    objstore::Result<void> put_part(size_t index, Bytes data) override {
      std::lock_guard lock(store_->mu_);
      // Parts can arrive in any order, so the list grows to reach the index: part 2 coming first
      // gives three entries, the first two 0 until their parts come.
      if (store_->sizes_.size() <= index) store_->sizes_.resize(index + 1);
      store_->sizes_[index] = data.size();
      return {};
    }
    objstore::Result<objstore::PutResult> complete() override { return objstore::PutResult{}; }
    objstore::Result<void> abort() override { return {}; }

   private:
    PartSizeStore* store_;
  };
  std::mutex mu_;
  std::vector<size_t> sizes_;  // guarded by mu_
};

// With the default first size, parts 0 to 100 hold 5 MiB and parts 101 on 10 MiB.
TEST(ObjectWriter, PartSizesGrowAfterPartOneHundred) {
  auto parts = std::make_shared<PartSizeStore>();
  ObjectStore store;
  store.inner = parts;
  store.scheme = "memory";
  Fixture f;
  auto writer = ObjectWriter::create_with(store, Path::from("o"), f.settings);
  std::string chunk(kMiB, 'p');
  // 518 MiB in all: 101 parts of 5 MiB, one of 10 MiB and a last one of 3 MiB left for shutdown.
  // Part 101 is the first large one because its buffer follows part 100, and 100 / 100 + 1 = 2
  // steps.
  size_t total = 101 * 5 * kMiB + 10 * kMiB + 3 * kMiB;
  for (size_t written = 0; written < total; written += chunk.size()) {
    ASSERT_TRUE(write_all(*writer, chunk).has_value());
  }
  ASSERT_TRUE(writer->shutdown().has_value());
  std::vector<size_t> sizes = parts->sizes();
  ASSERT_EQ(sizes.size(), 103u);
  for (size_t i = 0; i <= 100; ++i) EXPECT_EQ(sizes[i], 5 * kMiB) << "part " << i;
  EXPECT_EQ(sizes[101], 10 * kMiB);
  EXPECT_EQ(sizes[102], 3 * kMiB);
}

// Neither size fills the 5 MiB buffer, so flush has no upload to wait for and sends nothing, while
// tell already counts the bytes. The zero case shows that an object with no bytes is still
// created.
TEST(ObjectWriter, SmallObjectsAreOnePutAtShutdown) {
  for (size_t n : {size_t(0), size_t(100)}) {
    Fixture f;
    auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
    std::string data = pattern(n);
    ASSERT_TRUE(write_all(*writer, data).has_value());
    ASSERT_TRUE(writer->flush().has_value());
    EXPECT_EQ(f.faults->calls(Operation::Put), 0u);
    EXPECT_EQ(*writer->tell(), n);
    ASSERT_TRUE(writer->shutdown().has_value());
    EXPECT_EQ(f.faults->calls(Operation::Put), 1u);
    EXPECT_EQ(f.faults->calls(Operation::PutMultipart), 0u);
    EXPECT_EQ(stored(f, Path::from("o")), data);
  }
}

TEST(ObjectWriter, MultipartPartsInOrder) {
  Fixture f;
  auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
  // Splits into 5 MiB, 5 MiB and 2 MiB + 17 bytes: two parts start while writing and the third at
  // shutdown.
  std::string data = pattern(12 * kMiB + 17);
  ASSERT_TRUE(write_all(*writer, data).has_value());
  ASSERT_TRUE(writer->shutdown().has_value());
  EXPECT_EQ(f.faults->calls(Operation::PutMultipart), 1u);
  EXPECT_EQ(f.faults->calls(Operation::PutPart), 3u);
  EXPECT_EQ(f.faults->calls(Operation::CompleteMultipart), 1u);
  EXPECT_EQ(stored(f, Path::from("o")), data);
}

// Parts after the first fill buffers that earlier objects' parts gave back once the store
// let go of them: each object still holds its own bytes, whole.
TEST(ObjectWriter, ReusedPartBuffersHoldEachObjectsBytes) {
  Fixture f;
  for (int round = 0; round < 4; ++round) {
    const Path path = Path::from(fmt::format("o{}", round));
    std::string data = pattern(11 * kMiB + size_t(round) * 4099);
    // Shifting each byte by the round makes the objects differ at every shared offset, so bytes
    // left over from another round would show.
    for (char& c : data) c = char(c + round);
    auto writer = ObjectWriter::create_with(f.store, path, f.settings);
    ASSERT_TRUE(write_all(*writer, data).has_value());
    ASSERT_TRUE(writer->shutdown().has_value());
    EXPECT_EQ(stored(f, path), data) << "round " << round;
    // Deleting after rounds 1 and 3 lets the store drop those bytes, while o0 and o2 stay and
    // their buffers must not be reused.
    if (round % 2 == 1) {
      ASSERT_TRUE(f.faults->delete_object(path).has_value());
    }
  }
  EXPECT_EQ(stored(f, Path::from("o0")).size(), 11 * kMiB);
}

// The write itself fills the buffer and starts part 0. Shutdown then finds an empty buffer and
// adds no second, empty part.
TEST(ObjectWriter, ExactlyTheInitialSizeIsOnePart) {
  Fixture f;
  auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
  ASSERT_TRUE(write_all(*writer, pattern(5 * kMiB)).has_value());
  ASSERT_TRUE(writer->shutdown().has_value());
  EXPECT_EQ(f.faults->calls(Operation::PutPart), 1u);
}

TEST(ObjectWriter, PartSizes) {
  EXPECT_EQ(part_buffer_capacity(1, 5 * kMiB, false), 5 * kMiB);
  // The size steps up at each multiple of 100, here to 100 / 100 + 1 = 2 steps of 5 MiB.
  EXPECT_EQ(part_buffer_capacity(100, 5 * kMiB, false), 10 * kMiB);
  EXPECT_EQ(part_buffer_capacity(101, 5 * kMiB, false), 10 * kMiB);
  EXPECT_EQ(part_buffer_capacity(201, 5 * kMiB, false), 15 * kMiB);
  EXPECT_EQ(part_buffer_capacity(201, 5 * kMiB, true), 5 * kMiB);
  EXPECT_EQ(part_buffer_capacity(3, 20 * kMiB, false), 20 * kMiB);
}

// A resent part goes out under its own index: the object's bytes stay in order.
TEST(ObjectWriter, ConnectionResetsAreResentAtTheirIndex) {
  Fixture f;
  f.faults->fail_nth(Operation::PutPart, 1, objstore::testing::connection_reset_error());
  f.faults->fail_nth(Operation::PutPart, 3, objstore::testing::connection_reset_error());
  auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
  std::string data = pattern(16 * kMiB);
  ASSERT_TRUE(write_all(*writer, data).has_value());
  auto done = writer->shutdown();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(writer->connection_resets(), 2u);
  EXPECT_EQ(stored(f, Path::from("o")), data);
}

TEST(ObjectWriter, ConnectionResetLimitAndOtherFailures) {
  {
    Fixture f;
    f.settings.conn_reset_retries = 0;
    // With no retries allowed, the first reset is final. The upper-case text checks that the match
    // ignores case, and source() below that the cause keeps the text unchanged.
    f.faults->fail_nth(Operation::PutPart, 1,
                       objstore::Error::generic("HTTP", "CONNECTION RESET BY PEER"));
    auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
    auto done = write_all(*writer, pattern(6 * kMiB));
    // The failed part may be noticed by a later write or only by shutdown, depending on when its
    // job ends.
    if (done) done = writer->shutdown();
    ASSERT_FALSE(done.has_value());
    auto* reset = quarn_core::cause_as<ConnectionResetError>(done.error().cause());
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->message(), "Hit max retries (0) for connection reset");
    EXPECT_EQ(reset->source(), "CONNECTION RESET BY PEER");
  }
  {
    Fixture f;
    // The same words under another error kind are not a reset: the part is not resent and the
    // retry count stays 0.
    f.faults->fail_nth(Operation::PutPart, 1,
                       objstore::Error::not_found("o", "connection reset by peer"));
    auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
    auto done = write_all(*writer, pattern(6 * kMiB));
    if (done) done = writer->shutdown();
    EXPECT_FALSE(done.has_value());
    EXPECT_EQ(writer->connection_resets(), 0u);
  }
}

TEST(ObjectWriter, ConcurrencyIsBounded) {
  Fixture f;
  // create_with does not apply the 5 MiB minimum of the environment setting. Only the first part
  // is this small, since one growth step is already 5 MiB.
  f.settings.initial_upload_size = 1024;
  f.settings.upload_concurrency = 2;
  f.faults->delay(Operation::PutPart, std::chrono::milliseconds(5));
  auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
  // 10 MiB in all: 1024 bytes, 5 MiB, and 5 MiB less 1024 bytes sent at shutdown. The third part
  // has to wait for a slot if both earlier ones are still running.
  std::string data = pattern(8 * 5 * kMiB / 4);
  ASSERT_TRUE(write_all(*writer, data).has_value());
  ASSERT_TRUE(writer->shutdown().has_value());
  EXPECT_EQ(stored(f, Path::from("o")), data);
}

TEST(ObjectWriter, DropAbortsAnOpenUpload) {
  {
    Fixture f;
    {
      auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
      ASSERT_TRUE(write_all(*writer, pattern(100)).has_value());
    }
    EXPECT_EQ(f.faults->calls(Operation::PutMultipart), 0u);
    EXPECT_EQ(f.faults->calls(Operation::Put), 0u);
  }
  for (bool fail_completion : {false, true}) {
    Fixture f;
    if (fail_completion) {
      f.faults->fail_always(Operation::CompleteMultipart, objstore::Error::generic("x", "down"));
    }
    {
      auto writer = ObjectWriter::create_with(f.store, Path::from("o"), f.settings);
      ASSERT_TRUE(write_all(*writer, pattern(6 * kMiB)).has_value());
      if (fail_completion) {
        EXPECT_FALSE(writer->shutdown().has_value());
      }
    }
    // The abort runs on the pool and may end after the destructor returns, so it is polled for, up
    // to 500 * 2 ms = 1 second of sleep.
    for (int i = 0; i < 500 && f.faults->calls(Operation::AbortMultipart) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(f.faults->calls(Operation::AbortMultipart), 1u) << fail_completion;
    EXPECT_FALSE(f.faults->head(Path::from("o")).has_value());
  }
}

TEST(StoreOps, PutWritesEveryByte) {
  Fixture f;
  std::string data = pattern(11 * kMiB);
  ASSERT_TRUE(put(f.store, Path::from("big"), data).has_value());
  EXPECT_EQ(stored(f, Path::from("big")), data);
  EXPECT_EQ(*size(f.store, Path::from("big")), data.size());
  EXPECT_EQ(read_one_all(f.store, Path::from("big"))->to_string(), data);
}

TEST(StoreOps, ExistsSizeReadDirAndCopy) {
  Fixture f;
  ASSERT_TRUE(put(f.store, Path::from("d/z/inner"), "1").has_value());
  ASSERT_TRUE(put(f.store, Path::from("d/a"), "2").has_value());
  // Names are relative to the folder and one level deep, so d/z/inner shows as z. The folder z
  // comes before the object a, so the order is not by name.
  EXPECT_EQ(*read_dir(f.store, "d"), (std::vector<std::string>{"z", "a"}));
  EXPECT_FALSE(*exists(f.store, Path::from("missing")));
  auto missing = size(f.store, Path::from("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), quarn_core::QuarnErrorKind::IO);
  ASSERT_TRUE(copy(f.store, Path::from("d/a"), Path::from("e")).has_value());
  EXPECT_EQ(stored(f, Path::from("e")), "2");
  auto all = read_dir_all(f.store, Path::from("d"));
  EXPECT_EQ(all->size(), 2u);
  auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
  // The front object is not older than its own time, so that cutoff drops it; the other stays only
  // if it is older still.
  EXPECT_EQ(read_dir_all(f.store, Path::from("d"), all->front().last_modified)->size() <= 1, true);
  EXPECT_EQ(read_dir_all(f.store, Path::from("d"), future)->size(), 2u);
  ASSERT_TRUE(remove_dir_all(f.store, Path::from("d")).has_value());
  EXPECT_FALSE(*exists(f.store, Path::from("d/a")));
  // Here an absent folder is no error, unlike in the local test below, which expects NotFound.
  EXPECT_TRUE(remove_dir_all(f.store, Path::from("nothing")).has_value());
}

// The folder is removed at its absolute location, never below the working folder.
TEST(StoreOps, LocalRemoveDirAllUsesTheAbsolutePath) {
  auto base =
      std::filesystem::temp_directory_path() / ("quarn-io-rm-" + std::to_string(::getpid()));
  auto target = base / "table";
  std::filesystem::create_directories(target / "data");
  std::ofstream(target / "data" / "f") << "x";
  auto cwd = std::filesystem::current_path();
  auto decoy = base / "cwd";
  // Recreates the target's whole path below the working folder: for /t/table it makes
  // cwd/t/table/data. A path that lost its leading slash would resolve there and delete the decoy.
  std::filesystem::create_directories(decoy / target.relative_path() / "data");
  std::filesystem::current_path(decoy);

  auto resolved = resolve_local_file_uri(target.string());
  ASSERT_TRUE(resolved.has_value());
  auto removed = remove_dir_all(*resolved->store, resolved->path);
  // Put back before the checks that follow, so that a failed one does not leave later tests in the
  // decoy.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(std::filesystem::exists(decoy / target.relative_path() / "data"));

  auto again = remove_dir_all(*resolved->store, resolved->path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), quarn_core::QuarnErrorKind::NotFound);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace quarn_io

namespace quarn_io {
namespace {

// Each of these runs in its own process with the settings named in CMakeLists.txt.
TEST(UploadSettingsTooSmall, IsAConfigurationError) {
  // from_env keeps its first answer for the life of the process, so differing settings cannot be
  // tested side by side.
  if (std::getenv("QUARN_INITIAL_UPLOAD_SIZE") == nullptr) GTEST_SKIP() << "own process";
  auto settings = UploadSettings::from_env();
  ASSERT_FALSE(settings.has_value());
  EXPECT_NE(settings.error().to_string().find("QUARN_INITIAL_UPLOAD_SIZE must be at least 5MB"),
            std::string::npos);
}
TEST(UploadSettingsLargest, IsAccepted) {
  if (std::getenv("QUARN_INITIAL_UPLOAD_SIZE") == nullptr) GTEST_SKIP() << "own process";
  auto settings = UploadSettings::from_env();
  ASSERT_TRUE(settings.has_value());
  // Exactly 5 * 1024 * 1024 * 1024: the upper limit itself is allowed, as only larger sizes are
  // refused.
  EXPECT_EQ(settings->initial_upload_size, size_t(5368709120));
  EXPECT_EQ(settings->conn_reset_retries, 20u);
}
TEST(UploadSettingsNotANumber, FallsBack) {
  if (std::getenv("QUARN_INITIAL_UPLOAD_SIZE") == nullptr) GTEST_SKIP() << "own process";
  auto settings = UploadSettings::from_env();
  ASSERT_TRUE(settings.has_value());
  // A value that cannot be parsed counts as unset, where a number that is too small is an error.
  EXPECT_EQ(settings->initial_upload_size, 5u * 1024 * 1024);
  EXPECT_EQ(settings->conn_reset_retries, 0u);
}

}  // namespace
}  // namespace quarn_io
