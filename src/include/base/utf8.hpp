#pragma once
// UTF-8 helpers. Text is length-delimited std::string; U+0000 is a valid
// character, so nothing here relies on a terminator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantreo::base {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos`, advancing `pos`. Malformed or truncated
// sequences, surrogates and overlongs yield U+FFFD and advance by one byte.
char32_t utf8_next(std::string_view s, std::size_t& pos) noexcept;

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs).
bool utf8_valid(std::string_view s) noexcept;

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void utf8_append(std::string& out, char32_t cp);

// Number of Unicode scalar values (characters) in well-formed `s`.
std::size_t utf8_char_count(std::string_view s) noexcept;

// Number of UTF-16 code units the text would occupy.
std::size_t utf16_unit_count(std::string_view s) noexcept;

// Byte offset of the `n`-th character (or s.size() when past the end).
std::size_t utf8_offset_of_char(std::string_view s, std::size_t n) noexcept;

// Echoed input in a message is cut: the first `max_chars` characters of `s`
// when it holds more, else all of `s`. The caller adds "…" and the full
// length in bytes.
inline constexpr std::size_t kMaxEchoChars = 200;
std::string_view echo_head(std::string_view s, std::size_t max_chars = kMaxEchoChars) noexcept;

// Converts UTF-16 code units (little or big endian bytes handled by the
// caller) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* units, std::size_t count);
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace vantreo::base
