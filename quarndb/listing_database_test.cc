/*
 * Drives the folder-backed database from connecting to dropping, through the `DatabaseOps` calls a
 * user of a connection would make. The local cases work in a temporary folder whose path is fresh
 * for each test, and the bucket case talks to an S3 emulator. Connecting creates a missing local
 * folder, so a test that needs entries beforehand puts them on disk itself. Outcomes are checked
 * through the returned table handles and also on the file system, and some tests open two
 * connections on one folder to show that the tables live in storage and not in a connection.
 */
#include "quarndb/listing_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/uuid.h"
#include "platform/cloud/emulator_testing.h"
#include "quarndb/connection.h"
#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using testing::path_rows;
using testing::path_value_schema;
using testing::reader_of;

// The random part of the path keeps tests that run at the same time in separate processes from
// seeing each other's tables.
class ListingDatabaseTest : public ::testing::Test {
 protected:
  // Forms the path but leaves the folder uncreated, because the first test checks that connecting
  // creates it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarndb-listing-" + base::Uuid::new_v4().to_string());
  }
  // Also works when a test never made the folder: `remove_all` on a missing path removes nothing
  // and does not throw.
  void TearDown() override { fs::remove_all(dir_); }

  DatabaseConnection connect_at(std::string uri, quarn_io::StorageOptionsMap options = {}) {
    auto connection =
        connect(DatabaseConnectRequest{std::move(uri), std::move(options), std::nullopt, nullptr});
    // The streamed `error()` is evaluated only when the expectation fails, so it is not read from
    // a result that holds a value.
    EXPECT_TRUE(connection.has_value()) << connection.error();
    return std::move(*connection);
  }
  // A failed listing comes back as an empty vector. The expectation inside is what tells it apart
  // from a folder without tables, so callers may compare against an empty result.
  std::vector<std::string> names(const DatabaseConnection& c, ListTablesRequest request = {}) {
    auto listed = c.database->db_table_names(request);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<std::string>{});
  }

  // A request for a table with a schema and no rows. The default mode, `create`, refuses a name
  // that is taken, so tests that expect an existing table pass another mode.
  static NewTableRequest empty_table(std::string name, columnar::SchemaRef schema,
                                     NewTableMode mode = NewTableMode::create()) {
    return NewTableRequest{std::move(name),
                           InitialTableData{InitialTableData::EmptyTable{{{}, std::move(schema)}}},
                           std::move(mode), std::nullopt};
  }

  fs::path dir_;
};

// One table goes through its life over two connections to one folder: `first` creates it, `second`
// finds, reopens and drops it, and `first` then lists nothing. The steps depend on each other, so
// their order matters.
TEST_F(ListingDatabaseTest, ATableFolderLivesThroughCreateListOpenAndDrop) {
  const DatabaseConnection first = connect_at(dir_.string());
  EXPECT_TRUE(fs::is_directory(dir_));
  auto created = first.database->db_create_table(empty_table("img_idx", path_value_schema()));
  ASSERT_TRUE(created.has_value()) << created.error();
  // Creating a table without rows still commits, which makes the first version 1 and not 0.
  EXPECT_EQ(*(*created)->table_version(), 1u);
  // The connection was made from a plain path and has no query string, so no "?" follows the
  // table's path.
  EXPECT_EQ((*created)->table_uri(), (dir_ / "img_idx.quarn").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "img_idx.quarn"));

  const DatabaseConnection second = connect_at(dir_.string());
  EXPECT_EQ(names(second), std::vector<std::string>{"img_idx"});
  auto opened = second.database->db_open_table({"img_idx", std::nullopt});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*(*opened)->table_version(), 1u);
  // The first dereference takes the schema pointer out of the result and the second follows it, so
  // the contents are compared and not the addresses.
  EXPECT_EQ(**(*opened)->table_schema(), *path_value_schema());

  // An equal schema makes no difference in `create` mode: the name alone decides.
  auto again = second.database->db_create_table(empty_table("img_idx", path_value_schema()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), DatabaseErrorKind::TableAlreadyExists);
  EXPECT_EQ(again.error().to_string(), "Table 'img_idx' already exists");

  // The same schema opens the table (through the callback, which may change the request).
  int called = 0;
  auto reopened = second.database->db_create_table(
      empty_table("img_idx", path_value_schema(), NewTableMode::open_if_exists([&](auto r) {
                    // Counts its calls and hands the request back unchanged; the count shows that
                    // the callback runs exactly once when the table exists.
                    ++called;
                    return r;
                  })));
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(called, 1);
  // Still version 1, because opening an existing table this way commits nothing.
  EXPECT_EQ(*(*reopened)->table_version(), 1u);

  // Another schema, or the same fields with other metadata, is another table.
  const columnar::SchemaRef other_fields =
      columnar::Schema::make({columnar::Field::make("path", columnar::DataType::utf8(), false)});
  const columnar::SchemaRef other_metadata = path_value_schema()->with_metadata({{"k", "v"}});
  for (const columnar::SchemaRef& schema : {other_fields, other_metadata}) {
    auto mismatch = second.database->db_create_table(
        empty_table("img_idx", schema, NewTableMode::open_if_exists()));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind(), DatabaseErrorKind::Schema);
    EXPECT_EQ(mismatch.error().to_string(),
              "Schema Error: Provided schema does not match existing table schema");
  }

  auto missing = second.database->db_open_table({"x", std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatabaseErrorKind::TableNotFound);
  EXPECT_EQ(missing.error().to_string(), "Table 'x' was not found");

  // The table exists at this point, so the refusal comes from the operation and not from a missing
  // name.
  auto renamed = second.database->db_rename_table("img_idx", "other");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().to_string(),
            "QuarnDBError: not supported: rename_table is not supported in QuarnDB OSS");

  ASSERT_TRUE(second.database->db_drop_table("img_idx").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "img_idx.quarn"));
  // The older connection sees the drop too, since names come from the folder and not from anything
  // remembered at connect time.
  EXPECT_TRUE(names(first).empty());
  // On a plain local folder a second drop is an error; the object store test below expects success
  // for the same step.
  auto dropped_again = second.database->db_drop_table("img_idx");
  ASSERT_FALSE(dropped_again.has_value());
  EXPECT_EQ(dropped_again.error().kind(), DatabaseErrorKind::TableNotFound);
  EXPECT_EQ(dropped_again.error().to_string(), "Table 'img_idx' was not found");
}

