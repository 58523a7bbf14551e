#pragma once

// Credentials of S3 stores. `build_aws_credential` picks the provider (the caller's, a
// static pair from the configuration, or the standard chain behind an
// `AwsCredentialAdapter`) and the region. The adapter caches the chain's credential and
// asks again once the cached one is within `credentials_refresh_offset` of its expiry.
// Thread-safe: lookups share a read lock, a refresh takes the write lock (two requests
// that find the cache stale together may both ask; the later write wins).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/cloud/credentials.h"
#include "platform/objstore/config.h"

namespace quarn_io {

class AwsCredentialAdapter final : public cloud::CredentialProvider {
 public:
  using Now = std::function<cloud::Timestamp()>;
  AwsCredentialAdapter(
      cloud::CredentialProviderPtr inner, std::chrono::seconds credentials_refresh_offset,
      Now now = [] { return std::chrono::system_clock::now(); });

  // A provider failure is a credentials error "Failed to get AWS credentials: " + its text.
  cloud::Result<cloud::AwsCredential> credential() override;
  // "AwsCredentialAdapter { inner: <inner>, cache: {"aws_credentials": AwsCredential { key_id:
  // "…", secret_key: "** redacted **", token: … }}, credentials_refresh_offset: 60s }";
  // secret keys and session tokens never appear.
  std::string to_string() const override;

 private:
  const cloud::CredentialProviderPtr inner_;
  const std::chrono::seconds refresh_offset_;
  const Now now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, cloud::AwsCredential> cache_;  // guarded by mu_
};

struct AwsCredentialChoice {
  cloud::CredentialProviderPtr provider;
  std::string region;
};

// Region: `region`, else the region chain (without instance metadata), else "us-west-2".
AwsCredentialChoice build_aws_credential(std::chrono::seconds credentials_refresh_offset,
                                         cloud::CredentialProviderPtr explicit_provider,
                                         const objstore::StoreConfig* config,
                                         std::optional<std::string> region);

}  // namespace quarn_io
