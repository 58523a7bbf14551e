/*
 * Exercises the credential providers, the standard chain and the region lookup over loopback HTTP,
 * with a map for the environment and temporary files for profiles. Each network test starts a
 * double, hands its address to the chain through a variable or `ChainEndpoints`, then checks the
 * credential that comes back. The doubles refuse requests without the expected token or header, so
 * a returned credential also shows that the exchange was right. Which provider answered is told
 * from the key id, which differs for each source.
 */
#include "platform/cloud/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "platform/cloud/http_double_testing.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

// The closure owns its map, so it can be copied into several providers and outlive the caller's
// arguments. A name that is not in the map gives nullopt, which differs from a variable set to an
// empty string.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Plain HTTP has to be allowed explicitly for the loopback doubles, and the short connect timeout
// bounds the wait when nothing listens at an address.
std::shared_ptr<HttpClient> loopback_http() {
  HttpOptions options;
  options.allow_http = true;
  options.connect_timeout = std::chrono::milliseconds(500);
  return std::make_shared<HttpClient>(options);
}

// The stream is a temporary, so it is flushed and closed at the end of its statement, before a
// provider opens the path. The random suffix keeps runs apart; the caller removes the file.
std::string temp_file(const std::string& text) {
  fs::path path = fs::temp_directory_path() / ("cred-" + std::to_string(std::random_device{}()));
  std::ofstream(path) << text;
  return path.string();
}

// The instance-metadata service as its public description has it: a session token from
// PUT /latest/api/token, then the role name and the role's credentials.
class MetadataDouble {
 public:
  MetadataDouble() {
    auto& server = double_.server();
    server.Put("/latest/api/token",
               [this](const httplib::Request& request, httplib::Response& response) {
                 ++token_requests;
                 // A token request must state the lifetime it wants, otherwise it gets 400 and no
                 // token.
                 if (request.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
                   response.status = 400;
                   return;
                 }
                 response.set_content("session-token", "text/plain");
               });
    // One pattern serves both steps. A path ending in "security-credentials/" captures an empty
    // role and is answered with the role name; "security-credentials/reader-role" captures
    // "reader-role" and is answered with its credentials.
    server.Get(R"(/latest/meta-data/iam/security-credentials/(.*))", [this](const httplib::Request&
                                                                                request,
                                                                            httplib::Response&
                                                                                response) {
      if (request.get_header_value("X-aws-ec2-metadata-token") != "session-token") {
        response.status = 401;
        return;
      }
      std::string role = request.matches[1];
      if (role.empty()) {
        response.set_content("reader-role\n", "text/plain");
        return;
      }
      // Counted after the token check and the role lookup, so one complete fetch adds exactly one.
      ++credential_requests;
      response.set_content(
          R"({"Code":"Success","AccessKeyId":"ASIAMETA","SecretAccessKey":"meta-secret","Token":"meta-token","Expiration":")" +
              expiration + R"("})",
          "application/json");
    });
    server.Get("/latest/meta-data/placement/region",
               [](const httplib::Request&, httplib::Response& response) {
                 response.set_content("eu-west-3", "text/plain");
               });
    // Started last, when every route is in place.
    double_.start();
  }
  std::string endpoint() const { return double_.endpoint(); }

  // Read anew for each answer but not guarded by a lock, so change it only while no request is
  // running.
  std::string expiration = "2099-01-01T00:00:00Z";
  std::atomic<int> token_requests{0};
  std::atomic<int> credential_requests{0};

 private:
  // Declared last and so destroyed first, while the counters and the expiration its handlers use
  // still exist.
  testing::HttpDouble double_;
};

