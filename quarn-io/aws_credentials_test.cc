/*
 * Checks when the caching adapter asks its inner provider again, what its printed form hides, how
 * it wraps a failure, and which provider and region are chosen for a store. A fake provider
 * numbers the credentials it hands out, so the key id in a result tells whether it came from the
 * cache or from a new call.
 */
#include "quarn-io/aws_credentials.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quarn_io {
namespace {

using namespace std::chrono_literals;

class CountingProvider final : public cloud::CredentialProvider {
 public:
  explicit CountingProvider(std::optional<cloud::Timestamp> expiry) : expiry_(expiry) {}
  cloud::Result<cloud::AwsCredential> credential() override {
    // Counted before the failure check, so failed calls count too. The first credential is "id1",
    // the second "id2".
    ++calls;
    if (fail) return std::unexpected(cloud::Error::credentials("no profile"));
    cloud::AwsCredential c;
    c.key_id = "id" + std::to_string(calls.load());
    c.secret_key = "secret";
    if (with_token) c.token = "session-token";
    c.expiry = expiry_;
    return c;
  }
  std::string to_string() const override { return "Counting"; }
  std::atomic<int> calls{0};
  bool fail = false;
  bool with_token = false;

 private:
  std::optional<cloud::Timestamp> expiry_;
};

TEST(AwsCredentialAdapter, RefreshesWithinTheOffsetOfExpiry) {
  // The clock is a fixed value captured by reference, so the comparisons with the expiry do not
  // depend on how long the test runs.
  cloud::Timestamp now = std::chrono::system_clock::now();
  auto soon = std::make_shared<CountingProvider>(now + 30s);
  AwsCredentialAdapter adapter(soon, 60s, [&] { return now; });
  // The expiry is 30s away and the offset is 60s, so the refresh point already lies 30s in the
  // past and each lookup goes to the provider.
  EXPECT_EQ(adapter.credential()->key_id, "id1");
  EXPECT_EQ(adapter.credential()->key_id, "id2");

  auto later = std::make_shared<CountingProvider>(now + 1h);
  AwsCredentialAdapter cached(later, 60s, [&] { return now; });
  // Here the refresh point is 59 minutes ahead, so the second lookup is a cache hit.
  EXPECT_EQ(cached.credential()->key_id, "id1");
  EXPECT_EQ(cached.credential()->key_id, "id1");
  EXPECT_EQ(later->calls, 1);
  // The cache shows the credential with its secret and token redacted.
  EXPECT_EQ(cached.to_string(),
            "AwsCredentialAdapter { inner: Counting, cache: {\"aws_credentials\": AwsCredential "
            "{ key_id: \"id1\", secret_key: \"** redacted **\", token: None }}, "
            "credentials_refresh_offset: 60s }");
  // The closing quote matters: it matches the secret's value but not the field name `secret_key`.
  EXPECT_EQ(cached.to_string().find("secret\""), std::string::npos);

  auto tokened = std::make_shared<CountingProvider>(now + 1h);
  tokened->with_token = true;
  AwsCredentialAdapter with_token(tokened, 60s, [&] { return now; });
  ASSERT_TRUE(with_token.credential().has_value());
  const std::string shown = with_token.to_string();
  EXPECT_EQ(shown.find("session-token"), std::string::npos) << shown;
  EXPECT_NE(shown.find("token: \"** redacted **\""), std::string::npos) << shown;

  auto failing = std::make_shared<CountingProvider>(std::nullopt);
  failing->fail = true;
  AwsCredentialAdapter broken(failing, 60s);
  auto error = broken.credential();
  ASSERT_FALSE(error.has_value());
  EXPECT_NE(error.error().to_string().find("Failed to get AWS credentials: "), std::string::npos);
}

TEST(BuildAwsCredential, ProviderChoiceAndRegion) {
  auto given = std::make_shared<CountingProvider>(std::nullopt);
  EXPECT_EQ(build_aws_credential(60s, given, nullptr, "eu-west-1").provider, given);
  EXPECT_EQ(build_aws_credential(60s, given, nullptr, "eu-west-1").region, "eu-west-1");

  objstore::StoreConfig keys{{"aws_access_key_id", "k"}, {"aws_secret_access_key", "s"}};
  auto fixed = build_aws_credential(60s, nullptr, &keys, "r");
  EXPECT_EQ(fixed.provider->credential()->key_id, "k");

  objstore::StoreConfig half{{"aws_access_key_id", "k"}};
  // With one key missing the choice falls to the chain. Only the provider's type is checked, and
  // no credential is requested from it.
  auto chain = build_aws_credential(60s, nullptr, &half, "r");
  EXPECT_NE(dynamic_cast<AwsCredentialAdapter*>(chain.provider.get()), nullptr);
}

}  // namespace
}  // namespace quarn_io
