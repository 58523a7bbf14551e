#pragma once

// A double of Google Cloud Storage for tests, written from the service's public API
// description: the JSON API's media upload, metadata and media download (with ranges and
// generations), listing with prefixes, delimiter and page tokens (two items a page, so
// that paging always runs), delete and rewrite; the XML API's multipart upload; and an
// OAuth token endpoint that checks the service-account assertion. Every storage request
// must carry the bearer token the token endpoint (or the test) gave out.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cloud/http_double_testing.h"

namespace objstore::testing {

class GcsDouble {
 public:
  // `public_key_pem`: when given, assertions must be signed by its private key.
  explicit GcsDouble(std::string token, std::optional<std::string> public_key_pem = std::nullopt);

  std::string endpoint() const { return double_.endpoint(); }
  int port() const { return double_.port(); }
  int token_requests() const;
  std::string last_assertion_claims() const;

 private:
  struct Object {
    std::string data;
    int64_t generation = 0;
    std::string updated;
  };
  struct Upload {
    std::string name;
    std::map<int, std::string> parts;
  };

  void install();
  std::string meta_json(const std::string& name, const Object& object) const;

  const std::string token_;
  const std::optional<std::string> public_key_pem_;
  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;  // guarded by mu_
  std::map<std::string, Upload> uploads_;  // guarded by mu_
  int64_t next_generation_ = 1;            // guarded by mu_
  int next_upload_ = 1;                    // guarded by mu_
  int token_requests_ = 0;                 // guarded by mu_
  std::string last_claims_;                // guarded by mu_
  cloud::testing::HttpDouble double_;
};

}  // namespace objstore::testing
