#pragma once

// The base URL of the vectorising service: one setting of the process, shared by the
// service client, the page's key check and the page's HTTP permission. It is read once,
// at the first call, from `ZELVO_SERVICE_URL`, over the HTTPS default. Plain http is
// accepted only for 127.0.0.1, where the local double of the service runs; any other
// value is refused with a warning and the default applies.
//
// Thread-safe.

#include <string>
#include <string_view>

#include "platform/shell/scopes.h"
#include "src/error.h"

namespace zelvo_client {

inline constexpr std::string_view kServiceUrlVariable = "ZELVO_SERVICE_URL";
inline constexpr std::string_view kDefaultServiceUrl = "https://api.zelvo.app";

// The origin (scheme, host, optional port) without a trailing slash. An "https://" origin,
// or "http://127.0.0.1" with an optional port; a single trailing slash is dropped. A
// path, query, fragment or user part is refused, since request paths are appended to
// the base as they stand.
Result<std::string> parse_service_base_url(std::string_view text);

// The process's base URL, read once.
const std::string& service_base_url();

// The HTTP plugin's scope: URLs under `service_base_url()`, so the page's key check and
// the native client reach the same service and nothing else.
shell::HttpScope service_http_scope();

}  // namespace zelvo_client
