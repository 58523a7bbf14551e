/*
 * Turns bytes into hex, base64 and base64url text, and converts between time points and UTC date
 * texts. base64url builds on base64_encode and format_http_date on format_utc. The decoder and the
 * two parsers report failure as nullopt instead of throwing. The only state that outlives a call
 * is the one-time crypto library set-up.
 */
#include "platform/cloud/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace cloud {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

void keep_crypto_for_process() {
  // Only the first initialisation of the library decides about the exit handler.
  static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)kept;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift yields an index from 0 to 15: byte 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, so 4 bytes need 4 * ((4 + 2) / 3) = 8.
  // The NUL that EVP_EncodeBlock appends falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" gives n = 3, and removing two
  // leaves the single byte "M".
  size_t padding = 0;
  if (!clean.empty() && clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out.resize(size_t(n) - padding);
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string format_utc(Timestamp time, const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::string format_http_date(Timestamp time) {
  return format_utc(time, "%a, %d %b %Y %H:%M:%S GMT");
}

std::optional<Timestamp> parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  if (!strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<Timestamp> parse_iso8601(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  const char* rest = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  // The fraction is skipped, so the result has whole seconds.
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hours = 0, minutes = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hours, &minutes) < 1) return std::nullopt;
    offset = (hours * 3600L + minutes * 60L) * (*rest == '-' ? -1 : 1);
  } else if (*rest != 'Z' && *rest != '\0') {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: "10:00:00+02:00" has offset 7200 and becomes 08:00:00.
  return std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
}

}  // namespace cloud
