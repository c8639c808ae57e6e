/*
 * Case mapping, case-insensitive comparison, character classes and trimming for UTF-8 text. Pure
 * ASCII input takes short byte loops; other text goes through ICU, by way of UTF-16 for case
 * mapping and by property lookup for single code points. Comparison without regard to case rests
 * on full lower-casing, so the ASCII and ICU roads have to agree on ASCII text.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "base/utf8.hpp"

namespace vantreo::base {

bool is_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

namespace {
// ICU turns malformed sequences into U+FFFD, so mapping such text doesn't give its bytes back.
icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string to_lower_full(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  auto u = from_utf8(s);
  // The root locale keeps the result independent of the process locale; under Turkish rules "I"
  // would lower to a dotless i.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

// The result can differ in length from the input: "ß" becomes "SS".
std::string to_upper_full(std::string_view s) {
  if (is_ascii(s)) return ascii_upper(s);
  auto u = from_utf8(s);
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

// Folding here is lower-casing, not Unicode case folding: "ß" and "SS" stay different.
std::string fold_case(std::string_view s) { return to_lower_full(s); }

bool fold_equals(std::string_view a, std::string_view b) {
  // Both sides must be ASCII for the shortcut: the Kelvin sign U+212A lowers to a plain "k" and so
  // equals "K".
  if (is_ascii(a) && is_ascii(b)) return ascii_iequals(a, b);
  return fold_case(a) == fold_case(b);
}

// `folded` must already have come through fold_case; only `s` is folded here, which saves an
// allocation when it is ASCII.
bool fold_matches(std::string_view s, std::string_view folded) {
  if (!is_ascii(s)) return fold_case(s) == folded;
  if (s.size() != folded.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != folded[i]) return false;
  return true;
}

bool is_alphabetic(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Beyond ASCII this is wider than decimal digits: "½" and "²" count too.
bool is_numeric_char(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {
// White_Space within ASCII: tab to carriage return, and space.
bool ascii_white(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

// Returns a view into the caller's text. A malformed byte decodes to U+FFFD, which isn't white
// space, so trimming stops there.
std::string_view trim_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    std::size_t len = 1;
    if (c < 0x80) {
      if (!ascii_white(c)) break;
    } else {
      // `len` serves as the read position; starting from 0, it ends as the length of the sequence.
      len = 0;
      if (!is_white_space(utf8_next(s, len))) break;
    }
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!ascii_white(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Back to the lead byte; the sequence must end where the text does.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // For U+3000, bytes E3 80 80, the walk back takes two steps to E3, and decoding from there
    // must end exactly at the end of the text.
    std::size_t pos = start;
    const char32_t cp = utf8_next(s, pos);
    if (pos != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace vantreo::base
