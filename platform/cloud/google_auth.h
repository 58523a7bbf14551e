#pragma once

// Bearer tokens for Google Cloud Storage: a static token, or one obtained for a service
// account by signing a JWT assertion (RS256) with the account's private key and trading it
// at the key's token endpoint. Thread-safe; fetched tokens are cached until a minute
// before they expire. Displays never show a token or a key.

#include <memory>
#include <string>

#include "platform/cloud/http.h"
#include "platform/cloud/sigv4.h"

namespace cloud {

struct BearerToken {
  std::string token;
  std::optional<Timestamp> expiry;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual Result<BearerToken> token() = 0;
  virtual std::string to_string() const = 0;
};
using TokenProviderPtr = std::shared_ptr<TokenProvider>;

TokenProviderPtr static_token(std::string token);

// `key_json` is the service-account key file's content ("client_email", "private_key",
// optional "private_key_id" and "token_uri"). Configuration error for a key that is not
// such a document or whose private key does not load.
Result<TokenProviderPtr> service_account_token(
    const std::string& key_json, std::shared_ptr<HttpClient> http,
    std::string scope = "https://www.googleapis.com/auth/devstorage.read_write");

}  // namespace cloud
