#pragma once

// Byte encodings and UTC time texts the cloud protocols use, and the process-wide set-up
// of the crypto library.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cloud {

using Timestamp = std::chrono::system_clock::time_point;

// Sets the crypto library up for the whole process, without the clean-up it would
// otherwise register with the exit handlers: pool threads may still be signing, hashing
// or inside a TLS request while the process exits, and that clean-up frees what they
// use. Every entry into the crypto library calls this first; idempotent and thread-safe.
void keep_crypto_for_process();

std::string hex_encode(std::string_view bytes);  // lower case
// ASCII letters in lower case; other bytes as they are (header names, protocol words).
std::string ascii_lower(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);  // ignores line breaks
std::string base64url(std::string_view bytes);                    // without padding

// `time` in UTC through strftime's `format`.
std::string format_utc(Timestamp time, const char* format);
// "Wed, 12 Oct 2009 17:50:00 GMT"
std::string format_http_date(Timestamp time);
std::optional<Timestamp> parse_http_date(std::string_view text);
// "2026-12-15T10:00:00Z" (fractions of seconds and numeric offsets accepted).
std::optional<Timestamp> parse_iso8601(std::string_view text);

}  // namespace cloud
