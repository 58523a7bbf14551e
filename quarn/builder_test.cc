/*
 * Tests opening tables by latest version, number, tag and supplied manifest, and moving an open
 * dataset to another version. The parameterised tests run once on a temporary local folder and
 * once on a memory store, against versions that the fixture commits itself. Each of those
 * manifests carries the tag text "v" plus its number, so a test can tell which one was really
 * read. The plain tests at the end count storage requests and check a URI and an object that lead
 * to nothing.
 */
#include "quarn/builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/objstore/store_testing.h"
#include "quarn-file/legacy_testing.h"
#include "quarn-index/scalar/index_store.h"
#include "quarn-io/store_ops.h"
#include "quarn/index/store.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Manifest;
using quarn_table::ManifestNamingScheme;

// One harness over a local folder (opened by its plain path) and a memory store (handed
// over as a ready store with its URL).
class OpenTest : public ::testing::TestWithParam<bool> {
 protected:
  // The random suffix keeps runs that overlap in the shared temporary folder apart. The folder is
  // made for the memory case too, so `TearDown` needs no case of its own.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarn-open-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    if (local()) {
      store_ = *quarn_io::local_store();
      base_ = *quarn_io::Path::from_absolute_path(dir_);
      uri_ = dir_.string();
    } else {
      // `builder` hands this same inner store to each load, so what the fixture commits is what
      // the dataset reads.
      store_.inner = quarn_io::new_memory_store();
      store_.scheme = "memory";
      base_ = quarn_io::Path::from("t");
      uri_ = "memory://bucket/t";
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  bool local() const { return GetParam(); }

  // Gives a fresh builder for each load, since `load` moves the contents out. The memory case must
  // pass its store along, while the local case lets the plain path choose one.
  DatasetBuilder builder() {
    DatasetBuilder b = DatasetBuilder::from_uri(uri_);
    if (!local()) {
      quarn_io::ObjectStoreParams params;
      params.store = quarn_io::SuppliedStore{store_.inner, *base::Url::parse(uri_)};
      b.with_store_params(std::move(params));
    }
    return b;
  }

  // Commits an empty table through a conditional-put handler in both cases, whichever handler
  // `load` later picks for the URI. A failed assertion in here leaves only this helper, and the
  // calling test runs on, marked as failed.
  void commit(uint64_t version, uint64_t reader_flags = 0,
              ManifestNamingScheme scheme = ManifestNamingScheme::V2) {
    Manifest m = quarn_table::new_manifest(
        {}, nullptr, quarn_table::data_storage_format_new(quarn_encoding::QuarnFileVersion::V2_0));
    m.version = version;
    m.reader_feature_flags = reader_flags;
    m.tag = "v" + std::to_string(version);
    auto handler = quarn_table::conditional_put_commit_handler();
    auto committed =
        handler->commit(m, nullptr, base_, store_, quarn_table::default_manifest_writer(), scheme);
    ASSERT_TRUE(committed.has_value());
  }
  // Takes raw JSON, so that a test can also write contents that a tag reader must refuse.
  void put_tag(const std::string& name, const std::string& json) {
    ASSERT_TRUE(quarn_io::put(store_, tag_file_path(base_, name), json).has_value());
  }
  // The text need only occur somewhere in the message. An empty `text` is found in every message,
  // which leaves the kind as the only check.
  static void expect_error(const Result<Dataset>& opened, QuarnErrorKind kind,
                           const std::string& text) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), kind) << opened.error().to_string();
    EXPECT_NE(opened.error().to_string().find(text), std::string::npos)
        << opened.error().to_string();
  }

  std::filesystem::path dir_;
  // The fixture's own handle for writing; `load` opens its own handle onto the same data.
  quarn_io::ObjectStore store_;
  quarn_io::Path base_;
  std::string uri_;
};