// Fills the folder by hand with entries that should and should not count as tables, then checks
// the order, the paging and the dropping that build on the listing.
TEST_F(ListingDatabaseTest, ListingKeepsEntriesWithTheExtensionInByteOrder) {
  fs::create_directories(dir_ / "b.quarn");
  // Must be a second folder beside "b.quarn", so the test relies on a file system that tells upper
  // and lower case apart.
  fs::create_directories(dir_ / "B.quarn");
  fs::create_directories(dir_ / "ab.quarn");
  // The last period splits this into the name ".." and the extension "quarn", so it counts as a
  // table.
  fs::create_directories(dir_ / "...quarn");
  fs::create_directories(dir_ / ".quarn");  // its only period is its first character
  std::ofstream(dir_ / "a.quarn") << "a file named like a table counts";
  std::ofstream(dir_ / "notes.txt") << "";
  // Only the part after the last period is the extension, here "bak"; the next entry shows that
  // the comparison is also case-sensitive.
  std::ofstream(dir_ / "c.quarn.bak") << "";
  std::ofstream(dir_ / "d.QUARN") << "";
  const DatabaseConnection c = connect_at(dir_.string());
  using Names = std::vector<std::string>;
  // Byte order puts "." (0x2E) before "B" (0x42) and "B" before "a" (0x61); "a" comes before "ab"
  // because it is a prefix of it.
  EXPECT_EQ(names(c), (Names{"..", "B", "a", "ab", "b"}));
  // The starting name is exclusive: "a" itself is left out.
  EXPECT_EQ(names(c, {"a", std::nullopt}), (Names{"ab", "b"}));
  EXPECT_EQ(names(c, {"aa", std::nullopt}), (Names{"ab", "b"}));  // not itself a name
  EXPECT_EQ(names(c, {"b", std::nullopt}), Names{});
  // A limit of zero means no names, not an unlimited listing.
  EXPECT_EQ(names(c, {std::nullopt, 0}), Names{});
  // The start is applied before the limit: after "B" come "a", "ab" and "b", and the first two are
  // kept.
  EXPECT_EQ(names(c, {"B", 2}), (Names{"a", "ab"}));

  // Drop all goes through the same listing; the file "a.quarn" goes with the folders.
  ASSERT_TRUE(c.database->db_drop_all_tables().has_value());
  EXPECT_EQ(names(c), Names{});
  // Only listed names are dropped, so an entry with another extension survives.
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
}

