/*
 * Exercises the commit builder from an empty URI up to lost races between writers. Tables consist
 * of metadata only: the helpers build transactions around one invented fragment, and the fixture
 * supplies the store, the table and counts of files and writes. Races are made repeatable by
 * handlers that hold a commit back or let a rival land during it. Fresh sessions serve as a record
 * of which transactions a commit had to read, because a transaction that was read or committed
 * stays in the session's cache.
 */
#include "quarn/dataset/write/commit.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "quarn-table/naming.h"
#include "quarn/dataset/write/write_testing.h"
#include "quarn/newer_transactions.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::ManifestNamingScheme;
using namespace quarn::testing;

using CommitBuilder = WriteTableFixture;

// Describes a file of 5 rows without writing one; these commits handle the fragment as metadata.
// The minor version has to fit the table's storage format, so a 2.1 overwrite passes 1.
Fragment written_fragment(uint32_t minor_version = 0) {
  Fragment f;
  f.files.push_back(DataFile{"x.quarn", {0, 1}, {0, 1}, 2, minor_version});
  f.physical_rows = 5;
  return f;
}

// Read version 0 stands for a table that does not exist yet, and it also becomes the prefix of the
// transaction file's name.
Transaction overwrite_txn(uint64_t read_version = 0, uint32_t minor_version = 0) {
  return new_transaction(read_version,
                         Overwrite{{written_fragment(minor_version)}, ab_schema(), {}});
}

// The versions among 1..last whose transactions the session holds: those it read or
// committed itself.
std::vector<uint64_t> known_transactions(const SessionPtr& session, const quarn_io::Path& base,
                                         uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t v = 1; v <= last; ++v) {
    if (cache_get_by_path<Transaction>(session->file_metadata_cache(),
                                       transaction_file_path(base, v)))
      out.push_back(v);
  }
  return out;
}

Transaction append_txn(uint64_t read_version) {
  return new_transaction(read_version, Append{{written_fragment()}});
}

TEST_F(CommitBuilder, OverwriteOnAnEmptyUriWritesTheFirstVersion) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2);
    // Each pass starts from a fresh fixture, since the counts below expect exactly one manifest
    // and one transaction file.
    TearDown();
    SetUp();
    CommitRequest request;
    request.destination = uri_;
    request.use_v2_manifest_paths = v2;
    // Kept in a variable because its uuid is needed below for the expected file name, "0-", the
    // uuid and ".txn".
    Transaction t = overwrite_txn();
    auto made = commit_builder_execute(std::move(request), t);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    const ManifestNamingScheme scheme = v2 ? ManifestNamingScheme::V2 : ManifestNamingScheme::V1;
    EXPECT_EQ(made->version(), 1u);
    EXPECT_EQ(made->manifest_naming_scheme, scheme);
    EXPECT_EQ(made->manifest_file, quarn_table::manifest_path_for_version(base_, scheme, 1));
    EXPECT_EQ(file_names("_transactions"), std::vector<std::string>{"0-" + t.uuid + ".txn"});
    EXPECT_EQ(made->manifest->transaction_file, "0-" + t.uuid + ".txn");
    EXPECT_EQ(count_files("_versions"), 1u);
    // A session of its own, which already knows the transaction of version 1.
    ASSERT_NE(made->session, nullptr);
    EXPECT_NE(made->session, session_);
    EXPECT_NE(cache_get_by_path<Transaction>(made->session->file_metadata_cache(),
                                             transaction_file_path(base_, 1)),
              nullptr);
    Dataset reopened = open();
    EXPECT_EQ(reopened.version(), 1u);
    EXPECT_EQ(reopened.manifest_naming_scheme, scheme);
  }
}

TEST_F(CommitBuilder, OnlyAnOverwriteMayCreateATable) {
  CommitRequest request;
  request.destination = uri_;
  // These options route the request through the recording store, so the zero writes below show
  // that the refusal came before the transaction file.
  request.store_options = recorded();
  auto refused = commit_builder_execute(std::move(request), append_txn(0));
  ASSERT_FALSE(refused.has_value());
  expect_error_text(refused.error(), QuarnErrorKind::DatasetNotFound,
                    "The dataset must already exist unless the operation is Overwrite");
  EXPECT_NE(refused.error().to_string().find(base_.as_str()), std::string::npos);
  EXPECT_EQ(recording_->writes.load(), 0u);
  EXPECT_EQ(count_files(""), 0u);
}

// Holds every first-manifest write until both creators have reached it.
class GateHandler final : public quarn_table::CommitHandler {
 public:
  explicit GateHandler(quarn_table::CommitHandlerPtr inner) : inner_(std::move(inner)) {}
  std::string name() const override { return "GateHandler"; }
  quarn_table::CommitResult<quarn_io::Path> commit(quarn_table::Manifest& manifest,
                                                   const IndexList* indices,
                                                   const quarn_io::Path& base,
                                                   const quarn_io::ObjectStore& store,
                                                   const quarn_table::ManifestWriter& writer,
                                                   ManifestNamingScheme scheme) override {
    // The latch opens when the second creator arrives, so both have already found no table and
    // built a version 1 manifest. A latch cannot be reset, so one handler serves exactly two
    // commits, and both must get this far for either to continue.
    gate_.arrive_and_wait();
    return inner_->commit(manifest, indices, base, store, writer, scheme);
  }

