/*
 * Runs commits against a table that each test creates through the fixture, then checks the
 * resulting version numbers, fragment ids, error kinds and counts of stored objects. Many tests
 * keep a handle at version 1 and land other commits behind it, so that the commit loop has to read
 * the newer transactions, check its own against them and take a later version. Where timing
 * matters, the test calls commit_transaction directly with a handler that slips in a rival commit,
 * or with a store that delays and records its calls. The last test needs no table and covers the
 * wait between attempts.
 */
#include "quarn/commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/objstore/store_testing.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/index_section.h"
#include "quarn/newer_transactions.h"
#include "quarn/transaction_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Manifest;
using namespace quarn::testing;

using CommitLoop = TableFixture;

// Text is matched anywhere in the full message. The ASSERT ends only this helper, and it has to
// come first because reading error() from a successful result is undefined; the calling test goes
// on after such a failure.
void expect_error(const Result<CommittedManifest>& r, QuarnErrorKind kind,
                  const std::string& text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
}

TEST_F(CommitLoop, CompatibleWritersFromOneReadVersionLandOneAfterTheOther) {
  create(fragments({0}));
  Dataset v1 = open();
  // Committed after our reload: our first write loses, we wait, check and take the next.
  auto racing = std::make_shared<RacingHandler>(
      handler_, [&] { ASSERT_TRUE(commit(v1, txn(Append{{fragment(0)}})).has_value()); });
  auto ours = commit_transaction(v1, *store_, racing, txn(Append{{fragment(0)}}), {}, {},
                                 quarn_table::ManifestNamingScheme::V2);
  ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
  // The first call loses version 2 to the append made in the callback, the second one takes
  // version 3.
  EXPECT_EQ(racing->calls, 2);
  EXPECT_EQ(ours->manifest.version, 3u);
  // Both appends were handed in with fragment(0), so ids are given out at commit time: 0 was
  // there, the rival got 1 and we got 2.
  EXPECT_EQ(ids_of(*ours->manifest.fragments), (std::vector<uint64_t>{0, 1, 2}));
  // Known from before the first attempt: no race needed.
  auto third = commit(v1, txn(Delete{{}, {0}, "a = 1"}));
  ASSERT_TRUE(third.has_value()) << third.error().to_string();
  EXPECT_EQ(third->manifest.version, 4u);
  // The delete was also made from version 1, yet it is applied to version 3's fragments: 0 goes,
  // the two appended ones stay.
  EXPECT_EQ(ids_of(*third->manifest.fragments), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(open().version(), 4u);
  EXPECT_EQ(v1.version(), 1u);  // the caller's handle is left as it was
}

// All threads commit from the same handle at version 1, so nine appends compete for versions 2 to
// 10. A commit that overwrote another would show up as a missing fragment, and a skipped number as
// a wrong final version.
TEST_F(CommitLoop, ThreadsCommittingAtOnceLoseNothing) {
  create();
  Dataset v1 = open();
  constexpr int kThreads = 3, kEach = 3;
  std::vector<std::thread> threads;
  // gtest assertions stay out of the threads; they only count failures, and the main thread checks
  // the total after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!commit(v1, txn(Append{{fragment(0)}})).has_value()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Dataset latest = open();
  EXPECT_EQ(latest.version(), 1u + kThreads * kEach);
  EXPECT_EQ(latest.manifest->fragments->size(), size_t{kThreads * kEach});
}

TEST_F(CommitLoop, AConflictingNewerTransactionEndsTheCommitWithoutAManifest) {
  create(fragments({0}));
  Dataset v1 = open();
  ASSERT_TRUE(commit(v1, txn(Overwrite{{fragment(0)}, two_column_schema(), {}})).has_value());
  auto racing = std::make_shared<RacingHandler>(handler_, nullptr);
  auto refused = commit_transaction(v1, *store_, racing, txn(Append{{fragment(0)}}), {}, {},
                                    quarn_table::ManifestNamingScheme::V2);
  expect_error(refused, QuarnErrorKind::CommitConflict, "Commit conflict for version 2");
  // The overwrite was already there when the commit began, so the check refuses the append before
  // the handler is asked to write any manifest.
  EXPECT_EQ(racing->calls, 0);
  // One manifest from the creation and one from the overwrite; the refused append adds none.
  EXPECT_EQ(count_objects("_versions"), 2u);
  EXPECT_EQ(count_objects("_transactions"), 3u);  // ours stays behind
}

TEST_F(CommitLoop, ALostRaceIsCheckedAgainstTheWinner) {
  create(fragments({0}));
  Dataset v1 = open();
  // The rival lands while our first manifest is being put, so the check before that attempt could
  // not have seen it. Only the check after the lost put can find that both transactions touch
  // fragment 0, one removing it and the other updating it.
  auto racing = std::make_shared<RacingHandler>(handler_, [&] {
    ASSERT_TRUE(commit(v1, txn(Delete{{}, {0}, "x"})).has_value());
  });
  auto refused = commit_transaction(v1, *store_, racing, txn(Delete{{fragment(0)}, {}, "y"}), {},
                                    {}, quarn_table::ManifestNamingScheme::V2);
  expect_error(refused, QuarnErrorKind::CommitConflict, "Conflicting Transaction");
  // The error carries the version of the transaction we clashed with, not the one we tried to
  // write.
  EXPECT_EQ(refused.error().version(), 2u);
  EXPECT_EQ(open().version(), 2u);
}

// Holds the put of each transaction file back for a while, failing it when asked, and
// notes in order when it ended and when a manifest took its final name.
class TransactionPutWatch final : public objstore::testing::WrappingStore {
 public:
  TransactionPutWatch(objstore::ObjectStorePtr inner, bool fail)
      : WrappingStore(std::move(inner)), fail_(fail) {}
  // Only puts under _transactions/ are delayed or failed; manifests and data pass straight
  // through.
  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& location,
                                                 objstore::Bytes payload,
                                                 const objstore::PutOptions& options) override {
    if (location.as_str().find("_transactions/") == std::string::npos)
      return WrappingStore::put_opts(location, std::move(payload), options);
    // The delay gives the manifest write time to get ahead. Without it, a publish that did not
    // wait for the put could still come second by luck and the test would pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fail_) {
      note("transaction failed");
      // Returns before the wrapped store is reached, so a failed put leaves no transaction file.
      return std::unexpected(objstore::testing::connection_reset_error());
    }
    auto put = WrappingStore::put_opts(location, std::move(payload), options);
    // Noted after the put has returned, so the event marks the file as landed and not merely as
    // started.
    note("transaction");
    return put;
  }
  objstore::Result<void> rename_if_not_exists(const objstore::Path& from,
                                              const objstore::Path& to) override {
    // Noted before the rename runs, so a publish that starts too early is listed ahead of the
    // transaction.
    note("publish");
    return WrappingStore::rename_if_not_exists(from, to);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 protected:
  objstore::Result<void> before(objstore::testing::Operation) override { return {}; }
  std::string name() const override { return "TransactionPutWatch"; }

 private:
  // The put and the publish may come from different threads, hence the lock around the list.
  void note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  const bool fail_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The transaction file is put while the manifest is written, but the manifest takes its
// final name only after that put has landed; a failed put fails the commit and leaves no
// manifest behind, staged or final.
TEST_F(CommitLoop, TheManifestIsPublishedOnlyAfterItsTransactionFileLanded) {
  create();
  Dataset v1 = open();
  // The failing round goes first: it must leave the table at version 1, so the second round can
  // commit from the same handle and land as version 2.
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failing put" : "slow put");
    auto watch = std::make_shared<TransactionPutWatch>(store_->inner, fail);
    // A copy of the store takes the watch, so the fixture's own store_ keeps its unwrapped inner
    // store.
    auto watched = std::make_shared<quarn_io::ObjectStore>(*store_);
    watched->inner = watch;
    auto committed = commit_transaction(v1, *watched, handler_, txn(Append{{fragment(0)}}), {}, {},
                                        quarn_table::ManifestNamingScheme::V2);
    if (fail) {
      ASSERT_FALSE(committed.has_value());
      // No publish event follows: the rename was not even tried.
      EXPECT_EQ(watch->events(), std::vector<std::string>{"transaction failed"});
      EXPECT_EQ(count_objects("_versions"), 1u);
      EXPECT_EQ(open().version(), 1u);
    } else {
      ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
      EXPECT_EQ(watch->events(), (std::vector<std::string>{"transaction", "publish"}));
      EXPECT_EQ(open().version(), 2u);
    }
  }
}