// Latest, numbered and tagged opens expect versions 3, 1 and 2, so a load that mixes up its
// selectors cannot pass by chance.
TEST_P(OpenTest, OpensLatestNumberAndTag) {
  for (uint64_t v = 1; v <= 3; ++v) commit(v);
  put_tag("release", R"({"version": 2, "manifestSize": 100})");

  auto latest = builder().load();
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->version(), 3u);
  EXPECT_EQ(latest->manifest->tag, "v3");
  EXPECT_EQ(latest->uri, uri_);
  EXPECT_EQ(latest->base, base_);
  EXPECT_EQ(latest->manifest_file,
            quarn_table::manifest_path_for_version(base_, ManifestNamingScheme::V2, 3));
  EXPECT_EQ(latest->manifest_naming_scheme, ManifestNamingScheme::V2);
  // No handler was given to the builder, so this is the one chosen from the URI, not the one used
  // by `commit`.
  EXPECT_EQ(latest->commit_handler->name(),
            local() ? "RenameCommitHandler" : "ConditionalPutCommitHandler");
  EXPECT_EQ(latest->tags.object_store, latest->object_store);
  EXPECT_EQ(latest->tags.base, base_);

  auto numbered = builder().with_version(1).load();
  ASSERT_TRUE(numbered.has_value()) << numbered.error().to_string();
  EXPECT_EQ(numbered->manifest->tag, "v1");

  auto tagged = builder().with_tag("release").load();
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  EXPECT_EQ(tagged->version(), 2u);

  // A checkout gives a new dataset that shares the session, and leaves the one it was called on at
  // version 3.
  auto moved = latest->checkout_version(1);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  EXPECT_EQ(moved->manifest->tag, "v1");
  EXPECT_EQ(moved->session, latest->session);
  EXPECT_EQ(latest->version(), 3u);
  auto by_tag = latest->checkout_version(VersionRef::tag("release"));
  ASSERT_TRUE(by_tag.has_value());
  EXPECT_EQ(by_tag->version(), 2u);

  auto same = latest->checkout_version(3);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->manifest_file, latest->manifest_file);
  // Compared by serialized bytes, so the check holds whether or not the two datasets share one
  // manifest object.
  EXPECT_EQ(quarn_table::manifest_to_pb(*same->manifest).SerializeAsString(),
            quarn_table::manifest_to_pb(*latest->manifest).SerializeAsString());

  // Copying a dataset copies the pointer to its manifest, hence equality of pointers and not just
  // of contents.
  Dataset copy = *latest;
  EXPECT_EQ(copy.manifest, latest->manifest);
  EXPECT_EQ(copy.debug(), latest->debug());
  EXPECT_TRUE(copy.debug().starts_with("Dataset { object_store: ObjectStore {")) << copy.debug();
  EXPECT_NE(copy.debug().find(fmt::format("uri: \"{}\"", uri_)), std::string::npos);
  EXPECT_TRUE(copy.debug().ends_with("manifest_naming_scheme: V2 }")) << copy.debug();
}

// Versions 9 and 12 differ in their number of digits: compared as text "9" sorts after "12", so
// taking the latest by decimal text would give 9.
TEST_P(OpenTest, OpensV1Tables) {
  for (uint64_t v : {9, 12}) commit(v, 0, ManifestNamingScheme::V1);
  auto latest = builder().load();
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(latest->version(), 12u);
  EXPECT_EQ(latest->manifest_naming_scheme, ManifestNamingScheme::V1);
  auto nine = latest->checkout_version(9);
  ASSERT_TRUE(nine.has_value()) << nine.error().to_string();
  EXPECT_EQ(nine->manifest_naming_scheme, ManifestNamingScheme::V1);
  EXPECT_EQ(nine->manifest_file,
            quarn_table::manifest_path_for_version(base_, ManifestNamingScheme::V1, 9));
}

TEST_P(OpenTest, MissingVersionsAreDatasetNotFound) {
  // No "_versions" folder at all, then an empty one.
  expect_error(builder().load(), QuarnErrorKind::DatasetNotFound,
               fmt::format("Dataset at path {} was not found", base_.as_str()));
  // A memory store cannot hold an empty folder, so a file that is no manifest stands in for one.
  ASSERT_TRUE(quarn_io::put(store_, base_.child("_versions").child("notes.txt"), "x"));
  expect_error(builder().load(), QuarnErrorKind::DatasetNotFound,
               fmt::format("Dataset at path {} was not found", base_.as_str()));

  for (uint64_t v = 1; v <= 3; ++v) commit(v);
  // The table uses V2 names, yet the error names the V1 path: that is where the lookup of an
  // absent version ends up.
  expect_error(builder().with_version(5).load(), QuarnErrorKind::DatasetNotFound,
               quarn_table::manifest_path_for_version(base_, ManifestNamingScheme::V1, 5).as_str());
  auto opened = builder().load();
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->checkout_version(5).has_value());
  EXPECT_EQ(opened->checkout_version(5).error().kind(), QuarnErrorKind::DatasetNotFound);
}

