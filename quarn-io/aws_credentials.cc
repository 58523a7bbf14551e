/*
 * Picks the region and the credential provider for an S3 store, and puts a cache of one entry in
 * front of the standard provider chain. A caller's provider, or a static pair from the
 * configuration, is handed back without that cache. The chain goes behind an adapter that serves
 * its cached credential until the refresh offset before expiry, then asks the chain again and
 * stores the answer.
 */
#include "quarn-io/aws_credentials.h"

#include <fmt/format.h>

#include <mutex>

namespace quarn_io {
namespace {
constexpr const char* kCacheKey = "aws_credentials";
}  // namespace

AwsCredentialAdapter::AwsCredentialAdapter(cloud::CredentialProviderPtr inner,
                                           std::chrono::seconds credentials_refresh_offset, Now now)
    : inner_(std::move(inner)), refresh_offset_(credentials_refresh_offset), now_(std::move(now)) {}

cloud::Result<cloud::AwsCredential> AwsCredentialAdapter::credential() {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(kCacheKey);
    // A credential without an expiry is served from the cache for good. Otherwise, with an expiry
    // of 12:00:00 and an offset of 60s, the cached one is served up to and including 11:59:00, and
    // a later call refreshes it.
    if (it != cache_.end() &&
        (!it->second.expiry || now_() <= *it->second.expiry - refresh_offset_)) {
      return it->second;
    }
  }
  // The read lock is released before this call, so a slow provider does not hold up other users of
  // the cache. A failure leaves the cache as it was, and the next call asks again.
  auto fresh = inner_->credential();
  if (!fresh) {
    return std::unexpected(
        cloud::Error::credentials("Failed to get AWS credentials: " + fresh.error().to_string()));
  }
  std::unique_lock lock(mu_);
  cache_[kCacheKey] = *fresh;
  return *fresh;
}

std::string AwsCredentialAdapter::to_string() const {
  // The cached credential prints through its own form, which redacts the secret key and
  // the session token: this text reaches logs and error messages.
  std::string cache;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, credential] : cache_) {
      if (!cache.empty()) cache += ", ";
      cache += fmt::format("\"{}\": {}", key, credential.to_string());
    }
  }
  return fmt::format(
      "AwsCredentialAdapter {{ inner: {}, cache: {{{}}}, credentials_refresh_offset: {}s }}",
      inner_ ? inner_->to_string() : "None", cache, refresh_offset_.count());
}

AwsCredentialChoice build_aws_credential(std::chrono::seconds credentials_refresh_offset,
                                         cloud::CredentialProviderPtr explicit_provider,
                                         const objstore::StoreConfig* config,
                                         std::optional<std::string> region) {
  AwsCredentialChoice choice;
  // Instance metadata is not asked here: a region lookup must not leave the machine
  // unasked-for, and the store's own chain still consults it for credentials.
  choice.region =
      region
          ? *region
          : cloud::default_region(cloud::process_env(), nullptr, {}, false).value_or("us-west-2");
  if (explicit_provider) {
    choice.provider = std::move(explicit_provider);
    return choice;
  }
  // Both keys must be present: with just one of them the configuration is passed over and the
  // chain is used.
  if (config != nullptr && config->contains("aws_access_key_id") &&
      config->contains("aws_secret_access_key")) {
    cloud::AwsCredential credential;
    credential.key_id = config->at("aws_access_key_id");
    credential.secret_key = config->at("aws_secret_access_key");
    if (auto it = config->find("aws_session_token"); it != config->end())
      credential.token = it->second;
    choice.provider = cloud::static_credentials(std::move(credential));
    return choice;
  }
  auto http = std::make_shared<cloud::HttpClient>(cloud::HttpOptions{});
  choice.provider = std::make_shared<AwsCredentialAdapter>(
      cloud::default_credential_chain(cloud::process_env(), http, {}, choice.region),
      credentials_refresh_offset);
  return choice;
}

}  // namespace quarn_io
