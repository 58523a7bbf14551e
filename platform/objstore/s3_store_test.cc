// S3 behaviour the emulator does not show, against a double written from the service's
// public description: conditional puts, the bucket-region lookup, virtual-host style
// requests and retries of failed requests.

#include "platform/objstore/s3_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/cloud/http_double_testing.h"
#include "platform/objstore/s3_double_test.h"

namespace objstore {
namespace {

// Runs an in-memory bucket behind an HTTP server. The catch-all PUT and GET handlers first offer
// the request to fail(), then take mu_, which guards objects_, next_tag_ and the writes to the
// last_ fields. Signatures are recorded but not checked here.
class S3Double {
 public:
  S3Double() {
    auto& server = double_.server();
    // Must be registered before the catch-all GET: httplib takes the first pattern that matches,
    // and it also sends HEAD requests to GET handlers. It bypasses fail() and remember(), so a
    // region lookup changes neither the counters nor the last_ fields.
    server.Get("/regional-bucket", [](const httplib::Request&, httplib::Response& response) {
      response.status = 403;  // access refused, region still told
      response.set_header("x-amz-bucket-region", "eu-central-1");
    });
    server.Put(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      // Failing comes before remember() and any write, so a 503 is counted in requests but leaves
      // the objects and the last_ fields as they were.
      if (fail(response)) return;
      std::lock_guard lock(mu_);
      remember(request);
      // The key is all text after the first slash. A path-style request therefore stores
      // "bucket/k", while a virtual-host request stores just "dir/key".
      std::string key = request.matches[1];
      std::string body = request.body;
      if (request.has_header("x-amz-copy-source")) {
        std::string source = request.get_header_value("x-amz-copy-source");
        auto from = objects_.find(source.substr(1));
        if (from == objects_.end()) {
          response.status = 404;
          response.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
          return;
        }
        body = from->second.first;
      }
      auto it = objects_.find(key);
      // A missing header reads as an empty string, so a plain put passes both conditions below.
      std::string if_none = request.get_header_value("If-None-Match");
      std::string if_match = request.get_header_value("If-Match");
      // If-None-Match: * fails when the key exists; If-Match fails when the key is missing or its
      // tag differs. With tag "2" stored, an If-Match of "1" gets 412.
      if ((if_none == "*" && it != objects_.end()) ||
          (!if_match.empty() && (it == objects_.end() || it->second.second != if_match))) {
        response.status = 412;
        response.set_content(
            "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you "
            "specified did not hold</Message></Error>",
            "application/xml");
        return;
      }
      // The quotes are part of the tag, as in a real ETag header. The counter moves only on a
      // successful put, so two writes of equal bytes still get different tags and a refused put
      // uses up no number.
      std::string tag = "\"" + std::to_string(++next_tag_) + "\"";
      objects_[key] = {body, tag};
      response.set_header("ETag", tag);
    });
    server.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      if (fail(response)) return;
      std::lock_guard lock(mu_);
      remember(request);
      auto it = objects_.find(request.matches[1]);
      if (it == objects_.end()) {
        response.status = 404;
        response.set_content(
            "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
            "exist.</Message></Error>",
            "application/xml");
        return;
      }
      response.set_header("ETag", it->second.second);
      response.set_content(it->second.first, "application/octet-stream");
    });
    double_.start();
  }

  std::string endpoint() const { return double_.endpoint(); }
  int port() const { return double_.port(); }
  // Number of coming requests to answer with 503. Atomic because the test thread sets it while
  // server threads count it down.
  std::atomic<int> failures_left{0};
  // Counts each try that reaches a catch-all handler, including those answered with 503, so
  // retries show up here.
  std::atomic<int> requests{0};
  std::string last_host, last_path, last_authorization;

 private:
  // Counts the request and, while failures are left, uses one up and answers 503. True means the
  // response is complete and the handler must return at once.
  bool fail(httplib::Response& response) {
    ++requests;
    if (failures_left.load() <= 0) return false;
    --failures_left;
    response.status = 503;
    response.set_content(
        "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
        "application/xml");
    return true;
  }
  void remember(const httplib::Request& request) {
    last_host = request.get_header_value("Host");
    last_path = request.path;
    last_authorization = request.get_header_value("Authorization");
  }

  cloud::testing::HttpDouble double_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> objects_;  // key -> (bytes, tag)
  int next_tag_ = 0;
};

