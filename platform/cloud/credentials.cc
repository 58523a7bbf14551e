/*
 * Finds AWS credentials and a default region from environment variables, profile files, a web
 * identity exchange, a container endpoint or the instance metadata service. Each source is a
 * `CredentialProvider` whose `credential` either returns a key pair or an error. `ChainProvider`
 * asks its sources in order and takes the first success, and `CachingProvider` wraps another
 * provider to avoid repeated lookups. `default_credential_chain` assembles them, with the cache
 * outermost. Environment access goes through an `EnvLookup` and requests through an `HttpClient`,
 * both passed in by the caller.
 */
#include "platform/cloud/credentials.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/log.h"
#include "platform/cloud/url.h"
#include "platform/cloud/xml.h"

namespace cloud {

namespace {

constexpr const char* kLogTarget = "cloud::credentials";

// The cast matters: `std::isspace` is undefined for negative values, which a plain `char` holding
// a non-ASCII byte can have.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
  return std::string(s);
}

using IniFile = std::map<std::string, std::map<std::string, std::string>>;

// Returns nothing when the file cannot be opened, which differs from an empty map for a file
// without settings. Keys ahead of the first header go under the section "", a repeated section is
// merged, and a repeated key keeps its last value. Lines that are neither a header nor contain "="
// are ignored.
std::optional<IniFile> read_ini(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  IniFile out;
  std::string line, section;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      section = trim(std::string_view(text).substr(1, text.size() - 2));
      continue;
    }
    // Splits at the first "=" alone, so a value may itself contain "=": "k = a=b" gives the key
    // "k" and the value "a=b".
    size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    out[section][trim(std::string_view(text).substr(0, eq))] =
        trim(std::string_view(text).substr(eq + 1));
  }
  return out;
}

// A path given by the variable is used as it stands; otherwise `relative` is appended to HOME, so
// "/home/u" and ".aws/config" give "/home/u/.aws/config".
std::string home_file(const EnvLookup& env, std::string_view variable, std::string_view relative) {
  if (auto given = env(variable)) return *given;
  return env("HOME").value_or("") + "/" + std::string(relative);
}

// An empty AWS_PROFILE counts as unset.
std::string profile_name(const EnvLookup& env) {
  auto name = env("AWS_PROFILE");
  return name && !name->empty() ? *name : "default";
}

// The named profile's keys from the credentials file, then the config file.
std::map<std::string, std::string> profile_settings(const EnvLookup& env) {
  std::string name = profile_name(env);
  std::map<std::string, std::string> out;
  if (auto config = read_ini(home_file(env, "AWS_CONFIG_FILE", ".aws/config"))) {
    // The config file heads a profile with "[profile dev]" while the credentials file uses plain
    // "[dev]". The default profile is "[default]" in both, with "[profile default]" also accepted
    // in the config file.
    auto it = config->find(name == "default" ? "default" : "profile " + name);
    if (it == config->end() && name == "default") it = config->find("profile default");
    if (it != config->end()) out = it->second;
  }
  if (auto credentials =
          read_ini(home_file(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"))) {
    auto it = credentials->find(name);
    if (it != credentials->end()) {
      // Copied over the config values, so the credentials file wins for a key found in both, while
      // keys found only in the config file, such as a region, survive.
      for (const auto& [k, v] : it->second) out[k] = v;
    }
  }
  return out;
}

// Keeps the HTTP status as a field as well as in the message, so a caller can test it without
// parsing text.
Error status_error(std::string_view what, const HttpResponse& response) {
  Error error = Error::credentials(fmt::format("{}: HTTP status {}", what, response.status));
  error.status = response.status;
  return error;
}

// The JSON shape of the container and instance-metadata endpoints.
Result<AwsCredential> credential_from_json(std::string_view body, std::string_view what) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // check turns into an error.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(Error::credentials(std::string(what) + ": answer is not a JSON object"));
  }
  // A member of another type, such as a number or null, is treated like a missing one, so `get` is
  // reached for strings only.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto key_id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!key_id || !secret) {
    return std::unexpected(Error::credentials(std::string(what) + ": answer lacks the key pair"));
  }
  // The token is optional, unlike the key pair: an answer without "Token" still yields a
  // credential.
  AwsCredential out{*key_id, *secret, text("Token"), std::nullopt};
  if (auto expiry = text("Expiration")) out.expiry = parse_iso8601(*expiry);
  return out;
}

