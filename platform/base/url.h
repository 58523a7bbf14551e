#pragma once

// URLs of table locations and object stores: "s3://bucket/path?x=1", "file:///data/t",
// "memory:///", "gs://bucket/a", "az://container/b". A value type; thread-compatible.
//
// Parsing follows the usual rules of URL parsers for these shapes: the scheme is lower-cased;
// "scheme://authority" gives a user, a password, a host and a port; the path, query and
// fragment keep their percent-escapes, and characters that may not appear raw (blanks,
// quotes, angle brackets, non-ASCII bytes) are escaped. A hierarchical path has its "."
// and ".." segments resolved. A text without a scheme does not parse: callers treat it as
// a local path. So does a one-letter scheme, by convention: "C:\data" and "C:/data" parse
// with the scheme "c", and `has_drive_letter_scheme` tells a caller to treat them as local
// Windows paths.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace base {

class Url {
 public:
  // InvalidInput when `text` has no valid scheme, a bad port or a bad host.
  static Result<Url> parse(std::string_view text);

  // "file://" URL of an absolute local path; InvalidInput for a relative path.
  static Result<Url> from_file_path(const std::filesystem::path& path);

  const std::string& scheme() const { return scheme_; }
  bool has_drive_letter_scheme() const { return scheme_.size() == 1; }
  // True when the text had "//" after the scheme (file URLs always have it).
  bool has_authority() const { return has_authority_; }
  const std::string& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }
  // Absent without an authority; empty for "file:///x" and "memory:///".
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The path as written (percent-escaped): "/a/b%20c", "" for "s3://bucket".
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The path with escapes decoded.
  std::string decoded_path() const;
  // The path split at "/", empty segments dropped, each decoded.
  std::vector<std::string> path_segments() const;
  // Pairs of the query in form encoding ("a=1&b=x+y"): "+" is a blank, escapes decoded,
  // empty pieces skipped, a piece without "=" has the empty value.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // The local path of a "file" URL whose host is empty or "localhost"; InvalidInput
  // otherwise (another scheme or host, a relative path, an escaped NUL).
  Result<std::filesystem::path> to_file_path() const;

  Result<void> set_scheme(std::string_view scheme);
  void set_path(std::string_view path);  // escaped as parsing would
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);

  std::string to_string() const;

  bool operator==(const Url&) const = default;

 private:
  Url() = default;

  std::string scheme_;
  bool has_authority_ = false;
  std::string username_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Decodes "%XY" escapes; a "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);

// Escapes every byte except ASCII letters, digits and "-._~" (and those in `keep`).
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace base
