#include "quarn-table/naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "quarn-io/store_ops.h"

namespace quarn_table {
namespace {

using S = ManifestNamingScheme;

TEST(ManifestNaming, NamesUnderBothSchemes) {
  quarn_io::Path base = quarn_io::Path::from("t");
  EXPECT_EQ(manifest_path_for_version(base, S::V2, 0).as_str(),
            "t/_versions/18446744073709551615.manifest");
  EXPECT_EQ(manifest_path_for_version(base, S::V2, 1).as_str(),
            "t/_versions/18446744073709551614.manifest");
  EXPECT_EQ(manifest_path_for_version(base, S::V2, 5).as_str(),
            "t/_versions/18446744073709551610.manifest");
  EXPECT_EQ(manifest_path_for_version(base, S::V1, 1).as_str(), "t/_versions/1.manifest");
  uint64_t detached = kDetachedVersionMask + 7;
  for (S s : {S::V1, S::V2}) {
    EXPECT_EQ(manifest_path_for_version(base, s, detached).as_str(),
              "t/_versions/d9223372036854775815.manifest");
  }
  EXPECT_EQ(manifest_naming_scheme_of_name("d9223372036854775815.manifest"), S::V2);
  EXPECT_EQ(parse_manifest_version(S::V2, "d9223372036854775815.manifest"), std::nullopt);
}

TEST(ManifestNaming, ParsingNames) {
  EXPECT_EQ(manifest_naming_scheme_of_name("12.manifest"), S::V1);
  EXPECT_EQ(parse_manifest_version(S::V1, "12.manifest"), 12u);
  EXPECT_EQ(manifest_naming_scheme_of_name("18446744073709551614.manifest"), S::V2);
  EXPECT_EQ(parse_manifest_version(S::V2, "18446744073709551614.manifest"), 1u);
  EXPECT_EQ(manifest_naming_scheme_of_name("data.txt"), std::nullopt);
  EXPECT_EQ(manifest_naming_scheme_of_name("1.manifest.tmp"), std::nullopt);
  EXPECT_EQ(parse_manifest_version(S::V1, "x1.manifest"), std::nullopt);
  EXPECT_EQ(parse_manifest_version(S::V1, "manifest"), std::nullopt);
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
    memory_.list_is_lexically_ordered = true;
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-naming-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_ / "_versions");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void touch(const quarn_io::ObjectStore& store, const quarn_io::Path& path) {
    ASSERT_TRUE(quarn_io::put(store, path, "m").has_value());
  }
  quarn_io::Path local_base() { return *quarn_io::Path::from_absolute_path(dir_); }

  quarn_io::ObjectStore memory_;
  std::filesystem::path dir_;
};

TEST_F(ListingTest, V1VersionsCompareAsNumbers) {
  quarn_io::Path base = quarn_io::Path::from("t");
  std::vector<uint64_t> versions{3, 12, 1, 9, 10, 2, 11, 4, 5, 6, 7, 8};
  for (uint64_t v : versions) touch(memory_, manifest_path_for_version(base, S::V1, v));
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
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().to_string().find("Found V2 manifest in a V1 manifest directory") !=
                std::string::npos,
            true);
}

TEST_F(ListingTest, V2NewestIsTheFirstListedName) {
  quarn_io::Path base = quarn_io::Path::from("t");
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
  EXPECT_EQ(empty.error().text(), "none/_versions");
}

TEST_F(ListingTest, LocalFolderFastPath) {
  quarn_io::ObjectStore local = *quarn_io::local_store();
  quarn_io::Path base = local_base();
  for (uint64_t v : {2, 10, 9}) touch(local, manifest_path_for_version(base, S::V1, v));
  auto found = detect_manifest_naming_scheme(base);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->version, 10u);
  EXPECT_EQ((*found)->path, manifest_path_for_version(base, S::V1, 10));
  EXPECT_EQ(list_manifest_locations(local, base)->version, 10u);

  touch(local, manifest_path_for_version(base, S::V2, 11));
  auto mixed = detect_manifest_naming_scheme(base);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_NE(mixed.error().to_string().find(
                "Found multiple manifest naming schemes in the same directory"),
            std::string::npos);
  auto missing = detect_manifest_naming_scheme(base.child("nothing"));
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace quarn_table