// Returns a copy of one fixed credential. The member is const, so concurrent calls need no lock.
class StaticProvider final : public CredentialProvider {
 public:
  explicit StaticProvider(AwsCredential credential) : credential_(std::move(credential)) {}
  Result<AwsCredential> credential() override { return credential_; }
  std::string to_string() const override {
    return "StaticCredentialProvider { credential: " + credential_.to_string() + " }";
  }

 private:
  const AwsCredential credential_;
};

// Looks the variables up on each call instead of at construction, so a later change that
// `EnvLookup` can see takes effect. An empty key or secret counts as unset, which lets a chain
// move on to its next provider.
class EnvironmentProvider final : public CredentialProvider {
 public:
  explicit EnvironmentProvider(EnvLookup env) : env_(std::move(env)) {}
  Result<AwsCredential> credential() override {
    auto key_id = env_("AWS_ACCESS_KEY_ID");
    auto secret = env_("AWS_SECRET_ACCESS_KEY");
    if (!key_id || !secret || key_id->empty() || secret->empty()) {
      return std::unexpected(
          Error::credentials("environment: AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set"));
    }
    auto token = env_("AWS_SESSION_TOKEN");
    // An empty session token must not pass for a real one, so it is dropped and the credential
    // becomes a plain key pair.
    if (token && token->empty()) token.reset();
    return AwsCredential{*key_id, *secret, token, std::nullopt};
  }
  std::string to_string() const override { return "EnvironmentCredentialProvider"; }

 private:
  EnvLookup env_;
};

// Reads both profile files again on each call, so edits are seen without a restart. The key pair
// comes from the merged settings, which means the two halves may even stand in different files.
class ProfileProvider final : public CredentialProvider {
 public:
  explicit ProfileProvider(EnvLookup env) : env_(std::move(env)) {}
  Result<AwsCredential> credential() override {
    auto settings = profile_settings(env_);
    auto key_id = settings.find("aws_access_key_id");
    auto secret = settings.find("aws_secret_access_key");
    if (key_id == settings.end() || secret == settings.end()) {
      return std::unexpected(Error::credentials(fmt::format(
          "profile {}: no aws_access_key_id and aws_secret_access_key", profile_name(env_))));
    }
    AwsCredential out{key_id->second, secret->second, std::nullopt, std::nullopt};
    if (auto token = settings.find("aws_session_token"); token != settings.end())
      out.token = token->second;
    return out;
  }
  std::string to_string() const override {
    return "ProfileCredentialProvider { profile: " + profile_name(env_) + " }";
  }

 private:
  EnvLookup env_;
};

// Exchanges the token in a local file for temporary credentials of a role, through the STS action
// AssumeRoleWithWebIdentity. The request carries no signature of its own, as the token is what
// identifies the caller.
class WebIdentityProvider final : public CredentialProvider {
 public:
  WebIdentityProvider(EnvLookup env, std::shared_ptr<HttpClient> http, ChainEndpoints endpoints,
                      std::string region)
      : env_(std::move(env)),
        http_(std::move(http)),
        endpoints_(std::move(endpoints)),
        region_(std::move(region)) {}

