#pragma once
// The value rules every formula shares: coercions to number, boolean and
// text, the total order of mixed values, and reading numbers and times
// from text.
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// Numbers < texts < booleans < errors; Empty acts as 0, "" or FALSE.
Ordering compare_values(const CellValue& a, const CellValue& b) noexcept;
// Case-insensitive; other characters < digits < letters, then code point.
Ordering compare_text(std::string_view a, std::string_view b);

// A finite number read from text (decimal literal, trailing "%", mixed
// fraction, time of day), or nothing.
std::optional<double> parse_number_text(std::string_view text) noexcept;
// A time of day as a fraction of a day, or nothing.
std::optional<double> parse_time_text(std::string_view text) noexcept;

// Text form of a finite number: integers below 1e15 as integers, anything
// else as the shortest round-trip decimal, never with an exponent.
std::string number_to_text(double x);
void append_number_text(std::string& out, double x);

std::expected<std::string, CellErrorKind> value_to_text(const CellValue& v);
std::expected<bool, CellErrorKind> coerce_to_bool(const CellValue& v) noexcept;
std::expected<double, CellErrorKind> coerce_to_number(const CellValue& v) noexcept;

// A number result: #NUM! when it is not finite.
// A computed zero is never negative: -0 + 0 is 0.
inline CellValue finite_number(double x) {
  return std::isfinite(x) ? CellValue::number(x + 0.0) : CellValue::error(CellErrorKind::Num);
}

// x to the power y, as "^" and POWER give it: 0^0 is #NUM!, as the file
// format's programs cache it.
inline CellValue power_value(double x, double y) {
  if (x == 0 && y == 0) return CellValue::error(CellErrorKind::Num);
  return finite_number(std::pow(x, y));
}

// Characters of a text counted as Unicode scalar values.
std::size_t text_char_count(std::string_view s) noexcept;
// Texts of this many characters or more are refused with #VALUE!.
inline constexpr std::size_t kMaxTextChars = 32768;
inline bool text_too_long(std::string_view s) noexcept {
  // Fewer bytes than the limit cannot hold that many characters.
  return s.size() >= kMaxTextChars && text_char_count(s) >= kMaxTextChars;
}

}  // namespace vantreo::calc
