/*
 * Exercises the cleanup on a real table folder: the fixture commits versions with back-dated
 * manifest timestamps, writes small files at the paths those manifests name, sets their
 * modification times, runs the cleanup and compares the folder's contents before and after. Two
 * ages matter and are set separately: the commit time decides which versions go, the modification
 * time decides about files that no removed version vouches for. Order therefore counts: commits
 * and writes come first, then `age_all`, then `age` for the exceptions, since a later write makes
 * a file new again. The last test calls `collect_file_refs` directly on manifests built in memory.
 */
#include "quarn/cleanup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "quarn-table/deletion.h"
#include "quarn/transaction_testing.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using quarn_core::QuarnErrorKind;
using namespace quarn::testing;
using Clock = std::chrono::system_clock;

constexpr auto kDay = 24h;

// A table whose versions were committed (and whose files were last modified) in the past.
class Cleanup : public TableFixture {
 protected:
  // Back-dates the commit time stored in the manifest only. The files on disk still carry the
  // current time until `age` or `age_all` changes it.
  ManifestWriteConfig at(Clock::duration age) {
    ManifestWriteConfig config;
    config.timestamp = Clock::now() - age;
    return config;
  }

  // Versions 1 to 5, each `age` old: f0 (v1), + f1 (v2), f2 alone (v3), f2 with a deletion
  // file (v4), f4 alone (v5). Every file gets a data file of its own.
  void five_versions(Clock::duration age = 10 * kDay) {
    // Each later commit passes `txn` the number of the version it builds on, so 1 to 4 yield
    // versions 2 to 5.
    create({fragment(0)}, std::nullopt, std::nullopt, at(age));
    Dataset v = open();
    ASSERT_TRUE(commit(v, txn(Append{{fragment(1)}}, 1), {}, at(age)).has_value());
    ASSERT_TRUE(
        commit(open(), txn(Overwrite{{fragment(2)}, two_column_schema(), {}}, 2), {}, at(age))
            .has_value());
    // The delete builds on this handle: version 3 holds f2 alone, so its front fragment is the one
    // that gets the deletion file.
    Dataset v3 = open();
    Fragment deleted = v3.manifest->fragments->front();
    deleted.deletion_file =
        quarn_table::DeletionFile{3, 7, quarn_table::DeletionFileType::ArrowArray, 1};
    // Derived with the table library's own path function, so the file written below lies exactly
    // where the manifest of version 4 points.
    deletion_ =
        relative(quarn_table::deletion_file_path(base_, deleted.id, *deleted.deletion_file));
    write(deletion_, "deleted rows");
    ASSERT_TRUE(commit(v3, txn(Delete{{deleted}, {}, "a = 1"}, 3), {}, at(age)).has_value());
    ASSERT_TRUE(
        commit(open(), txn(Overwrite{{fragment(4)}, two_column_schema(), {}}, 4), {}, at(age))
            .has_value());
    // No version uses f3, so it is left out. The files are written after the commits and are thus
    // brand new until a test ages them.
    for (int i : {0, 1, 2, 4}) write("data/f" + std::to_string(i) + ".quarn", "data file");
  }

  // `path` must lie below `base_`, because the result of `strip_prefix` is dereferenced without a
  // check.
  std::string relative(const quarn_io::Path& path) { return path.strip_prefix(base_)->as_str(); }