  Result<AwsCredential> credential() override {
    auto token_file = env_("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role = env_("AWS_ROLE_ARN");
    if (!token_file || !role) {
      return std::unexpected(
          Error::credentials("web identity: AWS_WEB_IDENTITY_TOKEN_FILE or AWS_ROLE_ARN not set"));
    }
    // The file is opened on each call and never kept, so a token that is replaced on disk is
    // picked up at the next exchange.
    std::ifstream in(*token_file);
    if (!in)
      return std::unexpected(
          Error::credentials("web identity: cannot read the token file " + *token_file));
    std::stringstream token;
    token << in.rdbuf();
    std::string session = env_("AWS_ROLE_SESSION_NAME").value_or("quarn-session");
    std::string endpoint = endpoints_.sts ? *endpoints_.sts
                           : env_("AWS_ENDPOINT_URL_STS")
                               ? *env_("AWS_ENDPOINT_URL_STS")
                               : fmt::format("https://sts.{}.amazonaws.com", region_);
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.set_header("Content-Type", "application/x-www-form-urlencoded");
    request.set_header("Accept", "application/xml");
    // The values are escaped because a raw "&", "=" or "+" would change the form fields. The token
    // is trimmed first, since a newline at the end of the file would otherwise be sent as part of
    // it.
    request.body = fmt::format(
        "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}&"
        "WebIdentityToken={}",
        percent_encode(*role), percent_encode(session), percent_encode(trim(token.str())));
    auto response = http_->send(request);
    if (!response) return std::unexpected(response.error());
    // A failure to get any answer is passed on unchanged above; an answer with an error status
    // becomes a credentials error that carries the status.
    if (!response->ok()) return std::unexpected(status_error("web identity", *response));
    auto doc = parse_xml(response->body);
    if (!doc) return std::unexpected(doc.error());
    const XmlElement* result = doc->find("AssumeRoleWithWebIdentityResult");
    // Stays null when the outer element is missing too, so the one test below covers both levels
    // as well as the two required texts.
    const XmlElement* creds = result ? result->find("Credentials") : nullptr;
    if (!creds || !creds->child_text("AccessKeyId") || !creds->child_text("SecretAccessKey")) {
      return std::unexpected(Error::credentials("web identity: answer lacks Credentials"));
    }
    AwsCredential out{*creds->child_text("AccessKeyId"), *creds->child_text("SecretAccessKey"),
                      creds->child_text("SessionToken"), std::nullopt};
    if (auto expiry = creds->child_text("Expiration")) out.expiry = parse_iso8601(*expiry);
    return out;
  }
  std::string to_string() const override { return "WebIdentityCredentialProvider"; }

 private:
  EnvLookup env_;
  std::shared_ptr<HttpClient> http_;
  ChainEndpoints endpoints_;
  std::string region_;
};

// Fetches credentials from the HTTP endpoint that a container environment announces through
// variables. These are read on each call, and the answer has the same JSON shape as that of
// instance metadata.
class ContainerProvider final : public CredentialProvider {
 public:
  ContainerProvider(EnvLookup env, std::shared_ptr<HttpClient> http, ChainEndpoints endpoints)
      : env_(std::move(env)), http_(std::move(http)), endpoints_(std::move(endpoints)) {}

  Result<AwsCredential> credential() override {
    HttpRequest request;
    if (auto relative = env_("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      request.url = endpoints_.container_host.value_or("http://169.254.170.2") + *relative;
    } else if (auto full = env_("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
      request.url = *full;
    } else {
      return std::unexpected(Error::credentials("container: no credentials URI set"));
    }
    // A token given directly takes precedence over a token file; with neither, the request goes
    // out without an Authorization header.
    if (auto token = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      request.set_header("Authorization", *token);
    } else if (auto file = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      std::ifstream in(*file);
      std::stringstream text;
      text << in.rdbuf();
      request.set_header("Authorization", trim(text.str()));
    }
    auto response = http_->send(request);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) return std::unexpected(status_error("container", *response));
    return credential_from_json(response->body, "container");
  }
  std::string to_string() const override { return "ContainerCredentialProvider"; }

 private:
  EnvLookup env_;
  std::shared_ptr<HttpClient> http_;
  ChainEndpoints endpoints_;
};

// A session token for the metadata service, or none when v1 fallback is allowed and the
// service refuses to issue one.
Result<std::optional<std::string>> metadata_token(const HttpClient& http,
                                                  const std::string& endpoint,
                                                  bool imdsv1_fallback) {
  HttpRequest request;
  request.method = "PUT";
  request.url = endpoint + "/latest/api/token";
  // Asks for a token that lives 21600 seconds, or six hours.
  request.set_header("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  auto response = http.send(request);
  if (response && response->ok()) return std::optional<std::string>(response->body);
  // Only these three refusals lead to the fallback. A 500 or a failed connection stays an error
  // even when fallback is allowed, so a passing fault does not silently switch to requests without
  // a token.
  if (imdsv1_fallback && response &&
      (response->status == 403 || response->status == 404 || response->status == 405)) {
    // This is a success holding an empty optional, not a failure: `metadata_get` then simply
    // leaves the token header out.
    return std::optional<std::string>();
  }
  if (!response) return std::unexpected(response.error());
  return std::unexpected(status_error("instance metadata token", *response));
}

Result<std::string> metadata_get(const HttpClient& http, const std::string& endpoint,
                                 const std::optional<std::string>& token, std::string_view path) {
  HttpRequest request;
  request.url = endpoint + std::string(path);
  if (token) request.set_header("X-aws-ec2-metadata-token", *token);
  auto response = http.send(request);
  if (!response) return std::unexpected(response.error());
  if (!response->ok()) return std::unexpected(status_error("instance metadata", *response));
  return response->body;
}

// Needs three requests in a fixed order: a session token, the name of the instance's role, then
// the credentials of that role. Each step uses the result of the one before, and the first failure
// ends the call.
class InstanceMetadataProvider final : public CredentialProvider {
 public:
  InstanceMetadataProvider(std::shared_ptr<HttpClient> http, std::string endpoint, bool fallback)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), fallback_(fallback) {}

  Result<AwsCredential> credential() override {
    auto token = metadata_token(*http_, endpoint_, fallback_);
    if (!token) return std::unexpected(token.error());
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    auto roles = metadata_get(*http_, endpoint_, *token, base);
    if (!roles) return std::unexpected(roles.error());
    // Takes the first line if several roles are listed. Without a newline `find` returns npos and
    // `substr` keeps the whole text; `trim` then removes a stray carriage return.
    std::string role = trim(roles->substr(0, roles->find('\n')));
    if (role.empty()) return std::unexpected(Error::credentials("instance metadata: no role"));
    auto body = metadata_get(*http_, endpoint_, *token, base + role);
    if (!body) return std::unexpected(body.error());
    return credential_from_json(*body, "instance metadata");
  }
  std::string to_string() const override {
    return "InstanceMetadataCredentialProvider { endpoint: " + endpoint_ + " }";
  }

 private:
  std::shared_ptr<HttpClient> http_;
  std::string endpoint_;
  bool fallback_;
};

// Remembers the last credential of `inner_` and asks again once it is within `margin_` of its
// expiry. The mutex guards just the cached value, not the fetch.
class CachingProvider final : public CredentialProvider {
 public:
  CachingProvider(CredentialProviderPtr inner, std::chrono::seconds margin)
      : inner_(std::move(inner)), margin_(margin) {}

