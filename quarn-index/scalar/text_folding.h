#pragma once

// Text normalisation shared by the text indices: Unicode lower-casing, folding to ASCII and
// the repair of ill-formed UTF-8. Every function is thread-safe and takes and gives UTF-8.

#include <string>
#include <string_view>

namespace quarn_index {

bool is_ascii(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, so that what comes out is
// always valid UTF-8; valid text comes back unchanged.
std::string repair_utf8(std::string_view text);

// Lower-cased text: ASCII text byte by byte (A-Z to a-z), any other text with the full
// Unicode lower-case mapping of the root locale, where one character may become several.
// Requires valid UTF-8; ill-formed bytes are passed through as they are.
std::string lower_case(std::string_view text);

// Folds letters with diacritics, ligatures, compatibility forms (full-width, super- and
// subscript, circled and mathematical letters and digits) and typographic punctuation to
// their ASCII equivalents: "Crème Brûlée" gives "Creme Brulee", "Æsir" gives "AEsir",
// "ﬁ" gives "fi". A combining mark that follows a character folded to ASCII is dropped;
// characters without an ASCII equivalent (most other scripts) stay as they are. ASCII text
// is never changed. Requires valid UTF-8; ill-formed bytes are passed through.
std::string fold_to_ascii(std::string_view text);

}  // namespace quarn_index
