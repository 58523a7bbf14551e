/*
 * Exercises the DynamoDB client against two kinds of peer. The DynamoDbTest cases share one
 * dynalite emulator, one client and one "manifests" table, so they keep apart by using different
 * base_uri values, and they are skipped when the emulator cannot start. One of them puts a proxy
 * in front of the emulator to lose answers on purpose. The DynamoDbDoubleTest cases need no
 * emulator: they run against in-process HTTP doubles that give fixed answers, for throttling,
 * malformed fields and error details that a real service would not produce on demand.
 */
#include "platform/cloud/dynamodb.h"

#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/cloud/dropping_proxy_testing.h"
#include "platform/cloud/emulator_testing.h"
#include "platform/cloud/http_double_testing.h"

namespace cloud {
namespace {

// dynalite, started once for this test suite.
class DynamoDbTest : public ::testing::Test {
 protected:
  // Creates the state shared by the suite. If the emulator does not start, the reason is kept in
  // failure_ and client_ stays null, which is why SetUp must skip before a test body calls
  // client().
  static void SetUpTestSuite() {
    auto started = testing::Emulator::dynalite();
    if (!started) {
      failure_ = new std::string(started.error().to_string());
      return;
    }
    // Ownership passes to the raw static pointer, and TearDownTestSuite deletes it.
    emulator_ = started->release();
    DynamoDbOptions options;
    options.endpoint = emulator_->endpoint();
    options.credentials =
        static_credentials({"AKLOCAL", "local-secret", std::nullopt, std::nullopt});
    options.http.allow_http = true;
    client_ = new std::shared_ptr<DynamoDbClient>(*DynamoDbClient::create(options));
    // CreateTable has no typed method, so it goes through the generic call. Items are keyed by
    // base_uri together with version, and the numeric range key is what sorts query results by
    // version.
    auto made = (*client_)->call("CreateTable", R"({
      "TableName": "manifests",
      "AttributeDefinitions": [{"AttributeName": "base_uri", "AttributeType": "S"},
                               {"AttributeName": "version", "AttributeType": "N"}],
      "KeySchema": [{"AttributeName": "base_uri", "KeyType": "HASH"},
                    {"AttributeName": "version", "KeyType": "RANGE"}],
      "ProvisionedThroughput": {"ReadCapacityUnits": 5, "WriteCapacityUnits": 5}})");
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    // Tables become active after the emulator's (zero) creation delay.
    for (int i = 0; i < 100; ++i) {
      // At most 100 polls with 10 ms sleeps, about a second in all. A failed describe is simply
      // polled again, and running out of polls is not reported here.
      auto table = (*client_)->describe_table("manifests");
      if (table && *table && (*table)->status == "ACTIVE") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static void TearDownTestSuite() {
    // The client goes before the emulator it talks to. Deleting null is harmless, so this also
    // works after a failed start.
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

  DynamoDbClient& client() { return **client_; }

  // Builds a put that claims one version of a base: it succeeds if nobody has stored that pair
  // yet. Tests vary the path to see whose write is stored.
  static PutItemRequest claim(const std::string& base, int version, const std::string& path) {
    PutItemRequest request;
    request.table_name = "manifests";
    request.item = {{"base_uri", AttributeValue::s(base)},
                    {"version", AttributeValue::n(std::to_string(version))},
                    {"path", AttributeValue::s(path)},
                    {"size", AttributeValue::n("10")},
                    {"committer", AttributeValue::s("quarndb")}};
    // The condition is evaluated against the item with the same full key. Both names are key
    // attributes, which a stored item must have, so the condition means that no such item exists.
    request.condition_expression =
        "attribute_not_exists(base_uri) AND attribute_not_exists(version)";
    return request;
  }

  static testing::Emulator* emulator_;
  static std::shared_ptr<DynamoDbClient>* client_;
  static std::string* failure_;
};
testing::Emulator* DynamoDbTest::emulator_ = nullptr;
std::shared_ptr<DynamoDbClient>* DynamoDbTest::client_ = nullptr;
std::string* DynamoDbTest::failure_ = nullptr;

TEST_F(DynamoDbTest, DescribeTableShowsTheKeySchema) {
  auto table = client().describe_table("manifests");
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  ASSERT_TRUE(table->has_value());
  ASSERT_TRUE((*table)->key_schema.has_value());
  ASSERT_EQ((*table)->key_schema->size(), 2u);
  EXPECT_EQ((*(*table)->key_schema)[0].attribute_name, "base_uri");
  EXPECT_EQ((*(*table)->key_schema)[0].key_type, "HASH");
  EXPECT_EQ((*(*table)->key_schema)[1].key_type, "RANGE");

  // An unknown table is a service error, not an empty optional, and its code is the short type
  // without a namespace.
  auto missing = client().describe_table("no-such-table");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "ResourceNotFoundException");
  EXPECT_FALSE(is_condition_failed(missing.error()));
}

TEST_F(DynamoDbTest, ConditionalPutTellsAFailedConditionApart) {
  ASSERT_TRUE(client().put_item(claim("mem://t1", 1, "_versions/1.manifest-staged")).has_value());
  // Same key with another path: the condition looks at the stored item, so the second claim fails
  // although its content differs.
  auto again = client().put_item(claim("mem://t1", 1, "_versions/other"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(is_condition_failed(again.error())) << again.error().to_string();
  EXPECT_EQ(again.error().status, 400);

  // The reverse condition replaces an item that must already exist, here moving the path from the
  // staged name to the final one.
  PutItemRequest repoint = claim("mem://t1", 1, "_versions/1.manifest");
  repoint.condition_expression = "attribute_exists(base_uri) AND attribute_exists(version)";
  ASSERT_TRUE(client().put_item(repoint).has_value());
  // Version 99 was not claimed under this base, so the same condition fails for lack of an item.
  PutItemRequest absent = claim("mem://t1", 99, "x");
  absent.condition_expression = repoint.condition_expression;
  EXPECT_TRUE(is_condition_failed(client().put_item(absent).error()));

  auto item = client().get_item(
      {"manifests",
       {{"base_uri", AttributeValue::s("mem://t1")}, {"version", AttributeValue::n("1")}},
       true});
  ASSERT_TRUE(item.has_value()) << item.error().to_string();
  ASSERT_TRUE(item->has_value());
  // The repoint's path is stored, so neither the first claim's path nor the rejected one remains.
  // operator[] would insert a Null value for a missing name, which fails the comparison.
  EXPECT_EQ((**item)["path"], AttributeValue::s("_versions/1.manifest"));
  EXPECT_EQ((**item)["size"], AttributeValue::n("10"));
  auto none = client().get_item(
      {"manifests",
       {{"base_uri", AttributeValue::s("mem://t1")}, {"version", AttributeValue::n("2")}},
       true});
  // The call succeeds and the optional inside is empty: nothing stored is not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DynamoDbTest, ConcurrentClaimsHaveOneWinner) {
  // The round number is the version, so each of the ten rounds races for a fresh key.
  for (int round = 0; round < 10; ++round) {
    // Both threads wait here until the other arrives, so that the two puts overlap as closely as
    // possible on the shared client.
    std::barrier start(2);
    Result<void> results[2];
    std::thread claimers[2];
    for (int i = 0; i < 2; ++i) {
      claimers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = client().put_item(claim("mem://race", round, "p" + std::to_string(i)));
      });
    }
    // Joining first makes the threads' writes to results visible and finished before they are
    // read.
    for (auto& claimer : claimers) claimer.join();
    // The sum must be exactly 1: 2 would mean both writers own the version, and 0 that neither
    // does.
    ASSERT_EQ(int(results[0].has_value()) + int(results[1].has_value()), 1);
    const Result<void>& loser = results[0].has_value() ? results[1] : results[0];
    EXPECT_TRUE(is_condition_failed(loser.error())) << loser.error().to_string();
  }
}

TEST_F(DynamoDbTest, QueryPagesNewestFirstAndDeletes) {
  for (int version = 1; version <= 5; ++version) {
    ASSERT_TRUE(client()
                    .put_item(claim("mem://paged", version, "v" + std::to_string(version)))
                    .has_value());
  }
  QueryRequest latest;
  latest.table_name = "manifests";
  latest.key_condition_expression = "base_uri = :base_uri";
  latest.expression_attribute_values = {{":base_uri", AttributeValue::s("mem://paged")}};
  latest.consistent_read = true;
  // Descending order on the range key, so a limit of 1 fetches the newest version alone.
  latest.scan_index_forward = false;
  latest.limit = 1;
  auto page = client().query(latest);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  ASSERT_TRUE(page->items.has_value());
  ASSERT_EQ(page->items->size(), 1u);
  EXPECT_EQ((*page->items)[0]["version"], AttributeValue::n("5"));
  // Four older versions remain after the page with version 5, so a key for the next page must be
  // present.
  EXPECT_TRUE(page->last_evaluated_key.has_value());

  QueryRequest all = latest;
  // The limit sets the page size, so five items arrive as versions 5 and 4, then 3 and 2, then 1,
  // and query_all must join them in that order.
  all.limit = 2;
  auto items = client().query_all(all);
  ASSERT_TRUE(items.has_value()) << items.error().to_string();
  ASSERT_EQ(items->size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ((*items)[i]["version"], AttributeValue::n(std::to_string(5 - i)));

  // Uses the key values as they came back from the query, which also checks that they can be sent
  // again unchanged.
  for (const Item& item : *items) {
    ASSERT_TRUE(
        client()
            .delete_item({"manifests",
                          {{"base_uri", item.at("base_uri")}, {"version", item.at("version")}},
                          {},
                          {}})
            .has_value());
  }
  // After the deletes the list is expected to be present but empty; items would be absent only if
  // the answer had no Items field.
  auto empty = client().query(latest);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items->empty());
}

// A peer that applies the conditional put and loses its answer: the repeat fails its
// condition on the writer's own item, which must count as the success it was.
TEST_F(DynamoDbTest, ConditionalPutWhoseAnswerIsLost) {
  // The proxy sits before the same emulator, so lossy and client() see the same table, and
  // client() can check the result without losses.
  testing::DroppingProxy proxy(emulator_->port());
  DynamoDbOptions options;
  options.endpoint = proxy.endpoint();
  options.credentials = static_credentials({"AKLOCAL", "local-secret", std::nullopt, std::nullopt});
  options.http.allow_http = true;
  // Short backoffs keep the test quick, while two retries leave room for the repeat that follows a
  // lost answer.
  options.retry.initial_backoff = std::chrono::milliseconds(5);
  options.retry.max_backoff = std::chrono::milliseconds(20);
  options.retry.max_retries = 2;
  auto lossy = *DynamoDbClient::create(options);
  // Matches PutItem alone, so the DescribeTable and GetItem calls that read the item back get
  // their answers through.
  auto put_items = [](std::string_view head) {
    return head.find("DynamoDB_20120810.PutItem") != std::string_view::npos;
  };
  proxy.drop_answers(put_items);
  auto mine = lossy->put_item(claim("lost", 1, "mine.manifest"));
  ASSERT_TRUE(mine.has_value()) << mine.error().to_string();
  // Shows that an answer really was lost, so the success above came from the read-back and not
  // from an ordinary first attempt.
  EXPECT_EQ(proxy.dropped(), 1);

  // Another writer's claim of the same version stays a failed condition.
  proxy.drop_answers(put_items);
  // The emulator rejects this put, its answer is lost, and the repeat is rejected too. The
  // read-back then finds mine.manifest instead of theirs.manifest, so the failed condition is
  // kept.
  auto theirs = lossy->put_item(claim("lost", 1, "theirs.manifest"));
  ASSERT_FALSE(theirs.has_value());
  EXPECT_TRUE(is_condition_failed(theirs.error())) << theirs.error().to_string();
  auto stored = client().get_item(
      {"manifests",
       {{"base_uri", AttributeValue::s("lost")}, {"version", AttributeValue::n("1")}},
       true});
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((**stored)["path"].value, "mine.manifest");

  // No answer at all: neither a success nor a failed condition.
  proxy.drop_answers(put_items, 100);
  auto unknown = lossy->put_item(claim("lost", 2, "mine.manifest"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ErrorKind::OutcomeUnknown) << unknown.error().to_string();
  EXPECT_FALSE(is_condition_failed(unknown.error()));
}

// A service double that gives scripted answers in turn.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<std::pair<int, std::string>> answers)
      : answers_(answers.begin(), answers.end()) {
    // The handler runs on the server's threads while the test reads the count, so both go through
    // mu_. Requests past the end of the script are counted too and get a 500.
    service_.server().Post("/", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mu_);
      ++requests_;
      if (answers_.empty()) {
        response.status = 500;
        return;
      }
      response.status = answers_.front().first;
      response.set_content(answers_.front().second, "application/x-amz-json-1.0");
      answers_.pop_front();
    });
    service_.start();
  }
  std::shared_ptr<DynamoDbClient> client() {
    DynamoDbOptions options;
    options.endpoint = service_.endpoint();
    options.credentials = static_credentials({"AKD", "s", std::nullopt, std::nullopt});
    options.http.allow_http = true;
    options.retry.initial_backoff = std::chrono::milliseconds(1);
    options.retry.max_backoff = std::chrono::milliseconds(2);
    // Up to three repeats after the first attempt, enough for the two throttled answers scripted
    // below.
    options.retry.max_retries = 3;
    return *DynamoDbClient::create(options);
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> answers_;
  int requests_ = 0;
  // Declared last and so destroyed first, before the mutex and the queue that its handler uses
  // through this.
  testing::HttpDouble service_;
};

TEST(DynamoDbDoubleTest, ThrottlingIsRetriedAndRepeatedPageKeysStop) {
  const std::string throttled =
      R"({"__type":"com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException","message":"slow down"})";
  // The answers are used in order: the put takes two throttled ones and then the success, and the
  // query takes two pages that both name key "a".
  ScriptedService service({{400, throttled},
                           {400, throttled},
                           {200, "{}"},
                           {200, R"({"Items":[],"LastEvaluatedKey":{"k":{"S":"a"}}})"},
                           {200, R"({"Items":[],"LastEvaluatedKey":{"k":{"S":"a"}}})"}});
  auto client = service.client();
  // An unconditional put, for which "{}" is enough because put_item does not read the body of a
  // successful answer.
  auto put = client->put_item({"t", {{"k", AttributeValue::s("v")}}, std::nullopt, {}, {}});
  EXPECT_TRUE(put.has_value()) << put.error().to_string();
  EXPECT_EQ(service.requests(), 3);
  QueryRequest query;
  query.table_name = "t";
  query.key_condition_expression = "k = :k";
  // The first page sends no start key and gets "a"; the second sends "a" and gets "a" again, which
  // must end the loop with an error. That makes 3 + 2 = 5 requests.
  auto all = client->query_all(query);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind, ErrorKind::Parse);
  EXPECT_NE(all.error().message.find("LastEvaluatedKey"), std::string::npos);
  EXPECT_EQ(service.requests(), 5);
}

// Fields of the wrong type are errors naming the field, never a crash.
TEST(DynamoDbDoubleTest, MalformedAnswersNameTheField) {
  struct Case {
    int status;
    const char* answer;
    const char* field;
  };
  // The 400 answers fail while the error itself is being read, the 200 answers while the table is.
  // The last case has no TableStatus, which counts as empty, so the error comes from the key
  // schema.
  const Case cases[] = {
      {400, R"({"__type":17,"message":"x"})", "__type"},
      {400, R"({"__type":"a#B","message":["x"]})", "message"},
      {200, R"({"Table":{"TableName":5,"TableStatus":"ACTIVE"}})", "TableName"},
      {200, R"({"Table":{"TableName":"t","KeySchema":[{"AttributeName":1,"KeyType":"HASH"}]}})",
       "AttributeName"},
  };
  for (const Case& c : cases) {
    // One scripted answer is enough: a 400 whose type is not a throttling type, or not even a
    // string, is not sent again.
    ScriptedService service({{c.status, c.answer}});
    auto described = service.client()->describe_table("t");
    ASSERT_FALSE(described.has_value()) << c.answer;
    // Parse even for the 400 answers, since the error document could not be read as one.
    EXPECT_EQ(described.error().kind, ErrorKind::Parse) << c.answer;
    EXPECT_NE(described.error().message.find(c.field), std::string::npos)
        << described.error().to_string();
  }
}

// The service's failed-condition answer as its public description gives it, with a
// request id, to check what the error carries.
TEST(DynamoDbDoubleTest, ErrorCarriesTypeMessageAndRequestId) {
  testing::HttpDouble service;
  // Written by the handler and read after put_item has returned.
  std::string target, authorization;
  service.server().Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    target = request.get_header_value("X-Amz-Target");
    authorization = request.get_header_value("Authorization");
    response.status = 400;
    // Spelled in another case than the client's lookup; HTTP header names do not depend on case.
    response.set_header("x-amzn-RequestId", "REQ123");
    response.set_content(
        R"({"__type":"com.amazonaws.dynamodb.v20120810#ConditionalCheckFailedException","message":"The conditional request failed"})",
        "application/x-amz-json-1.0");
  });
  service.start();
  DynamoDbOptions options;
  options.endpoint = service.endpoint();
  // With an explicit endpoint the region does not affect the address, but it must still appear in
  // the signature's scope, which the last check looks for.
  options.region = "eu-west-1";
  options.credentials = static_credentials({"AKD", "s", std::nullopt, std::nullopt});
  options.http.allow_http = true;
  auto client = *DynamoDbClient::create(options);
  auto failed =
      client->put_item({"t", {{"k", AttributeValue::s("v")}}, "attribute_not_exists(k)", {}, {}});
  // The one attempt was answered, so put_item returns the failed condition at once, without a
  // read-back that would replace the captured target.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(is_condition_failed(failed.error()));
  EXPECT_EQ(failed.error().request_id, "REQ123");
  EXPECT_EQ(failed.error().message, "The conditional request failed");
  EXPECT_EQ(failed.error().to_string(),
            "HTTP status 400 ConditionalCheckFailedException: The conditional request failed "
            "(request id REQ123)");
  EXPECT_EQ(target, "DynamoDB_20120810.PutItem");
  EXPECT_NE(authorization.find("/eu-west-1/dynamodb/aws4_request"), std::string::npos);
}

}  // namespace
}  // namespace cloud