TEST(CredentialsTest, EnvironmentAndProfiles) {
  auto from_env = environment_credentials(env_of({{"AWS_ACCESS_KEY_ID", "AKENV"},
                                                  {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                                                  {"AWS_SESSION_TOKEN", "env-token"}}))
                      ->credential();
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->key_id, "AKENV");
  EXPECT_EQ(from_env->token, "env-token");
  // A key id without its secret is a failure, not half a credential.
  EXPECT_FALSE(
      environment_credentials(env_of({{"AWS_ACCESS_KEY_ID", "AKENV"}}))->credential().has_value());

  // The two sections differ in the spaces around "=", and both forms have to parse.
  std::string credentials = temp_file(
      "[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = default-secret\n"
      "[work]\naws_access_key_id=AKWORK\naws_secret_access_key=work-secret\naws_session_token=work-"
      "token\n");
  std::string config =
      temp_file("[profile work]\nregion = ap-south-1\n[default]\nregion=us-east-2\n");
  // AWS_PROFILE selects the section in both files: "[work]" for the keys and "[profile work]" for
  // the region.
  auto env = env_of({{"AWS_SHARED_CREDENTIALS_FILE", credentials},
                     {"AWS_CONFIG_FILE", config},
                     {"AWS_PROFILE", "work"}});
  auto work = profile_credentials(env)->credential();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->key_id, "AKWORK");
  EXPECT_EQ(work->token, "work-token");
  EXPECT_EQ(default_region(env, loopback_http(), {}, false), "ap-south-1");
  // Without AWS_PROFILE both lookups use "default", whose config section has no "profile " prefix.
  auto plain = env_of({{"AWS_SHARED_CREDENTIALS_FILE", credentials}, {"AWS_CONFIG_FILE", config}});
  EXPECT_EQ(profile_credentials(plain)->credential()->key_id, "AKDEFAULT");
  EXPECT_EQ(default_region(plain, loopback_http(), {}, false), "us-east-2");
  // The config file offers us-east-2 for the default profile, but the variable comes first.
  EXPECT_EQ(default_region(env_of({{"AWS_REGION", "eu-north-1"}, {"AWS_CONFIG_FILE", config}}),
                           loopback_http(), {}, false),
            "eu-north-1");
  fs::remove(credentials);
  fs::remove(config);
}

TEST(CredentialsTest, ChainFallsThroughToInstanceMetadataAndCaches) {
  MetadataDouble metadata;
  // No keys are set and the home directory does not exist, so the environment and profile steps
  // fail and the chain reaches the metadata double.
  auto env = env_of(
      {{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.endpoint()}});
  auto chain = default_credential_chain(env, loopback_http());
  auto first = chain->credential();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->key_id, "ASIAMETA");
  EXPECT_EQ(first->token, "meta-token");
  ASSERT_TRUE(first->expiry.has_value());
  ASSERT_TRUE(chain->credential().has_value());
  EXPECT_EQ(metadata.credential_requests.load(), 1);  // the second came from the cache
  EXPECT_EQ(default_region(env, loopback_http()), "eu-west-3");

  // A credential about to expire is fetched again.
  metadata.expiration = "2000-01-01T00:00:00Z";
  // This provider has a cache of its own, separate from the chain's. An expiry in 2000 is already
  // past the 60-second margin, so both calls fetch, and the count goes from 1 to 3. The fetched
  // credential is still returned although it has expired.
  auto expiring = caching_credentials(
      instance_metadata_credentials(loopback_http(), metadata.endpoint(), false),
      std::chrono::seconds(60));
  ASSERT_TRUE(expiring->credential().has_value());
  ASSERT_TRUE(expiring->credential().has_value());
  EXPECT_EQ(metadata.credential_requests.load(), 3);
}

TEST(CredentialsTest, DisabledMetadataAndEmptyChainReportEveryFailure) {
  auto chain = default_credential_chain(
      env_of({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), loopback_http());
  auto failed = chain->credential();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Credentials);
  // The combined error has to name each provider that was tried; the profile appears as "default"
  // because AWS_PROFILE is unset.
  EXPECT_NE(failed.error().to_string().find("environment"), std::string::npos);
  EXPECT_NE(failed.error().to_string().find("profile default"), std::string::npos);
}

