/*
 * Builds, checks and takes apart object paths, each held as one string of encoded parts joined by
 * "/". Raw text passes through `encode_part`, while `parse` checks text that is already encoded
 * and keeps it unchanged. URL paths are decoded and local paths resolved before they join the raw
 * route, and `to_filesystem_path` goes the other way, decoding each part. Since a "/" inside a
 * part is always encoded, the remaining methods can search, compare and cut the string at "/"
 * without decoding anything.
 */
#include "platform/objstore/path.h"

#include <system_error>

#include "platform/cloud/url.h"

namespace objstore {

namespace {

constexpr char kDelimiter = '/';

// Characters a part never holds unencoded: the delimiter, controls, and those that some
// stores or shells treat specially.
bool must_encode(unsigned char c) {
  // Bytes from 0x80 up are not flagged here; callers judge them by the UTF-8 check instead.
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/':
    case '\\':
    case '%':
    case '#':
    case '?':
    case '*':
    case '"':
    case '<':
    case '>':
    case '|':
    case '{':
    case '}':
    case '[':
    case ']':
    case '^':
    case '`':
    case '~':
      return true;
    default:
      return false;
  }
}

// The length of the UTF-8 sequence at `i`, or 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  unsigned char c = s[i];
  // The high bits of the lead byte give the length: 0xe2 >> 4 is 0xe, so 3. A continuation byte
  // (0x80 to 0xbf) fits no pattern and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, which also keeps the loop below
  // within bounds.
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  }
  // The leads 0xc0 and 0xc1 would spell an ASCII character in two bytes; 0xc0 0xaf, for one, would
  // be a second form of "/".
  if (len == 2 && c < 0xc2) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // With `<=`, a trailing delimiter yields a last empty segment: "a/" gives "a" and "", and empty
  // text gives one empty segment. Callers must handle those. The views point into `text`, which
  // has to outlive them.
  while (start <= text.size()) {
    size_t end = text.find(kDelimiter, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string encode_part(std::string_view raw) {
  // A dot is not escaped in general, so only a part that is wholly "." or ".." needs this; "..."
  // stays as it is.
  if (raw == ".") return "%2E";
  if (raw == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A lead of plain ASCII that needs no escape, most often the whole part, is copied at once.
  size_t plain = 0;
  while (plain < raw.size() && static_cast<unsigned char>(raw[plain]) < 0x80 &&
         !must_encode(static_cast<unsigned char>(raw[plain])))
    ++plain;
  if (plain == raw.size()) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  out.append(raw.substr(0, plain));
  // Bytes that are no part of a UTF-8 sequence are encoded too, so that every path
  // `from` and `child` make is one `parse` accepts.
  for (size_t i = plain; i < raw.size();) {
    unsigned char c = raw[i];
    size_t len = utf8_sequence(raw, i);
    // A valid multi-byte sequence is copied whole, while a stray 0xff becomes "%FF" and the scan
    // resumes at the next byte. "%" is escaped as well, so encoding twice changes the text:
    // "a%2Fb" would become "a%252Fb".
    if (len == 0 || (len == 1 && must_encode(c))) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    } else {
      out.append(raw.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::expected<Path, PathError> Path::parse(std::string_view text) {
  std::string_view body = text;
  // At most one delimiter goes from each end, so "/a/" is "a", but "//a" still starts with an
  // empty segment and is refused below.
  if (!body.empty() && body.front() == kDelimiter) body.remove_prefix(1);
  if (!body.empty() && body.back() == kDelimiter) body.remove_suffix(1);
  if (body.empty()) return Path();
  if (!valid_utf8(body)) {
    return std::unexpected(
        PathError(PathErrorKind::NonUnicode, std::string(text), "invalid utf-8 sequence"));
  }
  for (std::string_view segment : split(body)) {
    if (segment.empty()) {
      return std::unexpected(PathError(PathErrorKind::EmptySegment, std::string(text)));
    }
    if (segment == "." || segment == "..") {
      return std::unexpected(
          PathError(PathErrorKind::BadSegment, std::string(text), fmt_segment_error(segment)));
    }
    for (unsigned char c : segment) {
      // "%" is let through because the text is already encoded, and it is stored without being
      // encoded again.
      if (c != '%' && must_encode(c)) {
        return std::unexpected(PathError(PathErrorKind::BadSegment, std::string(text),
                                         illegal_character_error(segment, c)));
      }
    }
  }
  return Path(std::string(body));
}

std::string Path::fmt_segment_error(std::string_view segment) {
  return "Path segment \"" + std::string(segment) + "\" is a relative reference";
}

std::string Path::illegal_character_error(std::string_view segment, unsigned char c) {
  std::string shown = c < 0x20 || c == 0x7f ? "control character" : std::string(1, char(c));
  return "Path segment \"" + std::string(segment) + "\" contained illegal character " + shown;
}

Path Path::from(std::string_view text) {
  std::string raw;
  for (std::string_view segment : split(text)) {
    if (segment.empty()) continue;
    if (!raw.empty()) raw.push_back(kDelimiter);
    raw += encode_part(segment);
  }
  return Path(std::move(raw));
}

Path Path::from_parts(const std::vector<std::string_view>& raw_parts) {
  Path out;
  for (std::string_view part : raw_parts) {
    // Empty parts are dropped before `child`, which would otherwise append a bare delimiter.
    if (!part.empty()) out = out.child(part);
  }
  return out;
}

std::expected<Path, PathError> Path::from_url_path(std::string_view url_path) {
  // Decoding comes before splitting, so an escaped "/" in the URL separates parts: "a%2Fb" becomes
  // the two parts "a" and "b".
  std::string decoded = cloud::percent_decode(url_path);
  // `from` would escape invalid bytes rather than refuse them, so they have to be caught first.
  if (!valid_utf8(decoded)) {
    return std::unexpected(
        PathError(PathErrorKind::NonUnicode, std::string(url_path), "invalid utf-8 sequence"));
  }
  return from(decoded);
}

std::expected<Path, PathError> Path::from_absolute_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(PathError(PathErrorKind::InvalidPath, path.string()));
  }
  std::vector<std::string> parts;
  for (const auto& component : path.relative_path()) {
    std::string text = component.string();
    // A trailing slash in a local path shows up as an empty last component.
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      // At the top, ".." has nothing to remove and is ignored: "/a/../../b" ends as "b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!valid_utf8(text)) {
      return std::unexpected(
          PathError(PathErrorKind::NonUnicode, path.string(), "invalid utf-8 sequence"));
    }
    parts.push_back(std::move(text));
  }
  Path out;
  for (const auto& part : parts) out = out.child(part);
  return out;
}

std::expected<Path, PathError> Path::from_filesystem_path(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload taking `ec` reports a missing path as a value instead of throwing.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected(PathError(PathErrorKind::Canonicalize, path.string(), ec.message()));
  }
  return from_absolute_path(canonical);
}

std::expected<std::filesystem::path, PathError> Path::to_filesystem_path(
    const std::filesystem::path& root) const {
  std::filesystem::path out = root;
  for (std::string_view part : parts()) {
    std::string decoded = cloud::percent_decode(part);
    // The test has to follow decoding, since "%2E%2E" only turns into ".." there. A decoded "/"
    // would add levels, or replace `out` altogether if it came first, because `/=` with an
    // absolute path discards the left side.
    if (decoded.empty() || decoded == "." || decoded == ".." ||
        decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos) {
      return std::unexpected(PathError(PathErrorKind::InvalidPath, raw_));
    }
    out /= decoded;
  }
  return out;
}

std::vector<std::string_view> Path::parts() const {
  // `split` would return one empty part for the root. The views returned point into this path and
  // are valid only while it lives unchanged.
  if (raw_.empty()) return {};
  return split(raw_);
}

std::string_view Path::filename() const {
  std::string_view view = raw_;
  size_t slash = view.rfind(kDelimiter);
  return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

std::string_view Path::extension() const {
  std::string_view name = filename();
  size_t dot = name.rfind('.');
  // ".profile" and "name." have no extension, while "x.tar.gz" has "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot + 1);
}

Path Path::child(std::string_view raw_part) const {
  std::string encoded = encode_part(raw_part);
  if (raw_.empty()) return Path(std::move(encoded));
  std::string joined;
  joined.reserve(raw_.size() + 1 + encoded.size());
  joined.append(raw_).push_back(kDelimiter);
  joined.append(encoded);
  return Path(std::move(joined));
}

Path Path::ancestor(size_t count) const {
  if (count == 0) return Path();
  size_t pos = 0;
  // Looks for the delimiter that ends part number `count`. For "a/b/c" and 2, the delimiters are
  // at 1 and 3, giving "a/b"; running out of delimiters means the path has no more than `count`
  // parts.
  for (size_t seen = 1;; ++seen) {
    size_t next = raw_.find(kDelimiter, pos);
    if (next == std::string::npos) return *this;
    if (seen == count) return Path(raw_.substr(0, next));
    pos = next + 1;
  }
}

bool Path::prefix_matches(const Path& prefix) const {
  if (prefix.raw_.empty()) return true;
  if (raw_.size() < prefix.raw_.size()) return false;
  if (raw_.compare(0, prefix.raw_.size(), prefix.raw_) != 0) return false;
  // The match must end at a part boundary, so "a/b" is a prefix of "a/b/c" but not of "a/bc".
  return raw_.size() == prefix.raw_.size() || raw_[prefix.raw_.size()] == kDelimiter;
}

std::expected<Path, PathError> Path::strip_prefix(const Path& prefix) const {
  if (!prefix_matches(prefix)) {
    return std::unexpected(PathError(PathErrorKind::PrefixMismatch, raw_, prefix.raw_));
  }
  // The root and equal paths are handled apart because the final cut also skips a delimiter, which
  // neither has. "a/b/c" without "a" starts at 2 and gives "b/c".
  if (prefix.raw_.empty()) return *this;
  if (raw_.size() == prefix.raw_.size()) return Path();
  return Path(raw_.substr(prefix.raw_.size() + 1));
}

}  // namespace objstore
