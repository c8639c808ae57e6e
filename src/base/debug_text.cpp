/*
 * Turns text into a double-quoted form for messages, escaping characters that would be hard to
 * see. The text is walked one code point at a time: common escapes are written by name, and the
 * rest are judged by the chosen escape level. Long text is first cut to a head, then quoted the
 * same way.
 */
#include "base/debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace vantreo::base {

namespace {

// The levels build on each other, so the order of the tests matters: each early return ends one
// level, and later tests apply to the wider ones.
bool escaped(char32_t cp, QuoteEscapes escapes) noexcept {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x80 || escapes == QuoteEscapes::AsciiControls) return false;
  if (cp <= 0x9F) return true;
  if (escapes == QuoteEscapes::Controls) return false;
  if (cp == 0x2028 || cp == 0x2029) return true;
  if (escapes == QuoteEscapes::ControlsAndBreaks) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_UNASSIGNED: case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string debug_quoted(std::string_view s, QuoteEscapes escapes) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Kept because utf8_next advances i; the two mark the bytes to copy.
    const std::size_t start = i;
    // A malformed byte reads as U+FFFD and is copied as it is.
    const char32_t cp = utf8_next(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped(cp, escapes)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quoted_echo(std::string_view s, QuoteEscapes escapes) {
  std::string_view head = echo_head(s);
  if (head.size() == s.size()) return debug_quoted(s, escapes);
  std::string out = debug_quoted(head, escapes);
  // Goes in before the closing quote. The byte count is that of the whole text, before escaping.
  out.insert(out.size() - 1, "\u2026");
  return fmt::format("{} ({} bytes)", out, s.size());
}

}  // namespace vantreo::base