  // Replaces an existing file and resets its modification time to now, so call it before ageing.
  // Binary mode keeps the size on disk equal to `bytes.size()`, which the `freed_bytes` checks
  // count on.
  void write(const std::string& rel, std::string_view bytes) {
    std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Sets the modification time of `rel` (or of every file) to `age` ago.
  void age(const std::string& rel, Clock::duration age) {
    // File times run on their own clock, whose epoch may differ from that of `Clock`. Only the
    // duration is converted, and it is subtracted from the file clock's own now.
    std::filesystem::last_write_time(
        dir_ / rel, std::filesystem::file_time_type::clock::now() -
                        std::chrono::duration_cast<std::filesystem::file_time_type::duration>(age));
  }
  // Overrides the ages set before it, manifests and staging files included, so a file that needs
  // another age must get it afterwards.
  void age_all(Clock::duration by) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) age(std::filesystem::relative(entry.path(), dir_).string(), by);
    }
  }
  // Walks the disk rather than the store's listing, so staging files that the store hides show up
  // too. Folders do not: tests about emptied folders have to ask the filesystem.
  std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file())
        out.insert(std::filesystem::relative(entry.path(), dir_).string());
    }
    return out;
  }
  // The files of `folder` (by their first segment).
  std::set<std::string> in(const std::set<std::string>& all, std::string_view folder) {
    std::set<std::string> out;
    for (const std::string& f : all) {
      // The added slash makes the match a whole segment: "_versions" does not pick up
      // "_versionsx/.tmp1".
      if (f.starts_with(std::string(folder) + "/")) out.insert(f);
    }
    return out;
  }
  Result<CleanupOutcome> run(const Dataset& on, Clock::time_point cutoff, bool unverified = false,
                             bool error_if_tagged = true) {
    return cleanup_old_versions(on, cutoff, unverified, error_if_tagged);
  }
  // Writes the tag's JSON by hand, so nothing here checks that `version` exists.
  void tag(const std::string& name, uint64_t version) {
    write("_refs/tags/" + name + ".json",
          "{\"version\": " + std::to_string(version) + ", \"manifestSize\": 0}");
  }

  // Table-relative path of the deletion file of version 4; empty until `five_versions` has run.
  std::string deletion_;
};

TEST_F(Cleanup, OneVersionRemovesNothing) {
  create({fragment(0)}, std::nullopt, std::nullopt, at(10 * kDay));
  write("data/f0.quarn", "x");
  age_all(10 * kDay);
  std::set<std::string> before = files();
  // With the cutoff at now, the ten-day-old version is old enough to go; it stays only because it
  // is the handle's own.
  auto outcome = run(open(), Clock::now());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (CleanupOutcome{0, 0}));
  EXPECT_EQ(files(), before);
}

TEST_F(Cleanup, VersionsOneToFiveCleanedToFiveWithTheirFiles) {
  five_versions();
  // Strays beside the known folders: matched by whole segment, never removed.
  for (const char* stray : {"datax/f9.quarn", "_deletionsx/1-1-1.arrow", "_transactionsx/1.txn",
                            "_indicesx/abc/part.quarn", "_refs/f8.quarn", "_versionsx/.tmp1"}) {
    write(stray, "stray");
  }
  age_all(10 * kDay);
  Dataset v5 = open();
  ASSERT_EQ(v5.version(), 5u);
  std::set<std::string> before = files();
  std::map<std::string, uint64_t> sizes;
  // Sizes have to be taken before the run, as the removed files can no longer be measured
  // afterwards.
  for (const std::string& f : before) sizes[f] = std::filesystem::file_size(dir_ / f);
  ASSERT_EQ(in(before, "_versions").size(), 5u);
  ASSERT_EQ(in(before, "_transactions").size(), 5u);

  // All five versions are ten days old and the cutoff is one day ago, so versions 1 to 4 go and 5
  // stays as the newest.
  auto outcome = run(v5, Clock::now() - kDay);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  std::set<std::string> after = files();
  std::set<std::string> removed;
  for (const std::string& f : before) {
    if (!after.contains(f)) removed.insert(f);
  }
  std::set<std::string> expected_removed{"data/f0.quarn", "data/f1.quarn", "data/f2.quarn",
                                         deletion_};
  for (const std::string& f : in(before, "_versions")) {
    if (f != relative(v5.manifest_file)) expected_removed.insert(f);
  }
  for (const std::string& f : in(before, "_transactions")) {
    // The manifest stores the transaction file's bare name, so the folder is put in front to
    // compare it with a listed path.
    if (f != "_transactions/" + *v5.manifest->transaction_file) expected_removed.insert(f);
  }
  // Equality checks both directions: a file wrongly kept fails as much as one wrongly removed. The
  // strays are past the grace period too, so matching folders by mere prefix would show up here.
  EXPECT_EQ(removed, expected_removed);
  EXPECT_EQ(outcome->removed_versions, 4u);
  uint64_t freed = 0;
  for (const std::string& f : expected_removed) freed += sizes[f];
  // The sum covers manifests and transaction files as well. The test's own files give 3 * 9 bytes
  // of "data file" plus 12 of "deleted rows", 39 in all.
  EXPECT_EQ(outcome->freed_bytes, freed);
  EXPECT_TRUE(after.contains("data/f4.quarn"));
  EXPECT_TRUE(after.contains("datax/f9.quarn"));
  EXPECT_TRUE(after.contains("_versionsx/.tmp1"));
  EXPECT_EQ(open().version(), 5u);
  // A second run finds nothing more.
  auto again = run(open(), Clock::now() - kDay);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (CleanupOutcome{0, 0}));
}