TEST_F(CommitLoop, NoRetriesMeansNoManifest) {
  create();
  Dataset v1 = open();
  CommitConfig none;
  none.num_retries = 0;
  // With zero retries the loop gives up without one attempt at a manifest, but the transaction
  // file has been written by then: the creation's and ours make two.
  expect_error(commit(v1, txn(Append{{fragment(0)}}), none), QuarnErrorKind::CommitConflict,
               "Failed to commit the transaction after 0 retries.");
  EXPECT_EQ(count_objects("_versions"), 1u);
  EXPECT_EQ(count_objects("_transactions"), 2u);
}

TEST_F(CommitLoop, OwnCommitsAreCheckedFromTheSessionCache) {
  create();
  Dataset v1 = open();
  ASSERT_TRUE(commit(v1, txn(Append{{fragment(0)}})).has_value());
  // Read while the file still exists, so the session holds version 2's transaction before the
  // folder is removed.
  ASSERT_TRUE(read_version_transaction(v1, 2).has_value());
  std::filesystem::remove_all(dir_ / "_transactions");
  // Version 2's file is gone: only the cache can answer.
  auto second = commit(v1, txn(Append{{fragment(0)}}));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->manifest.version, 3u);

  // Another session must read the file, and now cannot.
  Dataset fresh =
      *DatasetBuilder::from_uri(uri_).with_session(new_session()).with_version(1).load();
  auto unread = read_newer_transactions(fresh, 2, 3, 4);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().kind(), QuarnErrorKind::IO);
}

