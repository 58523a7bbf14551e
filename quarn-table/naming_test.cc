/*
 * Checks how manifest names are built and parsed, then how the newest manifest is found in an
 * in-memory store and in a real temporary folder. The fixture builds both afresh around each test,
 * so no test depends on another's files. Tests of the remembered lookup change the folder and
 * compare the answer of `detect_manifest_naming_scheme` with `scan_manifest_folder`, which keeps
 * nothing between calls and so serves as the reference. The last two tests put the change into a
 * forked child and alongside reader threads.
 */
#include "quarn-table/naming.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "quarn-io/store_ops.h"
#include "quarn-table/naming_scan.h"

namespace quarn_table {
namespace {

using S = ManifestNamingScheme;

TEST(ManifestNaming, NamesUnderBothSchemes) {
  quarn_io::Path base = quarn_io::Path::from("t");
  EXPECT_EQ(manifest_path_for_version(base, S::V2, 0).as_str(),
            "t/_versions/18446744073709551615.manifest");
  EXPECT_EQ(manifest_path_for_version(base, S::V2, 1).as_str(),
            "t/_versions/18446744073709551614.manifest");
  // 18446744073709551615 minus 5 ends in 610, and version 1 ends in 614, so the higher version has
  // the smaller name.
  EXPECT_EQ(manifest_path_for_version(base, S::V2, 5).as_str(),
            "t/_versions/18446744073709551610.manifest");
  EXPECT_EQ(manifest_path_for_version(base, S::V1, 1).as_str(), "t/_versions/1.manifest");
  // The mask is 9223372036854775808, so adding 7 gives the 815 ending; the name prints the whole
  // number, mask bit included, and is the same under either scheme.
  uint64_t detached = kDetachedVersionMask + 7;
  for (S s : {S::V1, S::V2}) {
    EXPECT_EQ(manifest_path_for_version(base, s, detached).as_str(),
              "t/_versions/d9223372036854775815.manifest");
  }
  // A detached name reports V2 even when it was built under V1, yet it yields no version: having a
  // scheme does not imply having a parsable version.
  EXPECT_EQ(manifest_naming_scheme_of_name("d9223372036854775815.manifest"), S::V2);
  EXPECT_EQ(parse_manifest_version(S::V2, "d9223372036854775815.manifest"), std::nullopt);
}

TEST(ManifestNaming, ParsingNames) {
  EXPECT_EQ(manifest_naming_scheme_of_name("12.manifest"), S::V1);
  EXPECT_EQ(parse_manifest_version(S::V1, "12.manifest"), 12u);
  EXPECT_EQ(manifest_naming_scheme_of_name("18446744073709551614.manifest"), S::V2);
  // The V2 number is turned back by the same subtraction: 18446744073709551615 minus
  // 18446744073709551614 is 1.
  EXPECT_EQ(parse_manifest_version(S::V2, "18446744073709551614.manifest"), 1u);
  EXPECT_EQ(manifest_naming_scheme_of_name("data.txt"), std::nullopt);
  EXPECT_EQ(manifest_naming_scheme_of_name("1.manifest.tmp"), std::nullopt);
  EXPECT_EQ(parse_manifest_version(S::V1, "x1.manifest"), std::nullopt);
  EXPECT_EQ(parse_manifest_version(S::V1, "manifest"), std::nullopt);
  // Staged files carry a suffix after ".manifest". The path parser still finds their scheme, while
  // the name check above refuses "1.manifest.tmp".
  auto staged_v2 = quarn_io::Path::from("t/_versions/18446744073709551610.manifest-abc");
  auto staged_v1 = quarn_io::Path::from("t/_versions/5.manifest-abc");
  EXPECT_EQ(parse_manifest_file_name(staged_v2), S::V2);
  EXPECT_EQ(parse_manifest_file_name(staged_v1), S::V1);
  auto none = parse_manifest_file_name(quarn_io::Path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), quarn_core::QuarnErrorKind::CorruptFile);
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_.inner = quarn_io::new_memory_store();
    memory_.scheme = "memory";
    // Declares that listings come back sorted, which lets the lookup rely on the order of V2
    // names; a test clears it to force the full scan.
    memory_.list_is_lexically_ordered = true;
    // The random number keeps test runs on one machine out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-naming-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_ / "_versions");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes a single byte, which is where the expected size of 1 comes from. The helper must return
  // void because ASSERT_TRUE returns from the enclosing function; a failure here ends only the
  // helper, not the calling test.
  void touch(const quarn_io::ObjectStore& store, const quarn_io::Path& path) {
    ASSERT_TRUE(quarn_io::put(store, path, "m").has_value());
  }
  quarn_io::Path local_base() { return *quarn_io::Path::from_absolute_path(dir_); }

