#pragma once

// Percent-encoding of URL components, private to the object stores.

#include <optional>
#include <string>
#include <string_view>

namespace objstore::internal {

// True for the bytes RFC 3986 leaves unreserved: ALPHA DIGIT - . _ ~
inline bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Encodes every byte except the unreserved ones (and "/" when `keep_slash`) as %XX with
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Decodes %XX escapes; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace objstore::internal