TEST_F(CommitLoop, NewerVersionsMustNameReadableTransactionFiles) {
  create();
  Dataset v1 = open();
  // Builds a version 2 that names no transaction file and puts it through the handler directly,
  // past the commit loop. The next commit from version 1 then has nothing to check itself against
  // and must fail instead of skipping that version.
  Manifest bare = *v1.manifest;
  bare.version = 2;
  bare.transaction_file.reset();
  ASSERT_TRUE(handler_->commit(bare, nullptr, base_, *store_,
                               quarn_table::default_manifest_writer(),
                               quarn_table::ManifestNamingScheme::V2));
  expect_error(commit(v1, txn(Append{})), QuarnErrorKind::Internal,
               "Dataset version 2 does not have a transaction file");

  // The second half needs a table without the hand-made version 2, so the fixture is torn down and
  // set up again within the test.
  TableFixture::TearDown();
  SetUp();
  create();
  v1 = open();
  ASSERT_TRUE(commit(v1, txn(Append{})).has_value());
  for (auto& entry : std::filesystem::directory_iterator(dir_ / "_transactions"))
    std::ofstream(entry.path(), std::ios::trunc) << "\xff\xff\xff";
  // The session that made the commit could answer from its cache; a new one has to read the
  // damaged file.
  Dataset other =
      *DatasetBuilder::from_uri(uri_).with_session(new_session()).with_version(1).load();
  expect_error(commit(other, txn(Append{})), QuarnErrorKind::IO, "");
}

TEST_F(CommitLoop, RestoreCommitsTheOldManifestAsTheNextVersion) {
  create(fragments({0}));
  Dataset v1 = open();
  ASSERT_TRUE(commit(v1, txn(Append{{fragment(0)}})).has_value());
  Transaction restore = txn(Restore{1}, 2);
  auto restored = commit(open(), restore);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(restored->manifest.version, 3u);
  // The manifest is version 1's, but it must name the restore's own transaction file, since later
  // commits check themselves against that one.
  EXPECT_EQ(restored->manifest.transaction_file, transaction_file_name(restore));
  Dataset latest = open();
  EXPECT_EQ(latest.version(), 3u);
  // Fragment 1, appended in version 2, is gone again; the history still grows from 2 to 3.
  EXPECT_EQ(ids_of(*latest.manifest->fragments), (std::vector<uint64_t>{0}));
}

TEST_F(CommitLoop, IndexListsAreWrittenOnlyWhenThereAreIndices) {
  create(fragments({0}));
  Dataset v1 = open();
  auto appended = commit(v1, txn(Append{{fragment(0)}}));
  ASSERT_TRUE(appended.has_value());
  EXPECT_FALSE(appended->manifest.index_section.has_value());
  auto indexed =
      commit(open(), txn(CreateIndex{{index_on("i", {0}, std::vector<uint32_t>{0, 1})}, {}}, 2));
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  EXPECT_TRUE(indexed->manifest.index_section.has_value());
  // This append says nothing about indices, so the index list has to be carried over from the
  // version before it.
  auto later = commit(open(), txn(Append{{fragment(0)}}, 3));
  ASSERT_TRUE(later.has_value());
  auto indices = load_indices(open());
  ASSERT_TRUE(indices.has_value()) << indices.error().to_string();
  ASSERT_EQ((*indices)->size(), 1u);
  EXPECT_EQ((**indices)[0].name, "i");
  // The new fragment gets id 2 and is not added to the index's coverage, which stays at 0 and 1.
  EXPECT_EQ(bitmap_ids((**indices)[0]), (std::vector<uint32_t>{0, 1}));
}

