#pragma once

// Where AWS credentials and the region come from: the credential providers, the standard
// chain (environment, shared profile files, web identity through STS, the container
// endpoint, the instance-metadata endpoint, tried in this order) and the region chain.
//
// Providers are thread-safe and shared through `std::shared_ptr`. The refreshing ones
// cache what they fetched until shortly before it expires. Nothing here logs or displays
// a secret: `to_string` of a provider names its kind and where it reads from.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/http.h"
#include "platform/cloud/sigv4.h"

namespace cloud {

// Reads one environment variable; tests give a map instead of the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual Result<AwsCredential> credential() = 0;
  virtual std::string to_string() const = 0;
};
using CredentialProviderPtr = std::shared_ptr<CredentialProvider>;

// Always the same credential.
CredentialProviderPtr static_credentials(AwsCredential credential);

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN.
CredentialProviderPtr environment_credentials(EnvLookup env);

// The profile AWS_PROFILE (else "default") of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), then of the config file
// (AWS_CONFIG_FILE, else ~/.aws/config, section "profile NAME").
CredentialProviderPtr profile_credentials(EnvLookup env);

// Where the network providers send their requests. Tests point them at doubles.
struct ChainEndpoints {
  // STS for web identity; default https://sts.{region}.amazonaws.com, or the
  // AWS_ENDPOINT_URL_STS variable.
  std::optional<std::string> sts;
  // Container credentials host for AWS_CONTAINER_CREDENTIALS_RELATIVE_URI; default
  // http://169.254.170.2.
  std::optional<std::string> container_host;
  // Instance metadata; default AWS_EC2_METADATA_SERVICE_ENDPOINT, else
  // http://169.254.169.254.
  std::optional<std::string> instance_metadata;
  bool imdsv1_fallback = false;  // use metadata without a session token when it refuses one
};

// AssumeRoleWithWebIdentity with the token in AWS_WEB_IDENTITY_TOKEN_FILE for AWS_ROLE_ARN.
CredentialProviderPtr web_identity_credentials(EnvLookup env, std::shared_ptr<HttpClient> http,
                                               ChainEndpoints endpoints, std::string region);

// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with the authorization token of
// AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE).
CredentialProviderPtr container_credentials(EnvLookup env, std::shared_ptr<HttpClient> http,
                                            ChainEndpoints endpoints);

// The role credentials of the instance-metadata service (session-token protocol first).
CredentialProviderPtr instance_metadata_credentials(std::shared_ptr<HttpClient> http,
                                                    std::string endpoint, bool imdsv1_fallback);

// Caches the credential of `inner` until `refresh_margin` before it expires. Concurrent
// callers that find it stale may both fetch; the later one wins.
CredentialProviderPtr caching_credentials(CredentialProviderPtr inner,
                                          std::chrono::seconds refresh_margin);

// The first provider that yields a credential; the error names every failure.
CredentialProviderPtr credential_chain(std::vector<CredentialProviderPtr> providers);

// The standard chain: environment, profile, web identity (when its variables are set),
// container (when its variables are set), instance metadata (unless
// AWS_EC2_METADATA_DISABLED is "true"); cached with a five-minute margin.
CredentialProviderPtr default_credential_chain(EnvLookup env, std::shared_ptr<HttpClient> http,
                                               ChainEndpoints endpoints = {},
                                               std::string region = "us-east-1");

// The region chain: AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in the config
// file, then the instance-metadata placement (unless disabled or `use_metadata` is false).
std::optional<std::string> default_region(EnvLookup env, std::shared_ptr<HttpClient> http,
                                          ChainEndpoints endpoints = {}, bool use_metadata = true);

}  // namespace cloud
