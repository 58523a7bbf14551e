/*
 * Runs the key-schema check against tables in a local dynalite, each keyed differently, and
 * compares the errors by kind and text. One emulator and one client serve the whole suite through
 * static pointers; if the emulator cannot start, the reason is kept and the tests skip with it.
 * Passing checks are remembered for the life of the process, so tests that name the same table are
 * not independent, and the table that gets dropped is used by one test only. The last test reaches
 * the same check through an s3+ddb URL.
 */
#include "quarn-table/dynamodb_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/cloud/emulator_testing.h"
#include "quarn-table/commit.h"

namespace quarn_table {
namespace {

using quarn_core::QuarnErrorKind;

// dynalite with tables keyed in every way the check must tell apart.
class DynamoDbTableCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = cloud::testing::Emulator::dynalite();
    // A failed start is recorded rather than asserted, so SetUp can turn it into a skip.
    if (!started) {
      failure_ = new std::string(started.error().to_string());
      return;
    }
    // Ownership passes to the static pointer, and this must come before the client is built,
    // because params() reads the endpoint from it.
    emulator_ = started->release();
    auto made = client_from_endpoint();
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    // make_table calls through client_, so it has to be set before the first table is made.
    client_ = new std::shared_ptr<cloud::DynamoDbClient>(*made);
    make_table("manifests", {{"base_uri", "HASH"}, {"version", "RANGE"}});
    make_table("reversed", {{"version", "HASH"}, {"base_uri", "RANGE"}});
    make_table("hash_only", {{"base_uri", "HASH"}});
    make_table("other_hash", {{"uri", "HASH"}, {"version", "RANGE"}});
    make_table("doomed", {{"base_uri", "HASH"}, {"version", "RANGE"}});
  }
  static void TearDownTestSuite() {
    // The client goes before the emulator it talks to. After a failed start both are null, and
    // deleting null does nothing.
    delete client_;
    delete emulator_;
    delete failure_;
    client_ = nullptr;
    emulator_ = nullptr;
    failure_ = nullptr;
  }
  void SetUp() override {
    if (failure_) GTEST_SKIP() << *failure_;
  }

  static quarn_io::ObjectStoreParams params() {
    quarn_io::ObjectStoreParams p;
    p.storage_options = quarn_io::StorageOptionsMap{{"dynamodb_endpoint", emulator_->endpoint()},
                                                    {"aws_access_key_id", "AKLOCAL"},
                                                    {"aws_secret_access_key", "local-secret"},
                                                    {"aws_region", "us-east-1"}};
    return p;
  }
  static Result<std::shared_ptr<cloud::DynamoDbClient>> client_from_endpoint() {
    return dynamodb_client_from_params(params());
  }
  static void make_table(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& keys) {
    nlohmann::json attributes = nlohmann::json::array();
    nlohmann::json schema = nlohmann::json::array();
    // The key type follows the attribute's name, not its role: `version` is a number even as the
    // HASH key of "reversed", while `base_uri` and `uri` are strings.
    for (const auto& [attribute, type] : keys) {
      attributes.push_back(
          {{"AttributeName", attribute}, {"AttributeType", attribute == "version" ? "N" : "S"}});
      schema.push_back({{"AttributeName", attribute}, {"KeyType", type}});
    }
    nlohmann::json body = {
        {"TableName", name},
        {"AttributeDefinitions", attributes},
        {"KeySchema", schema},
        {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}};
    auto made = (*client_)->call("CreateTable", body.dump());
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    // CreateTable answers before the table is usable, so poll for ACTIVE up to 200 times, 10 ms
    // apart, about two seconds of sleeping.
    for (int i = 0; i < 200; ++i) {
      auto table = (*client_)->describe_table(name);
      if (table && *table && (*table)->status == "ACTIVE") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static cloud::DynamoDbClient& client() { return **client_; }

  static cloud::testing::Emulator* emulator_;
  static std::shared_ptr<cloud::DynamoDbClient>* client_;
  static std::string* failure_;
};
cloud::testing::Emulator* DynamoDbTableCheckTest::emulator_ = nullptr;
std::shared_ptr<cloud::DynamoDbClient>* DynamoDbTableCheckTest::client_ = nullptr;
std::string* DynamoDbTableCheckTest::failure_ = nullptr;

TEST_F(DynamoDbTableCheckTest, KeySchemas) {
  struct Case {
    std::string table;
    std::string error;  // empty: passes
  };
  std::vector<Case> cases = {
      {"manifests", ""},
      {"reversed", "dynamodb table: reversed unknown key type encountered name:base_uri"},
      {"hash_only", "dynamodb table: hash_only must have HASH and RANGE keys"},
      {"other_hash", "dynamodb table: other_hash unknown key type encountered name:uri"},
      {"missing", "dynamodb table: missing does not exist"},
  };
  for (const Case& c : cases) {
    auto checked = check_dynamodb_table(client(), c.table);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.table << ": " << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.table;
    EXPECT_EQ(checked.error().kind(), QuarnErrorKind::IO) << c.table;
    // Matching a substring leaves room for whatever else the error's text carries.
    EXPECT_NE(checked.error().to_string().find(c.error), std::string::npos)
        << checked.error().to_string();
  }
}

TEST_F(DynamoDbTableCheckTest, APassingTableIsCheckedOncePerProcess) {
  ASSERT_TRUE(check_dynamodb_table(client(), "doomed").has_value());
  ASSERT_TRUE(client().call("DeleteTable", R"({"TableName": "doomed"})").has_value());
  // No second DescribeTable: the table's earlier pass stands.
  EXPECT_TRUE(check_dynamodb_table(client(), "doomed").has_value());
  // A failed check is not remembered.
  EXPECT_FALSE(check_dynamodb_table(client(), "hash_only").has_value());
  // Had the first failure put the name among the checked ones, this second call would pass.
  EXPECT_FALSE(check_dynamodb_table(client(), "hash_only").has_value());
}

TEST_F(DynamoDbTableCheckTest, CommitHandlerChecksTheTable) {
  quarn_io::ObjectStoreParams p = params();
  // The table name comes from the URL's query, and the failed check must surface from the open
  // itself, before any commit.
  auto missing = commit_handler_from_url("s3+ddb://bucket/t?ddbTableName=absent", &p);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("dynamodb table: absent does not exist"),
            std::string::npos)
      << missing.error().to_string();
  // A well-keyed table passes the check; the commits through it are not built yet.
  auto good = commit_handler_from_url("s3+ddb://bucket/t?ddbTableName=manifests", &p);
  ASSERT_FALSE(good.has_value());
  EXPECT_EQ(good.error().kind(), QuarnErrorKind::NotSupported);
}

}  // namespace
}  // namespace quarn_table