TEST_F(Cleanup, AnOlderHandleKeepsItsVersionAndEveryNewerOne) {
  five_versions();
  age_all(10 * kDay);
  auto v3 = open().checkout_version(3);
  ASSERT_TRUE(v3.has_value());
  // The cutoff would let all five versions go. Version 3 is the handle's own and 4 and 5 are newer
  // than it, which leaves 1 and 2.
  auto outcome = run(*v3, Clock::now());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(outcome->removed_versions, 2u);
  std::set<std::string> after = files();
  EXPECT_EQ(in(after, "_versions").size(), 3u);
  EXPECT_FALSE(after.contains("data/f0.quarn"));
  EXPECT_FALSE(after.contains("data/f1.quarn"));
  // Versions 3 and 4 both name f2, and version 4 names the deletion file, so neither may go
  // although versions 1 and 2 are removed.
  EXPECT_TRUE(after.contains("data/f2.quarn"));
  EXPECT_TRUE(after.contains(deletion_));
  for (uint64_t version : {3, 4, 5}) EXPECT_TRUE(open().checkout_version(version).has_value());
}

TEST_F(Cleanup, AnOldTaggedVersionIsRefusedOrKept) {
  five_versions();
  tag("keep", 2);
  // A tag on the newest version blocks nothing, so the message below counts one tag and lists only
  // "keep".
  tag("newest", 5);
  age_all(10 * kDay);
  std::set<std::string> before = files();
  auto refused = run(open(), Clock::now());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Cleanup);
  EXPECT_EQ(refused.error().text(),
            "1 tagged version(s) have been marked for cleanup. Either set "
            "`error_if_tagged_old_versions=false` or delete the following tag(s) to enable "
            "cleanup: {\"keep\": 2}");
  // The refusal comes before the first removal: not even the untagged versions 1, 3 and 4 have
  // lost a file.
  EXPECT_EQ(files(), before);

  // With the error switched off, the tag protects version 2 instead of stopping the run, so
  // versions 1, 3 and 4 go.
  auto kept = run(open(), Clock::now(), false, false);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(kept->removed_versions, 3u);
  std::set<std::string> after = files();
  // The tagged version 2 names f0 and f1; f2 and the deletion file only 3 and 4 did.
  EXPECT_TRUE(after.contains("data/f0.quarn"));
  EXPECT_TRUE(after.contains("data/f1.quarn"));
  EXPECT_FALSE(after.contains("data/f2.quarn"));
  EXPECT_FALSE(after.contains(deletion_));
  EXPECT_TRUE(open().checkout_version(VersionRef::tag("keep")).has_value());
}

TEST_F(Cleanup, TagsOnTheNewestOrOnRecentVersionsNeverFail) {
  five_versions(10 * kDay);
  tag("newest", 5);
  tag("early", 1);
  age_all(10 * kDay);
  // Version 1 is newer than the cutoff: kept without complaint.
  auto outcome = run(open(), Clock::now() - 11 * kDay);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(outcome->removed_versions, 0u);
}

