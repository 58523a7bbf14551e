#pragma once

// The script texts of an HTML page and their hash sources for the content security policy.
// Used by the build step that embeds the pages and by the tests that check its output.
// Pure functions; thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The text of every script element of `html`, in document order, as the browser's parser
// sees it: everything between the start tag and the first "</script" that ends it, with
// line breaks normalised to "\n" (CR LF and lone CR) and NUL bytes replaced by U+FFFD, as
// the parser does before a browser hashes the text. An element that names a file and has
// no content yields the empty text. Comments and the raw-text elements (style, textarea,
// title, noscript and the like) are skipped, so a "<script" inside them is no element.
std::vector<std::string> page_script_texts(std::string_view html);

// "'sha256-<standard Base64 of the SHA-256 digest of bytes>'".
std::string sha256_source(std::string_view bytes);

}  // namespace shell
