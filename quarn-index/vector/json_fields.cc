/*
 * Turns metadata text into a JSON tree and reads typed values out of it. A caller parses first,
 * looks up a member through the returned tree, then passes that member to the typed reader, which
 * checks the stored JSON type before converting. Failures come back as error values, never as a
 * default.
 */
#include "quarn-index/vector/json_fields.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn-core/json_error.h"

namespace quarn_index {
namespace {

using quarn_core::QuarnError;
using Json = nlohmann::json;

std::unexpected<QuarnError> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected(QuarnError::arrow(fmt::format("invalid type: {} `{}`, expected {}",
                                                       value.type_name(), value.dump(), expected)));
}

}  // namespace

quarn_core::Result<Json> parse_json_unique_keys(std::string_view text) {
  // The keys of every object that is open, innermost last.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  Json parsed;
  try {
    parsed = Json::parse(text, [&](int, Json::parse_event_t event, Json& value) {
      switch (event) {
        case Json::parse_event_t::object_start:
          open.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!open.empty()) open.pop_back();
          break;
        case Json::parse_event_t::key:
          // Each open object has its own set, so `{"a":{"a":1}}` passes while the second key of
          // `{"a":1,"a":2}` fails to insert. Only the first repeat is kept for the message.
          if (!open.empty() && !open.back().insert(value.get<std::string>()).second && !repeated) {
            repeated = value.get<std::string>();
          }
          break;
        default:
          break;
      }
      return true;
    });
  } catch (const Json::exception& error) {
    return std::unexpected(quarn_core::json_error_to_quarn_error(error));
  }
  // Reached only for well-formed text, so a syntax error is reported ahead of a duplicate key.
  if (repeated) {
    return std::unexpected(QuarnError::arrow(fmt::format("duplicate field `{}`", *repeated)));
  }
  return parsed;
}

quarn_core::Result<const Json*> json_member(const Json& object, std::string_view name) {
  // On a value that is not an object `find` gives `end()`, so that too reads as a missing field.
  const auto found = object.find(name);
  if (found == object.end()) {
    return std::unexpected(QuarnError::arrow(fmt::format("missing field `{}`", name)));
  }
  // Points into `object`, which must outlive the pointer.
  return &*found;
}

quarn_core::Result<std::uint64_t> json_unsigned(const Json& value, std::string_view name,
                                                std::uint64_t max) {
  // The parser stores 3.0 and integers above 2^64 − 1 as floating point, so these get the type
  // error, not the range error.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
    return std::unexpected(QuarnError::arrow(
        fmt::format("invalid value: integer `{}`, expected an integer of at most {} for `{}`",
                    number, max, name)));
  }
  return invalid_type(value, fmt::format("an unsigned integer for `{}`", name));
}

quarn_core::Result<double> json_double(const Json& value, std::string_view name) {
  if (value.is_number()) return value.get<double>();
  return invalid_type(value, fmt::format("a number for `{}`", name));
}

quarn_core::Result<bool> json_bool(const Json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>();
  return invalid_type(value, fmt::format("a boolean for `{}`", name));
}

}  // namespace quarn_index
