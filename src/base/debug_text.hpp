#pragma once
// Text as a debug rendering shows it: double-quoted, with backslash escapes.
#include <string>
#include <string_view>

namespace vantreo::base {

// `"` and `\` escaped, \n \r \t \0 by name, other control characters as
// \u{hex}; everything else byte for byte.
std::string debug_quoted(std::string_view s);

}  // namespace vantreo::base
