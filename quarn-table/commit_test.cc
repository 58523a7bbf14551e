/*
 * Checks that of several commits of one version exactly one succeeds while the rest report a
 * conflict and leave no object behind. A parameterized fixture pairs a handler with a store, and
 * the same two tests run over each pair. The remaining tests cover finding a manifest by version,
 * choosing a handler from a URI, and the handler that overwrites. Results are read both through
 * the handler's own lookups and by listing the versions folder, so a stray object is noticed as
 * well as a wrong answer.
 */
#include "quarn-table/commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "quarn-io/store_ops.h"

namespace quarn_table {
namespace {

using Kind = CommitFailure::Kind;

// `local` picks the store that SetUp builds, a real folder or memory. It is separate from the
// handler because the conditional put runs on both.
struct StoreCase {
  std::string name;
  CommitHandlerPtr handler;
  bool local;
};

// The int parameter is an index into `cases_`, which SetUp fills, so a value at or past its size
// would read out of bounds.
class CommitTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that share the temp folder apart. The folder is made
    // for the memory case too, where it stays empty.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-commit-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    cases_ = {{"rename on a local folder", rename_commit_handler(), true},
              {"conditional put on memory", conditional_put_commit_handler(), false},
              {"conditional put on a local folder", conditional_put_commit_handler(), true}};
    const StoreCase& c = cases_[GetParam()];
    if (c.local) {
      store_ = *quarn_io::local_store();
      base_ = *quarn_io::Path::from_absolute_path(dir_);
    } else {
      store_.inner = quarn_io::new_memory_store();
      store_.scheme = "memory";
      base_ = quarn_io::Path::from("table");
    }
    handler_ = c.handler;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Manifests of one version differ only in the tag, so the tag tells whose commit was stored.
  Manifest manifest(uint64_t version, std::string tag) {
    Manifest m = new_manifest({}, nullptr, data_storage_format_new(QuarnFileVersion::V2_0));
    m.version = version;
    m.tag = std::move(tag);
    return m;
  }
  // Takes each entry that read_dir_all returns without filtering by name, so a leftover temporary
  // file would break the comparisons that use this list.
  std::vector<quarn_io::Path> listed() {
    auto paths = quarn_io::read_dir_all(store_, base_.child(kVersionsDir));
    EXPECT_TRUE(paths.has_value());
    std::vector<quarn_io::Path> out;
    for (const auto& meta : *paths) out.push_back(meta.location);
    return out;
  }

  std::filesystem::path dir_;
  std::vector<StoreCase> cases_;
  quarn_io::ObjectStore store_;
  quarn_io::Path base_;
  CommitHandlerPtr handler_;
};

TEST_P(CommitTest, SecondCommitOfAVersionConflictsAndLeavesNothing) {
  ManifestWriter writer = default_manifest_writer();
  Manifest first = manifest(1, "first");
  auto won = handler_->commit(first, nullptr, base_, store_, writer, ManifestNamingScheme::V2);
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(*won, manifest_path_for_version(base_, ManifestNamingScheme::V2, 1));
  Manifest second = manifest(1, "second");
  auto lost = handler_->commit(second, nullptr, base_, store_, writer, ManifestNamingScheme::V2);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, Kind::Conflict);
  // The list must hold the winner's path and nothing else; a staging file left by the losing
  // commit would be a second entry.
  EXPECT_EQ(listed(), std::vector<quarn_io::Path>{*won});
  // Both commits aim at the same path, so only the content can show that the loser did not replace
  // it.
  auto stored = read_manifest(store_, *won);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->tag, "first");
  auto latest = handler_->latest_manifest_location(base_, store_);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->version, 1u);
}

