#pragma once

// URL parts and percent-encoding for the cloud clients and the object stores (a small
// stand-in until the base layer's URL parser is there to use).

#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/error.h"

namespace cloud {

// True for the bytes RFC 3986 leaves unreserved: ALPHA DIGIT - . _ ~
inline bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Encodes every byte except the unreserved ones (and "/" when `keep_slash`) as %XX with
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Decodes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::optional<int> port;
  std::string path;   // as written, starting with "/" (or empty)
  std::string query;  // without "?"

  // "host" or "host:port" when the port is not the scheme's default.
  std::string authority() const;
  // scheme://authority
  std::string origin() const;
};

// Parses an absolute http or https URL. Anything else is a Configuration error.
Result<Url> parse_url(std::string_view text);

}  // namespace cloud
