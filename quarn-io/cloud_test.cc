// The cloud paths against the storage emulators: skipped when they are not installed,
// except in CI (the `CI` variable set), where install-deps puts them in place and a
// missing one is a failure.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/cloud/emulator_testing.h"
#include "platform/objstore/azure_testing.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_store.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/store_ops.h"
#include "quarn/table/uuid.pb.h"

namespace quarn_io {
namespace {

using cloud::testing::Emulator;

// An empty `CI` counts as unset, but any other value counts as set, even "0" or "false".
bool emulators_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// The emulator starts on the first call and is shared by later callers until the process exits. A
// failed start is remembered as null, so it is not tried again.
Emulator* s3rver() {
  static std::unique_ptr<Emulator> emulator = [] {
    auto made = Emulator::s3rver({"quarn-io"});
    return made ? std::move(*made) : nullptr;
  }();
  return emulator.get();
}

// Takes one store through a large write, scheduled range reads, a framed message and a recursive
// delete. Later steps use the objects written by earlier ones, so their order matters.
TEST(S3Emulator, WriteReadScheduleAndRemove) {
  Emulator* s3 = s3rver();
  if (s3 == nullptr) {
    if (emulators_required())
      FAIL() << "the S3 emulator is not installed (run scripts/install-deps.sh)";
    GTEST_SKIP() << "the S3 emulator is not installed";
  }
  ObjectStoreParams params;
  params.storage_options = StorageOptionsMap{{"aws_endpoint", s3->endpoint()},
                                             {"aws_access_key_id", "S3RVER"},
                                             {"aws_secret_access_key", "S3RVER"},
                                             {"allow_http", "true"},
                                             {"client_max_retries", "1"}};
  ObjectStoreRegistry registry;
  // The `s3+ddb` scheme of the URI resolves to a store whose own scheme is plain "s3".
  auto resolved = store_from_uri(registry, "s3+ddb://quarn-io/table?ddbTableName=t", params);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  const ObjectStore& store = *resolved->store;
  EXPECT_EQ(store.scheme, "s3");

  // Large enough for a multipart upload of three parts.
  std::string data(11 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 % 256);
  Path object = resolved->path.child("data.bin");
  auto written = put(store, object, data);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*size(store, object), data.size());

  auto scheduler = ScanScheduler::create(resolved->store, 1 << 26);
  ASSERT_TRUE(scheduler.has_value());
  auto file = (*scheduler)->open_file(object, 0);
  ASSERT_TRUE(file.has_value());
  // Ranges are half-open and the results come back in the order of the request, so index 2 holds
  // the 100 bytes from 9000000 up to, not including, 9000100.
  auto got = file->submit({{0, 10}, {100, 200}, {9000000, 9000100}}, 0).get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ((*got)[2].to_string(), data.substr(9000000, 100));

  Path meta = resolved->path.child("meta");
  auto writer = *create_object_writer(store, meta);
  quarn::table::UUID message;
  message.set_uuid("abc");
  auto position = write_framed_message(*writer, message);
  // The position returned for the message goes into the trailer, and the writer is shut down
  // before the object is opened for reading.
  ASSERT_TRUE(write_file_trailer(*writer, *position, 0, 1).has_value());
  ASSERT_TRUE(writer->shutdown().has_value());
  auto reader = *open_object_reader(store, meta);
  EXPECT_EQ(read_tail_message<quarn::table::UUID>(*reader)->uuid(), "abc");

  // Both objects were created as children of this path, so removing the directory must take
  // `data.bin` with it.
  ASSERT_TRUE(remove_dir_all(store, resolved->path).has_value());
  EXPECT_FALSE(*exists(store, object));
}

TEST(AzureEmulator, PutAndGetThroughStoreFromUri) {
  // Unlike the shared S3 emulator, this one belongs to the test and is released when the test
  // ends.
  auto azurite = Emulator::azurite();
  if (!azurite) {
    if (emulators_required()) {
      FAIL() << "the Azure emulator is not installed (run scripts/install-deps.sh)";
    }
    GTEST_SKIP() << "the Azure emulator is not installed";
  }
  ObjectStoreParams params;
  // Zero retries let the put that is meant to fail below report its first error.
  params.storage_options = StorageOptionsMap{
      {"azure_storage_use_emulator", "true"},
      {"azure_storage_endpoint", (*azurite)->endpoint() + "/" + cloud::testing::kAzuriteAccount},
      {"client_max_retries", "0"},
      // The environment's Azure settings are merged in, and a CONTAINER_NAME there would
      // name another container than the URL's; the caller's options win.
      {"azure_container_name", "quarn-io"}};
  ObjectStoreRegistry registry;
  auto resolved = store_from_uri(registry, "az://quarn-io/table", params);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  const ObjectStore& store = *resolved->store;
  EXPECT_EQ(store.scheme, "az");
  EXPECT_EQ(store.block_size, 65536u);
  Path object = resolved->path.child("data.bin");

  // Before the container exists every request reaches the emulator and fails there.
  auto refused = put(store, object, "bytes");
  // The missing container must come back as an IO error from the put itself; resolving the store
  // above succeeded without it.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::IO);

  auto container = objstore::testing::create_azure_container(**azurite, "quarn-io");
  ASSERT_TRUE(container.has_value()) << container.error();
  std::string data(200000, '\0');
  // The pattern repeats every 251 bytes, a prime, so data shifted by a whole 65536-byte block
  // would not compare equal: 65536 % 251 is 25.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 251);
  auto written = put(store, object, data);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*size(store, object), data.size());
  auto whole = read_one_all(store, object);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(whole->to_string(), data);
  auto reader = *open_object_reader(store, object);
  // This range starts past the first 65536-byte block, so a read that ignored its start offset
  // would return other bytes.
  auto range = reader->get_range({70000, 70100});
  ASSERT_TRUE(range.has_value()) << range.error().to_string();
  EXPECT_EQ(range->to_string(), data.substr(70000, 100));

  ASSERT_TRUE(delete_object(store, object).has_value());
  EXPECT_FALSE(*exists(store, object));
}

}  // namespace
}  // namespace quarn_io