TEST(CredentialsTest, WebIdentityThroughStsAndContainerEndpoint) {
  testing::HttpDouble sts;
  std::string seen_body;
  sts.server().Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    // Written by the handler and read by the test only after the credential call has returned.
    seen_body = request.body;
    response.set_content(
        "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
        "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>ASIAWEB</AccessKeyId>"
        "<SecretAccessKey>web-secret</SecretAccessKey><SessionToken>web-token</SessionToken>"
        "<Expiration>2099-05-01T10:00:00Z</Expiration></Credentials></"
        "AssumeRoleWithWebIdentityResult>"
        "</AssumeRoleWithWebIdentityResponse>",
        "text/xml");
  });
  sts.start();
  std::string token = temp_file("identity-token\n");
  // With metadata disabled and no keys or home directory, web identity is the only step that can
  // succeed.
  auto env = env_of({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                     {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                     {"AWS_EC2_METADATA_DISABLED", "true"},
                     {"HOME", "/nonexistent"}});
  ChainEndpoints endpoints;
  endpoints.sts = sts.endpoint() + "/";
  auto web = default_credential_chain(env, loopback_http(), endpoints)->credential();
  ASSERT_TRUE(web.has_value()) << web.error().to_string();
  EXPECT_EQ(web->key_id, "ASIAWEB");
  EXPECT_EQ(web->token, "web-token");
  EXPECT_NE(seen_body.find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
  EXPECT_NE(seen_body.find("WebIdentityToken=identity-token"), std::string::npos);
  // The role is percent-encoded in the form body: each ":" becomes %3A and the "/" becomes %2F.
  EXPECT_NE(seen_body.find("RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"), std::string::npos);
  fs::remove(token);

  testing::HttpDouble container;
  container.server().Get("/v2/credentials/abc", [](const httplib::Request& request,
                                                   httplib::Response& response) {
    // The authorization token must arrive exactly as the variable holds it, with no scheme in
    // front.
    if (request.get_header_value("Authorization") != "container-auth") {
      response.status = 403;
      return;
    }
    response.set_content(
        R"({"AccessKeyId":"ASIACONT","SecretAccessKey":"c-secret","Token":"c-token","Expiration":"2099-01-01T00:00:00Z"})",
        "application/json");
  });
  container.start();
  auto container_env = env_of({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
                               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"},
                               {"AWS_EC2_METADATA_DISABLED", "true"},
                               {"HOME", "/nonexistent"}});
  ChainEndpoints container_endpoints;
  // Takes the place of the default container host; the relative URI is appended to it, which gives
  // the path the double serves.
  container_endpoints.container_host = container.endpoint();
  auto from_container =
      default_credential_chain(container_env, loopback_http(), container_endpoints)->credential();
  ASSERT_TRUE(from_container.has_value()) << from_container.error().to_string();
  EXPECT_EQ(from_container->key_id, "ASIACONT");
}

TEST(CredentialsTest, DisplaysNeverShowSecrets) {
  auto provider = static_credentials({"AKSHOWN", "hidden-secret", "hidden-token", std::nullopt});
  std::string shown = provider->to_string();
  // The key id may be displayed, since it identifies the credential without granting access.
  EXPECT_NE(shown.find("AKSHOWN"), std::string::npos);
  EXPECT_EQ(shown.find("hidden-secret"), std::string::npos);
  EXPECT_EQ(shown.find("hidden-token"), std::string::npos);
  // 11:00 at offset +01:00 is 10:00 UTC, and the fraction .123 is dropped, so both texts give the
  // same time.
  EXPECT_EQ(parse_iso8601("2026-12-15T10:00:00.123Z"), parse_iso8601("2026-12-15T11:00:00+01:00"));
  EXPECT_FALSE(parse_iso8601("yesterday").has_value());
}

}  // namespace
}  // namespace cloud