  quarn_io::ObjectStore memory_;
  std::filesystem::path dir_;
};

TEST_F(ListingTest, V1VersionsCompareAsNumbers) {
  quarn_io::Path base = quarn_io::Path::from("t");
  // Unsorted and crossing from 9 to 10 on purpose: compared as text, "9" would beat "12".
  std::vector<uint64_t> versions{3, 12, 1, 9, 10, 2, 11, 4, 5, 6, 7, 8};
  for (uint64_t v : versions) touch(memory_, manifest_path_for_version(base, S::V1, v));
  // As a plain number this version is far above 12, so the lookup has to skip detached names
  // rather than just take the maximum.
  touch(memory_, manifest_path_for_version(base, S::V1, kDetachedVersionMask + 1));
  touch(memory_, base.child("_versions").child("notes.txt"));
  auto latest = list_manifest_locations(memory_, base);
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->version, 12u);
  EXPECT_EQ(latest->naming_scheme, S::V1);
  EXPECT_EQ(latest->size, 1u);

  touch(memory_, manifest_path_for_version(base, S::V2, 13));
  // "1.manifest" lists before the V2 name: a V2 name after a V1 one.
  auto mixed = list_manifest_locations(memory_, base);
  // Version 13 is named 18446744073709551602.manifest. It shares its first digit with
  // "1.manifest", but "." sorts before "8", which fixes the order and so the wording of the error.
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().to_string().find("Found V2 manifest in a V1 manifest directory") !=
                std::string::npos,
            true);
}

TEST_F(ListingTest, V2NewestIsTheFirstListedName) {
  quarn_io::Path base = quarn_io::Path::from("t");
  // Written oldest first, so the newest is the last one stored while its name, ending in 610,
  // sorts ahead of the others.
  for (uint64_t v = 1; v <= 5; ++v) touch(memory_, manifest_path_for_version(base, S::V2, v));
  auto latest = list_manifest_locations(memory_, base);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->version, 5u);
  EXPECT_EQ(latest->naming_scheme, S::V2);
  // Without a lexical order the whole listing is scanned.
  memory_.list_is_lexically_ordered = false;
  EXPECT_EQ(list_manifest_locations(memory_, base)->version, 5u);

  auto empty = list_manifest_locations(memory_, quarn_io::Path::from("none"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), quarn_core::QuarnErrorKind::NotFound);
  // The error text is the versions folder that was searched, not the table's base path.
  EXPECT_EQ(empty.error().text(), "none/_versions");
}

TEST_F(ListingTest, LocalFolderFastPath) {
  quarn_io::ObjectStore local = *quarn_io::local_store();
  quarn_io::Path base = local_base();
  for (uint64_t v : {2, 10, 9}) touch(local, manifest_path_for_version(base, S::V1, v));
  auto found = detect_manifest_naming_scheme(base);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version, 10u);
  // The path must equal the one built from the base, so that it can be handed straight to the
  // store.
  EXPECT_EQ((*found)->path, manifest_path_for_version(base, S::V1, 10));
  EXPECT_EQ(list_manifest_locations(local, base)->version, 10u);

  // One name of the other scheme turns the answer into an error, even though its version 11 would
  // be the newest.
  touch(local, manifest_path_for_version(base, S::V2, 11));
  auto mixed = detect_manifest_naming_scheme(base);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().to_string().find(
                "Found multiple manifest naming schemes in the same directory"),
            std::string::npos);
  // A folder that does not exist is an error, unlike an existing folder without manifests, which
  // gives a value holding no location.
  auto missing = detect_manifest_naming_scheme(base.child("nothing"));
  EXPECT_FALSE(missing.has_value());
}

