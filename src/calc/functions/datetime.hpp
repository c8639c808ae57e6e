#pragma once
// Date serial arithmetic shared by the date and time functions. Serials
// here count days in the 1900 system with its fictitious 1900-02-29 (serial
// 60); the functions move a 1904 workbook's serials into it and back.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "calc/eval/function_entry.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

struct CivilDate {
  std::int64_t year = 1900;
  std::int64_t month = 1;
  std::int64_t day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Largest serial the workday functions accept (9999-12-31).
inline constexpr std::int64_t kMaxWorkdaySerial = 2'958'465;

// Month overflow and day overflow roll into the next units; saturates at
// the 64-bit limits.
std::int64_t serial_from_ymd(std::int64_t year, std::int64_t month, std::int64_t day) noexcept;
// Calendar date of a whole serial s >= 0: 0 is (1900, 1, 0), 60 is
// (1900, 2, 29).
CivilDate date_of_serial(std::int64_t s) noexcept;
bool is_leap_year(std::int64_t year) noexcept;
// Gregorian month length (February 1900 has 28 days).
std::int64_t days_in_month(std::int64_t year, std::int64_t month) noexcept;

// floor / trunc of a finite double as a saturating 64-bit integer; NaN 0.
std::int64_t floor_to_i64(double x) noexcept;

std::expected<std::int64_t, model::CellErrorKind> iso_week_of_serial(std::int64_t d) noexcept;
std::int64_t days360_between(std::int64_t a, std::int64_t b, bool european) noexcept;

// Monday to Sunday, true for a weekend day.
using WeekendMask = std::array<bool, 7>;
inline constexpr WeekendMask kDefaultWeekend{false, false, false, false, false, true, true};
std::expected<WeekendMask, model::CellErrorKind> parse_weekend(const model::CellValue& v);

// A month 1 to 12 from a (prefix of a) month name of three letters or more.
std::optional<int> parse_month_name(std::string_view run) noexcept;

// Date text to a whole serial; never reads a time of day.
std::optional<std::int64_t> parse_date_text_serial(std::string_view text, std::optional<double> now_serial);

}  // namespace vantreo::calc