 private:
  quarn_table::CommitHandlerPtr inner_;
  std::latch gate_{2};
};

TEST_F(CommitBuilder, TwoCreatorsRaceAndExactlyOneFindsTheTableExists) {
  // One shared gate around the rename handler, so the two threads meet at the same latch and then
  // compete for the same manifest name.
  auto gate = std::make_shared<GateHandler>(quarn_table::rename_commit_handler());
  // Sized before the threads start: each writes only its own slot, which needs no lock, and the
  // slots are read after the joins. The optional lets a slot exist before its result does.
  std::vector<std::optional<Result<Dataset>>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      CommitRequest request;
      request.destination = uri_;
      request.commit_handler = gate;
      results[i] = commit_builder_execute(std::move(request), overwrite_txn());
    });
  }
  for (auto& t : threads) t.join();
  // Either thread may win, so the outcomes are counted and not tied to an index.
  int made = 0, exists = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    const Result<Dataset>& r = *result;
    if (r.has_value()) {
      ++made;
    } else if (r.error().kind() == QuarnErrorKind::DatasetAlreadyExists) {
      ++exists;
      EXPECT_NE(r.error().to_string().find(base_.as_str()), std::string::npos);
    } else {
      ADD_FAILURE() << r.error().to_string();
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(open().version(), 1u);
  // The loser's transaction file stays behind.
  EXPECT_EQ(count_files("_transactions"), 2u);
}

TEST_F(CommitBuilder, DetachedCommitsNeedAnExistingTableWithV2Names) {
  struct Case {
    bool table;
    bool v2;
    std::string refusal;  // empty: commits
  };
  const Case cases[] = {
      {false, true, "detached commits cannot currently be used to create new datasets"},
      {true, false, "detached commits cannot be used with v1 manifest paths"},
      {true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    TearDown();
    SetUp();
    if (c.table) {
      CommitRequest create;
      create.destination = uri_;
      create.use_v2_manifest_paths = c.v2;
      ASSERT_TRUE(commit_builder_execute(std::move(create), overwrite_txn()).has_value());
    }
    CommitRequest request;
    request.destination = uri_;
    request.store_options = recorded();
    // V2 is requested in every case. The refusal of the V1 table thus shows that the existing
    // table's scheme decides, not the request's.
    request.use_v2_manifest_paths = true;
    request.detached = true;
    // With no table the transaction must be an overwrite; an append would be refused earlier as a
    // missing dataset and never reach the detached check.
    auto committed =
        commit_builder_execute(std::move(request), c.table ? append_txn(1) : overwrite_txn());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(committed.has_value());
      expect_error_text(committed.error(), QuarnErrorKind::NotSupported, c.refusal);
      // Both refusals must come before the first write, including that of a blob sibling.
      EXPECT_EQ(recording_->writes.load(), 0u);
      continue;
    }
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    EXPECT_TRUE(quarn_table::is_detached_version(committed->version()));
    // One fragment from the create and one from the append: the detached version builds on version
    // 1.
    EXPECT_EQ(committed->manifest->fragments->size(), 2u);
    EXPECT_EQ(open().version(), 1u);  // the numbered history does not move
  }
}

