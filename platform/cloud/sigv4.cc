#include "platform/cloud/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "platform/cloud/encoding.h"
#include "platform/cloud/url.h"

namespace cloud {

namespace {

// Header values are trimmed and inner runs of spaces collapse to one.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
      pairs.emplace_back(percent_encode(key), percent_encode(value));
    }
    start = end + 1;
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return out;
}

// Outside S3 the path is normalised (dot segments, repeated slashes) and each segment is
// encoded once more as it stands in the request: "a b" becomes "a%20b" and an escape
// already there, "a%20b", becomes "a%2520b". Decoding first would encode a raw character
// twice.
std::string canonical_path(std::string_view path, bool s3_rules) {
  if (path.empty()) return "/";
  if (s3_rules) return std::string(path);
  std::vector<std::string> segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(percent_encode(segment));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  bool trailing = path.size() > 1 && path.back() == '/';
  if (out.empty() || trailing) out += "/";
  return out;
}

}  // namespace

std::string AwsCredential::to_string() const {
  return fmt::format(
      "AwsCredential {{ key_id: \"{}\", secret_key: \"** redacted **\", token: {} }}", key_id,
      token ? "\"** redacted **\"" : "None");
}

bool AwsCredential::expires_within(std::chrono::seconds margin, Timestamp now) const {
  return expiry && now > *expiry - margin;
}

std::string sha256_hex(std::string_view data) {
  keep_crypto_for_process();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  keep_crypto_for_process();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string amz_date(Timestamp time) {
  return format_utc(time, "%Y%m%dT%H%M%SZ");
}

Result<SignatureParts> signature_parts(const HttpRequest& request, const AwsCredential& credential,
                                       const SigningOptions& options) {
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(url.error());
  std::string date_time = request.header("x-amz-date").value_or(amz_date(options.time));
  std::string date = date_time.substr(0, 8);

  // Headers by lower-case name; repeated headers join their values with commas.
  std::map<std::string, std::string> headers;
  bool has_host = false;
  for (const auto& [name, value] : request.headers) {
    std::string key = ascii_lower(name);
    if (key == "authorization") continue;
    if (key == "host") has_host = true;
    auto [it, inserted] = headers.emplace(key, canonical_value(value));
    if (!inserted) it->second += "," + canonical_value(value);
  }
  if (!has_host) headers["host"] = url->authority();

  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string payload_hash =
      options.unsigned_payload ? "UNSIGNED-PAYLOAD" : sha256_hex(request.body);
  if (auto given = request.header("x-amz-content-sha256")) payload_hash = *given;

  SignatureParts parts;
  parts.canonical_request = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", request.method, canonical_path(url->path, options.s3_rules),
      canonical_query(url->query), canonical_headers, signed_headers, payload_hash);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, options.region, options.service);
  parts.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope,
                                     sha256_hex(parts.canonical_request));
  std::string key = hmac_sha256("AWS4" + credential.secret_key, date);
  key = hmac_sha256(key, options.region);
  key = hmac_sha256(key, options.service);
  key = hmac_sha256(key, "aws4_request");
  parts.signature = hex_encode(hmac_sha256(key, parts.string_to_sign));
  parts.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credential.key_id, scope, signed_headers, parts.signature);
  return parts;
}

Result<void> sign_request(HttpRequest& request, const AwsCredential& credential,
                          const SigningOptions& options) {
  request.set_header("x-amz-date", amz_date(options.time));
  if (credential.token) request.set_header("x-amz-security-token", *credential.token);
  if (options.s3_rules) {
    request.set_header("x-amz-content-sha256",
                       options.unsigned_payload ? "UNSIGNED-PAYLOAD" : sha256_hex(request.body));
  }
  auto parts = signature_parts(request, credential, options);
  if (!parts) return std::unexpected(parts.error());
  request.set_header("Authorization", parts->authorization);
  return {};
}

}  // namespace cloud
