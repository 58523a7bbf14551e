/*
 * Checks which of two stores a mirroring store calls, in what order, and what each one holds
 * afterwards. The fixture wraps two memory stores in hooks that append to one shared log, with a
 * fault injector between the secondary's hook and its memory. Tests act through the combined
 * store, then compare the log or look straight into the memory stores, which adds no log entries.
 * The last parts leave the fixture: a real connection mirrored to a temporary folder, and the
 * general conformance suite run over memory mirrored to files.
 */
#include "quarndb/mirroring_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/base/uuid.h"
#include "platform/objstore/conformance_suite_testing.h"
#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarndb/connection.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using objstore::Bytes;
using objstore::ConformanceTest;
using objstore::ErrorKind;
using objstore::Path;
using objstore::testing::FaultInjectingStore;
using objstore::testing::Operation;

// Two memory stores that write down, in one log, which of them saw which call.
class MirroringTest : public ::testing::Test {
 protected:
  // The secondary is built from the inside out: memory, then faults, then the hook. With the hook
  // outermost, a call that the injector refuses is still logged, which the refusal tests rely on.
  void SetUp() override {
    primary_ = hooked(primary_memory_, "primary");
    faulty_ = std::make_shared<FaultInjectingStore>(secondary_memory_);
    secondary_ = hooked(faulty_, "secondary");
    store_ = MirroringObjectStoreWrapper(secondary_).mirroring_wrap(primary_);
  }

  // The hook holds a raw pointer to the fixture, so the store must not be called once the fixture
  // is gone. The lock is needed because a multipart part goes to both stores at once, so two hooks
  // may run together.
  std::shared_ptr<testing::HookedStore> hooked(objstore::ObjectStorePtr inner, std::string who) {
    auto store = std::make_shared<testing::HookedStore>(std::move(inner));
    store->hook = [this, who](Operation op) {
      std::lock_guard lock(mu_);
      log_.push_back(who + " " + std::to_string(int(op)));
    };
    return store;
  }
  static std::string entry(std::string who, Operation op) {
    return who + " " + std::to_string(int(op));
  }
  // Any failed read gives nullopt, not just a missing object.
  static std::optional<std::string> text_at(objstore::ObjectStore& store, std::string_view path) {
    auto got = store.get(Path::from(path));
    if (!got) return std::nullopt;
    return got->bytes.to_string();
  }
  // ASSERT leaves only this helper, so after a failed put the calling test is marked failed but
  // runs on.
  void put_on(objstore::ObjectStore& store, std::string_view path, std::string text) {
    ASSERT_TRUE(store.put(Path::from(path), Bytes(std::move(text))).has_value());
  }