// Covers the stages at which a tag can fail: no such tag, a name that is not allowed, contents
// that do not parse, and a version that is gone.
TEST_P(OpenTest, TagErrors) {
  commit(1);
  expect_error(builder().with_tag("release").load(), QuarnErrorKind::RefNotFound,
               "Ref not found error: tag release does not exist");
  // No tag of this name exists either, so the kind shows that the name is checked before the
  // lookup reports a missing tag.
  expect_error(builder().with_tag(".hidden").load(), QuarnErrorKind::InvalidRef,
               "Ref is invalid: Ref cannot begin with a dot");
  put_tag("broken", R"({"version": 1})");
  expect_error(builder().with_tag("broken").load(), QuarnErrorKind::Arrow,
               "missing field `manifestSize`");
  // The tag itself reads well and gives 4; the error comes from looking for the manifest of that
  // version.
  put_tag("gone", R"({"version": 4, "manifestSize": 1})");
  expect_error(builder().with_tag("gone").load(), QuarnErrorKind::DatasetNotFound, "");
}

// 15 sets the four lowest flag bits (1 + 2 + 4 + 8) and must open; 16 is the next bit and must
// not. Version 1 is asked for by number because the latest version is the unreadable one.
TEST_P(OpenTest, ReaderFlagsBeyondTheKnownSetAreRefused) {
  commit(1, 15);
  commit(2, 16);
  auto known = builder().with_version(1).load();
  ASSERT_TRUE(known.has_value()) << known.error().to_string();
  auto unknown = builder().load();
  expect_error(unknown, QuarnErrorKind::NotSupported,
               "This dataset cannot be read by this version of Quarn. Please upgrade Quarn to "
               "read this dataset.\n Flags: 16");
}

TEST_P(OpenTest, SuppliedManifestAndSessions) {
  for (uint64_t v = 1; v <= 7; ++v) commit(v);
  auto read = quarn_table::read_manifest(
      store_, quarn_table::manifest_path_for_version(base_, ManifestNamingScheme::V2, 7));
  ASSERT_TRUE(read.has_value());
  // Asking for version 3 beside a manifest of version 7 shows that the supplied manifest decides.
  auto supplied = builder().with_manifest(*read).with_version(3).load();
  ASSERT_TRUE(supplied.has_value()) << supplied.error().to_string();
  EXPECT_EQ(supplied->version(), 7u);
  EXPECT_EQ(supplied->manifest_file,
            quarn_table::manifest_path_for_version(base_, ManifestNamingScheme::V2, 7));

  SessionPtr session = new_session();
  auto a = builder().with_session(session).load();
  auto b = builder().with_session(session).load();
  auto c = builder().load();
  auto d = builder().load();
  // Checked together before the lines below dereference them, as reading a value out of a failed
  // result is undefined.
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->session, session);
  EXPECT_EQ(b->session, session);
  // Without a given session each load makes its own, so two plain opens share no cache.
  EXPECT_NE(c->session, d->session);
  EXPECT_NE(c->session, session);

  // These params carry no store parameters, so the store that `builder` supplied in the memory
  // case stays in place. The capacity of 3 has no effect on the session, which is given.
  OpenParams params;
  params.session = session;
  params.index_cache_capacity = 3;
  auto e = builder().with_open_params(params).load();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->session, session);
}

// Writes an index file through the index store, looks for it through the fixture's own store to
// check the real path, then reads it back.
TEST_P(OpenTest, IndexFilesLiveUnderTheDatasetsIndexFolder) {
  commit(1);
  auto dataset = builder().load();
  ASSERT_TRUE(dataset.has_value()) << dataset.error().to_string();
  auto store = index_store_for(*dataset, "1c4e-uuid");
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  EXPECT_EQ((*store)->index_dir(), base_.child("_indices").child("1c4e-uuid"));
  auto schema = columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int64())});
  auto writer = (*store)->create_file("page.quarn", *schema);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  auto batch = columnar::RecordBatch::make(
      schema, {columnar::Int64Array::from(std::vector<int64_t>{1, 2, 3})});
  ASSERT_TRUE((*writer)->write_batch(**batch).has_value());
  // The file must be finished before it is looked for and opened below.
  ASSERT_TRUE((*writer)->finish().has_value());
  EXPECT_TRUE(
      *quarn_io::exists(store_, base_.child("_indices").child("1c4e-uuid").child("page.quarn")));
  auto reader = (*store)->open_file("page.quarn");
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ((*reader)->row_count(), 3u);
}

