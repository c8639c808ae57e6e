/*
 * Maps character positions to byte offsets and holds the Knuth-Morris-Pratt search, whose failure
 * table the constructor builds and `each` walks.
 */
#include "calc/functions/text_search.hpp"

namespace vantreo::calc {

std::size_t char_offset(std::string_view s, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return i;
    ++seen;
  }
  return s.size();
}

// The needle is borrowed, so its bytes must outlive the Finder; an empty fail_ marks a short
// needle.
Finder::Finder(std::string_view needle) : needle_(needle) {
  if (needle.size() <= kShort) return;
  fail_.assign(needle.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail_[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail_[i] = static_cast<std::uint32_t>(k);
  }
}

std::size_t Finder::find(std::string_view hay, std::size_t from) const {
  if (from > hay.size()) return std::string_view::npos;
  if (needle_.empty()) return from;
  if (fail_.empty()) return hay.find(needle_, from);
  std::size_t found = std::string_view::npos;
  // `each` sees only the tail, so its positions are shifted back by `from`.
  each(hay.substr(from), [&](std::size_t p) {
    found = from + p;
    return false;
  });
  return found;
}

}  // namespace vantreo::calc
