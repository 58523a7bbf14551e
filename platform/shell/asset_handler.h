#pragma once

// Answers the web view's requests from the embedded asset table: the lookup rules that
// map a URL path to a file, the per-request decompression, the content type and the
// security headers of the response. Pure functions over constant data; thread-safe.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/shell/assets.h"

namespace shell {

// One directive of the content security policy: its name and its sources, blank-separated.
struct CspDirective {
  std::string_view name;
  std::string_view sources;
};

// What every asset response carries: the policy of the pages (sent with HTML only) and
// the value of the Cross-Origin-Opener-Policy header (sent with every response).
struct SecurityPolicy {
  std::span<const CspDirective> csp;
  std::string_view opener_policy;
};

struct AssetResponse {
  std::string key;  // the table key that answered
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;                                          // decompressed, unchanged otherwise
};

// The key that answers `request_path`: the URL path (a query or fragment is cut off),
// one trailing "/" removed, percent-decoded; then the path itself, the path with ".html",
// the path with "/index.html" and finally "/index.html". Every miss is logged at debug
// level. Null only when the table has no "/index.html".
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

// The response to `request_path`. Internal when the table has no main page or an entry
// does not decompress to its recorded size (a broken build, never request input).
base::Result<AssetResponse> serve_asset(const AssetTable& table, const SecurityPolicy& policy,
                                        std::string_view request_path);

// The Content-Security-Policy header value of a page: the directives in order, with
// `script-src` extended by 'self', the file hashes and the page's own hashes.
std::string page_security_policy(const SecurityPolicy& policy,
                                 std::span<const std::string_view> script_files,
                                 std::span<const std::string_view> page_scripts);

// The content type of a file: text kinds by name, pictures and fonts by their first bytes,
// "application/octet-stream" when neither tells.
std::string_view asset_content_type(std::string_view key, std::string_view bytes);

// Brotli-decoded bytes of exactly `size` bytes; Internal on corrupt input or another size.
base::Result<std::string> brotli_decompress(std::span<const std::uint8_t> packed, std::size_t size);

}  // namespace shell