// Covers both ways `load` gets dictionary values: while reading the manifest itself, and by
// completing a manifest that was handed over.
TEST_P(OpenTest, DictionaryValuesComeFromTheManifestFile) {
  quarn_core::Schema schema = quarn_file::testing::legacy_sample_schema();
  Manifest m = quarn_table::new_manifest(
      schema, nullptr,
      quarn_table::data_storage_format_new(quarn_encoding::QuarnFileVersion::V2_0));
  ASSERT_TRUE(quarn_table::conditional_put_commit_handler()
                  ->commit(m, nullptr, base_, store_, quarn_table::default_manifest_writer(),
                           ManifestNamingScheme::V2)
                  .has_value());
  auto opened = builder().load();
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  const quarn_core::Field* field = opened->manifest->schema.field("d");
  ASSERT_TRUE(field && field->dictionary && field->dictionary->values);
  // Compares the values behind the pointers, since the loaded array is a different object from the
  // one in the sample schema.
  EXPECT_TRUE(*field->dictionary->values == *schema.field("d")->dictionary->values);

  // A supplied manifest without its values gets them from its file too.
  Manifest bare = *opened->manifest;
  for (auto& f : bare.schema.fields) {
    if (f.dictionary) f.dictionary->values = nullptr;
  }
  auto supplied = builder().with_manifest(std::move(bare)).load();
  ASSERT_TRUE(supplied.has_value()) << supplied.error().to_string();
  EXPECT_TRUE(*supplied->manifest->schema.field("d")->dictionary->values ==
              *schema.field("d")->dictionary->values);
}

// `Bool()` gives false and true, so each test runs as "Memory" and as "Local".
INSTANTIATE_TEST_SUITE_P(Stores, OpenTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Local" : "Memory"; });

// Guards the cost of opening: extra requests would not change any result, so only counting them
// shows a regression.
TEST(OpenRequestsTest, SmallManifestIsOneTailRead) {
  using objstore::testing::Operation;
  auto counting = std::make_shared<objstore::testing::CountingStore>(quarn_io::new_memory_store());
  quarn_io::ObjectStore store;
  store.inner = counting;
  store.scheme = "memory";
  auto base = quarn_io::Path::from("t");
  for (uint64_t v = 1; v <= 2; ++v) {
    Manifest m = quarn_table::new_manifest(
        {}, nullptr, quarn_table::data_storage_format_new(quarn_encoding::QuarnFileVersion::V2_0));
    m.version = v;
    ASSERT_TRUE(quarn_table::conditional_put_commit_handler()
                    ->commit(m, nullptr, base, store, quarn_table::default_manifest_writer(),
                             ManifestNamingScheme::V2)
                    .has_value());
  }
  quarn_io::ObjectStoreParams params;
  // The counting wrapper itself is supplied, so requests made by the opened dataset are counted as
  // well.
  params.store = quarn_io::SuppliedStore{counting, *base::Url::parse("memory://bucket/t")};
  // Counts whole-object reads along with range reads, so a switch from one to the other cannot
  // hide a request.
  auto reads = [&] {
    return counting->count(Operation::GetRange) + counting->count(Operation::Get);
  };
  // The commits above have already made requests, so the checks use differences from these
  // starting counts.
  size_t ranges = reads();
  size_t heads = counting->count(Operation::Head);
  // The listing tells the size: one range read and no metadata request.
  auto latest = DatasetBuilder::from_uri("memory://bucket/t").with_store_params(params).load();
  ASSERT_TRUE(latest.has_value()) << latest.error().to_string();
  EXPECT_EQ(reads() - ranges, 1u);
  EXPECT_EQ(counting->count(Operation::Head) - heads, 0u);
  // A numbered version: the metadata request of its location, then one range read.
  auto first = latest->checkout_version(1);
  ASSERT_TRUE(first.has_value());
  // The starting counts are not reset between the two opens: 1 read for the latest plus 1 for
  // version 1 makes 2, while the single metadata request belongs to the checkout.
  EXPECT_EQ(reads() - ranges, 2u);
  EXPECT_EQ(counting->count(Operation::Head) - heads, 1u);
}

// No store is supplied here; the failed search for a latest manifest is what `load` turns into
// this kind.
TEST(OpenUriTest, MemoryUriWithoutTableIsNotFound) {
  auto opened = DatasetBuilder::from_uri("memory://nothing").load();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), QuarnErrorKind::DatasetNotFound);
}

// Absence is an answer and not an error: the call succeeds and holds false.
TEST(OpenUriTest, ObjectExistsIsFalseForMissingObjects) {
  quarn_io::ObjectStore store;
  store.inner = quarn_io::new_memory_store();
  store.scheme = "memory";
  auto exists = quarn_io::exists(store, quarn_io::Path::from("nope"));
  ASSERT_TRUE(exists.has_value());
  EXPECT_FALSE(*exists);
}

}  // namespace
}  // namespace quarn
