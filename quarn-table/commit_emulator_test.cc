// The conditional-put handler against the Azure emulator, which enforces create-only puts.
// (The S3 emulator accepts If-None-Match without enforcing it, so it cannot show a lost
// race; the S3 store's create-only put is tested against the S3 double of objstore.)
// Skipped when the emulators are not installed, except in CI, where that is a failure.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>

#include "platform/objstore/azure_testing.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/commit.h"

namespace quarn_table {
namespace {

using cloud::testing::Emulator;
using Kind = CommitFailure::Kind;

bool emulators_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

Manifest manifest(uint64_t version, std::string tag) {
  Manifest m = new_manifest({}, nullptr, data_storage_format_new(QuarnFileVersion::V2_0));
  m.version = version;
  m.tag = std::move(tag);
  return m;
}

TEST(ConditionalPutOnAzure, ConcurrentCommittersOfOneVersionHaveOneWinner) {
  auto azurite = Emulator::azurite();
  if (!azurite) {
    if (emulators_required()) FAIL() << "the Azure emulator is not installed";
    GTEST_SKIP() << "the Azure emulator is not installed";
  }
  auto container = objstore::testing::create_azure_container(**azurite, "tables");
  ASSERT_TRUE(container.has_value()) << container.error();
  quarn_io::ObjectStoreParams params;
  params.storage_options = quarn_io::StorageOptionsMap{
      {"azure_storage_use_emulator", "true"},
      {"azure_storage_endpoint", (*azurite)->endpoint() + "/" + cloud::testing::kAzuriteAccount},
      {"client_max_retries", "0"},
      {"azure_container_name", "tables"}};
  quarn_io::ObjectStoreRegistry registry;
  auto resolved = quarn_io::store_from_uri(registry, "az://tables/t", params);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  const quarn_io::ObjectStore& store = *resolved->store;
  const quarn_io::Path& base = resolved->path;
  auto handler = commit_handler_from_url("az://tables/t", &params);
  ASSERT_TRUE(handler.has_value());
  EXPECT_EQ((*handler)->name(), "ConditionalPutCommitHandler");

  // Two writers per version, released together, for a few versions.
  constexpr uint64_t kVersions = 5;
  std::vector<std::atomic<int>> wins(kVersions + 1), conflicts(kVersions + 1);
  std::atomic<int> errors{0};
  std::barrier start(2);
  auto committer = [&](int who) {
    ManifestWriter writer = default_manifest_writer();
    for (uint64_t v = 1; v <= kVersions; ++v) {
      Manifest m = manifest(v, std::to_string(who));
      start.arrive_and_wait();
      auto r = (*handler)->commit(m, nullptr, base, store, writer, ManifestNamingScheme::V2);
      if (r)
        wins[v].fetch_add(1);
      else if (r.error().kind == Kind::Conflict)
        conflicts[v].fetch_add(1);
      else
        errors.fetch_add(1);
    }
  };
  std::thread a(committer, 0), b(committer, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors.load(), 0);
  for (uint64_t v = 1; v <= kVersions; ++v) {
    EXPECT_EQ(wins[v].load(), 1) << v;
    EXPECT_EQ(conflicts[v].load(), 1) << v;
  }
  // One manifest per version and nothing else under the versions folder.
  auto listed = quarn_io::read_dir_all(store, base.child(kVersionsDir));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->size(), kVersions);
  for (uint64_t v = 1; v <= kVersions; ++v) {
    auto read = read_manifest(store, manifest_path_for_version(base, ManifestNamingScheme::V2, v));
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->version, v);
  }
  EXPECT_EQ((*handler)->latest_version_number(base, store).value_or(0), kVersions);
}

}  // namespace
}  // namespace quarn_table