TEST_P(CommitTest, RacingWritersGetOneManifestPerVersion) {
  constexpr int kThreads = 16;
  constexpr uint64_t kVersions = 100;
  // Indexed by version number, with slot 0 unused: versions 1 to 100 need 101 slots.
  std::vector<std::atomic<int>> wins(kVersions + 1);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Each thread also
    // has a writer of its own.
    threads.emplace_back([&, t] {
      ManifestWriter writer = default_manifest_writer();
      // Nothing keeps the threads in step, so some commits meet in a real race and others find a
      // version taken long before. With 16 threads there are 1600 commits, of which 100 must win
      // and 1500 must conflict.
      for (uint64_t v = 1; v <= kVersions; ++v) {
        Manifest m = manifest(v, std::to_string(t));
        auto r = handler_->commit(m, nullptr, base_, store_, writer, ManifestNamingScheme::V2);
        if (r) {
          wins[v].fetch_add(1);
        } else if (r.error().kind != Kind::Conflict) {
          // Failures are counted here and checked after the joins, so a thread goes on to the next
          // version whatever the outcome.
          errors.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  for (uint64_t v = 1; v <= kVersions; ++v) EXPECT_EQ(wins[v].load(), 1) << v;
  EXPECT_EQ(listed().size(), kVersions);
  // A failed lookup becomes 0, which cannot equal 100, so it fails the check too.
  EXPECT_EQ(handler_->latest_version_number(base_, store_).value_or(0), kVersions);
}

// These are the indices of the three entries in `cases_`; a new entry runs only once its index is
// added here.
INSTANTIATE_TEST_SUITE_P(Stores, CommitTest, ::testing::Values(0, 1, 2));

TEST(CommitHandlers, VersionLookup) {
  quarn_io::ObjectStore store;
  store.inner = quarn_io::new_memory_store();
  store.scheme = "memory";
  quarn_io::Path base = quarn_io::Path::from("t");
  CommitHandlerPtr h = conditional_put_commit_handler();
  // A detached version resolves to its V2 path even though the store is still empty.
  uint64_t detached = kDetachedVersionMask | 3;
  auto d = h->version_manifest_location(base, detached, *store.inner);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->naming_scheme, ManifestNamingScheme::V2);
  EXPECT_EQ(d->path, manifest_path_for_version(base, ManifestNamingScheme::V2, detached));
  // An absent version is not an error: version 4 comes back with the V1 name, so the caller learns
  // of its absence only on access.
  auto missing = h->version_manifest_location(base, 4, *store.inner);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->naming_scheme, ManifestNamingScheme::V1);
  EXPECT_EQ(missing->path.as_str(), "t/_versions/4.manifest");
  // With an object under the V2 name, the same lookup switches to V2 and reports the 3 bytes of
  // "abc". The content is no manifest, so the lookup cannot depend on parsing it.
  ASSERT_TRUE(
      quarn_io::put(store, manifest_path_for_version(base, ManifestNamingScheme::V2, 4), "abc")
          .has_value());
  // The folder now holds two objects, but the listing below must return one path, which shows that
  // the temporary name is skipped.
  ASSERT_TRUE(
      quarn_io::put(store, base.child("_versions").child("x.manifest-tmp"), "a").has_value());
  auto found = h->version_manifest_location(base, 4, *store.inner);
  EXPECT_EQ(found->size, 3u);
  EXPECT_EQ(found->naming_scheme, ManifestNamingScheme::V2);
  auto paths = h->list_manifest_paths(base, *store.inner);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->size(), 1u);
}

TEST(CommitHandlers, ChosenFromTheUri) {
  struct Case {
    std::string uri;
    std::string handler;
  };
  for (const Case& c : std::vector<Case>{{"/data/table", "RenameCommitHandler"},
                                         {"relative/table", "RenameCommitHandler"},
                                         {"C:\\data\\table", "RenameCommitHandler"},
                                         {"s3://bucket/t", "ConditionalPutCommitHandler"},
                                         {"gs://bucket/t", "ConditionalPutCommitHandler"},
                                         {"az://bucket/t", "ConditionalPutCommitHandler"},
                                         {"memory:///t", "ConditionalPutCommitHandler"},
                                         {"file:///t", "ConditionalPutCommitHandler"},
                                         {"file-object-store:///t", "ConditionalPutCommitHandler"},
                                         {"hdfs://host/t", "UnsafeCommitHandler"}}) {
    auto h = commit_handler_from_url(c.uri, nullptr);
    ASSERT_TRUE(h.has_value()) << c.uri;
    EXPECT_EQ((*h)->name(), c.handler) << c.uri;
  }
  // A missing, extra or differently named parameter gives this message, and so do names containing
  // "%2D" or "+". Only an empty table name has a message of its own.
  const std::string once = "`s3+ddb://` scheme and expects exactly one query `ddbTableName`";
  for (const auto& [uri, text] : std::vector<std::pair<std::string, std::string>>{
           {"s3+ddb://b/t", once},
           {"s3+ddb://b/t?ddbTableName=a&x=y", once},
           {"s3+ddb://b/t?other=a", once},
           {"s3+ddb://b/t?ddbTableName=a%2Db", once},
           {"s3+ddb://b/t?ddbTableName=a+b", once},
           {"s3+ddb://b/t?ddbTableName=",
            "`s3+ddb://` scheme requires non empty dynamodb table name"}}) {
    auto h = commit_handler_from_url(uri, nullptr);
    ASSERT_FALSE(h.has_value()) << uri;
    EXPECT_EQ(h.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
    EXPECT_NE(h.error().to_string().find(text), std::string::npos) << h.error().to_string();
  }
  // Registration has to come before the resolve below. The cast then shows that what quarn_io
  // returns is a handler of this library.
  register_commit_handlers();
  auto resolved = quarn_io::resolve_commit_handler("memory:///t", nullptr, nullptr);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_NE(std::dynamic_pointer_cast<CommitHandler>(*resolved), nullptr);
}

TEST(CommitHandlers, UnsafeWritesInPlace) {
  quarn_io::ObjectStore store;
  store.inner = quarn_io::new_memory_store();
  store.scheme = "memory";
  CommitHandlerPtr h = unsafe_commit_handler();
  Manifest m = new_manifest({}, nullptr, data_storage_format_new(QuarnFileVersion::V2_0));
  // The same manifest is committed twice, and both commits succeed at the same path, where the
  // other handlers would report a conflict. The path also shows that a new manifest starts at
  // version 1.
  for (int i = 0; i < 2; ++i) {
    auto r = h->commit(m, nullptr, quarn_io::Path::from("t"), store, default_manifest_writer(),
                       ManifestNamingScheme::V1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->as_str(), "t/_versions/1.manifest");
  }
}

}  // namespace
}  // namespace quarn_table