// Creates a table from a reader, replaces it from a stream under the same name, then tries names
// that are not allowed.
TEST_F(ListingDatabaseTest, CreatingWritesReadersAndStreamsAndOverwrites) {
  const DatabaseConnection c = connect_at(dir_.string());
  auto from_reader = c.database->db_create_table(NewTableRequest{
      "t", InitialTableData{InitialTableData::Reader{reader_of({path_rows({"a", "b"}, {1, 2})})}},
      NewTableMode::create(), std::nullopt});
  ASSERT_TRUE(from_reader.has_value()) << from_reader.error();
  EXPECT_EQ(*(*from_reader)->table_count_rows(std::nullopt), 2u);

  // Two batches of one and two rows, so the stream brings three rows in total.
  auto batches =
      quarn_sql::BatchStream::from_values({path_rows({"x"}, {7}), path_rows({"y", "z"}, {8, 9})});
  auto from_stream = c.database->db_create_table(NewTableRequest{
      "t",
      InitialTableData{
          InitialTableData::Stream{quarn::WriteStream{path_value_schema(), std::move(batches)}}},
      NewTableMode::overwrite(), std::nullopt});
  ASSERT_TRUE(from_stream.has_value()) << from_stream.error();
  // Overwriting adds a version to the existing table instead of starting again at 1. The row count
  // of 3 shows that the old rows were replaced; appending would give 2 + 3 = 5.
  EXPECT_EQ(*(*from_stream)->table_version(), 2u);
  EXPECT_EQ(*(*from_stream)->table_count_rows(std::nullopt), 3u);

  // A space is not allowed in a table name, and opening with an empty name fails as well.
  auto bad_name = c.database->db_create_table(empty_table("a b", path_value_schema()));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().kind(), DatabaseErrorKind::InvalidTableName);
  EXPECT_FALSE(c.database->db_open_table({"", std::nullopt}).has_value());
}

// Sends the same bad flag in a request over two connections. It fails where the connection sets
// nothing and is overruled where the connection has its own value.
TEST_F(ListingDatabaseTest, NewTableOptionsOfTheConnectionWinAndARequestsBadFlagFails) {
  const std::string url = "file://" + dir_.string();
  auto request_with = [](std::string name, std::string flag) {
    NewTableRequest request = empty_table(std::move(name), path_value_schema());
    quarn::WriteSettings settings;
    // `store_options` is optional and starts out empty, so it needs a value before its
    // `storage_options` can be set.
    settings.store_options.emplace();
    settings.store_options->storage_options =
        quarn_io::StorageOptionsMap{{"new_table_enable_v2_manifest_paths", std::move(flag)}};
    request.write_settings = std::move(settings);
    return request;
  };
  // The connection sets nothing: the request's own bad value fails as connecting would.
  const DatabaseConnection plain = connect_at(url);
  auto refused = plain.database->db_create_table(request_with("t", "yes"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "Invalid input, enable_v2_manifest_paths must be a boolean, received yes");
  // The flag is checked before anything is written, so the refused request leaves no table folder
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "t.quarn"));

  // The connection's setting is taken before the merged options are read.
  const DatabaseConnection configured = connect_at(
      url,
      {{"new_table_enable_v2_manifest_paths", "false"}, {"new_table_data_storage_version", "2.1"}});
  // The same "yes" is harmless here: the connection's "false" decides, which the V1 naming scheme
  // at the end confirms.
  auto created = configured.database->db_create_table(request_with("t", "yes"));
  ASSERT_TRUE(created.has_value()) << created.error();
  // A URL-form address keeps its query string even when it is empty, so the table URI ends in a
  // bare "?".
  EXPECT_EQ((*created)->table_uri(), url + "/t.quarn?");
  // `any_cast` to a value throws if another type is stored. The pointer is borrowed from the table
  // in `created`, which has to stay alive while `native` is used.
  auto* native = std::any_cast<const NativeTable*>((*created)->as_any());
  auto guard = native->dataset().get();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->dataset()->manifest->data_storage_format.version, "2.1");
  EXPECT_EQ(guard->dataset()->manifest_naming_scheme, quarn_table::ManifestNamingScheme::V1);
}

// Uses a scheme that treats the local folder as an object store. There a drop of a missing table
// removes nothing and succeeds, both for a name dropped before and for one never created.
TEST_F(ListingDatabaseTest, DroppingOnAnObjectStoreSucceedsForAMissingTable) {
  fs::create_directories(dir_);
  const DatabaseConnection c = connect_at("file-object-store://" + dir_.string());
  ASSERT_TRUE(c.database->db_create_table(empty_table("t", path_value_schema())).has_value());
  EXPECT_EQ(names(c), std::vector<std::string>{"t"});
  EXPECT_TRUE(c.database->db_drop_table("t").has_value());
  EXPECT_TRUE(c.database->db_drop_table("t").has_value());
  EXPECT_TRUE(c.database->db_drop_table("never").has_value());
  // Every object is gone. (The local folders the objects lived in stay, empty, so the
  // listing of this store still shows the name.)
  auto gone = c.database->db_open_table({"t", std::nullopt});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), DatabaseErrorKind::TableNotFound);
}