// The lookup a commit makes remembers each local folder's newest name and follows the
// folder's changes; after every kind of change it must answer as a fresh scan does.
TEST_F(ListingTest, RememberedNewestFollowsEveryChangeOfTheFolder) {
  quarn_io::ObjectStore local = *quarn_io::local_store();
  quarn_io::Path base = local_base();
  const std::filesystem::path versions = dir_ / "_versions";
  auto file = [&](S scheme, uint64_t v) {
    return versions / std::string(manifest_path_for_version(base, scheme, v).filename());
  };
  auto write = [&](S scheme, uint64_t v, std::string_view bytes = "m") {
    ASSERT_TRUE(
        quarn_io::put(local, manifest_path_for_version(base, scheme, v), bytes).has_value());
  };
  // Another writer's way: its own file renamed into place, not through this store.
  auto rival = [&](S scheme, uint64_t v) {
    // The staged name is no manifest name, so the version appears only through the rename. The
    // temporary stream closes at the end of its statement, so the bytes are written before the
    // move.
    std::filesystem::path staged = versions / "rival.tmp";
    std::ofstream(staged) << "rival";
    std::filesystem::rename(staged, file(scheme, v));
  };
  auto remove = [&](S scheme, uint64_t v) { std::filesystem::remove(file(scheme, v)); };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::optional<uint64_t> newest;  // absent: no manifest, or an error
  };
  // The steps build on one another: each starts from the folder the previous one left, so
  // inserting or reordering steps changes the expected versions after them.
  std::vector<Step> steps{
      {"empty folder", [] {}, std::nullopt},
      {"three versions",
       [&] {
         for (uint64_t v = 1; v <= 3; ++v) write(S::V2, v);
       },
       3},
      {"a rival's version", [&] { rival(S::V2, 4); }, 4},
      {"a version past a gap", [&] { write(S::V2, 6); }, 6},
      {"gaps below the newest",
       [&] {
         // Leaves 1 and 6. Version 3 comes back later, so removing 6 must then fall back to 3, an
         // older name than the remembered one.
         for (uint64_t v = 2; v <= 4; ++v) remove(S::V2, v);
       },
       6},
      {"the newest rewritten larger", [&] { write(S::V2, 6, "longer bytes"); }, 6},
      {"an older version comes back", [&] { write(S::V2, 3); }, 6},
      {"the newest removed", [&] { remove(S::V2, 6); }, 3},
      {"a detached version", [&] { write(S::V2, kDetachedVersionMask + 9); }, 3},
      {"staging and other names",
       [&] {
         // The staged name for version 8 would beat 3 if its suffix were ignored.
         std::ofstream(versions / (file(S::V2, 8).filename().string() + "-staged")) << "x";
         std::ofstream(versions / "notes.txt") << "x";
       },
       3},
      {"a V1 name among V2 names", [&] { write(S::V1, 7); }, std::nullopt},
      {"the V1 name removed", [&] { remove(S::V1, 7); }, 3},
      {"the newest renamed to a newer name",
       [&] { std::filesystem::rename(file(S::V2, 3), file(S::V2, 9)); }, 9},
      {"the newest renamed away",
       [&] { std::filesystem::rename(file(S::V2, 9), versions / "old.bak"); }, 1},
      {"every manifest removed",
       [&] {
         // With 9 renamed to "old.bak", version 1 and the detached manifest are the last two left.
         remove(S::V2, 1);
         remove(S::V2, kDetachedVersionMask + 9);
       },
       std::nullopt},
      {"the folder made anew with V1 names",
       [&] {
         // The path stays the same but the folder is a new one, so whatever was remembered or
         // watched for the old folder must not carry over.
         std::filesystem::remove_all(versions);
         std::filesystem::create_directories(versions);
         for (uint64_t v : {9, 12, 10}) write(S::V1, v);
       },
       12},
      {"a V2 name among V1 names", [&] { rival(S::V2, 13); }, std::nullopt},
      {"the folder removed", [&] { std::filesystem::remove_all(versions); }, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice: the first lookup may scan, the second answers from what it remembered.
    for (int pass = 0; pass < 2; ++pass) {
      auto remembered = detect_manifest_naming_scheme(base);
      auto scanned = scan_manifest_folder(base);
      // Must be an ASSERT: the code below dereferences both results on the strength of this
      // equality.
      ASSERT_EQ(remembered.has_value(), scanned.has_value());
      // Both failed, as with mixed schemes or a removed folder; the messages must match, and
      // `step.newest` is not consulted.
      if (!scanned) {
        EXPECT_EQ(remembered.error().to_string(), scanned.error().to_string());
        continue;
      }
      // Compares path, size and scheme as well as version, so stale details of a rewritten newest
      // manifest would show even though the version stays 6.
      EXPECT_EQ(*remembered, *scanned);
      EXPECT_EQ(*remembered ? std::optional((*remembered)->version) : std::nullopt, step.newest);
    }
  }
}

