// Arbitrary text through the tokenizer and parser, in both identifier-quoting dialects.
// Besides not crashing, every expression that parses must print back as text that parses
// to the same tree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/query/parser.h"
#include "platform/query/test_dialect.h"

namespace {

void check(const query::Dialect& dialect, std::string_view text) {
  auto statement = query::parse_first_statement(dialect, text);
  if (statement) (void)query::to_sql(*statement);
  auto expr = query::parse_expression(dialect, text);
  if (!expr) return;
  std::string printed = query::to_sql(*expr);
  auto again = query::parse_expression(dialect, printed);
  if (!again || !(*again == *expr)) {
    std::fprintf(stderr, "printed form does not parse back: %s\n", printed.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const query::testing::BackquoteDialect backquote;
  static const query::GenericDialect generic;
  check(backquote, text);
  check(generic, text);
  return 0;
}
