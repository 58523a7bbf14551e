/*
 * Feeds short SQL texts to the tokenizer and compares the tokens, source positions or error
 * messages that come back. Tests that care only about tokens go through a helper that drops the
 * spans, and the table of forms then renders the tokens to one line of text. The position and
 * error tests call tokenize directly, because they need the spans or the error itself.
 */
#include "platform/query/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/query/test_dialect.h"

namespace query {
namespace {

using testing::BackquoteDialect;

// A failure is recorded but does not stop the test: the caller gets an empty vector, so callers
// that index the result assert its size first.
std::vector<Token> tokens_of(const Dialect& dialect, std::string_view sql) {
  auto result = tokenize(dialect, sql);
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  std::vector<Token> out;
  if (result) {
    for (auto& t : *result) out.push_back(t.token);
  }
  return out;
}

// The single space between tokens makes the boundaries visible: "1abc" rendered as "1 abc" shows
// two tokens.
std::string render(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t.to_string();
  }
  return out;
}

// Expected texts are the rendered form, not the source spelling: 0xFF comes back as X'FF', and
// comments vanish. An e with no exponent digits is not part of the number, so 7e gives 7 and e.
// After a word the dot stands alone, so a.b.5 ends in ". 5" although a free-standing .5 is one
// token.
TEST(Tokenizer, Forms) {
  BackquoteDialect d;
  struct Case {
    std::string sql;
    std::string tokens;
  } cases[] = {
      {"a==1 AND b<>2 OR c!=3", "a == 1 AND b <> 2 OR c != 3"},
      {"x<=>1 <= >= << >> -> ->> => :: := ~* !~ !~*",
       "x <=> 1 <= >= << >> -> ->> => :: := ~* !~ !~*"},
      {"1e5 .5 1.5e-3 123L 7e", "1e5 .5 1.5e-3 123L 7 e"},
      {"X'0A' x'abc' 0xFF N'n'", "X'0A' X'abc' X'FF' N'n'"},
      {"X'a''b'", "X'a''b'"},
      {"'it''s' \"say \"\"hi\"\"\"", "'it''s' \"say \"\"hi\"\"\""},
      {"`a b`.`c``d`", "`a b` . `c``d`"},
      {"a.b.5", "a . b . 5"},
      {"1abc", "1 abc"},
      {"$1 ? ?2 $name $$dollar$$ $t$x$t$", "$1 ? ?2 $name $$dollar$$ $t$x$t$"},
      {"a -- comment\n/* block /* nested */ */ b", "a b"},
      {"café #tmp @v a$b _x", "café #tmp @v a$b _x"},
      {"a € b", "a € b"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(tokens_of(d, c.sql)), c.tokens) << c.sql;
}

TEST(Tokenizer, DialectDecidesWhatDoubleQuotesMean) {
  auto quoted = tokens_of(BackquoteDialect(), "\"a b\"");
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_EQ(quoted[0].kind, TokenKind::DoubleQuotedString);
  EXPECT_EQ(quoted[0].text, "a b");

  auto generic = tokens_of(GenericDialect(), "\"a b\"");
  ASSERT_EQ(generic.size(), 1u);
  EXPECT_EQ(generic[0].kind, TokenKind::Word);
  EXPECT_EQ(generic[0].quote_style, '"');
}

// Three space-separated pieces give four tokens, since 9lives splits into the number and the word
// lives.
TEST(Tokenizer, UnicodeLettersStartIdentifiersButDigitsDoNot) {
  auto t = tokens_of(BackquoteDialect(), "数据 Ωmega 9lives");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].kind, TokenKind::Word);
  EXPECT_EQ(t[0].text, "数据");
  EXPECT_EQ(t[1].text, "Ωmega");
  EXPECT_EQ(t[2].kind, TokenKind::Number);
  EXPECT_EQ(t[3].text, "lives");
}

TEST(Tokenizer, PositionsAndAdjacency) {
  // The second line starts with two spaces, so the string opens at column 3; its three characters
  // fill columns 3 to 5, and the exclusive end is column 6.
  auto result = tokenize(BackquoteDialect(), "a = =\n  'é' ==");
  ASSERT_TRUE(result);
  const auto& t = *result;
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].span.start, (Location{1, 1}));
  EXPECT_EQ(t[2].span.start, (Location{1, 5}));
  EXPECT_EQ(t[3].span.start, (Location{2, 3}));
  EXPECT_EQ(t[3].span.end, (Location{2, 6}));  // columns count characters, not bytes
  EXPECT_EQ(t[4].span.start, (Location{2, 7}));
  EXPECT_EQ(t[4].token.kind, TokenKind::DoubleEq);
  // "= =" are two tokens with a space between them: not adjacent.
  EXPECT_NE(t[1].span.end_offset, t[2].span.begin_offset);
  EXPECT_EQ(t[3].span.end_offset - t[3].span.begin_offset, 4u);  // quotes and two bytes
}

// Unterminated constructs are reported where they open, not where the input ends; for X'1 that is
// the quote at column 5, not the X before it. The byte cases are a lead byte cut short, an encoded
// surrogate and an overlong form.
TEST(Tokenizer, Errors) {
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"a = 'abc", "Unterminated string literal at Line: 1, Column: 5"},
      {"a = \"abc", "Unterminated string literal at Line: 1, Column: 5"},
      {"`abc", "Expected close delimiter '`' before EOF. at Line: 1, Column: 1"},
      {"a /* x", "Unexpected EOF while in a multi-line comment at Line: 1, Column: 3"},
      {"$$ abc", "Unterminated dollar-quoted string at Line: 1, Column: 1"},
      {"a\n = X'1", "Unterminated string literal at Line: 2, Column: 5"},
      {std::string("a \xC3"), "Invalid UTF-8 in SQL text at Line: 1, Column: 3"},
      {std::string("\xED\xA0\x80"), "Invalid UTF-8 in SQL text at Line: 1, Column: 1"},
      {std::string("\xC0\xAF"), "Invalid UTF-8 in SQL text at Line: 1, Column: 1"},
  };
  for (const Case& c : cases) {
    auto result = tokenize(BackquoteDialect(), c.sql);
    // Must be fatal, as the lines below read an error that exists only when tokenizing failed.
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind(), ParserError::Kind::Tokenizer);
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace query
