#include "base/utf8.hpp"

#include <cstring>

namespace vantreo::base {

char32_t utf8_next(std::string_view s, std::size_t& pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = p[pos];
  if (c < 0x80) { ++pos; return c; }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else { ++pos; return kReplacement; }
  if (pos + len > n) { ++pos; return kReplacement; }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char cc = p[pos + i];
    if ((cc & 0xC0) != 0x80) { ++pos; return kReplacement; }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return kReplacement; }
  pos += len;
  return cp;
}

bool utf8_valid(std::string_view s) noexcept {
  constexpr std::uint64_t kTops = 0x8080808080808080ull;
  std::size_t pos = 0;
  // Whole parts pass through here, mostly ASCII markup: their leading
  // ASCII goes 64 bytes at a time with one test per block.
  for (; s.size() - pos >= 64; pos += 64) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < 64; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + pos + i, 8);
      any |= w;
    }
    if (any & kTops) break;
  }
  while (pos < s.size()) {
    // Then ASCII eight bytes at a time.
    while (s.size() - pos >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + pos, 8);
      if (w & kTops) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) { ++pos; continue; }
    std::size_t before = pos;
    char32_t cp = utf8_next(s, pos);
    if (cp == kReplacement && pos == before + 1) {
      // U+FFFD itself is three bytes long, so a one-byte advance means malformed.
      return false;
    }
  }
  return true;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_char_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

std::size_t utf16_unit_count(std::string_view s) noexcept {
  std::size_t count = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++count;
    if ((c & 0xF8) == 0xF0) ++count;  // four-byte sequences need a surrogate pair
  }
  return count;
}

std::size_t utf8_offset_of_char(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
      if (i == n) return pos;
      ++i;
    }
  }
  return s.size();
}

std::string utf16_to_utf8(const char16_t* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      char32_t lo = units[++i];
      utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8_append(out, kReplacement);
    } else {
      utf8_append(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = utf8_next(s, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string_view echo_head(std::string_view s, std::size_t max_chars) noexcept {
  if (s.size() <= max_chars) return s;  // never more characters than bytes
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) utf8_next(s, pos);
  return s.substr(0, pos);
}

}  // namespace vantreo::base
