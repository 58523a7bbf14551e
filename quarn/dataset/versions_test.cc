/*
 * Checks the version listing, the timestamp text and the newest-manifest lookup against small
 * tables committed through a fragment fixture. The fixture's counting store shows whether a call
 * read anything, and its inner store lets a test plant broken manifest files. The failure tests
 * build a healthy table first and damage it afterwards, so the error can only come from the
 * planted file.
 */
#include "quarn/dataset/versions.h"

#include <gtest/gtest.h>

#include "quarn-io/store_ops.h"
#include "quarn/commit.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_table::Fragment;

class VersionsTest : public ::testing::Test {
 protected:
  // Versions 1 to `n` of a one-fragment table (each later one an empty delete).
  Dataset table(uint64_t n) {
    const uint32_t rows[] = {5};
    Dataset dataset =
        fixture_.committed({Fragment{0, {fixture_.write_file(false, {0}, rows)}, {}, {}, 5}});
    // The predicate matches no row, yet each delete commits a version: n = 3 runs the loop twice
    // and ends at version 3.
    for (uint64_t v = 1; v < n; ++v)
      EXPECT_TRUE(delete_rows_by_predicate(dataset, "false").has_value());
    return dataset;
  }
  size_t gets() {
    auto& c = fixture_.counting();
    // All three read operations are summed, so a manifest fetched whole or by ranges is counted
    // either way.
    return c.count(Operation::Get) + c.count(Operation::GetRange) + c.count(Operation::GetRanges);
  }
  testing::FragmentFixture fixture_;
};

TEST_F(VersionsTest, EveryVersionIsListedAscending) {
  // The store lists V2 names newest first.
  Dataset dataset = table(3);
  auto versions = list_dataset_versions(dataset);
  ASSERT_TRUE(versions.has_value()) << versions.error();
  ASSERT_EQ(versions->size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*versions)[i].version, i + 1);
    EXPECT_TRUE((*versions)[i].metadata.empty());
  }
  EXPECT_LE((*versions)[0].timestamp, (*versions)[2].timestamp);
}

TEST_F(VersionsTest, TimestampsBeyondTheRangeShowTheEpoch) {
  quarn_table::Manifest manifest;
  struct Case {
    unsigned __int128 nanos;
    std::string text;
  };
  // The middle case keeps its 4 ns through the 128-bit product; 2^100 exceeds the signed 64-bit
  // range and falls back to the epoch.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {static_cast<unsigned __int128>(1781571723) * 1000000000 + 4,
       "2026-06-16T01:02:03.000000004Z"},
      {static_cast<unsigned __int128>(1) << 100, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    manifest.timestamp_nanos = c.nanos;
    EXPECT_EQ(dataset_version_from_manifest(manifest).timestamp_text(), c.text);
  }
}

TEST_F(VersionsTest, AnUnreadableManifestFailsTheListing) {
  Dataset dataset = table(2);
  // Versions 1 and 2 stay readable and 7 is unused, so the listing meets one extra, bad file. Its
  // 14 bytes are below the 16 that the expected error names.
  const quarn_io::Path bad = quarn_table::manifest_path_for_version(
      dataset.base, quarn_table::ManifestNamingScheme::V2, 7);
  ASSERT_TRUE(fixture_.store()
                  ->inner->put(bad, objstore::Bytes(std::string("not a manifest")))
                  .has_value());
  auto versions = list_dataset_versions(dataset);
  ASSERT_FALSE(versions.has_value());
  EXPECT_NE(versions.error().to_string().find("file size is smaller than 16 bytes"),
            std::string::npos)
      << versions.error();
}

TEST_F(VersionsTest, LatestManifestReadsNothingAtTheHeadAndAFailedCheckoutKeepsTheHandle) {
  Dataset dataset = table(2);
  // Building the table read files too; the reset leaves only the lookup's own reads in the count.
  fixture_.counting().reset();
  auto latest = latest_manifest(dataset);
  ASSERT_TRUE(latest.has_value()) << latest.error();
  EXPECT_EQ(latest->first.version, 2u);
  EXPECT_EQ(latest->second.version, 2u);
  EXPECT_EQ(gets(), 0u);

  Dataset old = dataset.checkout_version(1).value();
  // The delete moves the copy to version 3, whose manifest is then replaced by garbage. `old`, at
  // version 1, must fail to load it and keep both its version and its manifest path.
  Dataset newer = dataset;
  ASSERT_TRUE(delete_rows_by_predicate(newer, "false").has_value());
  const quarn_io::Path path = newer.manifest_file;
  ASSERT_TRUE(
      fixture_.store()->inner->put(path, objstore::Bytes(std::string("garbage"))).has_value());
  const quarn_io::Path before = old.manifest_file;
  EXPECT_FALSE(checkout_latest(old).has_value());
  EXPECT_EQ(old.version(), 1u);
  EXPECT_EQ(old.manifest_file, before);
}

}  // namespace
}  // namespace quarn