// The table has one version, so no removed version can vouch for the stray and its age alone
// decides. Without `remove_unverified` it must be past seven days: three days stay, eight go. With
// it the cutoff decides: an hour-old file stays for a cutoff two hours ago and goes for one at
// now.
TEST_F(Cleanup, GraceRulesForUnreferencedFiles) {
  struct Case {
    const char* name;
    Clock::duration file_age;
    Clock::duration cutoff_age;
    bool remove_unverified;
    bool removed;
  };
  const Case cases[] = {
      {"an hour old is in progress", 1h, 0h, false, false},
      {"unverified but modified after the cutoff", 1h, 2h, true, false},
      {"unverified and older than the cutoff", 1h, 0h, true, true},
      {"three days old, not vouched for", 3 * kDay, kDay, false, false},
      {"eight days old", 8 * kDay, kDay, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh table. Tearing down first keeps the calls paired with the `SetUp`
    // that gtest made before the body and the `TearDown` it makes after it.
    TearDown();
    SetUp();
    create({fragment(0)}, std::nullopt, std::nullopt, at(10 * kDay));
    write("data/f0.quarn", "kept");
    age_all(10 * kDay);
    write("data/stray.quarn", "stray");
    age("data/stray.quarn", c.file_age);
    auto outcome = run(open(), Clock::now() - c.cutoff_age, c.remove_unverified);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(!files().contains("data/stray.quarn"), c.removed);
    // The five bytes are the text "stray"; any other removed file would raise the sum.
    EXPECT_EQ(outcome->freed_bytes, c.removed ? 5u : 0u);
    EXPECT_TRUE(files().contains("data/f0.quarn"));
  }
}

TEST_F(Cleanup, ARemovedVersionVouchesForItsRecentFiles) {
  five_versions(3 * kDay);
  age_all(3 * kDay);
  write("data/stray.quarn", "stray");
  // Written after `age_all`, the stray needs its age set again. It is now exactly as old as f0, so
  // the different outcomes below come from the references alone.
  age("data/stray.quarn", 3 * kDay);
  auto outcome = run(open(), Clock::now() - kDay);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  std::set<std::string> after = files();
  EXPECT_FALSE(after.contains("data/f0.quarn"));  // only version 1 named it
  EXPECT_TRUE(after.contains("data/stray.quarn"));
  EXPECT_EQ(outcome->removed_versions, 4u);
}

TEST_F(Cleanup, TemporaryManifestsIndexFoldersAndRefs) {
  create({fragment(0)}, std::nullopt, std::nullopt, at(10 * kDay));
  write("data/f0.quarn", "x");
  // No manifest names this index id, so its folder counts as unreferenced and its files go by age.
  const std::string uuid = "0b0c0d0e-0000-4000-8000-000000000001";
  for (const std::string& f :
       {std::string("_versions/.tmp-old"), std::string("_versions/.tmp-new"),
        "_indices/" + uuid + "/index.idx", "_indices/" + uuid + "/part.quarn",
        std::string("_indices/loose"), std::string("_refs/branch.quarn")}) {
    write(f, "x");
  }
  age_all(8 * kDay);
  age("_versions/.tmp-new", 1h);
  auto outcome = run(open(), Clock::now());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  std::set<std::string> after = files();
  EXPECT_FALSE(after.contains("_versions/.tmp-old"));
  EXPECT_TRUE(after.contains("_versions/.tmp-new"));
  EXPECT_FALSE(after.contains("_indices/" + uuid + "/index.idx"));
  EXPECT_FALSE(after.contains("_indices/" + uuid + "/part.quarn"));
  EXPECT_FALSE(after.contains("_indices/loose"));  // named like an index folder of none
  EXPECT_TRUE(after.contains("_refs/branch.quarn"));
  // Four files of one byte each: the old temporary manifest, the two files in the index folder and
  // "loose".
  EXPECT_EQ(outcome->freed_bytes, 4u);
}

// Remains of killed writes: the local store's staging files (hidden from listings) go as
// unreferenced files do; staged manifests of the rename commit only past the grace period.
TEST_F(Cleanup, WhatKilledWritesLeftGoesByTheGraceRules) {
  // Built from the library's manifest name for version 7, which this table never commits, plus a
  // hyphen and a uuid, the form of a staged manifest.
  const std::string staged_name = std::string(quarn_table::manifest_path_for_version(
                                                  base_, quarn_table::ManifestNamingScheme::V2, 7)
                                                  .filename()) +
                                  "-0b0c0d0e-0000-4000-8000-000000000001";
  struct Case {
    std::string file;
    Clock::duration file_age;
    bool remove_unverified;
    bool removed;
  };
  // The flag acts differently by kind. An hour-old data staging file goes once `remove_unverified`
  // is set, while a staged manifest of that age stays even then. The staging file of such a
  // manifest, with "#" and 16 hex digits at its end, follows the staging rule and goes.
  const Case cases[] = {
      {"data/f9.quarn#0123456789abcdef", 8 * kDay, false, true},
      {"data/f9.quarn#0123456789abcdef", 1h, false, false},
      {"data/f9.quarn#0123456789abcdef", 1h, true, true},
      {"data/f9.quarn#0123456789abcdef.3", 8 * kDay, false, true},  // a waiting part
      {"_versions/" + staged_name, 8 * kDay, false, true},
      {"_versions/" + staged_name, 1h, true, false},
      {"_versions/" + staged_name + "#fedcba9876543210", 1h, true, true},
      {"_versions/7.manifest-not-a-uuid", 8 * kDay, true, false},  // not ours
      {"data/f9.quarn#0123", 8 * kDay, true, false},               // not ours either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.remove_unverified ? ", unverified too" : ""));
    TearDown();
    SetUp();
    create({fragment(0)}, std::nullopt, std::nullopt, at(10 * kDay));
    write("data/f0.quarn", "kept");
    write(c.file, "remains");
    age_all(10 * kDay);
    age(c.file, c.file_age);
    auto outcome = run(open(), Clock::now(), c.remove_unverified);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(!files().contains(c.file), c.removed);
    // Seven bytes are the text "remains"; the single version and its files add nothing.
    EXPECT_EQ(outcome->freed_bytes, c.removed ? 7u : 0u);
    EXPECT_TRUE(files().contains("data/f0.quarn"));
  }
}

TEST_F(Cleanup, IndexFoldersGoWithTheLastVersionThatNamedThem) {
  create({fragment(0)}, std::nullopt, std::nullopt, at(3 * kDay));
  IndexMetadata first = index_on("first", {0}, std::vector<uint32_t>{0}, 5);
  IndexMetadata second = index_on("second", {0}, std::vector<uint32_t>{0}, 6);
  ASSERT_TRUE(commit(open(), txn(CreateIndex{{first}, {}}, 1), {}, at(3 * kDay)).has_value());
  // The second list names the indices being replaced, so version 3 refers to `second` only and
  // version 2 is the last one to name `first`.
  ASSERT_TRUE(commit(open(), txn(CreateIndex{{second}, {first}}, 2), {}, at(3 * kDay)).has_value());
  const std::string released = "_indices/" + base::Uuid(first.uuid).to_string() + "/index.idx";
  const std::string kept = "_indices/" + base::Uuid(second.uuid).to_string() + "/index.idx";
  write(released, "first");
  write(kept, "second");
  write("data/f0.quarn", "x");
  age_all(3 * kDay);
  // Three days old: younger than the grace period, but the removed version 2 vouches for
  // the first index.
  auto outcome = run(open(), Clock::now() - kDay);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  // Versions 1 and 2 go; version 3 is the newest and keeps `second` and f0.
  EXPECT_EQ(outcome->removed_versions, 2u);
  std::set<std::string> after = files();
  EXPECT_FALSE(after.contains(released));
  EXPECT_TRUE(after.contains(kept));
  EXPECT_TRUE(after.contains("data/f0.quarn"));
}

// A replaced index's folder goes with its last file, unless a write still in progress has
// a staging file in it; the table's own folders stay even when emptied.
TEST_F(Cleanup, FoldersItEmptiesGoTheTableFoldersStay) {
  create({fragment(0)}, std::nullopt, std::nullopt, at(10 * kDay));
  // Builds a chain in which each index replaces the one before: version 2 names index 0, version 5
  // only index 3. Cleaning up to version 5 thus releases indices 0 to 2.
  std::vector<IndexMetadata> indices;
  for (int i = 0; i < 4; ++i) {
    // The last argument differs for each index, so that each gets a uuid and a folder of its own.
    indices.push_back(index_on("i" + std::to_string(i), {0}, std::vector<uint32_t>{0},
                               static_cast<uint8_t>(i + 1)));
    std::vector<IndexMetadata> replaced;
    if (i > 0) replaced.push_back(indices[size_t(i) - 1]);
    ASSERT_TRUE(commit(open(), txn(CreateIndex{{indices.back()}, replaced}, uint64_t(i) + 1), {},
                       at(10 * kDay))
                    .has_value());
  }
  auto folder = [&](int i) {
    return "_indices/" + base::Uuid(indices[size_t(i)].uuid).to_string();
  };
  write(folder(0) + "/index.idx", "x");
  write(folder(0) + "/parts/p0.quarn", "x");  // nested: both folders go
  write(folder(1) + "/index.idx", "x");
  write(folder(1) + "/part.quarn#0123456789abcdef", "x");  // a write in progress keeps it
  write(folder(2) + "/index.idx", "x");
  write(folder(2) + "/part.quarn#fedcba9876543210", "x");  // a killed write's remains go
  write(folder(3) + "/index.idx", "x");                    // the kept index
  write("data/f0.quarn", "x");
  write("_deletions/0-1-2.arrow", "x");  // unreferenced: goes, its folder stays
  age_all(10 * kDay);
  // Has to follow `age_all`. At one hour this staging file is within the grace period, while the
  // one in folder 2 stays ten days old and goes.
  age(folder(1) + "/part.quarn#0123456789abcdef", 1h);
  auto outcome = run(open(), Clock::now() - kDay);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  namespace fs = std::filesystem;
  EXPECT_FALSE(fs::exists(dir_ / folder(0)));
  EXPECT_TRUE(fs::exists(dir_ / folder(1)));
  EXPECT_TRUE(fs::exists(dir_ / folder(1) / "part.quarn#0123456789abcdef"));
  // The released index's own file still goes; only the young staging file beside it holds the
  // folder.
  EXPECT_FALSE(fs::exists(dir_ / folder(1) / "index.idx"));
  EXPECT_FALSE(fs::exists(dir_ / folder(2)));
  EXPECT_TRUE(fs::exists(dir_ / folder(3) / "index.idx"));
  // Its one file was removed, so the folder is empty now and would be gone if it were treated like
  // an index folder.
  EXPECT_TRUE(fs::is_directory(dir_ / "_deletions"));
  EXPECT_FALSE(fs::exists(dir_ / "_deletions/0-1-2.arrow"));
  EXPECT_TRUE(fs::is_directory(dir_ / "_indices"));
  EXPECT_TRUE(fs::exists(dir_ / "data/f0.quarn"));
}

TEST_F(Cleanup, AManifestPathWithDotDotIsRefused) {
  Fragment escaping = fragment(0);
  // The path climbs out of its own folder into `_versions`, where the cleanup would be reasoning
  // about manifests.
  escaping.files[0].path = "../_versions/x.quarn";
  create({escaping}, std::nullopt, std::nullopt, at(10 * kDay));
  Dataset v1 = open();
  // The overwrite drops the bad fragment, so only version 1, the one due for removal, still names
  // the path. The cleanup has to read that old manifest to find it.
  ASSERT_TRUE(
      commit(v1, txn(Overwrite{{fragment(1)}, two_column_schema(), {}}, 1), {}, at(10 * kDay))
          .has_value());
  age_all(10 * kDay);
  std::set<std::string> before = files();
  auto outcome = run(open(), Clock::now());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), QuarnErrorKind::CorruptFile) << outcome.error().to_string();
  EXPECT_NE(outcome.error().to_string().find("../_versions/x.quarn"), std::string::npos)
      << outcome.error().to_string();
  // Manifests are read before anything is removed, so the error leaves the folder as it was.
  EXPECT_EQ(files(), before);
}