  Result<AwsCredential> credential() override {
    {
      // This inner scope releases the lock before `inner_` is asked, so a slow request does not
      // hold up other callers at the mutex. Several threads may therefore fetch at once, which
      // `inner_` must tolerate, and the last to finish decides what is cached.
      std::lock_guard lock(mu_);
      if (cached_ && !cached_->expires_within(margin_, std::chrono::system_clock::now()))
        return *cached_;
    }
    auto fresh = inner_->credential();
    // Errors are not cached: the next call tries again.
    if (!fresh) return fresh;
    std::lock_guard lock(mu_);
    cached_ = *fresh;
    return fresh;
  }
  std::string to_string() const override { return "Caching(" + inner_->to_string() + ")"; }

 private:
  const CredentialProviderPtr inner_;
  const std::chrono::seconds margin_;
  std::mutex mu_;
  std::optional<AwsCredential> cached_;  // guarded by mu_
};

// Tries the providers in the order given and returns the first credential. It does not remember
// which one succeeded, so each call starts from the front again.
class ChainProvider final : public CredentialProvider {
 public:
  explicit ChainProvider(std::vector<CredentialProviderPtr> providers)
      : providers_(std::move(providers)) {}

  Result<AwsCredential> credential() override {
    std::string failures;
    for (const auto& provider : providers_) {
      auto got = provider->credential();
      if (got) return got;
      base::log_debug(kLogTarget, "{} gave no credential: {}", provider->to_string(),
                      got.error().to_string());
      // Gathers the reason of each provider, so that when all fail the final error shows why each
      // was passed over.
      if (!failures.empty()) failures += "; ";
      failures += got.error().to_string();
    }
    return std::unexpected(
        Error::credentials("no provider in the chain gave credentials: " + failures));
  }
  std::string to_string() const override {
    std::string out = "CredentialChain [";
    for (size_t i = 0; i < providers_.size(); ++i)
      out += (i ? ", " : "") + providers_[i]->to_string();
    return out + "]";
  }

