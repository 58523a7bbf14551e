/*
 * Classifies single code points for reading identifiers; the Dialect methods here are the defaults
 * a dialect inherits unless it overrides them.
 */
#include "platform/query/dialect.h"

#include <unicode/uchar.h>

namespace query {

bool is_unicode_alphabetic(char32_t c) {
  // ASCII is settled by range, so only other characters cost an ICU lookup.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool Dialect::is_identifier_start(char32_t c) const {
  return is_unicode_alphabetic(c) || c == '_' || c == '#' || c == '@';
}

bool Dialect::is_identifier_part(char32_t c) const {
  return is_unicode_alphabetic(c) || (c >= '0' && c <= '9') || c == '_' || c == '#' || c == '$' ||
         c == '@';
}

bool Dialect::is_delimited_identifier_start(char32_t c) const {
  return c == '"' || c == '`';
}

}  // namespace query
