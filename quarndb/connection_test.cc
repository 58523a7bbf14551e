/*
 * Drives `connect` end to end with in-memory URIs and with folders under a fresh temporary
 * directory. The tests connect, then look through `listing` at what the database kept: base URI,
 * query, store and options. Others check the kind and text of refusals, the printed forms with
 * credentials masked, and which registry the connection ends up with. The engine warning hangs on
 * a process-wide flag, so its expected count depends on whether the process is fresh.
 */
#include "quarndb/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "quarndb/listing_database.h"
#include "quarndb/memory_registry.h"

namespace quarndb {
namespace {

namespace fs = std::filesystem;

Result<DatabaseConnection> connect_to(std::string uri, quarn_io::StorageOptionsMap options = {},
                                      std::optional<Duration> interval = std::nullopt) {
  return connect(DatabaseConnectRequest{std::move(uri), std::move(options), interval, nullptr});
}

// The cast needs the exact pointer type stored in the `any`; another type would throw. The object
// is owned by the connection's shared handle, which must outlive the reference. EXPECT is used
// because the ASSERT macros return without a value and do not fit a function that returns one.
const ListingDatabase& listing(const DatabaseConnection& connection) {
  EXPECT_EQ(connection.database->type_identity(), typeid(ListingDatabase));
  return *std::any_cast<const ListingDatabase*>(connection.database->as_any());
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps test processes running at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("quarndb-connect-" + base::Uuid::new_v4().to_string());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConnectTest, UrlFormUrisKeepTheirQueryAndNameTheEngineInTableUris) {
  struct Case {
    std::string uri;
    std::string base_uri;
    std::string query_string;
    std::string table_uri;
  };
  // In the second case `engine=ddb` leaves the query and joins the scheme, giving "memory+ddb",
  // while "a=1&b=2" is kept and put back after the table's path. Table URIs of the URL form end in
  // "?" even when the kept query is empty.
  const Case cases[] = {
      {"memory://test?engine=ddb", "memory+ddb://test", "", "memory+ddb://test/img_idx.quarn?"},
      {"memory://test?a=1&engine=ddb&b=2", "memory+ddb://test", "a=1&b=2",
       "memory+ddb://test/img_idx.quarn?a=1&b=2"},
      {"memory://test", "memory://test", "", "memory://test/img_idx.quarn?"},
      // The last "engine" wins; kept pairs are form-encoded again.
      {"memory://test?engine=a&x=a+b%2Fc&engine=b&y", "memory+b://test",
       "x=a+b%2Fc&y=", "memory+b://test/img_idx.quarn?x=a+b%2Fc&y="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto connection = connect_to(c.uri);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    // The connection keeps the caller's text, engine pair included; the split form lives in the
    // database's fields.
    EXPECT_EQ(connection->uri, c.uri);
    const ListingDatabase& db = listing(*connection);
    EXPECT_EQ(db.fields().uri, c.base_uri);
    EXPECT_EQ(db.fields().query_string, c.query_string);
    EXPECT_EQ(db.fields().object_store->scheme, "memory");  // opened on the plain URI
    EXPECT_EQ(*db.derive_table_uri("img_idx"), c.table_uri);
  }
}

TEST_F(ConnectTest, PathsTakeTheLocalBranchAndTheFolderIsCreated) {
  // A Windows path is no URL here either: its one-letter scheme marks a drive. It is a
  // relative folder name on this system, so it is made in the working folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const std::string windows = "C:\\Users\\u\\.zelvo\\db";
  auto connection = connect_to(windows);
  // Restored before the first ASSERT, because the working folder belongs to the whole process: a
  // failed ASSERT would leave the test early, with the folder that TearDown removes still the
  // current one.
  fs::current_path(previous);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_TRUE(fs::is_directory(dir_ / windows));
  const ListingDatabase& db = listing(*connection);
  EXPECT_EQ(db.fields().uri, windows);
  // A path has no query at all, which differs from the empty query of a URL, so the table URI
  // below carries no "?".
  EXPECT_EQ(db.fields().query_string, std::nullopt);
  EXPECT_EQ(*db.derive_table_uri("img_idx"), windows + "/img_idx.quarn");

  // Missing parents are made; the connection's storage options are not used for the store.
  const fs::path nested = dir_ / "a" / "b" / "db";
  auto local = connect_to(nested.string(), {{"download_retry_count", "9"}});
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(listing(*local).fields().object_store->scheme, "file");
  EXPECT_EQ(listing(*local).fields().object_store->download_retry_count, 3u);
  EXPECT_TRUE(listing(*local).fields().storage_options.empty());

  auto url = connect_to("file://" + (dir_ / "u" / "db").string());
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "u" / "db"));
}

TEST_F(ConnectTest, RefusalsCarryTheirKindAndText) {
  // A regular file where a parent folder is needed makes creating "blocker/db" fail. The temporary
  // stream closes at the end of the statement, so the file is complete before `connect` runs.
  std::ofstream(dir_ / "blocker") << "x";
  const std::string under_file = (dir_ / "blocker" / "db").string();
  struct Case {
    std::string uri;
    quarn_io::StorageOptionsMap options;
    DatabaseErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"dbdata",
       {},
       DatabaseErrorKind::Runtime,
       "Runtime error: cannot connect to QuarnDb Cloud unless the 'remote' feature is enabled"},
      {"db://remote",
       {},
       DatabaseErrorKind::Runtime,
       "Runtime error: cannot connect to QuarnDb Cloud unless the 'remote' feature is enabled"},
      {"memory://t",
       {{"new_table_enable_v2_manifest_paths", "TRUE"}},
       DatabaseErrorKind::InvalidInput,
       "Invalid input, enable_v2_manifest_paths must be a boolean, received TRUE"},
      {"memory://t",
       {{"new_table_data_storage_version", "9.9"}},
       DatabaseErrorKind::Quarn,
       "quarn error: Unknown Quarn storage version: 9.9"},
      {under_file,
       {},
       DatabaseErrorKind::CreateDir,
       "Unable to created quarn dataset at " + under_file + ": "},
      {"ftp://host/db",
       {},
       DatabaseErrorKind::Quarn,
       "quarn error: Unsupported URI scheme: ftp in url ftp://host/db"},
      {"memory://t?mirroredStore=" + (dir_ / "no-such-mirror").string() + "&x=1",
       {},
       DatabaseErrorKind::ObjectStore,
       "Object store error: Encountered object with invalid path: Failed to canonicalize path \"" +
           (dir_ / "no-such-mirror").string() + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto refused = connect_to(c.uri, c.options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind);
    const std::string shown = refused.error().to_string();
    // These two kinds are compared whole. The others are cut after the first ": ", so "quarn
    // error: Unknown Quarn storage version: 9.9" must start with "quarn error: " and contain the
    // remainder anywhere. In the folder case the remainder is empty, and the prefix with the path
    // is the real check.
    if (c.kind == DatabaseErrorKind::Runtime || c.kind == DatabaseErrorKind::InvalidInput) {
      EXPECT_EQ(shown, c.text);
    } else {
      // The engine's or the system's own text follows.
      EXPECT_TRUE(shown.starts_with(c.text.substr(0, c.text.find(": ") + 2))) << shown;
      EXPECT_NE(shown.find(c.text.substr(c.text.find(": ") + 2)), std::string::npos) << shown;
    }
  }
}

TEST_F(ConnectTest, TextFormsShowTheIntervalAndNoSecret) {
  // Four of the values are credentials and must not appear in the debug text; the access key id is
  // an identifier and stays readable.
  const quarn_io::StorageOptionsMap options = {
      {"aws_access_key_id", "AKIDVISIBLE"},      {"aws_secret_access_key", "S3CRETKEY"},
      {"aws_session_token", "SESSIONTOK"},       {"google_storage_token", "GOOGTOKEN"},
      {"azure_storage_account_key", "AZUREKEY"}, {"new_table_data_storage_version", "2.1"},
  };
  auto connection = connect_to("file://" + dir_.string(), options, std::chrono::milliseconds(250));
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const ListingDatabase& db = listing(*connection);
  EXPECT_EQ(db.display(),
            "ListingDatabase(uri=file://" + dir_.string() + ", read_consistency_interval=0.25s)");
  const std::string debug = db.debug();
  for (std::string_view secret : {"S3CRETKEY", "SESSIONTOK", "GOOGTOKEN", "AZUREKEY"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
  }
  EXPECT_NE(debug.find("\"aws_access_key_id\": \"AKIDVISIBLE\""), std::string::npos) << debug;
  // The key stays with its value masked, so the text still tells that the option was set.
  EXPECT_NE(debug.find("\"aws_secret_access_key\": \"** redacted **\""), std::string::npos);
  EXPECT_TRUE(debug.starts_with("ListingDatabase { object_store: ObjectStore { ")) << debug;
  EXPECT_NE(debug.find(", query_string: Some(\"\"), uri: \"file://"), std::string::npos) << debug;
  EXPECT_NE(debug.find("read_consistency_interval: Some(0.25s), storage_options: {"),
            std::string::npos)
      << debug;
  // The option "2.1" was parsed into the version V2_1, and the option that was not given shows as
  // None.
  EXPECT_TRUE(
      debug.ends_with("new_table_config: NewTableConfig { data_storage_version: Some(V2_1), "
                      "enable_v2_manifest_paths: None } }"))
      << debug;

  auto local = connect_to(dir_.string());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->database->display(),
            "ListingDatabase(uri=" + dir_.string() + ", read_consistency_interval=None)");
}

TEST_F(ConnectTest, TheRegistryIsTheRequestsOrANewEmptyOne) {
  auto fresh = connect_to("memory://t");
  ASSERT_TRUE(fresh.has_value());
  // The connection exposes the interface type, so the cast proves that the default is a
  // `MemoryRegistry`; the ASSERT below guards the calls through the pointer.
  auto* memory = dynamic_cast<MemoryRegistry*>(fresh->embedding_registry.get());
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(memory->registry_function_names().empty());
  EXPECT_EQ(memory->debug(), "MemoryRegistry { functions: {} }");

  auto given = std::make_shared<MemoryRegistry>();
  auto kept = connect(DatabaseConnectRequest{"memory://t", {}, std::nullopt, given});
  ASSERT_TRUE(kept.has_value());
  // The caller's registry is shared, not copied, so functions registered later through `given` are
  // visible to the connection.
  EXPECT_EQ(kept->embedding_registry, given);
}

// In its own process (see CMakeLists.txt): the warning is guarded by a process-wide flag.
TEST(ConnectEngineWarning, IsLoggedOnceForTheFirstEngineConnection) {
  // Must be in place before the first connect: a warning logged earlier would not be captured, and
  // the flag prevents a second one.
  base::LogCapture capture(base::LevelFilter::Warn);
  ASSERT_TRUE(connect_to("memory://test?engine=ddb").has_value());
  // A different engine name, to show that the flag counts per process and not per engine.
  ASSERT_TRUE(connect_to("memory://other?engine=x").has_value());
  size_t warnings = 0;
  for (const base::LogRecord& record : capture.records()) {
    if (record.target != kListingLogTarget) continue;
    EXPECT_EQ(record.level, base::LogLevel::Warn);
    EXPECT_EQ(record.message,
              "Specifying engine is not a publicly supported feature in quarndb yet. THE API "
              "WILL CHANGE");
    ++warnings;
  }
  // Another test of this process may have connected with an engine first.
  if (std::getenv("QUARNDB_FRESH_PROCESS") != nullptr) {
    EXPECT_EQ(warnings, 1u);
  } else {
    EXPECT_LE(warnings, 1u);
  }
}

}  // namespace
}  // namespace quarndb
