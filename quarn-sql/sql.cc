#include "quarn-sql/sql.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/base/immortal.h"
#include "platform/query/parser.h"
#include "platform/query/tokenizer.h"

namespace quarn_sql {
namespace {

using quarn_core::QuarnError;

// A tokenizer or parser error: the caller's text does not parse, which is its input's
// fault. The message is `refusal` followed by the parser's own text.
QuarnError parser_error(const query::ParserError& error, std::string_view refusal,
                        quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return quarn_core::invalid_input_error_owned(std::string(refusal) + error.to_string(), where);
}

}  // namespace

quarn_core::Result<query::Statement> parse_sql_statement(std::string_view text,
                                                         std::string_view shown,
                                                         std::string_view refusal) {
  static const base::Immortal<QuarnDialect> dialect;
  auto tokens = query::tokenize(*dialect, text);
  if (!tokens) return std::unexpected(parser_error(tokens.error(), refusal));

  std::vector<query::TokenWithSpan> merged;
  merged.reserve(tokens->size());
  for (auto& token : *tokens) {
    if (token.token.kind == query::TokenKind::Eq && !merged.empty() &&
        merged.back().token.kind == query::TokenKind::Eq) {
      continue;
    }
    merged.push_back(std::move(token));
  }
  // A statement may end with one ';' and nothing after it: that drops no text.
  std::vector<query::TokenKind> kinds;
  kinds.reserve(merged.size());
  for (const auto& token : merged) kinds.push_back(token.token.kind);
  query::Parser parser(std::move(merged));
  auto statement = parser.parse_statement();
  if (!statement) return std::unexpected(parser_error(statement.error(), refusal));
  size_t rest = parser.position();
  if (rest < kinds.size() && kinds[rest] == query::TokenKind::SemiColon) ++rest;
  if (rest < kinds.size() && kinds[rest] != query::TokenKind::Eof) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        "Only one statement is accepted, found more text after it: " +
        std::string(shown.empty() ? text : shown)));
  }
  return std::move(*statement);
}

}  // namespace quarn_sql
