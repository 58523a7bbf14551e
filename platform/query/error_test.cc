/*
 * Pins down the texts and accessors that query errors promise to callers. Each test builds errors
 * through the static factories and reads them back through kind, to_string, message and the
 * accessors for nested data. The cases move from flat errors to wrapped parser errors, context
 * chains, external payloads and the recorded source location. The strings are compared whole, so a
 * change of wording or letter case in an error text fails here.
 */
#include "platform/query/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace query {
namespace {

TEST(QueryError, DisplayPrefixes) {
  struct Case {
    QueryError error;
    ErrorKind kind;
    std::string text;
  };
  // The prefixes are not uniform, so each is spelled out in full: "Join Error" has a capital E,
  // while "Schema error" does not.
  const Case cases[] = {
      {QueryError::arrow("bad"), ErrorKind::Arrow, "Arrow error: bad"},
      {QueryError::schema("bad"), ErrorKind::Schema, "Schema error: bad"},
      {QueryError::execution("bad"), ErrorKind::Execution, "Execution error: bad"},
      {QueryError::plan("bad"), ErrorKind::Plan, "Error during planning: bad"},
      {QueryError::configuration("bad"), ErrorKind::Configuration,
       "Invalid or Unsupported Configuration: bad"},
      {QueryError::not_implemented("bad"), ErrorKind::NotImplemented,
       "This feature is not implemented: bad"},
      {QueryError::object_store("bad"), ErrorKind::ObjectStore, "Object Store error: bad"},
      {QueryError::io("bad"), ErrorKind::IO, "IO error: bad"},
      {QueryError::internal("bad"), ErrorKind::Internal, "Internal error: bad"},
      {QueryError::join("bad"), ErrorKind::Join, "Join Error: bad"},
      {QueryError::resources_exhausted("bad"), ErrorKind::ResourcesExhausted,
       "Resources exhausted: bad"},
      {QueryError::substrait("bad"), ErrorKind::Substrait, "Substrait error: bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The message stays free of the prefix that to_string adds.
    EXPECT_EQ(c.error.message(), "bad");
  }
}

TEST(QueryError, ParserErrorKeepsItsTextAndPosition) {
  // The empty braces give no position, so the text ends without an "at Line" part.
  auto e = QueryError::sql(ParserError::parser("Expected: an expression, found: EOF", {}));
  EXPECT_EQ(e.kind(), ErrorKind::SqlParser);
  EXPECT_EQ(e.to_string(), "SQL error: sql parser error: Expected: an expression, found: EOF");
  // Stops the test on null, because the next check dereferences the pointer.
  ASSERT_NE(e.parser_error(), nullptr);
  EXPECT_EQ(e.parser_error()->kind(), ParserError::Kind::Parser);

  auto t = ParserError::tokenizer("Unterminated string literal", Location{2, 7});
  EXPECT_EQ(t.to_string(), "Unterminated string literal at Line: 2, Column: 7");
  EXPECT_EQ(ParserError::recursion_limit(Location{1, 3}).to_string(),
            "sql parser error: recursion limit exceeded at Line: 1, Column: 3");
}

TEST(QueryError, ContextChainsAndRoot) {
  auto inner = QueryError::schema("no field x");
  // The outermost context prints first and the root cause last, with "caused by" on a line of its
  // own between them.
  auto outer = QueryError::context("while planning", QueryError::context("step 2", inner));
  EXPECT_EQ(outer.kind(), ErrorKind::Context);
  EXPECT_EQ(outer.to_string(),
            "while planning\ncaused by\nstep 2\ncaused by\nSchema error: no field x");
  // The root lies two contexts down, so one step inward would not be enough.
  EXPECT_EQ(outer.root().kind(), ErrorKind::Schema);
  EXPECT_EQ(outer.root().message(), "no field x");
  EXPECT_EQ(inner.inner(), nullptr);
}

struct TextPayload final : ErrorPayload {
  std::string display() const override { return "from above"; }
};

TEST(QueryError, ExternalCarriesItsPayload) {
  auto payload = std::make_shared<const TextPayload>();
  auto e = QueryError::external(payload);
  EXPECT_EQ(e.to_string(), "External error: from above");
  // Compares addresses: the error must hand back the same payload object, not an equal copy.
  EXPECT_EQ(dynamic_cast<const TextPayload*>(e.payload().get()), payload.get());
}

TEST(QueryError, LocationIsTheCallers) {
  auto e = QueryError::io("x");
  // Yields the line of the statement just above, so the two must stay adjacent.
  int line = __LINE__ - 1;
  EXPECT_EQ(e.location().line, static_cast<unsigned>(line));
  EXPECT_NE(std::string(e.location().file_name()).find("error_test.cc"), std::string::npos);
}

}  // namespace
}  // namespace query
