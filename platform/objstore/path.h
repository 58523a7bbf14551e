#pragma once

// Object paths: the name of an object inside a store, a sequence of non-empty parts joined
// by "/". Each part is held in its encoded form, in which "/" and the characters that the
// cloud stores advise against are percent-encoded, and the parts "." and ".." are written
// "%2E" and "%2E%2E", so no path can climb out of its store. Immutable value type.

#include <compare>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objstore/error.h"

namespace objstore {

// One part in the encoded form (see above).
std::string encode_part(std::string_view raw);

class Path {
 public:
  // The empty path: the root of a store.
  Path() = default;

  // Text that is already in the encoded form, such as a location a store listed. A leading
  // and a trailing "/" are ignored; an empty segment is EmptySegment; ".", ".." or a
  // character that must be encoded is BadSegment ("%" is accepted as part of an escape);
  // invalid UTF-8 is NonUnicode.
  static std::expected<Path, PathError> parse(std::string_view text);

  // Raw text split at "/", empty segments dropped, every segment encoded. Never fails:
  // bytes that are not UTF-8 are percent-encoded like the characters that must be, so a
  // path made here (or by `child`) always passes `parse`.
  static Path from(std::string_view text);
  static Path from_parts(const std::vector<std::string_view>& raw_parts);

  // The path of a URL (percent-escapes decoded first), split as `from` does.
  static std::expected<Path, PathError> from_url_path(std::string_view url_path);

  // An absolute local path, "." and ".." resolved lexically, without the file system.
  // A relative path is InvalidPath; a component that is not UTF-8 is NonUnicode.
  static std::expected<Path, PathError> from_absolute_path(const std::filesystem::path& path);

  // A local path canonicalised through the file system (it must exist): Canonicalize on
  // failure, then as `from_absolute_path`.
  static std::expected<Path, PathError> from_filesystem_path(const std::filesystem::path& path);

  // The local file name of this path below `root` ("/" for absolute object paths), parts
  // decoded. A part that decodes to ".", ".." or holds "/" or NUL is InvalidPath.
  std::expected<std::filesystem::path, PathError> to_filesystem_path(
      const std::filesystem::path& root = "/") const;

  const std::string& as_str() const { return raw_; }
  bool is_root() const { return raw_.empty(); }
  std::vector<std::string_view> parts() const;
  // The last part, encoded; empty for the root.
  std::string_view filename() const;
  // The text after the last "." of the file name, when there is one and it is not the first
  // character.
  std::string_view extension() const;

  // This path with one more part; `raw_part` is encoded, so "a/b" stays one part "a%2Fb".
  Path child(std::string_view raw_part) const;
  // The first `count` parts of this path (all of them when it has fewer).
  Path ancestor(size_t count) const;
  // True when every part of `prefix` is a leading part of this path.
  bool prefix_matches(const Path& prefix) const;
  // The parts after `prefix`, as a path; PrefixMismatch when `prefix` does not match.
  std::expected<Path, PathError> strip_prefix(const Path& prefix) const;

  auto operator<=>(const Path&) const = default;
  bool operator==(const Path&) const = default;

 private:
  explicit Path(std::string raw) : raw_(std::move(raw)) {}
  static std::string fmt_segment_error(std::string_view segment);
  static std::string illegal_character_error(std::string_view segment, unsigned char c);
  std::string raw_;
};

}  // namespace objstore
