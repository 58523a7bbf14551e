/*
 * Turns a request path into a complete response from the embedded table. serve_asset runs the
 * chain: resolve_asset picks the entry, brotli_decompress unpacks it, asset_content_type
 * classifies the unpacked bytes, and for a page page_security_policy joins the configured
 * directives with the table's script hashes. Nothing is cached, so each request decompresses its
 * file again. Names are matched only against table keys and never reach a file system.
 */
#include "platform/shell/asset_handler.h"

#include <brotli/decode.h>

#include <array>

#include "platform/base/log.h"
#include "platform/base/url.h"

namespace shell {
namespace {

constexpr std::string_view kLogTarget = "shell::assets";
constexpr std::string_view kMainPage = "/index.html";

// The size check must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// substr clamps its length, so a shorter text simply compares unequal.
bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

struct NamedType {
  std::string_view suffix;
  std::string_view type;
};

// No suffix here is the tail of another, so the order of the rows does not affect the result.
constexpr std::array<NamedType, 11> kTypesByName = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".txt", "text/plain"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".xml", "application/xml"},
}};

struct Magic {
  std::string_view head;
  std::string_view type;
};

// Heads with zero bytes need their explicit length. Built from the bare literal, the view would
// end at the first zero, and an empty head matches every file.
constexpr std::array<Magic, 10> kTypesByContent = {{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {"true", "font/ttf"},
    {"OTTO", "font/otf"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
}};

}  // namespace

// The name wins over the content, so PNG bytes under "/a.txt" are still text/plain. Suffixes are
// compared case-sensitively. The returned views point at literals and outlive both arguments.
std::string_view asset_content_type(std::string_view key, std::string_view bytes) {
  for (const NamedType& named : kTypesByName) {
    if (ends_with(key, named.suffix)) return named.type;
  }
  for (const Magic& magic : kTypesByContent) {
    if (starts_with(bytes, magic.head)) return magic.type;
  }
  // The bytes between the two tags hold the chunk size, so the format tag sits at offset 8. The
  // length check of 8 + 4 keeps substr from throwing on a short file.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  return "application/octet-stream";
}

const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path) {
  // Cut before decoding, so that an encoded "%3F" stays part of the name. Without either mark
  // find_first_of gives npos and the whole path is kept.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (ends_with(path, "/")) path.remove_suffix(1);
  const std::string decoded = base::percent_decode(path);
  std::string_view name = decoded;
  if (starts_with(name, "/")) name.remove_prefix(1);
  // "/" has already lost its only slash as a trailing one, so both "/" and "" arrive here empty
  // and become "index.html".
  if (name.empty()) name = kMainPage.substr(1);

  const std::string key = "/" + std::string(name);
  // "/no/page" tries "/no/page", "/no/page.html", "/no/page/index.html" and then "/index.html", so
  // an unknown path gets the main page and not an error.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 std::string(kMainPage)};
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (const AssetEntry* entry = table.find(candidates[i])) return entry;
    // The message names the next candidate, which the last one does not have.
    if (i + 1 < candidates.size()) {
      base::log_debug(kLogTarget, "asset {} not found, trying {}", candidates[i],
                      candidates[i + 1]);
    }
  }
  return nullptr;
}

base::Result<std::string> brotli_decompress(std::span<const std::uint8_t> packed,
                                            std::size_t size) {
  // One spare byte tells a longer stream from an exact fit.
  std::string out(size + 1, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. For a recorded
  // size of 10 the buffer holds 11: an 11-byte stream succeeds but fails the comparison, and a
  // longer one runs out of room and is reported by the decoder.
  size_t written = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      packed.size(), packed.data(), &written, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != size) {
    return std::unexpected(
        base::Error(base::ErrorKind::Internal, "embedded asset does not decompress to its size"));
  }
  out.resize(size);
  return out;
}

std::string page_security_policy(const SecurityPolicy& policy,
                                 std::span<const std::string_view> script_files,
                                 std::span<const std::string_view> page_scripts) {
  std::string scripts = "'self'";
  for (std::string_view hash : script_files) (scripts += ' ') += hash;
  for (std::string_view hash : page_scripts) (scripts += ' ') += hash;

  std::string header;
  // Tells whether the policy had a script-src of its own. If it had none, one is appended at the
  // end, since otherwise the hashes would not reach the header at all.
  bool extended = false;
  for (const CspDirective& directive : policy.csp) {
    if (!header.empty()) header += "; ";
    ((header += directive.name) += ' ') += directive.sources;
    if (directive.name == "script-src") {
      (header += ' ') += scripts;
      extended = true;
    }
  }
  if (!extended) {
    if (!header.empty()) header += "; ";
    header += "script-src " + scripts;
  }
  return header;
}

base::Result<AssetResponse> serve_asset(const AssetTable& table, const SecurityPolicy& policy,
                                        std::string_view request_path) {
  const AssetEntry* entry = resolve_asset(table, request_path);
  if (entry == nullptr) {
    return std::unexpected(
        base::Error(base::ErrorKind::Internal, "the embedded assets have no main page"));
  }
  AssetResponse response;
  response.key = std::string(entry->key);
  QUARN_ASSIGN_OR_RETURN(response.body, brotli_decompress(entry->brotli, entry->size));
  // Must follow the decompression, because files without a known suffix are recognised by their
  // unpacked bytes.
  response.content_type = std::string(asset_content_type(entry->key, response.body));
  // Tests the key that answered and not the request, so "/library" resolved to "/library.html"
  // gets its policy.
  if (ends_with(entry->key, ".html")) {
    response.headers.emplace_back(
        "Content-Security-Policy",
        page_security_policy(policy, table.scripts, table.page_hashes(entry->key)));
  }
  response.headers.emplace_back("Cross-Origin-Opener-Policy", std::string(policy.opener_policy));
  return response;
}

}  // namespace shell
