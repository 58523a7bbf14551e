/*
 * Finds the script elements of a page in one forward pass over its bytes and makes the hash
 * sources for their texts. The scan jumps from "<" to "<"; comments and raw-text elements are
 * stepped over whole, and a script's body is cut out up to its end tag and normalised before it is
 * stored. The hash function is separate and takes its bytes as they are, so a caller passes it the
 * normalised text, not a slice of the page.
 */
#include "platform/shell/page_scripts.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/cloud/encoding.h"

namespace shell {
namespace {

// Folds ASCII letters only, whatever the locale; bytes of multi-byte characters pass unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// `word` must be lower case, since only the text is folded. `at` must not exceed the text's size,
// or the unsigned subtraction would wrap around.
bool starts_with_ci(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Keeps a longer name from matching a shorter one: in "<scripts>" the byte after "script" is "s",
// so it is no script element. The end of the input also ends a name.
bool ends_tag_name(std::string_view text, size_t at) {
  if (at >= text.size()) return true;
  const char c = text[at];
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

// Position just past the ">" of a start tag whose name ends before `at`; attribute values
// in quotes may hold ">". npos when the tag never closes.
size_t skip_attributes(std::string_view html, size_t at) {
  // Holds the quote character of the value being read, or 0 outside one. In `data-x="a>b">` the
  // first ">" lies inside the value and is passed over; the second ends the tag.
  char quote = 0;
  for (size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // A quote opens a value only after "=", possibly with blanks between.
      size_t j = i;
      while (j > at && (html[j - 1] == ' ' || html[j - 1] == '\t' || html[j - 1] == '\n')) --j;
      if (j > at && html[j - 1] == '=') quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Start of the end tag "</name" that closes raw text beginning at `at`, or the end.
size_t find_end_tag(std::string_view html, size_t at, std::string_view name) {
  // A near miss such as "</scripts>" does not end the search, which goes on after its "</".
  for (size_t i = html.find("</", at); i != std::string_view::npos; i = html.find("</", i + 2)) {
    if (starts_with_ci(html, i + 2, name) && ends_tag_name(html, i + 2 + name.size())) return i;
  }
  return html.size();
}

std::string parser_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::array<std::string_view, 8> kRawTextElements = {
    "style", "textarea", "title", "noscript", "xmp", "iframe", "noembed", "noframes"};

}  // namespace

std::vector<std::string> page_script_texts(std::string_view html) {
  std::vector<std::string> scripts;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (starts_with_ci(html, i + 1, "script") && ends_tag_name(html, i + 7)) {
      const size_t body = skip_attributes(html, i + 7);
      // A start tag that never closes makes no element, and nothing after it can be one.
      if (body == std::string_view::npos) break;
      const size_t end = find_end_tag(html, body, "script");
      scripts.push_back(parser_text(html.substr(body, end - body)));
      // Resumes on the end tag itself, which matches none of the cases here and is left by the
      // single step at the bottom of the loop.
      i = end;
      continue;
    }
    bool skipped = false;
    for (std::string_view name : kRawTextElements) {
      if (starts_with_ci(html, i + 1, name) && ends_tag_name(html, i + 1 + name.size())) {
        const size_t body = skip_attributes(html, i + 1 + name.size());
        if (body == std::string_view::npos) return scripts;
        i = find_end_tag(html, body, name);
        skipped = true;
        break;
      }
    }
    if (!skipped) ++i;
  }
  return scripts;
}

std::string sha256_source(std::string_view bytes) {
  cloud::keep_crypto_for_process();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // In-memory digests fail only when the crypto library itself is unusable.
    std::fputs("SHA-256 digest unavailable\n", stderr);
    std::abort();
  }
  // The digest may contain zero bytes, so it is passed on with its length (32 for SHA-256) and not
  // as a C string. The single quotes belong to the source expression.
  return "'sha256-" +
         cloud::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length)) +
         "'";
}

}  // namespace shell
