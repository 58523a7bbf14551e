#pragma once

// The rule a table name must pass before a table is created or opened: the name becomes a
// folder name inside the database folder, so it is one or more ASCII letters, digits,
// underscores, hyphens or periods, covering the whole text (a final line break included).
// There is no length limit. Thread-safe.

#include <string_view>

#include "quarndb/error.h"

namespace quarndb {

inline constexpr std::string_view kTableNameEmptyReason = "Table names cannot be empty strings";
inline constexpr std::string_view kTableNameCharactersReason =
    "Table names can only contain alphanumeric characters, underscores, hyphens, and periods";

// `InvalidTableName` {name, reason} for an empty name or a character outside the rule.
Result<void> validate_table_name(std::string_view name);

}  // namespace quarndb
