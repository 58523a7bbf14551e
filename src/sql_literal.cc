/*
 * Escaping and quoting are separate layers: `path_or_below_filter` escapes the path, appends a
 * live `%`, then quotes the finished pattern. Escaping after the append would turn that `%` into a
 * literal character.
 */
#include "src/sql_literal.h"

#include <filesystem>

namespace zelvo_client {

namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;

}  // namespace

std::string sql_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) out.push_back(kLikeEscape);
    out.push_back(c);
  }
  return out;
}

std::string path_or_below_filter(std::string_view column, std::string_view path) {
  const std::string col(column);
  const std::string equals = col + " = " + sql_string_literal(path);
  // Must come before the calls to `path.back()`, which is undefined on an empty view.
  if (path.empty()) return equals;
  std::string pattern = like_escape(path);
  if (path.back() != kSeparator) pattern.push_back(kSeparator);
  pattern.push_back('%');
  // For `/a_b` the pattern is `/a^_b/%`: the escaped `_` matches itself, the final `%` matches
  // what follows the separator.
  const std::string like = col + " LIKE " + sql_string_literal(pattern) + " ESCAPE " +
                           sql_string_literal(std::string_view(&kLikeEscape, 1));
  // A path ending in a separator names a folder; the pattern already takes the path itself.
  if (path.back() == kSeparator) return like;
  return equals + " OR " + like;
}

}  // namespace zelvo_client
