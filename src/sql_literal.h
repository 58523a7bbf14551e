#pragma once

// Texts placed in filter and update expressions. Every path or folder the commands put in
// SQL goes through these, so that quotes and LIKE wildcards in file names match literally.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace zelvo_client {

// The escape character of every LIKE pattern written here. Not a backslash: that is a
// path separator on some systems and would have to be doubled in every pattern.
inline constexpr char kLikeEscape = '^';

// `text` as a string literal: enclosed in single quotes, each single quote doubled.
std::string sql_string_literal(std::string_view text);

// `text` as the literal part of a LIKE pattern under `kLikeEscape`: each `%`, `_` and
// `kLikeEscape` is preceded by `kLikeEscape`. Not quoted.
std::string like_escape(std::string_view text);

// A filter on the text column `column` that holds for `path` itself and for every path
// inside it, and for nothing else: "<column> = '<path>' OR <column> LIKE
// '<path><separator>%' ESCAPE '^'", or the LIKE alone (with no separator added) when
// `path` already ends in a separator. The empty path has nothing inside it.
//
// A sibling whose name merely starts with the same text (".../2023-summer" beside
// ".../2023", ".../a.jpg.png" beside ".../a.jpg") is not selected. Texts that are not
// valid UTF-8 give a filter that the engine refuses to parse.
std::string path_or_below_filter(std::string_view column, std::string_view path);

}  // namespace zelvo_client
