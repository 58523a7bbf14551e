#pragma once

// Signature Version 4 request signing, with the credential types it uses.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/encoding.h"
#include "platform/cloud/http.h"

namespace cloud {

// A key pair with an optional session token and expiry. `to_string` shows the key id and
// whether the others are set, never the secret or the token.
struct AwsCredential {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> token;
  std::optional<Timestamp> expiry;

  std::string to_string() const;
  // True when there is an expiry and `now` is later than the expiry minus `margin`.
  bool expires_within(std::chrono::seconds margin, Timestamp now) const;
};

struct SigningOptions {
  std::string region;
  std::string service;
  Timestamp time;
  // S3: the path is used as sent (already encoded once) and the payload hash travels in
  // x-amz-content-sha256. Other services encode the path once more and send no hash
  // header.
  bool s3_rules = false;
  bool unsigned_payload = false;  // sign "UNSIGNED-PAYLOAD" instead of the body's hash
};

// Hex-encoded SHA-256 of `data` and HMAC-SHA-256 (raw bytes).
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// The pieces of a signature, for tests and for debugging a refused request.
struct SignatureParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;
};

// Computes the signature of `request` as it stands (adding no headers).
Result<SignatureParts> signature_parts(const HttpRequest& request, const AwsCredential& credential,
                                       const SigningOptions& options);

// Adds x-amz-date (and x-amz-security-token, and for S3 x-amz-content-sha256), then the
// Authorization header.
Result<void> sign_request(HttpRequest& request, const AwsCredential& credential,
                          const SigningOptions& options);

// "20150830T123600Z"
std::string amz_date(Timestamp time);

}  // namespace cloud
