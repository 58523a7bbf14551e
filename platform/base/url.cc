/*
 * Parses a URL into its parts, edits them and writes them back as text. Parsing cuts off the
 * fragment, then the query, then the authority, and takes what is left as the path. Path, query,
 * fragment and user info are stored escaped, so printing only joins the parts, while the readers
 * of segments, query pairs and file paths decode on the way out. Bad input comes back as an error
 * result.
 */
#include "platform/base/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace base {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The cast keeps bytes from 0x80 up out: where char is signed they are negative and would be
// trimmed from UTF-8 text.
bool is_control_or_blank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::ranges::all_of(
      s, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Expects the scheme in lower case. For these schemes the letters of a host are folded to lower
// case and, except for file, an empty host is refused.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each part has its own set, since a character that ends one part is plain in another: a question
// mark is escaped in a path but not in a query.
enum class Part { Path, Query, Fragment, UserInfo };

// Which raw characters a part may not hold; they are escaped.
bool needs_escape(char c, Part part) {
  auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>') return true;
  switch (part) {
    case Part::Path:
      return c == '`' || c == '{' || c == '}' || c == '#' || c == '?';
    case Part::Query:
      return c == '#';
    case Part::Fragment:
      return c == '`';
    case Part::UserInfo:
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|' || c == '`' || c == '{' || c == '}' || c == '#' ||
             c == '?';
  }
  return false;
}

// The percent sign is in none of the sets, so existing escapes stay as they are: "a%20b c" becomes
// "a%20b%20c". Bytes beyond ASCII are escaped one by one, é in UTF-8 as "%C3%A9".
std::string escape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (needs_escape(c, part)) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}
// An escaped dot counts as a dot, so "/a/%2E%2e/b" resolves to "/b" just as "/a/../b" does.
bool is_double_dot(std::string_view segment) {
  if (segment.size() < 2 || segment.size() > 6) return false;
  std::string folded;
  for (char c : segment) folded.push_back(lower(c));
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// Resolves "." and ".." in a path that starts with "/".
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  bool trailing_slash = false;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (is_double_dot(segment)) {
      // At the root there is nothing to drop, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves a directory: "/a/b/.." gives "/a/", not "/a".
      trailing_slash = last;
    } else if (is_dot(segment)) {
      trailing_slash = last;
    } else {
      // Empty segments are kept, so "/a//b" stays as it is, and an empty last one restores the
      // closing slash of "/a/".
      out.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    start = end + 1;
  }
  std::string result;
  for (auto segment : out) {
    result.push_back('/');
    result.append(segment);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

bool is_forbidden_host_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

Result<std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return invalid_input(fmt::format("invalid IPv6 host: {}", text));
    auto inner = text.substr(1, text.size() - 2);
    bool ok = !inner.empty() && std::ranges::all_of(inner, [](char c) {
      return hex_value(c) >= 0 || c == ':' || c == '.';
    });
    if (!ok) return invalid_input(fmt::format("invalid IPv6 host: {}", text));
    std::string host;
    // Folded whatever the scheme, with the brackets kept: "[2001:DB8::1]" becomes "[2001:db8::1]".
    for (char c : text) host.push_back(lower(c));
    return host;
  }
  // Bytes beyond ASCII are refused here, not escaped or converted, while a percent sign passes and
  // stays undecoded.
  if (std::ranges::any_of(text, is_forbidden_host_char)) {
    return invalid_input(fmt::format("invalid host: {}", text));
  }
  std::string host(text);
  if (special) std::ranges::transform(host, host.begin(), lower);
  return host;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text) {
  if (text.empty()) return std::optional<std::uint16_t>();
  std::uint32_t port = 0;
  for (char c : text) {
    if (!is_digit(c)) return invalid_input(fmt::format("invalid port number: {}", text));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the number stays below 655360 and cannot overflow. Leading
    // zeros are accepted, "0080" being 80.
    if (port > 65535) return invalid_input(fmt::format("invalid port number: {}", text));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

// Leading and trailing blanks and control characters are dropped, tabs and line breaks
// anywhere removed, as browsers and URL libraries do.
std::string clean_input(std::string_view text) {
  while (!text.empty() && is_control_or_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_control_or_blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there and valid; otherwise the percent sign is copied as it stands, so
    // "100%" and "%zz" come back unchanged and decoding never fails.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Unlike escape, this also escapes the percent sign unless keep names it, so "%20" turns into
// "%2520" and decoding gives back exactly the text passed in.
std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  for (char c : text) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<Url> Url::parse(std::string_view input) {
  std::string text = clean_input(input);
  // The first colon must end a scheme, so "a/b:c" is refused, the slash not being a scheme
  // character.
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || !is_scheme(std::string_view(text).substr(0, colon))) {
    return invalid_input(fmt::format("relative URL without a base: {}", input));
  }
  Url url;
  url.scheme_ = text.substr(0, colon);
  std::ranges::transform(url.scheme_, url.scheme_.begin(), lower);
  bool special = is_special(url.scheme_);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  std::size_t fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment_ = escape(rest.substr(fragment_at + 1), Part::Fragment);
    rest = rest.substr(0, fragment_at);
  }
  std::size_t query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    url.query_ = escape(rest.substr(query_at + 1), Part::Query);
    rest = rest.substr(0, query_at);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t authority_end = rest.find('/');
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    url.has_authority_ = true;
    // The last @ ends the user info, so an earlier one belongs to it and is escaped: "a@b@h" is
    // the user "a%40b" at the host "h".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view user_info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The first colon splits name from password, so "u:p:q" has the password "p%3Aq".
      std::size_t split = user_info.find(':');
      url.username_ = escape(user_info.substr(0, split), Part::UserInfo);
      if (split != std::string_view::npos) {
        url.password_ = escape(user_info.substr(split + 1), Part::UserInfo);
      }
    }
    // A colon with a closing bracket after it lies inside an IPv6 address: "[::1]" has no port,
    // "[::1]:80" has port 80.
    std::size_t port_at = authority.rfind(':');
    if (port_at != std::string_view::npos &&
        authority.find(']', port_at) == std::string_view::npos) {
      QUARN_ASSIGN_OR_RETURN(url.port_, parse_port(authority.substr(port_at + 1)));
      authority = authority.substr(0, port_at);
    }
    QUARN_ASSIGN_OR_RETURN(url.host_, parse_host(authority, special));
    if (special && url.scheme_ != "file" && url.host_->empty()) {
      return invalid_input(fmt::format("empty host: {}", input));
    }
    if (url.scheme_ == "file" && (url.port_ || !url.username_.empty() || url.password_)) {
      return invalid_input(fmt::format("a file URL has no port or user: {}", input));
    }
    if (url.scheme_ == "file" && rest.empty()) rest = "/";
  } else if (url.scheme_ == "file") {
    url.has_authority_ = true;
    url.host_ = "";
  }

  if (rest.starts_with('/')) {
    url.path_ = remove_dot_segments(escape(rest, Part::Path));
  } else if (url.scheme_ == "file") {
    url.path_ = remove_dot_segments("/" + escape(rest, Part::Path));
  } else {
    url.path_ = escape(rest, Part::Path);  // an opaque path such as "C:\data" or "x@y"
  }
  return url;
}

Result<Url> Url::from_file_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return invalid_input(fmt::format("not an absolute path: {}", path.string()));
  }
  Url url;
  url.scheme_ = "file";
  url.has_authority_ = true;
  url.host_ = "";
  // The percent sign is not among the characters kept below, so a file named "a%20b" becomes
  // "a%2520b" and decodes to its own name again.
  std::string text = path.string();
  // Keep the characters that are plain in a path; escape those that would end it early.
  url.path_ = remove_dot_segments(percent_encode(text, "/!$&'()*+,;=:@"));
  return url;
}

std::string Url::decoded_path() const {
  return percent_decode(path_);
}

// Splits before decoding, so an escaped slash stays inside its segment: "/a%2Fb//c/" gives "a/b"
// and "c". Empty pieces are skipped.
std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path_.size()) {
    std::size_t end = path_.find('/', start);
    if (end == std::string::npos) end = path_.size();
    if (end > start) segments.push_back(percent_decode(path_.substr(start, end - start)));
    start = end + 1;
  }
  return segments;
}

// Absent and empty queries both give no pairs. A piece without an equals sign gets an empty value
// and empty pieces are skipped: "a=1&&b" gives (a, 1) and (b, ""). Repeated names are kept, in
// order.
std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query_) return pairs;
  auto decode_form = [](std::string_view piece) {
    // Pluses become blanks before decoding, so that an escaped plus survives: "a+b%2Bc" is "a
    // b+c".
    std::string plus_free(piece);
    std::ranges::replace(plus_free, '+', ' ');
    return percent_decode(plus_free);
  };
  std::string_view rest = *query_;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      pairs.emplace_back(decode_form(piece.substr(0, eq)),
                         eq == std::string_view::npos ? "" : decode_form(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return pairs;
}

Result<std::filesystem::path> Url::to_file_path() const {
  if (scheme_ != "file") return invalid_input(fmt::format("not a file URL: {}", to_string()));
  if (host_ && !host_->empty() && *host_ != "localhost") {
    return invalid_input(fmt::format("file URL with a remote host: {}", to_string()));
  }
  std::string decoded = decoded_path();
  // An escaped zero byte, "%00", shows up only after decoding and would cut the path short
  // wherever it is passed on as a C string.
  if (decoded.find('\0') != std::string::npos || !decoded.starts_with('/')) {
    return invalid_input(fmt::format("file URL without a usable path: {}", to_string()));
  }
  return std::filesystem::path(decoded);
}

Result<void> Url::set_scheme(std::string_view scheme) {
  if (!is_scheme(scheme)) return invalid_input(fmt::format("invalid scheme: {}", scheme));
  scheme_ = scheme;
  std::ranges::transform(scheme_, scheme_.begin(), lower);
  return {};
}

void Url::set_path(std::string_view path) {
  std::string escaped = escape(path, Part::Path);
  // Without the slash the path would run into the host when printed: host "h" and path "x" would
  // read as "hx".
  if (has_authority_ && !escaped.empty() && !escaped.starts_with('/')) escaped.insert(0, "/");
  path_ = escaped.starts_with('/') ? remove_dot_segments(escaped) : escaped;
}

// Empty text and nullopt differ: the first prints a lone question mark, the second nothing. A # in
// the text is escaped, so it cannot start a fragment.
void Url::set_query(std::optional<std::string_view> query) {
  if (query) {
    query_ = escape(*query, Part::Query);
  } else {
    query_.reset();
  }
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (fragment) {
    fragment_ = escape(*fragment, Part::Fragment);
  } else {
    fragment_.reset();
  }
}

std::string Url::to_string() const {
  std::string out = scheme_ + ":";
  if (has_authority_) {
    out += "//";
    // A password without a name still needs the @, as in ":pw@h".
    if (!username_.empty() || password_) {
      out += username_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    if (host_) out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  }
  // Without an authority a path starting with "//" would read as one on the way back.
  if (!has_authority_ && path_.starts_with("//")) out += "/.";
  // Parsing "x:/.//p" drops the dot segment again and gives back the path "//p".
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace base