  objstore::ObjectStorePtr primary_memory_ = objstore::new_memory_store();
  objstore::ObjectStorePtr secondary_memory_ = objstore::new_memory_store();
  std::shared_ptr<FaultInjectingStore> faulty_;
  objstore::ObjectStorePtr primary_, secondary_, store_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// The log must match exactly for each path. For "t.quarn/_versions/1.manifest" that is the
// secondary's put and then the primary's; for "_latest.manifest", alone or in a folder, the
// primary's put is the only entry. The ".tmp" path shows that the last segment must match in full,
// not just begin the same way.
TEST_F(MirroringTest, LatestPointerStaysOnThePrimaryAndVersionsGoSecondaryFirst) {
  struct Case {
    std::string path;
    bool mirrored;
  };
  const Case cases[] = {
      {"t.quarn/_latest.manifest", false},
      {"t.quarn/_versions/1.manifest", true},
      {"_latest.manifest", false},
      {"t.quarn/_latest.manifest.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_.clear();
    put_on(*store_, c.path, "v");
    std::vector<std::string> expected = {entry("primary", Operation::Put)};
    if (c.mirrored) expected.insert(expected.begin(), entry("secondary", Operation::Put));
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(text_at(*secondary_memory_, c.path),
              c.mirrored ? std::optional<std::string>("v") : std::nullopt);
    EXPECT_EQ(text_at(*primary_memory_, c.path), "v");
  }
  // An empty path has no last segment to match, so it does not count as primary-only.
  EXPECT_FALSE(primary_only_path(Path()));
}

// The object is placed directly in the primary's memory, so the secondary has nothing to delete.
// That is passed over and the primary's delete still follows, as the log shows.
TEST_F(MirroringTest, DeleteOfAnObjectOnlyThePrimaryHoldsSucceeds) {
  put_on(*primary_memory_, "t.quarn/data/a.quarn", "a");
  ASSERT_TRUE(store_->delete_object(Path::from("t.quarn/data/a.quarn")).has_value());
  EXPECT_EQ(text_at(*primary_memory_, "t.quarn/data/a.quarn"), std::nullopt);
  EXPECT_EQ(log_, (std::vector{entry("secondary", Operation::Delete),
                               entry("primary", Operation::Delete)}));

  // Any other refusal of the mirror stops the delete before the primary.
  put_on(*primary_memory_, "t.quarn/data/b.quarn", "b");
  // The kind matters here: a Generic error must not be mistaken for the tolerated missing object.
  faulty_->fail_next(Operation::Delete, 1, objstore::Error::generic("Mirror", "disk gone"));
  auto refused = store_->delete_object(Path::from("t.quarn/data/b.quarn"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Generic);
  EXPECT_EQ(text_at(*primary_memory_, "t.quarn/data/b.quarn"), "b");
}

TEST_F(MirroringTest, RefusedMirrorWritesNeverReachThePrimary) {
  const Path path = Path::from("t.quarn/_versions/2.manifest");
  faulty_->fail_next(Operation::Put, 1, objstore::Error::generic("Mirror", "disk full"));
  auto put = store_->put(path, Bytes(std::string("x")));
  ASSERT_FALSE(put.has_value());
  EXPECT_NE(put.error().to_string().find("disk full"), std::string::npos)
      << put.error().to_string();
  EXPECT_EQ(text_at(*primary_memory_, path.as_str()), std::nullopt);

  // The source is put on both stores first, so the copy fails from the injected error and not from
  // a missing source.
  put_on(*store_, "from", "f");
  log_.clear();
  faulty_->fail_next(Operation::Copy, 1, objstore::Error::generic("Mirror", "disk full"));
  EXPECT_FALSE(store_->copy(Path::from("from"), Path::from("to")).has_value());
  faulty_->fail_next(Operation::PutMultipart, 1, objstore::Error::generic("Mirror", "disk full"));
  EXPECT_FALSE(store_->put_multipart(Path::from("big")).has_value());
  EXPECT_EQ(log_, (std::vector{entry("secondary", Operation::Copy),
                               entry("secondary", Operation::PutMultipart)}));
}

// The destination starts out only in the secondary, as "old". The first call succeeds because the
// primary lacks it, and the secondary's plain copy replaces "old" with "new".
TEST_F(MirroringTest, CopyIfAbsentOverwritesTheMirrorAndAsksOnlyThePrimary) {
  put_on(*store_, "src", "new");
  put_on(*secondary_memory_, "dst", "old");
  ASSERT_TRUE(store_->copy_if_not_exists(Path::from("src"), Path::from("dst")).has_value());
  EXPECT_EQ(text_at(*secondary_memory_, "dst"), "new");
  EXPECT_EQ(text_at(*primary_memory_, "dst"), "new");

  // Now the primary holds the destination and refuses. Only the primary's content is checked,
  // since the secondary is copied to first and is not rolled back.
  put_on(*store_, "src", "newer");
  auto again = store_->copy_if_not_exists(Path::from("src"), Path::from("dst"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(text_at(*primary_memory_, "dst"), "new");
}

TEST_F(MirroringTest, ReadsAndListingsShowThePrimaryOnly) {
  put_on(*store_, "d/both", "b");
  put_on(*secondary_memory_, "d/mirror-only", "m");
  // Drops the entries of the setup put, whose secondary entry would fail the loop at the end.
  log_.clear();
  auto listed = objstore::collect(*store_->list(Path::from("d")));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].location.as_str(), "d/both");
  auto delimited = store_->list_with_delimiter(Path::from("d"));
  ASSERT_TRUE(delimited.has_value());
  EXPECT_EQ(delimited->objects.size(), 1u);
  EXPECT_FALSE(store_->get(Path::from("d/mirror-only")).has_value());
  EXPECT_TRUE(store_->head(Path::from("d/both")).has_value());
  for (const std::string& seen : log_) EXPECT_TRUE(seen.starts_with("primary")) << seen;
}

TEST_F(MirroringTest, MultipartPartsGoToBothAndAMirrorFailureFailsThePart) {
  auto upload = store_->put_multipart(Path::from("t.quarn/data/big.quarn"));
  ASSERT_TRUE(upload.has_value());
  ASSERT_TRUE((*upload)->put_part(0, Bytes(std::string("ab"))).has_value());
  faulty_->fail_next(Operation::PutPart, 1, objstore::Error::generic("Mirror", "part lost"));
  auto part = (*upload)->put_part(1, Bytes(std::string("cd")));
  ASSERT_FALSE(part.has_value());
  EXPECT_NE(part.error().to_string().find("part lost"), std::string::npos);
  // The same index is sent again after the failure. The final text is "abcd" and not "abcdcd", so
  // a repeated index replaces the part instead of adding another.
  ASSERT_TRUE((*upload)->put_part(1, Bytes(std::string("cd"))).has_value());
  ASSERT_TRUE((*upload)->complete().has_value());
  EXPECT_EQ(text_at(*primary_memory_, "t.quarn/data/big.quarn"), "abcd");
  EXPECT_EQ(text_at(*secondary_memory_, "t.quarn/data/big.quarn"), "abcd");

  // Completion and abort stop at the mirror's failure.
  auto second = store_->put_multipart(Path::from("t.quarn/data/other.quarn"));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->put_part(0, Bytes(std::string("x"))).has_value());
  faulty_->fail_next(Operation::CompleteMultipart, 1, objstore::Error::generic("Mirror", "no"));
  EXPECT_FALSE((*second)->complete().has_value());
  // The primary was not asked to complete, so its object does not appear, and the upload can still
  // be aborted.
  EXPECT_EQ(text_at(*primary_memory_, "t.quarn/data/other.quarn"), std::nullopt);
  ASSERT_TRUE((*second)->abort().has_value());

  // The latest pointer's upload is the primary's own.
  log_.clear();
  auto latest = store_->put_multipart(Path::from("t.quarn/_latest.manifest"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(dynamic_cast<MirroringUpload*>(latest->get()), nullptr);
  EXPECT_EQ(log_, (std::vector{entry("primary", Operation::PutMultipart)}));
}

TEST_F(MirroringTest, TextsNameBothStores) {
  auto primary = objstore::new_memory_store();
  auto secondary = objstore::new_memory_store();
  MirroringObjectStoreWrapper wrapper(secondary);
  EXPECT_EQ(wrapper.debug(),
            "MirroringObjectStoreWrapper { secondary: " + secondary->to_string() + " }");
  auto wrapped = wrapper.mirroring_wrap(primary);
  EXPECT_EQ(wrapped->to_string(), "MirrowingObjectStore\nprimary:\n" + primary->to_string() +
                                      "secondary:\n" + secondary->to_string());
  // The method is the mirroring class's own and not an override, so the pointer is cast down to
  // reach it. The cast is unchecked and relies on what mirroring_wrap builds.
  EXPECT_EQ(static_cast<MirroringObjectStore&>(*wrapped).debug(),
            "MirroringObjectStore { primary: " + primary->to_string() +
                ", secondary: " + secondary->to_string() + " }");
}

// The table itself lives in memory, so files found in the folder can only have come through the
// mirror. The random folder name keeps separate runs apart.
TEST(MirroredConnection, ATableCreatedInMemoryFindsItsFilesInTheMirrorFolder) {
  const fs::path mirror =
      fs::temp_directory_path() / ("quarndb-mirror-" + base::Uuid::new_v4().to_string());
  fs::create_directories(mirror);
  auto connection = connect(DatabaseConnectRequest{
      "memory://db?mirroredStore=" + mirror.string(), {}, std::nullopt, nullptr});
  ASSERT_TRUE(connection.has_value()) << connection.error();
  auto created = connection->database->db_create_table(NewTableRequest{
      "t",
      InitialTableData{
          InitialTableData::Reader{testing::reader_of({testing::path_rows({"a", "b"}, {1, 2})})}},
      NewTableMode::create(), std::nullopt});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*(*created)->table_count_rows(std::nullopt), 2u);
  size_t data_files = 0, manifests = 0;
  // The parent folder is tested along with the extension, so that only version manifests and files
  // under "data" are counted. Manifests have just a lower bound, which leaves room for creation to
  // write more than one version.
  for (const auto& entry : fs::recursive_directory_iterator(mirror)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".quarn" && p.parent_path().filename() == "data") ++data_files;
    if (p.extension() == ".manifest" && p.parent_path().filename() == "_versions") ++manifests;
    EXPECT_NE(p.filename(), "_latest.manifest");
  }
  EXPECT_EQ(data_files, 1u);
  EXPECT_GE(manifests, 1u);
  fs::remove_all(mirror);
}

// The whole object-store behaviour, seen through the primary: memory, mirrored to files.
objstore::MadeStore mirrored_memory() {
  const fs::path folder =
      fs::temp_directory_path() / ("quarndb-mirror-" + base::Uuid::new_v4().to_string());
  fs::create_directories(folder);
  objstore::MadeStore made;
  made.store = MirroringObjectStoreWrapper(*objstore::new_local_store_with_prefix(folder))
                   .mirroring_wrap(objstore::new_memory_store());
  // The folder is captured by value because the cleanup runs after this function has returned.
  made.cleanup = [folder] { fs::remove_all(folder); };
  // A conditional update names the primary's version, which the mirror does not know.
  made.traits.supports_update = false;
  return made;
}

// The suite is given the function and not a finished store, so registering the tests creates no
// folder.
INSTANTIATE_TEST_SUITE_P(Mirroring, ConformanceTest,
                         ::testing::Values(objstore::ConformanceStore{"mirroring",
                                                                      mirrored_memory}),
                         objstore::conformance_store_name);

}  // namespace
}  // namespace quarndb
