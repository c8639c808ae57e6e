#pragma once
// Numbers to and from text without locale: std::to_chars / std::from_chars
// behind our own grammar checks (never printf, strtod or streams).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantreo::base {

// Shortest text that reads back to the same double ("0.1", "1e+16", "-0").
std::string shortest_double(double v);
void append_shortest_double(std::string& out, double v);
// The same digits written positionally, never with an exponent: 1e23 is a 1
// and 23 zeros, 1e-7 is "0.0000001". `v` must be finite.
void append_positional_double(std::string& out, double v);

// Fixed-point text with exactly `decimals` digits after the point, rounded
// half away from zero on the exact binary value (to_chars rounding).
std::string fixed_double(double v, int decimals);

// Decimal integer text.
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);

// Parses a whole string as a decimal number: optional sign, digits with an
// optional fraction, optional exponent. No spaces, no hex, no inf/nan.
std::optional<double> parse_decimal(std::string_view s) noexcept;

// Parses a whole string as an unsigned decimal integer (digits only).
std::optional<std::uint64_t> parse_uint(std::string_view s) noexcept;
std::optional<std::int64_t> parse_int(std::string_view s) noexcept;

// A whole string of an optional "+" then decimal digits, within the range of
// T. Inline: the sheet reader takes a style and a string index per cell.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - unsigned('0');
    if (d > 9) return std::nullopt;
    // Overflow flags, not a division per digit.
    if (__builtin_mul_overflow(v, T(10), &v) || __builtin_add_overflow(v, T(d), &v)) return std::nullopt;
  }
  return v;
}

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }

}  // namespace vantreo::base
