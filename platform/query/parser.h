#pragma once

// Tokens to syntax tree. The parser reads one statement (or one expression, or one data
// type) from the front of a token list and stops there: what follows is left unread, and
// `position()` tells where it stopped so that a caller can refuse trailing text or ignore
// it. The parser never backtracks, so its work is linear in the number of tokens.
//
// Nesting is bounded: every expression level, operator chain link, subquery and nested
// type counts towards `max_depth`, and every recursive descent (not chain links) towards
// `max_nesting`; passing either is a RecursionLimitExceeded error. So a parsed tree is
// never deeper than `max_depth`, walking it recursively is safe, and the parser's own
// stack use stays within about `max_nesting` times a few kilobytes.
//
// A Parser is used by one thread at a time; it owns its tokens.

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/query/ast.h"
#include "platform/query/data_type.h"
#include "platform/query/dialect.h"
#include "platform/query/parse_error.h"
#include "platform/query/tokenizer.h"

namespace query {

struct ParserOptions {
  // The deepest tree the parser builds (each level of nesting and each link of an
  // operator chain counts one).
  size_t max_depth = kMaxExpressionDepth;
  // The deepest recursion of the parser itself: parentheses, prefix operators, function
  // arguments, CASE, subqueries, nested types. Each level costs a few kilobytes of stack.
  size_t max_nesting = 100;
};

class Parser {
 public:
  explicit Parser(std::vector<TokenWithSpan> tokens, ParserOptions options = {});

  // Tokenises `sql` with `dialect`; a tokenizer error is returned as such.
  static ParseResult<Parser> from_sql(const Dialect& dialect, std::string_view sql,
                                      ParserOptions options = {});

  // A query: SELECT, VALUES, set operations and parenthesised queries, with ORDER BY,
  // LIMIT and OFFSET. Stops after the statement (before a ';' or anything else).
  ParseResult<Statement> parse_statement();
  ParseResult<Query> parse_query();
  ParseResult<Expr> parse_expr();
  ParseResult<DataType> parse_data_type();

  // The index of the first token not read.
  size_t position() const { return index_; }
  // The first token not read (the end token when all were read).
  const TokenWithSpan& peek_token() const;
  bool at_end() const { return peek().kind == TokenKind::Eof; }

 private:
  class DepthGuard;

  const Token& peek(size_t ahead = 0) const;
  Location location(size_t ahead = 0) const;
  void advance() { ++index_; }
  bool peek_keyword(std::string_view keyword, size_t ahead = 0) const;
  bool consume(TokenKind kind);
  bool consume_keyword(std::string_view keyword);
  ParseResult<void> expect(TokenKind kind, std::string_view what);
  ParseResult<void> expect_keyword(std::string_view keyword);
  ParseResult<void> expect_gt();
  std::unexpected<ParserError> expected(std::string_view what) const;

  ParseResult<Expr> parse_subexpr(int precedence);
  ParseResult<Expr> parse_prefix();
  ParseResult<Expr> parse_prefix_word();
  ParseResult<Expr> parse_infix(Expr left, int precedence);
  int next_precedence() const;

  ParseResult<Expr> parse_identifier_expr();
  ParseResult<Expr> parse_function(ObjectName name);
  ParseResult<FunctionArg> parse_function_arg();
  ParseResult<Expr> parse_parenthesised();
  ParseResult<Expr> parse_in(Expr left, bool negated);
  ParseResult<Expr> parse_subscript(Expr left);
  ParseResult<Expr> parse_case();
  ParseResult<Expr> parse_cast(Cast::Kind kind);
  ParseResult<Expr> parse_exists(bool negated);
  ParseResult<Expr> parse_extract();
  ParseResult<Expr> parse_ceil_floor(bool ceil);
  ParseResult<Expr> parse_position();
  ParseResult<Expr> parse_substring();
  ParseResult<Expr> parse_trim();
  ParseResult<Expr> parse_overlay();
  ParseResult<Expr> parse_convert();
  ParseResult<Expr> parse_interval();
  ParseResult<Expr> parse_array(bool named);
  ParseResult<Expr> parse_dictionary();
  ParseResult<std::vector<Expr>> parse_expr_list(TokenKind close);
  ParseResult<Ident> parse_identifier();
  ParseResult<ObjectName> parse_object_name();
  ParseResult<Value> parse_string_value();
  ParseResult<uint64_t> parse_unsigned();
  ParseResult<DataType> parse_data_type_inner();

  ParseResult<SetExpr> parse_set_expr(int precedence);
  ParseResult<SetExpr> parse_set_term();
  ParseResult<Select> parse_select();
  ParseResult<SelectItem> parse_select_item();
  ParseResult<TableFactor> parse_table_factor();
  ParseResult<std::optional<Ident>> parse_optional_alias(bool table);

  std::vector<TokenWithSpan> tokens_;
  size_t index_ = 0;
  size_t depth_ = 0;
  size_t nesting_ = 0;
  ParserOptions options_;
};

// Tokenises `sql` and parses its first statement; the text after it is not parsed (but
// was tokenised, so it must be valid tokens). `rest_offset`, when given, receives the byte
// offset of the first token after the statement (the text's size when there is none).
ParseResult<Statement> parse_first_statement(const Dialect& dialect, std::string_view sql,
                                             size_t* rest_offset = nullptr);

// Tokenises and parses `sql` as one expression that must make up the whole text.
ParseResult<Expr> parse_expression(const Dialect& dialect, std::string_view sql);

}  // namespace query
