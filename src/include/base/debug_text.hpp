#pragma once
// Text as a debug rendering or a message shows it: double-quoted, with
// backslash escapes.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantreo::base {

// Which characters, besides `"` and `\` and the named escapes \n \r \t \0,
// are written as \u{hex}; each level takes in the ones before it. Any other
// character, and a byte of malformed UTF-8, stands as it is.
enum class QuoteEscapes : std::uint8_t {
  AsciiControls,      // U+0001..U+001F and U+007F
  Controls,           // and the C1 controls U+0080..U+009F
  ControlsAndBreaks,  // and U+2028, U+2029
  // and the format, unassigned, private-use and surrogate code points and
  // the separators (space separators other than U+0020)
  Unprintable,
};

std::string debug_quoted(std::string_view s, QuoteEscapes escapes = QuoteEscapes::AsciiControls);
// The same for input echoed in a message: past 200 characters the text is
// cut, "…" closes it inside the quotes and its length in bytes follows.
std::string debug_quoted_echo(std::string_view s, QuoteEscapes escapes = QuoteEscapes::AsciiControls);

}  // namespace vantreo::base
