#pragma once

// Errors of the tokenizer and the parser, with the position in the text where they were
// found.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace query {

// A position in SQL text: 1-based line and column, columns counted in characters.
// Line 0 means "unknown" (for example an error at the end of a token list that carries no
// positions).
struct Location {
  uint64_t line = 0;
  uint64_t column = 0;
  bool operator==(const Location&) const = default;
};

// " at Line: L, Column: C", or nothing for an unknown location.
std::string location_suffix(const Location& location);

// The deepest expression tree the engine builds or walks. Each level of nesting and each
// link of an operator chain counts one, so a generated filter of a few thousand
// `id = n OR ...` terms is within it; the recursive walks of planning stay well inside a
// thread's stack at this depth.
inline constexpr size_t kMaxExpressionDepth = 5000;

class ParserError {
 public:
  enum class Kind { Tokenizer, Parser, RecursionLimitExceeded };

  static ParserError tokenizer(std::string message, Location location);
  static ParserError parser(std::string message, Location location);
  static ParserError recursion_limit(Location location);

  Kind kind() const { return kind_; }
  // The message without position.
  const std::string& message() const { return message_; }
  const Location& location() const { return location_; }
  // Tokenizer errors: the message and position ("Unterminated string literal at Line: 1,
  // Column: 8"). Parser errors: "sql parser error: " followed by message and position.
  std::string to_string() const;

 private:
  ParserError(Kind kind, std::string message, Location location)
      : kind_(kind), message_(std::move(message)), location_(location) {}

  Kind kind_;
  std::string message_;
  Location location_;
};

template <class T>
using ParseResult = std::expected<T, ParserError>;

}  // namespace query
