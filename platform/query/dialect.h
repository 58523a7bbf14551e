#pragma once

// The dialect hook of the tokenizer and parser: which characters start and continue an
// unquoted identifier, and which quote characters delimit an identifier. Everything else
// (keywords, operators, literal syntax, precedence) is the parser's own and the same for
// every dialect.
//
// Dialects are immutable and thread-safe; the tokenizer and parser hold a reference, so a
// dialect must outlive them.

#include <string_view>

namespace query {

// True for the characters with the Unicode Alphabetic property (letters of every script,
// ASCII letters included).
bool is_unicode_alphabetic(char32_t c);

class Dialect {
 public:
  virtual ~Dialect() = default;

  // The dialect's debug name.
  virtual std::string_view name() const = 0;

  // Default: a letter, '_', '#' or '@'.
  virtual bool is_identifier_start(char32_t c) const;
  // Default: a letter, an ASCII digit, '_', '#', '$' or '@'.
  virtual bool is_identifier_part(char32_t c) const;
  // Whether `c` opens a quoted identifier closed by the same character. Default: a double
  // quote or a backquote. A double quote that does not open an identifier opens a string.
  virtual bool is_delimited_identifier_start(char32_t c) const;
};

// The parser's defaults for all three choices.
class GenericDialect final : public Dialect {
 public:
  std::string_view name() const override { return "GenericDialect"; }
};

}  // namespace query
