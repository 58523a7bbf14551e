#pragma once

// Reading the JSON records of quantizer metadata: a parse that refuses a key given twice in
// any object (a document model would silently keep one value), and typed member access
// with the reader's messages ("missing field `dim`", "invalid type: string \"x\", expected
// u64"). Every failure is `Arrow` carrying the reader's text, as the engine carries JSON
// errors.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quarn-core/error.h"

namespace quarn_index {

quarn_core::Result<nlohmann::json> parse_json_unique_keys(std::string_view text);

// The member `name` of an object; "missing field `name`" without it.
quarn_core::Result<const nlohmann::json*> json_member(const nlohmann::json& object,
                                                      std::string_view name);
// An unsigned integer of at most `max`; a negative, fractional or larger number, or another
// type, is refused.
quarn_core::Result<std::uint64_t> json_unsigned(const nlohmann::json& value, std::string_view name,
                                                std::uint64_t max = UINT64_MAX);
// Any JSON number, as a double.
quarn_core::Result<double> json_double(const nlohmann::json& value, std::string_view name);
quarn_core::Result<bool> json_bool(const nlohmann::json& value, std::string_view name);

}  // namespace quarn_index