TEST(CollectFileRefs, RefusesEveryDotSegment) {
  quarn_io::Path base = quarn_io::Path::from("t");
  // Covers "." and ".." at the start, middle or end, and empty segments: "a//b" has one between
  // its slashes, and "" is nothing else.
  for (const char* bad : {"..", "a/../b", "./a", "a//b", "", "a/."}) {
    SCOPED_TRACE(bad);
    quarn_table::Manifest manifest;
    quarn_table::Fragment f;
    f.files.push_back(quarn_table::DataFile{bad, {0}, {0}, 2, 0});
    // The manifest shares its fragments as a const vector, so the list must be complete before it
    // is handed over.
    manifest.fragments = std::make_shared<const std::vector<quarn_table::Fragment>>(
        std::vector<quarn_table::Fragment>{f});
    FileRefs refs;
    auto r = collect_file_refs(base, base.child("m"), manifest, {}, refs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), QuarnErrorKind::CorruptFile);
  }
  // The accepted counterpart: a bare transaction name is recorded with its folder in front and
  // without the base "t", since the collected paths are relative to the base.
  quarn_table::Manifest manifest;
  manifest.transaction_file = "3-abc.txn";
  FileRefs refs;
  ASSERT_TRUE(collect_file_refs(base, base.child("m"), manifest, {}, refs).has_value());
  EXPECT_EQ(refs.transaction_paths,
            (std::set<std::string, std::less<>>{"_transactions/3-abc.txn"}));
}

}  // namespace
}  // namespace quarn
