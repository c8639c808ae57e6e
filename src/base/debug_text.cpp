#include "base/debug_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vantreo::base {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quoted_echo(std::string_view s) {
  std::string_view head = echo_head(s);
  if (head.size() == s.size()) return debug_quoted(s);
  std::string out = debug_quoted(head);
  out.insert(out.size() - 1, "\u2026");
  return fmt::format("{} ({} bytes)", out, s.size());
}

}  // namespace vantreo::base