TEST_F(ListingTest, RememberedNewestSeesOtherProcesses) {
  quarn_io::ObjectStore local = *quarn_io::local_store();
  quarn_io::Path base = local_base();
  for (uint64_t v = 1; v <= 3; ++v)
    ASSERT_TRUE(quarn_io::put(local, manifest_path_for_version(base, S::V2, v), "m").has_value());
  // This lookup before the fork is what gives the child something remembered to inherit.
  ASSERT_EQ((*detect_manifest_naming_scheme(base))->version, 3u);
  // A child that inherited what this process remembers: it must see its own change, and
  // this process must see it too.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit code alone, since a failed expectation recorded in its
    // memory would not reach the parent.
    bool ok = (*detect_manifest_naming_scheme(base))->version == 3u &&
              quarn_io::put(local, manifest_path_for_version(base, S::V2, 4), "m").has_value() &&
              (*detect_manifest_naming_scheme(base))->version == 4u;
    // `_exit` ends the child without running TearDown, which would delete the folder the parent
    // still uses.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child guarantees that version 4 is in place before the parent looks again.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto found = detect_manifest_naming_scheme(base);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version, 4u);
  EXPECT_EQ(*found, *scan_manifest_folder(base));
}

TEST_F(ListingTest, RememberedNewestNeverGoesBackWhileVersionsArrive) {
  quarn_io::ObjectStore local = *quarn_io::local_store();
  quarn_io::Path base = local_base();
  constexpr uint64_t kVersions = 300;
  // Must exist before the readers start, because they count an absent manifest as a fault.
  ASSERT_TRUE(quarn_io::put(local, manifest_path_for_version(base, S::V2, 1), "m").has_value());
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t seen = 0;
      while (!done.load()) {
        auto found = detect_manifest_naming_scheme(base);
        // `seen` belongs to one reader, so each checks that its own successive answers never
        // decrease.
        if (!found || !*found || (*found)->version < seen) {
          ++faults;
          return;
        }
        seen = (*found)->version;
      }
    });
  }
  // Versions arrive one after the other while older ones are removed, as a writer and a
  // cleanup would do at once.
  for (uint64_t v = 2; v <= kVersions; ++v) {
    ASSERT_TRUE(quarn_io::put(local, manifest_path_for_version(base, S::V2, v), "m").has_value());
    // Keeps the latest 50 versions: at 51 version 1 goes, at 300 version 250 goes. The newest is
    // never deleted, so a correct lookup always has an answer.
    if (v > 50) {
      auto old = manifest_path_for_version(base, S::V2, v - 50);
      ASSERT_TRUE(local.inner->delete_object(old).has_value());
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ((*detect_manifest_naming_scheme(base))->version, kVersions);
}

}  // namespace
}  // namespace quarn_table
