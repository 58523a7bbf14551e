/*
 * Supplies bearer tokens, either one fixed token or tokens obtained with a Google service account
 * key. service_account_token checks the key JSON and loads the private key. The provider it
 * returns signs a JWT with that key, posts it to the token endpoint and caches the answer. That
 * cache is the only state that changes after construction, and its mutex is not held while signing
 * or waiting for the network.
 */
#include "platform/cloud/google_auth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/cloud/encoding.h"
#include "platform/cloud/url.h"

namespace cloud {

namespace {

using json = nlohmann::json;

// Returns the same token on each call with no expiry set; the display text shows a mark in its
// place.
class StaticToken final : public TokenProvider {
 public:
  explicit StaticToken(std::string token) : token_(std::move(token)) {}
  Result<BearerToken> token() override { return BearerToken{token_, std::nullopt}; }
  std::string to_string() const override { return "StaticToken { token: \"** redacted **\" }"; }

 private:
  const std::string token_;
};

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Signs with RSA and SHA-256 in two passes: the first, with a null buffer, only asks for the size
// needed, the second writes the signature. The key is borrowed, not freed here.
Result<std::string> rs256(EVP_PKEY* key, std::string_view data) {
  keep_crypto_for_process();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  bool ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(context, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The first pass gives an upper bound and the second sets the real length, so the string is
    // cut to what was written.
    signature.resize(length);
  }
  EVP_MD_CTX_free(context);
  if (!ok)
    return std::unexpected(Error::credentials("service account: signing the assertion failed"));
  return signature;
}

class ServiceAccountToken final : public TokenProvider {
 public:
  ServiceAccountToken(std::string email, std::string key_id, std::string token_uri,
                      std::string scope, std::unique_ptr<EVP_PKEY, KeyDeleter> key,
                      std::shared_ptr<HttpClient> http)
      : email_(std::move(email)),
        key_id_(std::move(key_id)),
        token_uri_(std::move(token_uri)),
        scope_(std::move(scope)),
        key_(std::move(key)),
        http_(std::move(http)) {}

  // Returns the cached token while it is fresh, otherwise fetches a new one. The lock covers only
  // the cache accesses, so threads that miss together each fetch a token and the last to finish
  // leaves its own in the cache.
  Result<BearerToken> token() override {
    auto now = std::chrono::system_clock::now();
    {
      std::lock_guard lock(mu_);
      // A token counts as stale one minute before it expires, so that it does not run out on the
      // way to the service. One without an expiry is never reused.
      if (cached_ && cached_->expiry && *cached_->expiry - std::chrono::minutes(1) > now)
        return *cached_;
    }
    int64_t issued =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    json header{{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id_.empty()) header["kid"] = key_id_;
    // The audience is the same URL the assertion is posted to. The assertion itself lasts an hour:
    // issued at 1000, it expires at 4600.
    json claims{{"iss", email_},
                {"scope", scope_},
                {"aud", token_uri_},
                {"iat", issued},
                {"exp", issued + 3600}};
    // The signature covers exactly these characters, so the request must send this same string and
    // not serialise the JSON again.
    std::string unsigned_part = base64url(header.dump()) + "." + base64url(claims.dump());
    auto signature = rs256(key_.get(), unsigned_part);
    if (!signature) return std::unexpected(signature.error());
    HttpRequest request{"POST", token_uri_, {}, {}};
    request.set_header("Content-Type", "application/x-www-form-urlencoded");
    // The grant type has colons and needs encoding for a form body; the assertion does not, as it
    // holds only base64url characters and dots.
    request.body = "grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                   "&assertion=" + unsigned_part + "." + base64url(*signature);
    auto response = http_->send(request);
    if (!response) return std::unexpected(response.error());
    if (!response->ok()) {
      // The message carries only the status number, not the answer's body.
      Error error = Error::credentials(
          fmt::format("service account token: HTTP status {}", response->status));
      error.status = response->status;
      return std::unexpected(error);
    }
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the
    // is_object check below.
    json doc = json::parse(response->body, nullptr, false);
    if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string()) {
      return std::unexpected(
          Error::credentials("service account token: answer lacks access_token"));
    }
    BearerToken out{doc["access_token"].get<std::string>(), std::nullopt};
    if (doc.contains("expires_in") && doc["expires_in"].is_number_integer()) {
      // Counted from before the request was sent, so time spent on the exchange makes the expiry
      // early, not late. With expires_in 3600 the token is reused for just under 59 minutes from
      // then.
      out.expiry = now + std::chrono::seconds(doc["expires_in"].get<int64_t>());
    }
    std::lock_guard lock(mu_);
    cached_ = out;
    return out;
  }

  std::string to_string() const override {
    return "ServiceAccountToken { client_email: " + email_ + ", token_uri: " + token_uri_ + " }";
  }

 private:
  const std::string email_, key_id_, token_uri_, scope_;
  const std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  const std::shared_ptr<HttpClient> http_;
  std::mutex mu_;
  std::optional<BearerToken> cached_;  // guarded by mu_
};

}  // namespace

TokenProviderPtr static_token(std::string token) {
  return std::make_shared<StaticToken>(std::move(token));
}

// Every failure here is a configuration error and happens before any request, so a provider that
// is returned has a loaded key and a non-empty email.
Result<TokenProviderPtr> service_account_token(const std::string& key_json,
                                               std::shared_ptr<HttpClient> http,
                                               std::string scope) {
  keep_crypto_for_process();
  json doc = json::parse(key_json, nullptr, false);
  if (!doc.is_object())
    return std::unexpected(Error::configuration("service account key is not a JSON object"));
  // A field that is absent or not a string reads as empty, so one emptiness test covers both.
  auto text = [&](const char* name) -> std::string {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string email = text("client_email"), pem = text("private_key");
  if (email.empty() || pem.empty()) {
    return std::unexpected(
        Error::configuration("service account key lacks client_email or private_key"));
  }
  // The BIO reads straight from pem's memory without copying it, so pem must stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key)
    return std::unexpected(Error::configuration("service account private key does not load"));
  std::string token_uri = text("token_uri");
  if (token_uri.empty()) token_uri = "https://oauth2.googleapis.com/token";
  return std::make_shared<ServiceAccountToken>(email, text("private_key_id"), token_uri,
                                               std::move(scope), std::move(key), std::move(http));
}

}  // namespace cloud
