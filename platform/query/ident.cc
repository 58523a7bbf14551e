/*
 * Renders single identifiers and dotted names as SQL or debug text, the dotted forms joining what
 * the single forms return.
 */
#include "platform/query/ident.h"

namespace query {

std::string to_sql(const Ident& ident) {
  if (!ident.quote_style) return ident.value;
  char q = *ident.quote_style;
  std::string out(1, q);
  for (char c : ident.value) {
    out += c;
    // Doubling keeps an inner quote from ending the name: the value a"b quoted with " is written
    // "a""b".
    if (c == q) out += c;
  }
  out += q;
  return out;
}

std::string to_sql(const ObjectName& name) {
  std::string out;
  for (size_t i = 0; i < name.parts.size(); ++i) {
    if (i > 0) out += '.';
    out += to_sql(name.parts[i]);
  }
  return out;
}

std::string debug_string(const Ident& ident) {
  std::string out = "Ident(\"" + ident.value + "\"";
  if (ident.quote_style) out += std::string(", quote: '") + *ident.quote_style + "'";
  return out + ")";
}

std::string debug_string(const ObjectName& name) {
  std::string out = "ObjectName([";
  for (size_t i = 0; i < name.parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(name.parts[i]);
  }
  return out + "])";
}

}  // namespace query