// Eight threads share one connection. Each creates a table of its own, competes for the name
// "shared" and lists the folder, so exactly one create of "shared" should win and seven should be
// told that the table exists.
TEST_F(ListingDatabaseTest, OneDatabaseServesThreadsAtOnceAndOneCreateOfANameWins) {
  const DatabaseConnection c = connect_at(dir_.string());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while threads run. Everything else is
    // captured by reference, so the threads must be joined before the counters are read or go out
    // of scope.
    threads.emplace_back([&, i] {
      // A table of its own, and the one name every thread wants.
      auto own = c.database->db_create_table(NewTableRequest{
          "own" + std::to_string(i),
          InitialTableData{InitialTableData::Reader{reader_of({path_rows({"p"}, {i})})}},
          NewTableMode::create(), std::nullopt});
      if (!own) ++other;
      auto shared = c.database->db_create_table(NewTableRequest{
          "shared", InitialTableData{InitialTableData::Reader{reader_of({path_rows({"p"}, {i})})}},
          NewTableMode::create(), std::nullopt});
      if (shared) {
        ++won;
      } else if (shared.error().kind() == DatabaseErrorKind::TableAlreadyExists) {
        ++refused;
      } else {
        ++other;
        // Records the error text without leaving the lambda, so the thread still goes on to its
        // listing.
        ADD_FAILURE() << shared.error();
      }
      // Only success is checked, since the names seen here depend on how far the other threads
      // have got.
      if (!c.database->db_table_names({}).has_value()) ++other;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  // Eight tables of the threads' own plus "shared" make nine.
  EXPECT_EQ(names(c).size(), size_t(kThreads + 1));
  auto shared = c.database->db_open_table({"shared", std::nullopt});
  ASSERT_TRUE(shared.has_value()) << shared.error();
  // Version 1 with a single row shows that the losing threads committed nothing to the table.
  EXPECT_EQ(*(*shared)->table_version(), 1u);
  EXPECT_EQ(*(*shared)->table_count_rows(std::nullopt), 1u);
}

// Needs no local folder and so does without the fixture. The name given to the emulator is the
// bucket in the URL used below.
TEST(ListingDatabaseS3, TablesInABucketAgainstTheS3Emulator) {
  auto emulator = cloud::testing::Emulator::s3rver({"quarndb"});
  // A missing emulator is a failure under CI, so the coverage cannot vanish unnoticed there, and
  // only a skip elsewhere. Both macros return from the test.
  if (!emulator) {
    if (std::getenv("CI") != nullptr) FAIL() << "the S3 emulator is not installed";
    GTEST_SKIP() << "the S3 emulator is not installed";
  }
  // `allow_http` lets the client use an endpoint without TLS, and the low retry count makes a
  // failing call give up early.
  const quarn_io::StorageOptionsMap options = {{"aws_endpoint", (*emulator)->endpoint()},
                                               {"aws_access_key_id", "S3RVER"},
                                               {"aws_secret_access_key", "S3RVER"},
                                               {"allow_http", "true"},
                                               {"client_max_retries", "1"}};
  auto c = connect(DatabaseConnectRequest{"s3://quarndb/db", options, std::nullopt, nullptr});
  ASSERT_TRUE(c.has_value()) << c.error();
  auto created = c->database->db_create_table(NewTableRequest{
      "img_idx", InitialTableData{InitialTableData::EmptyTable{{{}, path_value_schema()}}},
      NewTableMode::create(), std::nullopt});
  ASSERT_TRUE(created.has_value()) << created.error();
  // The emulator reports a common prefix only for a folder that directly holds an object,
  // and a table folder holds only sub-folders; S3 itself lists every prefix. One object at
  // the table folder's top makes the emulator list it as S3 would.
  const auto* listing = dynamic_cast<const ListingDatabase*>(c->database.get());
  ASSERT_NE(listing, nullptr);
  // Writes straight to the underlying store, whose paths start at the bucket, hence the leading
  // "db/" of the database folder.
  ASSERT_TRUE(listing->fields()
                  .object_store->inner
                  ->put(*objstore::Path::parse("db/img_idx.quarn/marker"),
                        objstore::Bytes(std::string("x")))
                  .has_value());
  EXPECT_EQ(*c->database->db_table_names({}), std::vector<std::string>{"img_idx"});
  ASSERT_TRUE(c->database->db_open_table({"img_idx", std::nullopt}).has_value());
  ASSERT_TRUE(c->database->db_drop_table("img_idx").has_value());
  // The marker must be gone too, or the emulator would still list the folder: the drop removes
  // every object below it, not just those the table wrote.
  EXPECT_TRUE(c->database->db_table_names({})->empty());
  EXPECT_TRUE(c->database->db_drop_table("img_idx").has_value());  // not a local folder
}

}  // namespace
}  // namespace quarndb
