/*
 * Decodes, validates, counts and cuts UTF-8, and converts it to and from UTF-16. utf8_next is the
 * one strict decoder, and validation, conversion to UTF-16 and echo_head step through text with
 * it. The counting functions look only at the leading bits of each byte, so their results are
 * character counts only for well-formed text. Malformed input is never an error in the
 * conversions: it turns into the replacement character.
 */
#include "base/utf8.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantreo::base {

// `pos` must be below s.size(). A malformed sequence yields kReplacement and moves on by one byte
// only, so decoding resumes at the very next byte and a loop over the text always ends.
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
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // `min` catches overlong forms, such as C0 80 for U+0000; surrogates and values past U+10FFFF
  // are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return kReplacement; }
  pos += len;
  return cp;
}

namespace {

// The offset of the first byte at or above 0x80 from `pos`, or `n`.
std::size_t ascii_end(const char* s, std::size_t pos, std::size_t n) noexcept {
  // The top bit of each of eight bytes; one is set just when a byte isn't ASCII.
  constexpr std::uint64_t kTops = 0x8080808080808080ull;
#if defined(__SSE2__)
  // Whole parts pass through here, mostly ASCII markup: 64 bytes per test,
  // then the block that failed sixteen at a time.
  for (; n - pos >= 64; pos += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(s + pos);
    // OR keeps a top bit set in any of the four vectors, so one test covers all 64 bytes without
    // telling which one failed.
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; n - pos >= 16; pos += 16)
    if (const int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos))); m != 0)
      return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
#endif
  for (; n - pos >= 8; pos += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + pos, 8);
    // The byte loop below finds the exact place, so byte order doesn't matter here.
    if (w & kTops) break;
  }
  while (pos < n && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool utf8_valid(std::string_view s) noexcept {
  const std::size_t n = s.size();
  std::size_t pos = ascii_end(s.data(), 0, n);
  while (pos < n) {
    const std::size_t before = pos;
    // U+FFFD itself is three bytes long, so a one-byte advance means malformed.
    if (utf8_next(s, pos) == kReplacement && pos == before + 1) return false;
    // Text of other scripts runs on without the ASCII search.
    if (pos < n && static_cast<unsigned char>(s[pos]) < 0x80) pos = ascii_end(s.data(), pos, n);
  }
  return true;
}

// Doesn't check `cp`: a surrogate or a value past U+10FFFF would be encoded as it stands, so
// callers must replace those first.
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

// Counts the bytes that aren't continuation bytes, so a stray continuation byte counts as nothing
// here, though utf8_next would report it as a character.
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

// `n` counts from zero; when the text has `n` characters or fewer, the result is its size.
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
  // A lower bound: no unit gives less than one byte.
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      char32_t lo = units[++i];
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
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
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = utf8_next(s, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      // utf8_next never returns a surrogate, so a single unit can't be taken for half a pair.
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Cuts between characters, never inside a sequence: "€€" with a limit of 1 keeps the first three
// bytes. Each malformed byte uses up one character of the limit.
std::string_view echo_head(std::string_view s, std::size_t max_chars) noexcept {
  if (s.size() <= max_chars) return s;  // never more characters than bytes
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) utf8_next(s, pos);
  return s.substr(0, pos);
}

}  // namespace vantreo::base