 private:
  const std::vector<CredentialProviderPtr> providers_;
};

// A value set in code comes before the environment variable, and the link-local address is the
// default.
std::string metadata_endpoint(const EnvLookup& env, const ChainEndpoints& endpoints) {
  if (endpoints.instance_metadata) return *endpoints.instance_metadata;
  return env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
}

// Only these three spellings disable the service; another value, such as "yes", leaves it enabled.
bool metadata_disabled(const EnvLookup& env) {
  auto value = env("AWS_EC2_METADATA_DISABLED");
  return value && (*value == "true" || *value == "TRUE" || *value == "1");
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because `getenv` needs a terminating NUL, which a `string_view` does not
    // promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer. A
    // variable that is set but empty gives an empty string, not nullopt, so callers that treat the
    // two alike have to check for it.
    return std::string(value);
  };
}

CredentialProviderPtr static_credentials(AwsCredential credential) {
  return std::make_shared<StaticProvider>(std::move(credential));
}
CredentialProviderPtr environment_credentials(EnvLookup env) {
  return std::make_shared<EnvironmentProvider>(std::move(env));
}
CredentialProviderPtr profile_credentials(EnvLookup env) {
  return std::make_shared<ProfileProvider>(std::move(env));
}
CredentialProviderPtr web_identity_credentials(EnvLookup env, std::shared_ptr<HttpClient> http,
                                               ChainEndpoints endpoints, std::string region) {
  return std::make_shared<WebIdentityProvider>(std::move(env), std::move(http),
                                               std::move(endpoints), std::move(region));
}
CredentialProviderPtr container_credentials(EnvLookup env, std::shared_ptr<HttpClient> http,
                                            ChainEndpoints endpoints) {
  return std::make_shared<ContainerProvider>(std::move(env), std::move(http), std::move(endpoints));
}
CredentialProviderPtr instance_metadata_credentials(std::shared_ptr<HttpClient> http,
                                                    std::string endpoint, bool imdsv1_fallback) {
  return std::make_shared<InstanceMetadataProvider>(std::move(http), std::move(endpoint),
                                                    imdsv1_fallback);
}
CredentialProviderPtr caching_credentials(CredentialProviderPtr inner,
                                          std::chrono::seconds margin) {
  return std::make_shared<CachingProvider>(std::move(inner), margin);
}
CredentialProviderPtr credential_chain(std::vector<CredentialProviderPtr> providers) {
  return std::make_shared<ChainProvider>(std::move(providers));
}

// The order sets the precedence: environment, profile, web identity, container, then instance
// metadata. The conditions are evaluated once, while the chain is built, so a variable set
// afterwards does not add a provider.
CredentialProviderPtr default_credential_chain(EnvLookup env, std::shared_ptr<HttpClient> http,
                                               ChainEndpoints endpoints, std::string region) {
  std::vector<CredentialProviderPtr> providers{environment_credentials(env),
                                               profile_credentials(env)};
  if (env("AWS_WEB_IDENTITY_TOKEN_FILE") && env("AWS_ROLE_ARN")) {
    providers.push_back(web_identity_credentials(env, http, endpoints, region));
  }
  if (env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") || env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    providers.push_back(container_credentials(env, http, endpoints));
  }
  // Placed last because it is the one network source tried without any sign in the environment
  // that it exists.
  if (!metadata_disabled(env)) {
    providers.push_back(instance_metadata_credentials(http, metadata_endpoint(env, endpoints),
                                                      endpoints.imdsv1_fallback));
  }
  // One cache encloses the whole chain, so while a cached credential is fresh no provider is
  // asked, not even one of higher precedence. With the margin of five minutes, a credential that
  // expires in three is fetched anew.
  return caching_credentials(credential_chain(std::move(providers)), std::chrono::minutes(5));
}

// Looks for a region in the two variables, then the profile files, then, if allowed, the metadata
// service. Failures along the way give nullopt instead of an error, so the caller cannot tell an
// unreachable service from an unset region.
std::optional<std::string> default_region(EnvLookup env, std::shared_ptr<HttpClient> http,
                                          ChainEndpoints endpoints, bool use_metadata) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  auto settings = profile_settings(env);
  if (auto it = settings.find("region"); it != settings.end() && !it->second.empty())
    return it->second;
  // `http` is dereferenced only beyond this point, so it must be non-null just when the metadata
  // lookup can be reached.
  if (!use_metadata || metadata_disabled(env)) return std::nullopt;
  std::string endpoint = metadata_endpoint(env, endpoints);
  auto token = metadata_token(*http, endpoint, endpoints.imdsv1_fallback);
  if (!token) return std::nullopt;
  auto region = metadata_get(*http, endpoint, *token, "/latest/meta-data/placement/region");
  if (!region || trim(*region).empty()) return std::nullopt;
  return trim(*region);
}

}  // namespace cloud
