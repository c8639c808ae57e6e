/*
 * Evaluates the spreadsheet date and time functions on day serials whose fraction is the time of
 * day. An entry reads its arguments, returns the error of a failed read, and reduces dates to
 * whole serials. Calendar work happens in the 1900 count: a workbook serial is first shifted up by
 * ctx.date_base_offset(), and a result that is itself a date is shifted back at the end, so
 * helpers such as date_of_serial expect shifted serials. That count has a 29 February 1900 at
 * serial 60, which date_of_serial and serial_from_ymd fit around plain Gregorian conversions. Much
 * of the arithmetic runs in 128 bits so that extreme arguments do not overflow.
 */
#include "calc/functions/datetime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

using i128 = __int128;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Clamps instead of wrapping, so an out-of-range date keeps its sign and the later range checks
// still see it as too early or too late.
std::int64_t saturate(i128 v) noexcept {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// C++ division truncates toward zero, so the quotient drops by one when the signs differ and a
// remainder is left: -1 / 12 is 0, but here -1. Month and era arithmetic below zero depends on it.
i128 floor_div(i128 a, i128 b) noexcept {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// For a positive divisor the result is in 0..b-1 even when a is negative: floor_mod(-1, 12) is 11.
// mod7 needs this to give a valid weekday index.
i128 floor_mod(i128 a, i128 b) noexcept { return a - floor_div(a, b) * b; }
std::int64_t mod7(std::int64_t a) noexcept { return static_cast<std::int64_t>(floor_mod(a, 7)); }

// Days since 1970-01-01 of a proleptic Gregorian date.
i128 days_from_civil(i128 y, i128 m, i128 d) noexcept {
  // The computation starts its years in March, so January and February count with the year before
  // and the leap day comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  const i128 era = floor_div(y, 400);
  const i128 yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, undoing its steps in reverse: era, year of era, day of year, then
// month and day. Only the year can be extreme, so only the year is clamped.
CivilDate civil_from_days(i128 z) noexcept {
  z += 719468;
  const i128 era = floor_div(z, 146097);
  const i128 doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  const i128 d = doy - (153 * mp + 2) / 5 + 1;
  // Months 0 to 9 are March to December; 10 and 11 are January and February, which belong to the
  // next calendar year and get the extra 1 below.
  const i128 m = mp < 10 ? mp + 3 : mp - 9;
  const i128 y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{saturate(y), static_cast<std::int64_t>(m), static_cast<std::int64_t>(d)};
}

// Day 0 for serials from 61 on. 1900-01-01 lies two days after it yet has serial 1, hence the
// one-day correction for serials below 60.
const i128 kEpoch = days_from_civil(1899, 12, 30);

CellValue err(CellErrorKind e) { return CellValue::error(e); }

// A whole-day result; huge values stay finite as doubles.
CellValue serial_value(std::int64_t s) { return CellValue::number(static_cast<double>(s)); }

// A workbook serial s >= 0 in the 1900 count.
std::int64_t in_1900(std::int64_t s, const EvalContext& ctx) noexcept {
  // The limit is compared before adding, so a serial near the top clamps and the sum cannot
  // overflow.
  const std::int64_t off = ctx.date_base_offset();
  return s > kI64Max - off ? kI64Max : s + off;
}

// A 1900 count back in the workbook's system; #NUM! before its base.
CellValue workbook_serial(std::int64_t s, const EvalContext& ctx) {
  if (s < ctx.date_base_offset()) return err(CellErrorKind::Num);
  return serial_value(s - ctx.date_base_offset());
}

// The date reader of the date functions: numbers, booleans, Empty, number
// text and date text (arg_number reads date text with the context's now).
std::expected<double, CellErrorKind> date_serial_arg(CallArgs args, EvalContext& ctx) {
  return arg_number(args, ctx, 0);
}

// Serial 0 read as 1900-01-01, as YEARFRAC and the 30/360 count do.
CivilDate date_for_year_count(std::int64_t s) noexcept {
  if (s == 0) return CivilDate{1900, 1, 1};
  return date_of_serial(s);
}

// Serial of 1 January of the calendar year of d (1 for 1900).
std::int64_t jan1_serial_of(std::int64_t d) noexcept {
  CivilDate c = date_of_serial(d);
  if (c.year == 1900) return 1;
  return serial_from_ymd(c.year, 1, 1);
}

std::int64_t weekend_day_count(const WeekendMask& m) noexcept {
  return std::count(m.begin(), m.end(), true);
}

// Monday 0 through Sunday 6.
bool is_weekend(const WeekendMask& m, std::int64_t d) noexcept { return m[mod7(d - 2)]; }

// A missing, omitted or blank third argument means the default weekend; anything else goes through
// parse_weekend, whose error becomes the function's result.
std::expected<WeekendMask, CellErrorKind> weekend_arg(CallArgs args, EvalContext& ctx) {
  if (args.size() < 3 || is_omitted_literal(args[2])) return kDefaultWeekend;
  CellValue v = eval_expr(args[2], ctx);
  if (v.is_empty()) return kDefaultWeekend;
  return parse_weekend(v);
}

std::expected<std::vector<std::int64_t>, CellErrorKind> collect_holidays(CallArgs args, EvalContext& ctx,
                                                                         std::size_t index) {
  // The serials are returned in the workbook's own count, unsorted and possibly repeated; the
  // callers shift and sort them.
  std::vector<std::int64_t> out;
  if (index >= args.size() || is_omitted_literal(args[index])) return out;
  ArrayValue a = eval_array(args[index], ctx);
  // Reads one holiday. Text must parse as a number or the result is #VALUE!, while blanks and
  // booleans are skipped, so empty cells in a holiday range do not matter. The first error ends
  // the collection.
  auto take = [&](const CellValue& v) -> std::optional<CellErrorKind> {
    switch (v.kind()) {
      case model::ValueKind::Number: out.push_back(floor_to_i64(v.as_number())); break;
      case model::ValueKind::Text: {
        auto n = parse_number_text(v.as_text());
        if (!n) return CellErrorKind::Value;
        out.push_back(floor_to_i64(*n));
        break;
      }
      case model::ValueKind::Error: return v.as_error();
      case model::ValueKind::Empty:
      case model::ValueKind::Bool: break;
    }
    return std::nullopt;
  };
  if (a.is_array()) {
    for (const CellValue& v : a.values())
      if (auto e = take(v)) return std::unexpected(*e);
  } else {
    if (auto e = take(std::move(a).into_scalar())) return std::unexpected(*e);
  }
  return out;
}

// Body of WORKDAY and WORKDAY.INTL once the weekend is known.
CellValue add_workdays(CallArgs args, EvalContext& ctx, const WeekendMask& mask, std::size_t holiday_index) {
  // Both arguments are evaluated before either is checked; when both fail, the start date's error
  // is returned.
  auto start = arg_number(args, ctx, 0);
  auto days = arg_number(args, ctx, 1);
  if (!start) return err(start.error());
  if (!days) return err(days.error());
  auto holidays = collect_holidays(args, ctx, holiday_index);
  if (!holidays) return err(holidays.error());
  std::int64_t e = floor_to_i64(*start);
  std::int64_t n = whole_number(*days);
  if (e < 0) return err(CellErrorKind::Num);
  const std::int64_t off = ctx.date_base_offset();
  e += off;
  for (std::int64_t& h : *holidays) h = h > kI64Max - off ? kI64Max : h + off;
  // A mask with seven weekend days would leave no day to land on, so it is refused here, even when
  // n is 0. It also keeps the division by per_week below from dividing by zero.
  const std::int64_t per_week = 7 - weekend_day_count(mask);
  if (per_week == 0) return err(CellErrorKind::Value);
  // Zero days returns the start date itself, even if it is a weekend day or a holiday.
  if (n == 0) return serial_value(e - off);

  // Sorted for the binary search in the loop; repeated holidays do no harm there, since a day is
  // tested once.
  std::sort(holidays->begin(), holidays->end());
  const std::int64_t dir = n > 0 ? 1 : -1;
  // |n| without overflow at the lower limit.
  i128 remaining = n > 0 ? i128(n) : -i128(n);
  i128 date = e;
  // Jumping whole weeks is possible only without holidays, because a jump would not notice the
  // holidays it passes.
  if (holidays->empty()) {
    // Any seven consecutive days hold exactly per_week working days. The
    // last week is always stepped so the result lands on a working day.
    const i128 weeks = (remaining - 1) / per_week;
    // Ten days in a five-day week give weeks = 9 / 5 = 1: the date moves 7 days and the remaining
    // 5 are stepped. Five days from a Saturday give weeks = 0, and stepping ends on the Friday; a
    // jump of 7 would end on a Saturday.
    if (weeks > 0) {
      if (weeks > kMaxWorkdaySerial) return err(CellErrorKind::Num);
      date += dir * weeks * 7;
      if (date < 0 || date > kMaxWorkdaySerial) return err(CellErrorKind::Num);
      remaining -= weeks * per_week;
    }
  }
  while (remaining > 0) {
    // Each calendar day stepped is charged to the context, weekends and holidays included, so a
    // long walk ends in #NUM! once the context refuses.
    if (!ctx.charge_cells(1)) return err(CellErrorKind::Num);
    date += dir;
    if (date < 0 || date > kMaxWorkdaySerial) return err(CellErrorKind::Num);
    const auto d = static_cast<std::int64_t>(date);
    // Weekend days and holidays move the date but do not use up a day of `remaining`, so the loop
    // can only end on a working day.
    if (is_weekend(mask, d)) continue;
    if (std::binary_search(holidays->begin(), holidays->end(), d)) continue;
    --remaining;
  }
  return serial_value(static_cast<std::int64_t>(date) - off);
}

// Body of NETWORKDAYS and NETWORKDAYS.INTL.
CellValue count_workdays(CallArgs args, EvalContext& ctx, const WeekendMask& mask, std::size_t holiday_index) {
  auto start = arg_number(args, ctx, 0);
  auto end = arg_number(args, ctx, 1);
  if (!start) return err(start.error());
  if (!end) return err(end.error());
  auto holidays = collect_holidays(args, ctx, holiday_index);
  if (!holidays) return err(holidays.error());
  const std::int64_t off = ctx.date_base_offset();
  std::int64_t s = floor_to_i64(*start), e = floor_to_i64(*end);
  if (s < 0 || e < 0) return err(CellErrorKind::Num);
  // Dates and holidays are all moved to the 1900 count, because is_weekend takes weekdays from
  // that count.
  s = s > kI64Max - off ? kI64Max : s + off;
  e = e > kI64Max - off ? kI64Max : e + off;
  for (std::int64_t& h : *holidays) h = h > kI64Max - off ? kI64Max : h + off;
  const std::int64_t lo = std::min(s, e), hi = std::max(s, e);
  // Both end dates count, so a single day has span 1.
  const i128 span = i128(hi) - lo + 1;
  const std::int64_t per_week = 7 - weekend_day_count(mask);
  // Each whole week adds per_week days and only the tail of at most six days is tested one by one.
  // Monday to Wednesday of the next week is span 10: 5 for the week, then 3 tail days, 8 in all.
  i128 count = per_week * (span / 7);
  const i128 tail_start = lo + 7 * (span / 7);
  for (i128 k = 0; k < span % 7; ++k)
    if (!is_weekend(mask, static_cast<std::int64_t>(tail_start + k))) ++count;
  std::sort(holidays->begin(), holidays->end());
  // A holiday listed twice must be subtracted once. Those on weekend days are skipped below, as
  // they were never counted.
  holidays->erase(std::unique(holidays->begin(), holidays->end()), holidays->end());
  for (std::int64_t h : *holidays)
    if (h >= lo && h <= hi && !is_weekend(mask, h)) --count;
  // With the end before the start the same count is returned as a negative number.
  if (e < s) count = -count;
  return CellValue::number(static_cast<double>(count));
}

enum class TimePart { Hour, Minute, Second };

CellValue time_part(CallArgs args, EvalContext& ctx, TimePart part) {
  auto serial = date_serial_arg(args, ctx);
  if (!serial) return err(serial.error());
  // Measured from the floor, so a negative serial also has a fraction in 0..1: -0.25 gives 0.75,
  // which is 18:00.
  const double frac = *serial - std::floor(*serial);
  // Rounding to the nearest second can reach 86400, as 0.999999 does (86399.91); the modulo turns
  // that into 0:00:00 rather than hour 24.
  const auto secs = static_cast<std::int64_t>(floor_mod(static_cast<std::int64_t>(std::round(frac * 86400.0)), 86400));
  switch (part) {
    case TimePart::Hour: return CellValue::number(static_cast<double>(secs / 3600));
    case TimePart::Minute: return CellValue::number(static_cast<double>((secs / 60) % 60));
    case TimePart::Second: return CellValue::number(static_cast<double>(secs % 60));
  }
  return err(CellErrorKind::Value);
}

enum class DatePart { Year, Month, Day };

CellValue date_part(CallArgs args, EvalContext& ctx, DatePart part) {
  auto serial = date_serial_arg(args, ctx);
  if (!serial) return err(serial.error());
  const std::int64_t s = floor_to_i64(*serial);
  // Serial 0 is accepted: in a workbook without an offset it reads as day 0 of January 1900, so
  // DAY gives 0.
  if (s < 0) return err(CellErrorKind::Num);
  const CivilDate c = date_of_serial(in_1900(s, ctx));
  switch (part) {
    case DatePart::Year: return CellValue::number(static_cast<double>(c.year));
    case DatePart::Month: return CellValue::number(static_cast<double>(c.month));
    case DatePart::Day: return CellValue::number(static_cast<double>(c.day));
  }
  return err(CellErrorKind::Value);
}

// DAYS reads text as dates only, and truncates.
std::expected<std::int64_t, CellErrorKind> days_date_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  CellValue v = eval_expr(args[i], ctx);
  double x = 0;
  switch (v.kind()) {
    case model::ValueKind::Text: {
      auto s = parse_date_text_serial(v.as_text(), ctx.now());
      if (!s) return std::unexpected(CellErrorKind::Value);
      // Parsed text is in the 1900 count, while numbers are already in the workbook's; the shift
      // makes the two subtractable.
      return *s - ctx.date_base_offset();
    }
    case model::ValueKind::Error: return std::unexpected(v.as_error());
    case model::ValueKind::Empty: return 0;
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(CellErrorKind::Num);
      x = v.as_number();
      break;
    case model::ValueKind::Bool: x = v.as_bool() ? 1 : 0; break;
  }
  const std::int64_t n = whole_number(x);
  if (n < 0) return std::unexpected(CellErrorKind::Num);
  return n;
}

}  // namespace

// Shared arithmetic.

std::int64_t floor_to_i64(double x) noexcept {
  // Casting NaN or an out-of-range double to an integer is undefined, so both are handled first.
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  // Compared with 2^63 itself because kI64Max has no exact double. The lower limit -2^63 is exact,
  // so it may pass through the cast.
  if (f >= 9223372036854775808.0) return kI64Max;
  if (f < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(f);
}

// Pure Gregorian rule: 1900 is not a leap year here, although its 29 February exists as serial 60.
bool is_leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Months outside 1..12 give 0, so callers normalise the month first.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) noexcept {
  static constexpr std::int64_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[month - 1];
}

// Month and day may lie outside their usual ranges and carry over: month 14 of 2024 is m0 = 13,
// thus February 2025, and day 0 is the last day of the month before. Only the exact date
// 1900-02-29 maps to 60.
std::int64_t serial_from_ymd(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  if (year == 1900 && month == 2 && day == 29) return 60;
  const i128 m0 = i128(month) - 1;
  const i128 y = i128(year) + floor_div(m0, 12);
  const i128 m = floor_mod(m0, 12) + 1;
  i128 s = days_from_civil(y, m, 1) + (i128(day) - 1) - kEpoch;
  // Dates before 1900-03-01 sit one lower, since the extra day at 60 comes after them: 1900-02-28
  // is 60 days after the epoch and becomes 59, while 1 March stays 61.
  if (s < 61) s -= 1;
  return saturate(s);
}

// Serials of 0 and below all read as day 0 of January 1900, so callers that must tell them apart
// check the sign beforehand.
CivilDate date_of_serial(std::int64_t s) noexcept {
  if (s <= 0) return CivilDate{1900, 1, 0};
  if (s == 60) return CivilDate{1900, 2, 29};
  if (s < 60) return civil_from_days(kEpoch + 1 + s);
  return civil_from_days(kEpoch + s);
}

std::expected<std::int64_t, CellErrorKind> iso_week_of_serial(std::int64_t d) noexcept {
  if (d < 0) return std::unexpected(CellErrorKind::Num);
  const std::int64_t w = mod7(d - 1);  // 0 = Sunday
  // An ISO week belongs to the year of its Thursday. Friday 2021-01-01 is serial 44197, its
  // Thursday 44196 is 2020-12-31, and 365 / 7 + 1 makes it week 53.
  const std::int64_t thursday = d - mod7(w + 6) + 3;
  if (thursday < 0) return std::unexpected(CellErrorKind::Num);
  const std::int64_t j = jan1_serial_of(thursday);
  return (thursday - j) / 7 + 1;
}

// Difference of two dates in months of 30 days. The European variant caps both days at 30. In the
// other, an end day of 31 becomes 30 only if the start is day 30, day 31 or the end of February:
// 15 January to 31 March is 60 + 31 - 15 = 76.
std::int64_t days360_between(std::int64_t a, std::int64_t b, bool european) noexcept {
  const CivilDate x = date_for_year_count(a), y = date_for_year_count(b);
  std::int64_t d1 = x.day, d2 = y.day;
  auto last_of_february = [](const CivilDate& c) { return c.month == 2 && c.day == days_in_month(c.year, 2); };
  if (european) {
    d1 = std::min<std::int64_t>(d1, 30);
    d2 = std::min<std::int64_t>(d2, 30);
  } else if (last_of_february(x)) {
    // Two February ends count as the same day of the month, so 2023-02-28 to 2024-02-29 is exactly
    // 360.
    if (last_of_february(y)) {
      d1 = d2 = 30;
    } else {
      if (d2 == 31) d2 = 30;
      d1 = 30;
    }
  } else if (d1 == 31) {
    d1 = 30;
    if (d2 == 31) d2 = 30;
  } else if (d2 == 31 && d1 == 30) {
    d2 = 30;
  }
  return saturate((i128(y.year) - x.year) * 360 + (i128(y.month) - x.month) * 30 + d2 - d1);
}

// Turns a weekend argument into a mask that starts on Monday. Text must be seven characters of 0
// and 1, with 1 marking a weekend day; TRUE acts as code 1, and FALSE ends in #NUM! as code 0.
std::expected<WeekendMask, CellErrorKind> parse_weekend(const CellValue& v) {
  std::int64_t code = 0;
  switch (v.kind()) {
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(CellErrorKind::Num);
      code = whole_number(v.as_number());
      break;
    case model::ValueKind::Bool: code = v.as_bool() ? 1 : 0; break;
    case model::ValueKind::Text: {
      std::string_view t = v.as_text();
      if (t.size() != 7) return std::unexpected(CellErrorKind::Value);
      WeekendMask m{};
      for (std::size_t i = 0; i < 7; ++i) {
        if (t[i] != '0' && t[i] != '1') return std::unexpected(CellErrorKind::Value);
        m[i] = t[i] == '1';
      }
      return m;
    }
    case model::ValueKind::Error: return std::unexpected(v.as_error());
    case model::ValueKind::Empty: return kDefaultWeekend;
  }
  WeekendMask m{};
  if (code >= 1 && code <= 7) {
    // Code 1 is Saturday and Sunday; each next code moves the pair on a day.
    const auto first = static_cast<std::size_t>((code + 4) % 7);
    m[first] = true;
    m[(first + 1) % 7] = true;
    return m;
  }
  if (code >= 11 && code <= 17) {
    m[static_cast<std::size_t>((code - 11 + 6) % 7)] = true;  // 11 is Sunday
    return m;
  }
  return std::unexpected(CellErrorKind::Num);
}

// Entries.

CellValue fn_date(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto y = arg_number(args, ctx, 0);
  auto m = arg_number(args, ctx, 1);
  auto d = arg_number(args, ctx, 2);
  if (!y) return err(y.error());
  if (!m) return err(m.error());
  if (!d) return err(d.error());
  std::int64_t year = whole_number(*y);
  // Years 0 to 1899 are offsets from 1900, so 24 means 1924 and 1899 means 3799. Negative years
  // stay as they are and end in #NUM!.
  if (year >= 0 && year <= 1899) year += 1900;
  const std::int64_t s = serial_from_ymd(year, whole_number(*m), whole_number(*d));
  if (s < 0) return err(CellErrorKind::Num);
  return workbook_serial(s, ctx);
}

CellValue fn_year(CallArgs args, EvalContext& ctx, std::uint8_t) { return date_part(args, ctx, DatePart::Year); }
CellValue fn_month(CallArgs args, EvalContext& ctx, std::uint8_t) { return date_part(args, ctx, DatePart::Month); }
CellValue fn_day(CallArgs args, EvalContext& ctx, std::uint8_t) { return date_part(args, ctx, DatePart::Day); }

CellValue fn_hour(CallArgs args, EvalContext& ctx, std::uint8_t) { return time_part(args, ctx, TimePart::Hour); }
CellValue fn_minute(CallArgs args, EvalContext& ctx, std::uint8_t) { return time_part(args, ctx, TimePart::Minute); }
CellValue fn_second(CallArgs args, EvalContext& ctx, std::uint8_t) { return time_part(args, ctx, TimePart::Second); }

CellValue fn_time(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto h = arg_number(args, ctx, 0);
  auto m = arg_number(args, ctx, 1);
  auto s = arg_number(args, ctx, 2);
  if (!h) return err(h.error());
  if (!m) return err(m.error());
  if (!s) return err(s.error());
  // Each part is cut to a whole number before they are combined, as
  // spreadsheets do: TIME(3.1,20.7,0.9) is 3:20:00.
  const double secs = std::trunc(*h) * 3600.0 + std::trunc(*m) * 60.0 + std::trunc(*s);
  // Whole days are dropped, and fmod keeps the sign, so a negative time needs a day added:
  // TIME(-1,0,0) is -3600, then 82800 seconds, or 23:00.
  double x = std::fmod(secs, 86400.0);
  if (x < 0) x += 86400.0;
  return finite_number(x / 86400.0);
}

CellValue fn_days(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto end = days_date_arg(args, ctx, 0);
  auto start = days_date_arg(args, ctx, 1);
  if (!end) return err(end.error());
  if (!start) return err(start.error());
  return CellValue::number(static_cast<double>(i128(*end) - *start));
}

CellValue fn_datedif(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto start = arg_number(args, ctx, 0);
  if (!start) return err(start.error());
  auto end = arg_number(args, ctx, 1);
  if (!end) return err(end.error());
  auto unit_text = value_to_text(eval_expr(args[2], ctx));
  if (!unit_text) return err(unit_text.error());
  *unit_text = base::ascii_upper(*unit_text);
  std::int64_t s = floor_to_i64(*start), e = floor_to_i64(*end);
  if (e < s || s < 0 || e < 0) return err(CellErrorKind::Num);
  s = in_1900(s, ctx);
  e = in_1900(e, ctx);
  const CivilDate a = date_of_serial(s), b = date_of_serial(e);
  // True when the end date has not yet reached the start's month and day in its own year. For
  // 2023-11-20 to 2024-03-05 it is true, so Y is 0; months is 4 less 1, so M and YM are 3.
  const bool short_year = b.month < a.month || (b.month == a.month && b.day < a.day);
  i128 months = (i128(b.year) - a.year) * 12 + b.month - a.month;
  if (b.day < a.day) --months;
  const std::string& u = *unit_text;
  i128 r = 0;
  if (u == "Y") {
    r = i128(b.year) - a.year - (short_year ? 1 : 0);
  } else if (u == "M") {
    r = months;
  } else if (u == "D") {
    r = i128(e) - s;
  } else if (u == "YM") {
    r = floor_mod(months, 12);
  } else if (u == "MD") {
    if (b.day >= a.day) {
      r = b.day - a.day;
    } else {
      const std::int64_t prev_month = b.month == 1 ? 12 : b.month - 1;
      const std::int64_t prev_year = b.month == 1 ? b.year - 1 : b.year;
      // February follows the Gregorian rule of year y2 itself.
      const std::int64_t len = prev_month == 2 ? days_in_month(b.year, 2) : days_in_month(prev_year, prev_month);
      // For the same dates MD is 5 + 29 - 20 = 14, borrowing the length of February 2024.
      r = b.day + len - a.day;
    }
  } else if (u == "YD") {
    // Counts from the latest anniversary of the start date: from 2023-11-20 to 2024-03-05 is 106
    // days. A 29 February start becomes 1 March in a common year through the day carry of
    // serial_from_ymd.
    r = i128(e) - serial_from_ymd(b.year - (short_year ? 1 : 0), a.month, a.day);
  } else {
    return err(CellErrorKind::Value);
  }
  return CellValue::number(static_cast<double>(r));
}

CellValue fn_edate_eomonth(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto start = date_serial_arg(args, ctx);
  if (!start) return err(start.error());
  auto months = arg_number(args, ctx, 1);
  if (!months) return err(months.error());
  const std::int64_t s = floor_to_i64(*start);
  if (s < 0) return err(CellErrorKind::Num);
  const CivilDate c = date_of_serial(in_1900(s, ctx));
  // Months are counted as one running number, so negative offsets cross years correctly. One month
  // after 2024-01-31 is 24289, which divides into 2024 and month 2.
  const i128 target = i128(c.year) * 12 + (c.month - 1) + whole_number(*months);
  const std::int64_t y = saturate(floor_div(target, 12));
  const auto m = static_cast<std::int64_t>(floor_mod(target, 12) + 1);
  const std::int64_t len = days_in_month(y, m);
  // A nonzero flag gives the last day of the month (EOMONTH). Otherwise the day is cut to the
  // month's length, so 31 January plus one month is 29 February 2024 and does not spill into
  // March.
  const std::int64_t day = flag ? len : std::min(c.day, len);
  const std::int64_t r = serial_from_ymd(y, m, day);
  if (r < 0) return err(CellErrorKind::Num);
  return workbook_serial(r, ctx);
}

namespace {

// WEEKDAY and WEEKNUM: the date, then the numbering type (1 when absent).
struct DateAndType {
  double serial;
  std::int64_t type;
};

std::expected<DateAndType, CellErrorKind> date_and_type(CallArgs args, EvalContext& ctx) {
  auto serial = date_serial_arg(args, ctx);
  if (!serial) return std::unexpected(serial.error());
  std::int64_t type = 1;
  if (has_arg(args, 1)) {
    auto t = whole_arg(args, ctx, 1);
    if (!t) return std::unexpected(t.error());
    type = *t;
  }
  return DateAndType{*serial, type};
}

}  // namespace

CellValue fn_weekday(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto read = date_and_type(args, ctx);
  if (!read) return err(read.error());
  const auto [serial, type] = *read;
  const std::int64_t d = floor_to_i64(serial);
  // Negative serials are not refused here; they are left unshifted and mod7 still places them in
  // 0..6.
  const std::int64_t w = mod7(d >= 0 ? in_1900(d, ctx) : d);  // 0 = Saturday
  // The weekday that counts as 1 (0 = Saturday, 1 = Sunday, ...).
  std::int64_t first = 0;
  switch (type) {
    case 1:
    case 17: first = 1; break;
    case 2:
    case 11: first = 2; break;
    case 3: return CellValue::number(static_cast<double>(mod7(w - 2)));
    case 12: first = 3; break;
    case 13: first = 4; break;
    case 14: first = 5; break;
    case 15: first = 6; break;
    case 16: first = 0; break;
    default: return err(CellErrorKind::Num);
  }
  // Type 2 on a Sunday has w = 1 and first = 2, so mod7(-1) + 1 gives 7.
  return CellValue::number(static_cast<double>(mod7(w - first) + 1));
}

CellValue fn_weeknum(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto read = date_and_type(args, ctx);
  if (!read) return err(read.error());
  const auto [serial, type] = *read;
  std::int64_t d = floor_to_i64(serial);
  if (d < 0) return err(CellErrorKind::Num);
  d = in_1900(d, ctx);
  std::int64_t first = 0;  // 0 = Sunday
  switch (type) {
    case 1:
    case 17: first = 0; break;
    case 2:
    case 11: first = 1; break;
    case 12: first = 2; break;
    case 13: first = 3; break;
    case 14: first = 4; break;
    case 15: first = 5; break;
    case 16: first = 6; break;
    case 21: {
      auto w = iso_week_of_serial(d);
      if (!w) return err(w.error());
      return CellValue::number(static_cast<double>(*w));
    }
    default: return err(CellErrorKind::Num);
  }
  const std::int64_t j = jan1_serial_of(d);
  // How far into its week 1 January falls; that partial week is week 1. In 2021 it is a Friday, so
  // type 1 has offset 5 and Sunday 3 January gives (2 + 5) / 7 + 1 = 2.
  const std::int64_t offset = mod7(mod7(j - 1) - first);
  return CellValue::number(static_cast<double>(floor_div(i128(d) - j + offset, 7) + 1));
}

CellValue fn_isoweeknum(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto serial = date_serial_arg(args, ctx);
  if (!serial) return err(serial.error());
  if (args.size() != 1) return err(CellErrorKind::Value);
  const std::int64_t d = floor_to_i64(*serial);
  if (d < 0 && ctx.date_base_offset() != 0) return err(CellErrorKind::Num);
  auto w = iso_week_of_serial(d >= 0 ? in_1900(d, ctx) : d);
  if (!w) return err(w.error());
  return CellValue::number(static_cast<double>(*w));
}

CellValue fn_yearfrac(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto start = arg_number(args, ctx, 0);
  auto end = arg_number(args, ctx, 1);
  if (!start) return err(start.error());
  if (!end) return err(end.error());
  std::int64_t basis = 0;
  if (args.size() == 3 && !is_omitted_literal(args[2])) {
    auto b = arg_number(args, ctx, 2);
    if (!b) return err(b.error());
    basis = whole_number(*b);
  }
  std::int64_t s = floor_to_i64(*start), e = floor_to_i64(*end);
  if (s < 0 || e < 0) return err(CellErrorKind::Num);
  s = in_1900(s, ctx);
  e = in_1900(e, ctx);
  // Ordering the dates makes the result independent of argument order and never negative.
  const std::int64_t lo = std::min(s, e), hi = std::max(s, e);
  const double days = static_cast<double>(hi - lo);
  switch (basis) {
    case 0: return finite_number(static_cast<double>(days360_between(lo, hi, false)) / 360.0);
    case 2: return finite_number(days / 360.0);
    case 3: return finite_number(days / 365.0);
    case 4: return finite_number(static_cast<double>(days360_between(lo, hi, true)) / 360.0);
    case 1: break;
    default: return err(CellErrorKind::Num);
  }
  const CivilDate a = date_for_year_count(lo), b = date_for_year_count(hi);
  if (a.year == b.year) return finite_number(days / (is_leap_year(a.year) ? 366.0 : 365.0));
  const bool later_in_year = b.month > a.month || (b.month == a.month && b.day > a.day);
  // Used when the span exceeds one year. From 2023 to 2025 there are 3 years with 1 leap day, so
  // the divisor is 1096 / 3.
  if (b.year > a.year + 1 || later_in_year) {
    // Average year length over y1..y2; leap years counted arithmetically.
    auto leaps_through = [](i128 y) { return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400); };
    const i128 years = i128(b.year) - a.year + 1;
    const i128 leaps = leaps_through(b.year) - leaps_through(i128(a.year) - 1);
    const double total = static_cast<double>(years * 365 + leaps);
    return finite_number(days / (total / static_cast<double>(years)));
  }
  auto feb29_within = [&](std::int64_t y) {
    if (!is_leap_year(y)) return false;
    const std::int64_t f = serial_from_ymd(y, 2, 29);
    return f >= lo && f <= hi;
  };
  // For a span of at most a year across New Year, the divisor is 366 only if a 29 February lies
  // inside it, ends included.
  const bool leap = feb29_within(a.year) || feb29_within(b.year);
  return finite_number(days / (leap ? 366.0 : 365.0));
}

