/*
 * Builds parser errors through one factory per kind and turns them into text, joining message and
 * position only when printing.
 */
#include "platform/query/parse_error.h"

#include <fmt/format.h>

namespace query {

std::string location_suffix(const Location& location) {
  if (location.line == 0) return {};
  return fmt::format(" at Line: {}, Column: {}", location.line, location.column);
}

ParserError ParserError::tokenizer(std::string message, Location location) {
  return ParserError(Kind::Tokenizer, std::move(message), location);
}

ParserError ParserError::parser(std::string message, Location location) {
  return ParserError(Kind::Parser, std::move(message), location);
}

ParserError ParserError::recursion_limit(Location location) {
  return ParserError(Kind::RecursionLimitExceeded, "recursion limit exceeded", location);
}

std::string ParserError::to_string() const {
  if (kind_ == Kind::Tokenizer) return message_ + location_suffix(location_);
  // The recursion limit takes this path too and prints as "sql parser error: recursion limit
  // exceeded" plus the position, if known.
  return "sql parser error: " + message_ + location_suffix(location_);
}

}  // namespace query
