#pragma once

// Identifiers of the syntax tree: one name part, and a dotted name of several parts.

#include <optional>
#include <string>
#include <vector>

namespace query {

struct Ident {
  std::string value;                // the text, without quotes and unescaped
  std::optional<char> quote_style;  // the delimiter when the name was quoted

  bool operator==(const Ident&) const = default;
};

struct ObjectName {
  std::vector<Ident> parts;

  bool operator==(const ObjectName&) const = default;
};

// SQL text: the value, in its quotes (inner quotes doubled) when it was quoted.
std::string to_sql(const Ident& ident);
// The parts joined by ".".
std::string to_sql(const ObjectName& name);

// Debug forms: Ident("a") or Ident("a b", quote: '`'); ObjectName([Ident("a"), ...]).
std::string debug_string(const Ident& ident);
std::string debug_string(const ObjectName& name);

}  // namespace query
