#pragma once
// Text as a debug rendering shows it: double-quoted, with backslash escapes.
#include <string>
#include <string_view>

namespace vantreo::base {

// `"` and `\` escaped, \n \r \t \0 by name, other control characters as
// \u{hex}; everything else byte for byte.
std::string debug_quoted(std::string_view s);
// The same for input echoed in a message: past 200 characters the text is
// cut, "…" closes it inside the quotes and its length in bytes follows.
std::string debug_quoted_echo(std::string_view s);

}  // namespace vantreo::base
