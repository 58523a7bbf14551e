#pragma once

// Conversion of JSON reader and writer errors. Kept apart from "quarn-core/error.h" so that
// only the code that reads or writes JSON pays for the JSON headers.

#include <nlohmann/json.hpp>
#include <source_location>

#include "quarn-core/error.h"

namespace quarn_core {

// A JSON error becomes `Arrow` (not `IO`) whose message is the JSON error's display text,
// which names the line and column where a position is known.
inline QuarnError json_error_to_quarn_error(const nlohmann::json::exception& error,
                                            SourceLocation where = SourceLocation::current()) {
  return QuarnError::arrow(error.what(), where);
}

}  // namespace quarn_core
