#pragma once

// SQL text to tokens with positions. The tokenizer reads the whole text in one pass
// (linear in its length), drops whitespace and comments, and follows the dialect's
// identifier rules. Characters that start no token are kept as `Char` tokens for the
// parser to refuse; only an unterminated quote or comment and invalid UTF-8 are errors.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/dialect.h"
#include "platform/query/parse_error.h"

namespace query {

enum class TokenKind {
  Eof,
  Word,                // text = the identifier; quote_style = its delimiter if quoted
  Number,              // text = the digits as written; long_number = the L suffix
  SingleQuotedString,  // text = the unescaped content
  DoubleQuotedString,  // text = the unescaped content
  NationalString,      // N'...'
  HexString,           // X'...' or 0x...; text = the digits, unchecked
  DollarQuotedString,  // $tag$...$tag$; text = the content, tag = the tag
  Placeholder,         // ?, ?1, $1, $name; text = as written
  Char,                // any other character; text = it
  Comma,
  SemiColon,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Period,
  Colon,
  DoubleColon,
  Assignment,  // :=
  Eq,
  DoubleEq,
  Neq,  // <> or != (text tells which)
  Lt,
  Gt,
  LtEq,
  GtEq,
  Spaceship,  // <=>
  Plus,
  Minus,
  Mul,
  Div,
  Mod,
  StringConcat,  // ||
  Pipe,
  Ampersand,
  Caret,
  Tilde,
  TildeAsterisk,
  ExclamationMarkTilde,
  ExclamationMarkTildeAsterisk,
  ExclamationMark,
  ShiftLeft,
  ShiftRight,
  Arrow,      // ->
  LongArrow,  // ->>
  RArrow,     // =>
  Backslash,
  Sharp,
  AtSign,
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;
  std::optional<char> quote_style;  // Word only
  bool long_number = false;         // Number only
  std::string tag;                  // DollarQuotedString only

  bool operator==(const Token&) const = default;

  // True for an unquoted word equal to `keyword` ignoring ASCII case (`keyword` is upper
  // case).
  bool is_keyword(std::string_view keyword) const;
  // The token as it would be written back ("EOF" for the end).
  std::string to_string() const;
};

// Where a token lies: its first and last-plus-one positions, and the same as byte offsets
// into the text. Two tokens are adjacent (nothing between them, not even whitespace) when
// the first one's `end_offset` equals the second one's `begin_offset`.
struct Span {
  Location start;
  Location end;
  size_t begin_offset = 0;
  size_t end_offset = 0;
};

struct TokenWithSpan {
  Token token;
  Span span;
};

// Tokenises all of `sql`. The list does not hold the end token; the parser adds it.
ParseResult<std::vector<TokenWithSpan>> tokenize(const Dialect& dialect, std::string_view sql);

}  // namespace query
