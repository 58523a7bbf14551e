#pragma once

// Statement parsing for the engine's own SQL texts (filters, expressions). The engine
// parses with a dialect of its own: only backquotes delimit identifiers, so a word in
// double quotes is a string literal; every other choice is the parser's default.

#include <string_view>

#include "platform/query/ast.h"
#include "platform/query/dialect.h"
#include "quarn-core/error.h"

namespace quarn_sql {

class QuarnDialect final : public query::Dialect {
 public:
  std::string_view name() const override { return "QuarnDialect"; }
  bool is_delimited_identifier_start(char32_t c) const override { return c == '`'; }
};

// Tokenises `text` with QuarnDialect, merges runs of adjacent '=' tokens into one (so
// `a == 1` means equality however it was split) and parses one statement. Tokenizer and
// parser errors are `InvalidInput` errors: `refusal` followed by the parser's text
// ("sql parser error: ...").
//
// The whole text must be that one statement, optionally closed by one ';': anything else
// after it (a second statement after ';' included) is refused as `InvalidInput` naming the
// text, because a caller that asked for one predicate must never act on part of what was
// written.
// `shown` is the text an error names (the caller's own part of a wrapped text); empty means
// `text` itself.
quarn_core::Result<query::Statement> parse_sql_statement(std::string_view text,
                                                         std::string_view shown = {},
                                                         std::string_view refusal = {});

}  // namespace quarn_sql