// Options for a path-style store on the double. The millisecond back-offs keep retry tests quick,
// and max_retries = 3 allows four tries in all.
S3Options options_for(const S3Double& s3) {
  S3Options options;
  options.bucket = "bucket";
  options.region = "eu-west-1";
  options.endpoint = s3.endpoint();
  options.credentials =
      cloud::static_credentials({"AKTEST", "test-secret", std::nullopt, std::nullopt});
  // The double speaks plain HTTP, and new_s3_store refuses such an endpoint without this.
  options.http.allow_http = true;
  options.retry.initial_backoff = std::chrono::milliseconds(1);
  options.retry.max_backoff = std::chrono::milliseconds(5);
  options.retry.max_retries = 3;
  return options;
}

TEST(S3StoreTest, ConditionalPutsByEntityTag) {
  S3Double s3;
  auto store = *new_s3_store(options_for(s3));
  Path path = Path::from("_versions/1.manifest");
  PutOptions create;
  create.mode = PutMode::Create;
  auto first = store->put_opts(path, Bytes(std::string("one")), create);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->e_tag, "\"1\"");
  auto second = store->put_opts(path, Bytes(std::string("two")), create);
  ASSERT_FALSE(second.has_value());
  // The double answers 412 both here and for the stale update below; the store tells them apart by
  // the put mode, AlreadyExists for Create and Precondition for Update.
  EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists);

  PutOptions update;
  update.mode = PutMode::Update;
  update.update.e_tag = first->e_tag;
  ASSERT_TRUE(store->put_opts(path, Bytes(std::string("three")), update).has_value());
  // The update to "three" moved the object to tag "2", but update still carries "1", so this put
  // must lose and leave "three" in place.
  auto stale = store->put_opts(path, Bytes(std::string("four")), update);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ErrorKind::Precondition);
  EXPECT_NE(stale.error().to_string().find("PreconditionFailed"), std::string::npos);
  EXPECT_EQ(store->get(path)->bytes.to_string(), "three");

  // The destination exists too, but the source is read first, so the missing source decides the
  // error.
  auto refused = store->copy_if_not_exists(Path::from("missing"), path);
  EXPECT_EQ(refused.error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(store->put(Path::from("other"), Bytes(std::string("o"))).has_value());
  EXPECT_EQ(store->copy_if_not_exists(Path::from("other"), path).error().kind(),
            ErrorKind::AlreadyExists);
  // This is the header of the last create-only put. It is recorded although that put got 412,
  // because remember() runs before the conditions are checked.
  EXPECT_EQ(s3.last_authorization.rfind("AWS4-HMAC-SHA256 Credential=AKTEST/", 0), 0u);
  EXPECT_NE(s3.last_authorization.find("/eu-west-1/s3/aws4_request"), std::string::npos);

  auto disabled = options_for(s3);
  disabled.conditional_put = false;
  // The path exists, so a create-only put that was really sent would give AlreadyExists;
  // NotSupported shows that the option decides.
  EXPECT_EQ((*new_s3_store(disabled))->put_opts(path, Bytes(), create).error().kind(),
            ErrorKind::NotSupported);
}

