#include "platform/cloud/sigv4.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cloud {
namespace {

Timestamp at_utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Cases of the published signature test suite: service "service", region us-east-1, the
// suite's example key pair, 2015-08-30T12:36:00Z.
struct SuiteCase {
  const char* name;
  const char* method;
  const char* path_and_query;
  Headers extra_headers;
  const char* body;
  const char* canonical_request_hash;  // empty when the case checks the signature only
  const char* signature;
};

TEST(SigV4Test, PublishedSuiteVectors) {
  const AwsCredential credential{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}, {}};
  const SuiteCase cases[] = {
      {"get-vanilla",
       "GET",
       "/",
       {},
       "",
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/?Param2=value2&Param1=value1",
       {},
       "",
       "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key",
       "GET",
       "/?Param1=value1",
       {},
       "",
       "",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-vanilla",
       "POST",
       "/",
       {},
       "",
       "",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const SuiteCase& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = std::string("https://example.amazonaws.com") + c.path_and_query;
    request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    for (const auto& header : c.extra_headers) request.headers.push_back(header);
    request.body = c.body;
    SigningOptions options{"us-east-1", "service", at_utc(2015, 8, 30, 12, 36, 0)};
    auto parts = signature_parts(request, credential, options);
    ASSERT_TRUE(parts.has_value()) << c.name;
    if (*c.canonical_request_hash) {
      EXPECT_EQ(sha256_hex(parts->canonical_request), c.canonical_request_hash) << c.name;
    }
    EXPECT_EQ(parts->signature, c.signature) << c.name << "\n" << parts->canonical_request;
  }
}

// The canonical path and query of the suite's path and query cases (service
// "service"): the path as it stands in the request, dot segments and repeated slashes
// removed, each segment encoded once more.
TEST(SigV4Test, CanonicalPathAndQueryOfTheSuiteCases) {
  const AwsCredential credential{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}, {}};
  struct Case {
    const char* name;
    const char* path_and_query;
    const char* canonical_path;
    const char* canonical_query;
  };
  const Case cases[] = {
      {"get-space", "/example space/", "/example%20space/", ""},
      {"normalize-path/get-space", "/example space/", "/example%20space/", ""},
      {"get-utf8", "/\xe1\x88\xb4", "/%E1%88%B4", ""},
      {"get-unreserved", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", ""},
      {"get-relative", "/example/..", "/", ""},
      {"get-relative-relative", "/example1/example2/../..", "/", ""},
      {"get-slash", "//", "/", ""},
      {"get-slash-dot-slash", "/./", "/", ""},
      {"get-slash-pointless-dot", "/./example", "/example", ""},
      {"get-slashes", "//example//", "/example/", ""},
      {"an escape in the request is encoded again", "/a%20b", "/a%2520b", ""},
      {"get-vanilla-utf8-query", "/?\xe1\x88\xb4=bar", "/", "%E1%88%B4=bar"},
      {"get-vanilla-query-order-value", "/?Param1=value2&Param1=Value1", "/",
       "Param1=Value1&Param1=value2"},
      {"get-vanilla-query-unreserved",
       "/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789"
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       "/",
       "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~0123456789"
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = std::string("https://example.amazonaws.com") + c.path_and_query;
    request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    auto parts = signature_parts(request, credential, {"us-east-1", "service", {}});
    ASSERT_TRUE(parts.has_value()) << c.name;
    EXPECT_EQ(parts->canonical_request,
              fmt::format("GET\n{}\n{}\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
                          "host;x-amz-date\n"
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                          c.canonical_path, c.canonical_query))
        << c.name;
  }
}

TEST(SigV4Test, GetVanillaCanonicalFormsAndAuthorization) {
  const AwsCredential credential{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}, {}};
  HttpRequest request;
  request.url = "https://example.amazonaws.com/";
  request.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  auto parts = signature_parts(request, credential, {"us-east-1", "service", {}});
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->canonical_request,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(parts->string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(parts->authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The worked examples of the S3 signing description: bucket examplebucket, 2013-05-24.
TEST(SigV4Test, S3WorkedExamples) {
  const AwsCredential credential{
      "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}, {}};
  const Timestamp time = at_utc(2013, 5, 24, 0, 0, 0);
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  {
    HttpRequest request;
    request.url = "https://examplebucket.s3.amazonaws.com/test.txt";
    request.headers = {{"Range", "bytes=0-9"}};
    ASSERT_TRUE(sign_request(request, credential, {"us-east-1", "s3", time, true}).has_value());
    EXPECT_EQ(request.header("x-amz-content-sha256"), empty_hash);
    EXPECT_EQ(
        request.header("Authorization"),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
        "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  }
  {
    HttpRequest request;
    request.method = "PUT";
    request.url = "https://examplebucket.s3.amazonaws.com/test%24file.text";
    request.headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                       {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    request.body = "Welcome to Amazon S3.";
    ASSERT_TRUE(sign_request(request, credential, {"us-east-1", "s3", time, true}).has_value());
    EXPECT_EQ(request.header("x-amz-content-sha256"),
              "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_NE(
        request.header("Authorization")
            ->find("Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"),
        std::string::npos)
        << *request.header("Authorization");
  }
  {
    HttpRequest request;
    request.url = "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J";
    ASSERT_TRUE(sign_request(request, credential, {"us-east-1", "s3", time, true}).has_value());
    EXPECT_NE(
        request.header("Authorization")
            ->find("Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
        std::string::npos);
  }
}

TEST(SigV4Test, SessionTokenIsSignedAndCredentialDisplayRedacts) {
  AwsCredential credential{"AKID", "very-secret", "session-token-value", {}};
  HttpRequest request;
  request.url = "https://example.amazonaws.com/";
  ASSERT_TRUE(sign_request(request, credential, {"us-east-1", "service", {}}).has_value());
  EXPECT_EQ(request.header("x-amz-security-token"), "session-token-value");
  EXPECT_NE(request.header("Authorization")->find("x-amz-security-token"), std::string::npos);
  std::string shown = credential.to_string();
  EXPECT_EQ(shown.find("very-secret"), std::string::npos);
  EXPECT_EQ(shown.find("session-token-value"), std::string::npos);
  EXPECT_NE(shown.find("AKID"), std::string::npos);
}

}  // namespace
}  // namespace cloud
