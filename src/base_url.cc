/*
 * Checks a service URL piece by piece and keeps the accepted one for the life of the process. The
 * parser strips the scheme, splits off a port and tests what is left as a host. The process-wide
 * getter falls back to the default when the variable is unset, or with a warning when it does not
 * parse.
 */
#include "src/base_url.h"

#include <cstdlib>

#include "platform/base/log.h"

namespace zelvo_client {

namespace {

bool valid_port(std::string_view port) {
  // At most five digits keeps the number within 99999, so `std::stoi` below cannot overflow and
  // throw.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

// The short list of allowed characters is what refuses paths, queries and user parts: "/", "?" and
// "@" are not in it.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> parse_service_base_url(std::string_view text) {
  std::string_view rest = text;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const bool https = rest.starts_with("https://");
  const bool http = rest.starts_with("http://");
  if (!https && !http) {
    return std::unexpected(AppError::internal("the service URL must start with https://"));
  }
  std::string_view authority = rest.substr(https ? 8 : 7);
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!valid_port(authority.substr(colon + 1))) {
      return std::unexpected(AppError::internal("the service URL has an invalid port"));
    }
  }
  if (!valid_host(host)) {
    return std::unexpected(
        AppError::internal("the service URL must be an origin: scheme, host and port only"));
  }
  if (http && host != "127.0.0.1") {
    return std::unexpected(AppError::internal("plain http is allowed only for 127.0.0.1"));
  }
  return std::string(rest);
}

const std::string& service_base_url() {
  // Never destroyed: requests on pool threads may read it while the process exits.
  static const std::string& url = *new std::string([] {
    const char* value = std::getenv(std::string(kServiceUrlVariable).c_str());
    if (value == nullptr) return std::string(kDefaultServiceUrl);
    auto parsed = parse_service_base_url(value);
    if (!parsed) {
      base::log_warn("zelvo_client::server", "{} ignored: {}", kServiceUrlVariable,
                     parsed.error().text());
      return std::string(kDefaultServiceUrl);
    }
    return *parsed;
  }());
  return url;
}

shell::HttpScope service_http_scope() {
  return shell::HttpScope([] { return service_base_url(); });
}

}  // namespace zelvo_client