TEST(S3StoreTest, RetriesServerErrorsWithBackoff) {
  S3Double s3;
  auto store = *new_s3_store(options_for(s3));
  s3.failures_left = 2;
  auto put = store->put(Path::from("k"), Bytes(std::string("v")));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  // Two tries meet 503 and the third stores the object.
  EXPECT_EQ(s3.requests.load(), 3);

  // More failures than the four tries can use up, so the get runs out of retries.
  s3.failures_left = 10;
  auto failed = store->get(Path::from("k"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Generic);
  EXPECT_NE(failed.error().to_string().find("503"), std::string::npos);
  // The final error keeps both the status and the service's error code from the last response.
  EXPECT_NE(failed.error().to_string().find("SlowDown"), std::string::npos);
  EXPECT_EQ(s3.requests.load(), 3 + 4);  // the first try and three retries
}

TEST(S3StoreTest, VirtualHostStyleAndPlainHttp) {
  S3Double s3;
  auto options = options_for(s3);
  std::string host = "s3.test:" + std::to_string(s3.port());
  options.endpoint = "http://" + host;
  options.virtual_hosted_style = true;
  // The made-up host name has no DNS entry. This host:port:address entry sends connections for
  // "bucket.s3.test" to the local double, while the Host header keeps the name.
  options.http.resolve = {"bucket." + host + ":127.0.0.1"};
  auto store = *new_s3_store(options);
  ASSERT_TRUE(store->put(Path::from("dir/key"), Bytes(std::string("v"))).has_value());
  EXPECT_EQ(s3.last_host, "bucket." + host);
  // The bucket has moved into the host name; path style would give "/bucket/dir/key".
  EXPECT_EQ(s3.last_path, "/dir/key");

  auto refused = options_for(s3);
  refused.http.allow_http = false;
  // Refused while the store is being built, before any request is made.
  EXPECT_FALSE(new_s3_store(refused).has_value());
  // The map leaves out allow_http, and the error must name that setting. The configured key pair
  // keeps the standard credential chain out of the test.
  auto from_config = new_s3_store_from_config("s3://bucket", {{"aws_endpoint", s3.endpoint()},
                                                              {"aws_access_key_id", "a"},
                                                              {"aws_secret_access_key", "b"}});
  ASSERT_FALSE(from_config.has_value());
  EXPECT_NE(from_config.error().to_string().find("allow_http"), std::string::npos);
}

TEST(S3StoreTest, BucketRegionLookup) {
  S3Double s3;
  cloud::HttpOptions http;
  http.allow_http = true;
  auto region = s3_bucket_region("regional-bucket", http, s3.endpoint());
  ASSERT_TRUE(region.has_value()) << region.error().to_string();
  // The lookup succeeds although the double answers 403, since only the header matters.
  EXPECT_EQ(*region, "eu-central-1");
  // This name falls through to the catch-all handler, whose 404 has no region header, so the
  // lookup must fail.
  EXPECT_FALSE(s3_bucket_region("other-bucket", http, s3.endpoint()).has_value());
}

// The double rebuilds every canonical request from the wire: the store's signatures hold
// there, and one made with a wrong secret is refused.
TEST(S3StoreTest, SignaturesVerifiedByTheServiceSide) {
  testing::VerifyingS3Double s3("AKVERIFY", "right-secret", "us-east-2");
  // The two stores below differ only in the secret; key id and region match the double's, so a
  // refusal can come only from the signature.
  auto options_with = [&](std::string secret) {
    S3Options options;
    options.bucket = "bucket";
    options.region = "us-east-2";
    options.endpoint = s3.endpoint();
    options.http.allow_http = true;
    // Without retries a failed request is sent once, which keeps the refused() count exact.
    options.retry.max_retries = 0;
    options.credentials =
        cloud::static_credentials({"AKVERIFY", std::move(secret), std::nullopt, std::nullopt});
    return options;
  };
  auto store = *new_s3_store(options_with("right-secret"));
  // The space, tilde and parentheses test URI encoding: SigV4 leaves "~" as it is but
  // percent-encodes the others, and the signed path must agree with the one sent.
  Path path = Path::from("signed/odd key ~ (1).bin");
  ASSERT_TRUE(store->put(path, Bytes(std::string("payload"))).has_value());
  EXPECT_EQ(store->get(path)->bytes.to_string(), "payload");
  // Listing adds query parameters, which are part of the canonical request as well.
  auto listed = collect(*store->list(Path::from("signed")));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(s3.refused(), 0);
  // At least one request each for the put, the get and the list.
  EXPECT_GE(s3.verified(), 3);

  auto wrong = *new_s3_store(options_with("wrong-secret"));
  auto refused = wrong->put(path, Bytes(std::string("forged")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("SignatureDoesNotMatch"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(wrong->get(path).has_value());
  EXPECT_EQ(s3.refused(), 2);
  // The old bytes show that the refused put stored nothing.
  EXPECT_EQ(store->get(path)->bytes.to_string(), "payload");
}

}  // namespace
}  // namespace objstore
