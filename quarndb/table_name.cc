#include "quarndb/table_name.h"

#include <re2/re2.h>

#include <cstdlib>
#include <string>

namespace quarndb {

namespace {

// Compiled on first use and then only read; never destroyed, since pool threads may
// still validate names while the process exits.
const RE2& table_name_regex() {
  static const RE2& pattern = *[] {
    // RE2's "$" matches only at the very end of the text, so "name\n" does not match.
    auto* compiled = new RE2("^[a-zA-Z0-9_\\-\\.]+$");
    if (!compiled->ok()) std::abort();  // a fixed pattern: a fault of this build
    return compiled;
  }();
  return pattern;
}

}  // namespace

Result<void> validate_table_name(std::string_view name) {
  if (name.empty()) {
    return std::unexpected(
        DatabaseError::invalid_table_name(std::string(name), std::string(kTableNameEmptyReason)));
  }
  if (!RE2::FullMatch(name, table_name_regex())) {
    return std::unexpected(DatabaseError::invalid_table_name(
        std::string(name), std::string(kTableNameCharactersReason)));
  }
  return {};
}

}  // namespace quarndb
