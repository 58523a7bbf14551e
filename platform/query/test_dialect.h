#pragma once

// The dialect the engine's tests parse with: only backquotes delimit identifiers, so a
// double-quoted word is a string literal.

#include "platform/query/dialect.h"

namespace query::testing {

class BackquoteDialect final : public Dialect {
 public:
  std::string_view name() const override { return "BackquoteDialect"; }
  bool is_delimited_identifier_start(char32_t c) const override { return c == '`'; }
};

}  // namespace query::testing
