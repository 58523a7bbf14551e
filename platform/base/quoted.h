#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` as a debug-printed string literal: in double quotes, with quotation marks,
// backslashes, \n, \r and \t escaped and other control characters as \u{hex}, so that a
// name in a display text can never end the literal or break the line.
std::string debug_quoted(std::string_view text);

}  // namespace base