TEST_F(CommitBuilder, ANamedStorageFormatMustMatchTheTableUnlessOverwriting) {
  CommitRequest create;
  create.destination = uri_;
  create.storage_format = quarn_encoding::QuarnFileVersion::V2_0;
  ASSERT_TRUE(commit_builder_execute(std::move(create), overwrite_txn()).has_value());

  CommitRequest append;
  append.destination = uri_;
  // 2.1 against a table created with 2.0, so the append is refused and the table must still be at
  // version 1 afterwards.
  append.storage_format = quarn_encoding::QuarnFileVersion::V2_1;
  auto refused = commit_builder_execute(std::move(append), append_txn(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find(
                "Storage format mismatch. Existing dataset uses DataStorageFormat { file_format: "
                "\"quarn\", version: \"2.0\" }, but new data uses DataStorageFormat { "
                "file_format: \"quarn\", version: \"2.1\" }"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(open().version(), 1u);

  CommitRequest overwrite;
  overwrite.destination = uri_;
  overwrite.storage_format = quarn_encoding::QuarnFileVersion::V2_1;
  // The same format change as the refused append, now allowed by the overwrite. The fragment
  // carries minor version 1 to agree with 2.1.
  auto replaced = commit_builder_execute(std::move(overwrite), overwrite_txn(1, 1));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(replaced->version(), 2u);
  EXPECT_EQ(replaced->manifest->data_storage_format.version, "2.1");
}

TEST_F(CommitBuilder, ACommitLandsAfterTheNewestVersion) {
  Dataset v5 = make_table(5);
  ASSERT_EQ(v5.version(), 5u);
  Dataset at_five = v5;
  // An empty session, so that afterwards it holds just the transactions this commit read or wrote,
  // not those from building the table.
  at_five.session = new_session();
  CommitRequest at_latest;
  at_latest.destination = std::make_shared<const Dataset>(at_five);
  auto sixth = commit_builder_execute(std::move(at_latest), append_txn(5));
  ASSERT_TRUE(sixth.has_value()) << sixth.error().to_string();
  EXPECT_EQ(sixth->version(), 6u);
  EXPECT_EQ(sixth->session, at_five.session);  // the dataset's session is kept
  // Read 5 at latest 5: nothing was read, only its own version is known.
  EXPECT_EQ(known_transactions(at_five.session, base_, 6), std::vector<uint64_t>{6});

  // Another append lands meanwhile; a commit from version 5 reads versions 6 and 7 only and
  // lands as 8.
  CommitRequest other;
  // Opened at version 6, so this append lands as 7 and leaves `stale` two versions behind.
  other.destination = std::make_shared<const Dataset>(open());
  ASSERT_TRUE(commit_builder_execute(std::move(other), append_txn(6)).has_value());
  Dataset stale = v5;
  stale.session = new_session();
  CommitRequest late;
  late.destination = std::make_shared<const Dataset>(stale);
  auto eighth = commit_builder_execute(std::move(late), append_txn(5));
  ASSERT_TRUE(eighth.has_value()) << eighth.error().to_string();
  EXPECT_EQ(eighth->version(), 8u);
  // 6 and 7 were read to check for conflicts, and 8 is the commit's own. Versions 1 to 5 are
  // missing because the transaction had already read version 5.
  EXPECT_EQ(known_transactions(stale.session, base_, 8), (std::vector<uint64_t>{6, 7, 8}));
  // Five fragments at version 5 plus one for each of the appends 6, 7 and 8.
  EXPECT_EQ(eighth->manifest->fragments->size(), 8u);
}

TEST_F(CommitBuilder, ALostRaceBacksOffAndChecksOnlyTheNewVersions) {
  Dataset v5 = make_table(5);
  // Our session knows nothing yet, and the rival commits through a session of its own, so
  // whatever ours holds afterwards it read or committed itself.
  Dataset ours = v5;
  ours.session = new_session();
  Dataset rival = open(new_session());
  // Only `ours` carries the racing handler. The callback lands version 6 while our commit is under
  // way, and the rival's own commit does not go through that handler.
  ours.commit_handler = std::make_shared<RacingHandler>(v5.commit_handler, [&] {
    CommitRequest request;
    request.destination = std::make_shared<const Dataset>(rival);
    auto landed = commit_builder_execute(std::move(request), append_txn(5));
    ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
    EXPECT_EQ(landed->version(), 6u);
  });
  std::vector<std::chrono::milliseconds> waits;
  CommitRequest request;
  request.destination = std::make_shared<const Dataset>(ours);
  // Records each wait in place of sleeping, so the test can count the back-offs and does not
  // pause.
  request.commit_settings.sleep = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
  auto landed = commit_builder_execute(std::move(request), append_txn(5));
  ASSERT_TRUE(landed.has_value()) << landed.error().to_string();
  EXPECT_EQ(landed->version(), 7u);
  // One lost race gives one wait. Its length is checked against a range from 10 to 199 ms, not an
  // exact value.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0].count(), 10);
  EXPECT_LE(waits[0].count(), 199);
  // Version 6 was checked after the lost race; nothing older was read.
  EXPECT_EQ(known_transactions(ours.session, base_, 7), (std::vector<uint64_t>{6, 7}));
  // The five original fragments, the rival's one and ours: the retry was built on version 6 and
  // did not drop the rival's append.
  EXPECT_EQ(landed->manifest->fragments->size(), 7u);
}

TEST_F(CommitBuilder, OneAttemptAndALostRaceIsAConflict) {
  Dataset v1 = make_table(1);
  Dataset ours = v1;
  ours.commit_handler = std::make_shared<RacingHandler>(v1.commit_handler, [&] {
    CommitRequest request;
    request.destination = std::make_shared<const Dataset>(v1);
    ASSERT_TRUE(commit_builder_execute(std::move(request), append_txn(1)).has_value());
  });
  CommitRequest request;
  request.destination = std::make_shared<const Dataset>(ours);
  // The setting counts attempts, so 1 allows the first try only, and the race lost to the rival's
  // version 2 already uses it up.
  request.commit_settings.num_retries = 1;
  request.commit_settings.sleep = [](std::chrono::milliseconds) {};
  auto refused = commit_builder_execute(std::move(request), append_txn(1));
  ASSERT_FALSE(refused.has_value());
  expect_error_text(refused.error(), QuarnErrorKind::CommitConflict,
                    "Failed to commit the transaction after 1 retries.");
  // The error names version 3, the one after the rival's, although nothing was written there: the
  // table stays at 2.
  EXPECT_EQ(refused.error().version(), 3u);
  EXPECT_EQ(open().version(), 2u);
}

}  // namespace
}  // namespace quarn