TEST_F(CommitLoop, BlobOperationsCommitADetachedSiblingVersionFirst) {
  create();
  expect_error(commit(open(), new_transaction(1, Append{}, Append{})), QuarnErrorKind::InvalidInput,
               "no blob dataset");

  TableFixture::TearDown();
  SetUp();
  // The sibling table under _blobs is created first, then the main table that refers to it.
  create({}, std::nullopt, base_.child("_blobs"));
  create({}, 1);
  auto committed = commit(open(), new_transaction(1, Append{{fragment(0)}}, Append{{fragment(0)}}));
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  uint64_t blob_version = *committed->manifest.blob_dataset_version;
  EXPECT_TRUE(quarn_table::is_detached_version(blob_version));
  auto sibling = open_blob_sibling(open());
  ASSERT_TRUE(sibling.has_value() && sibling->has_value()) << sibling.error().to_string();
  EXPECT_EQ((*sibling)->version(), blob_version);
  EXPECT_EQ((*sibling)->manifest->fragments->size(), 1u);
  // The sibling's main line stays at its version 1.
  auto sibling_latest = handler_->latest_manifest_location(base_.child("_blobs"), *store_);
  EXPECT_EQ(sibling_latest->version, 1u);
}

TEST_F(CommitLoop, CheckoutLatestReusesTheManifestItHas) {
  create();
  Dataset v1 = open();
  Dataset same = v1;
  ASSERT_TRUE(checkout_latest(same).has_value());
  // Comparing pointers, not contents, shows that nothing was loaded again when no newer version
  // exists.
  EXPECT_EQ(same.manifest.get(), v1.manifest.get());
  ASSERT_TRUE(commit(v1, txn(Append{})).has_value());
  ASSERT_TRUE(checkout_latest(same).has_value());
  EXPECT_EQ(same.version(), 2u);
}

// Versions between a kept old one and the newest are removed by cleanup: a commit from a
// handle at the old version must still land after the newest, not in the gap.
TEST_F(CommitLoop, ACommitAfterRemovedVersionsLandsAfterTheNewest) {
  create();
  Dataset v1 = open();
  // Four appends, each read at the version just before it, make versions 2 to 5.
  for (uint64_t read = 1; read <= 4; ++read)
    ASSERT_TRUE(commit(v1, txn(Append{{fragment(0)}}, read)).has_value());
  // Leaves manifests 1 and 5. A loop that probed upwards from the handle's version would find 2
  // free and write there.
  for (uint64_t v = 2; v <= 4; ++v) {
    std::filesystem::remove(dir_ / "_versions" /
                            std::string(quarn_table::manifest_path_for_version(
                                            base_, quarn_table::ManifestNamingScheme::V2, v)
                                            .filename()));
  }
  auto landed = commit(v1, txn(Append{{fragment(0)}}, 5));
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  EXPECT_EQ(landed->manifest.version, 6u);
  // Four earlier appends and ours: the new manifest was built on version 5, not on the handle's
  // version 1.
  EXPECT_EQ(landed->manifest.fragments->size(), 5u);
  EXPECT_EQ(open().version(), 6u);
}

TEST(CommitBackoff, GrowsPerAttemptWithJitterAndACap) {
  // The low ends follow 100 * 2^attempt - 100, with 10 as the floor for attempt 0: attempt 3 gives
  // 800 - 100 = 700. Jitter adds up to 199. Attempt 6 would start at 6300 and is held at the cap
  // of 5000.
  const std::vector<std::pair<int64_t, int64_t>> ranges = {{10, 199},    {100, 299},   {300, 499},
                                                           {700, 899},   {1500, 1699}, {3100, 3299},
                                                           {5000, 5000}, {5000, 5000}};
  for (uint32_t attempt = 0; attempt < ranges.size(); ++attempt) {
    // The wait is random, so each attempt is drawn many times to give a value outside the range a
    // chance to show.
    for (int i = 0; i < 200; ++i) {
      int64_t ms = commit_backoff(attempt).count();
      EXPECT_GE(ms, ranges[attempt].first) << attempt;
      EXPECT_LE(ms, ranges[attempt].second) << attempt;
    }
  }
  // Doubling a thousand times would overflow any integer; the cap has to hold there too.
  EXPECT_EQ(commit_backoff(1000).count(), 5000);
  EXPECT_TRUE(quarn_table::is_detached_version(random_detached_version()));
}

}  // namespace
}  // namespace quarn