CellValue fn_workday_intl(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto mask = weekend_arg(args, ctx);
  if (!mask) return err(mask.error());
  // Holidays are the fourth argument here, after the weekend, and the third in WORKDAY. A bad
  // weekend is reported before errors in the dates.
  return add_workdays(args, ctx, *mask, 3);
}

CellValue fn_workday(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return add_workdays(args, ctx, kDefaultWeekend, 2);
}

CellValue fn_networkdays(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return count_workdays(args, ctx, kDefaultWeekend, 2);
}

CellValue fn_networkdays_intl(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto mask = weekend_arg(args, ctx);
  if (!mask) return err(mask.error());
  return count_workdays(args, ctx, *mask, 3);
}

CellValue fn_today(CallArgs, EvalContext& ctx, std::uint8_t) {
  auto now = ctx.now();
  if (!now) return err(CellErrorKind::Value);
  // The context's time is in the 1900 count, so it is shifted to the workbook's base; flooring
  // drops the time of day, which fn_now keeps.
  double day = std::floor(*now) - static_cast<double>(ctx.date_base_offset());
  if (!std::isfinite(day)) return err(CellErrorKind::Num);
  return CellValue::number(day);
}

CellValue fn_now(CallArgs, EvalContext& ctx, std::uint8_t) {
  auto now = ctx.now();
  if (!now) return err(CellErrorKind::Value);
  if (!std::isfinite(*now)) return err(CellErrorKind::Num);
  return CellValue::number(*now - static_cast<double>(ctx.date_base_offset()));
}

}  // namespace vantreo::calc
