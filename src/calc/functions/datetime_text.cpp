// Date text read where a number is expected, DATEVALUE and TIMEVALUE.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/datetime.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

// A stretch of digits or of letters cut from the input. The text is a view into the caller's
// string, so a run must not outlive it.
struct Run {
  std::string_view text;
  bool digits = false;
};

bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compares the whole word, ignoring ASCII case. date_runs asks this before cutting, because
// cut_runs would split "a.m." at its dots into the letter runs "a" and "m" and spoil the run
// count.
bool is_meridiem_word(std::string_view w) noexcept {
  return base::ascii_iequals(w, "am") || base::ascii_iequals(w, "pm") || base::ascii_iequals(w, "a.m.") ||
         base::ascii_iequals(w, "p.m.");
}

// Cuts one word into digit runs and letter runs; false refuses the text.
bool cut_runs(std::string_view word, std::vector<Run>& runs) {
  std::size_t start = 0, pos = 0;
  bool open = false, digits = false;
  // Takes the end as an argument because pos has already moved past the character that ends the
  // run.
  auto close = [&](std::size_t end) {
    if (open) runs.push_back(Run{word.substr(start, end - start), digits});
    open = false;
  };
  while (pos < word.size()) {
    const std::size_t at = pos;
    const char32_t c = base::utf8_next(word, pos);
    // Separators end a run and leave no trace, so "3-Jan-2024" and "3/Jan/2024" give the same
    // three runs, and repeated separators add no empty ones.
    if (c == ',' || c == '-' || c == '.' || c == '/') {
      close(at);
      continue;
    }
    bool d = false;
    // Only ASCII digits make a digit run. Other alphabetic or numeric characters count as letters,
    // so they can never reach run_number as a number.
    if (is_ascii_digit(c)) {
      d = true;
    } else if (!is_ascii_letter(c) && !(c >= 0x80 && (base::is_alphabetic(c) || base::is_numeric_char(c)))) {
      return false;
    }
    // A change between digits and letters also ends a run: "3Jan2024" is cut into "3", "Jan" and
    // "2024" without any separator.
    if (open && d != digits) close(at);
    if (!open) {
      open = true;
      start = at;
      digits = d;
    }
  }
  close(word.size());
  return true;
}

// The runs of the date part; nothing when the text is refused.
std::optional<std::vector<Run>> date_runs(std::string_view text) {
  std::vector<Run> runs;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip white space.
    std::size_t next = pos;
    const char32_t c = base::utf8_next(text, next);
    if (base::is_white_space(c)) {
      pos = next;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t after = end;
      if (base::is_white_space(base::utf8_next(text, after))) break;
      end = after;
    }
    const std::string_view word = text.substr(pos, end - pos);
    pos = end;
    // The first word with a colon ends the date part. Whatever follows is not looked at, so it can
    // neither add runs nor cause a refusal.
    if (word.find(':') != std::string_view::npos) break;
    if (is_meridiem_word(word)) continue;
    if (!cut_runs(word, runs)) return std::nullopt;
  }
  return runs;
}

// The value of a digit run, never negative since signs are not part of a run. Letter runs and
// numbers too large for 64 bits give nothing.
std::optional<std::int64_t> run_number(const Run& r) noexcept {
  if (!r.digits) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(r.text.data(), r.text.data() + r.text.size(), v);
  if (ec != std::errc() || p != r.text.data() + r.text.size()) return std::nullopt;
  return v;
}

// One or two digits are widened around a pivot of 30: "29" becomes 2029 and "30" becomes 1930. The
// length decides, not the value, so "024" stays 24 and validated_serial then refuses it.
std::optional<std::int64_t> two_digit_year(const Run& r) noexcept {
  auto v = run_number(r);
  if (!v) return std::nullopt;
  if (r.text.size() <= 2) return *v < 30 ? 2000 + *v : 1900 + *v;
  return v;
}

// Tells a year from a day: 32 and above cannot be a day, and four digits are taken as a year
// whatever their value.
bool year_like(const Run& r) noexcept {
  auto v = run_number(r);
  return v && (*v >= 32 || r.text.size() == 4);
}

std::optional<int> month_run(const Run& r) noexcept {
  if (r.digits) return std::nullopt;
  return parse_month_name(r.text);
}

// The year for dates written without one. Flooring drops the time of day, and negative values stop
// here because date_of_serial needs a serial of at least 0.
std::optional<std::int64_t> year_of_now(std::optional<double> now) noexcept {
  if (!now || !std::isfinite(*now)) return std::nullopt;
  const std::int64_t d = floor_to_i64(*now);
  if (d < 0) return std::nullopt;
  if (d == 0 || d == 60) return 1900;
  return date_of_serial(d).year;
}

// Strict gate before serial_from_ymd, which would roll bad parts over: 30 February 2023 would
// otherwise become 2 March.
std::optional<std::int64_t> validated_serial(std::int64_t y, std::int64_t m, std::int64_t d) noexcept {
  if (y < 1900 || y > 9999 || m < 1 || m > 12) return std::nullopt;
  // Has to come before the day check, since days_in_month gives February 1900 only 28 days.
  if (y == 1900 && m == 2 && d == 29) return 60;
  if (d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return serial_from_ymd(y, m, d);
}

// Month and a run that is either a year (day 1) or a day of this year.
std::optional<std::int64_t> month_and_year_or_day(std::int64_t month, const Run& r, std::optional<double> now) {
  auto v = run_number(r);
  if (!v) return std::nullopt;
  // With month 3, "2024" gives 1 March 2024, while "15" gives 15 March of the year taken from now.
  // The month itself is only checked in validated_serial.
  if (year_like(r)) return validated_serial(*v, month, 1);
  auto y = year_of_now(now);
  if (!y) return std::nullopt;
  return validated_serial(*y, month, *v);
}

CellValue err(CellErrorKind e) { return CellValue::error(e); }

}  // namespace

std::optional<int> parse_month_name(std::string_view run) noexcept {
  static constexpr std::string_view kNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                                  "july",    "august",   "september", "october", "november", "december"};
  // The upper limit is the length of "september" and also the size of the buffer below, so the
  // copy stays in bounds.
  if (run.size() < 3 || run.size() > 9) return std::nullopt;
  char lower[9];
  for (std::size_t i = 0; i < run.size(); ++i) lower[i] = base::ascii_lower(run[i]);
  const std::string_view r(lower, run.size());
  // Three letters already tell the twelve names apart, so at most one can match. "sept" gives 9,
  // while "janx" is no prefix and gives nothing.
  for (int m = 0; m < 12; ++m)
    if (kNames[m].starts_with(r)) return m + 1;
  return std::nullopt;
}

// The number of runs picks the reading: three for a full date, two for a month with a year or a
// day, and any other count is refused. Month names are tried before numeric orders, and once a
// form is chosen a failure in it is final.
std::optional<std::int64_t> parse_date_text_serial(std::string_view text, std::optional<double> now) {
  auto runs = date_runs(text);
  if (!runs) return std::nullopt;
  const std::vector<Run>& r = *runs;
  if (r.size() == 3) {
    if (auto m = month_run(r[0])) {
      auto d = run_number(r[1]);
      auto y = two_digit_year(r[2]);
      if (!d || !y) return std::nullopt;
      return validated_serial(*y, *m, *d);
    }
    if (auto m = month_run(r[1])) {
      auto d = run_number(r[0]);
      auto y = two_digit_year(r[2]);
      if (!d || !y) return std::nullopt;
      return validated_serial(*y, *m, *d);
    }
    // Four leading digits mean year, month, day, as in "2024-03-05". The length is tested, not the
    // value.
    if (r[0].digits && r[0].text.size() == 4) {
      auto y = run_number(r[0]);
      auto m = run_number(r[1]);
      auto d = run_number(r[2]);
      if (!y || !m || !d) return std::nullopt;
      return validated_serial(*y, *m, *d);
    }
    // Other numeric dates are read as month, day, year: "3/5/24" is 5 March 2024, and "13/5/24" is
    // refused because 13 is no month.
    auto m = run_number(r[0]);
    auto d = run_number(r[1]);
    auto y = two_digit_year(r[2]);
    if (!m || !d || !y) return std::nullopt;
    return validated_serial(*y, *m, *d);
  }
  if (r.size() == 2) {
    if (auto m = month_run(r[0])) return month_and_year_or_day(*m, r[1], now);
    if (auto m = month_run(r[1])) return month_and_year_or_day(*m, r[0], now);
    // Two numbers start with the month: "3/2024" is 1 March 2024 and "3/15" is 15 March of the
    // current year.
    auto m = run_number(r[0]);
    if (!m) return std::nullopt;
    return month_and_year_or_day(*m, r[1], now);
  }
  return std::nullopt;
}

// Widens the whole serial to a double. A time of day in the text adds no fraction, and no workbook
// base offset is taken off here.
std::optional<double> parse_date_time_text(std::string_view text, std::optional<double> now_serial) {
  auto s = parse_date_text_serial(text, now_serial);
  if (!s) return std::nullopt;
  return static_cast<double>(*s);
}

// Errors pass through unchanged, and a value that is not text, even a number, gives a Value error.
CellValue fn_datevalue(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v = eval_expr(args[0], ctx);
  if (v.is_error()) return v;
  if (!v.is_text()) return err(CellErrorKind::Value);
  auto s = parse_date_text_serial(v.as_text(), ctx.now());
  // The parsed serial is in the 1900 system. Dates before the workbook's own base are refused, so
  // the result after the subtraction is never negative.
  if (!s || *s < ctx.date_base_offset()) return err(CellErrorKind::Value);
  return CellValue::number(static_cast<double>(*s - ctx.date_base_offset()));
}

// Cuts the time out of the text and leaves its reading to parse_time_text. Text without a colon is
// refused, so a plain date gives a Value error.
CellValue fn_timevalue(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v = eval_expr(args[0], ctx);
  if (v.is_error()) return v;
  if (!v.is_text()) return err(CellErrorKind::Value);
  std::string_view t = v.as_text();
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return err(CellErrorKind::Value);
  // Start of the colon's word and end of the trimmed text.
  std::size_t word = 0, end = 0, pos = 0;
  // Only white space before the first colon moves the start, so a date in front is dropped but a
  // trailing "PM" is kept. In "1/2/2024 10:30 PM" word becomes 9 and end 17, which passes on
  // "10:30 PM".
  while (pos < t.size()) {
    const std::size_t at = pos;
    const bool space = base::is_white_space(base::utf8_next(t, pos));
    if (space && at < colon) word = pos;
    if (!space) end = pos;
  }
  auto x = parse_time_text(t.substr(word, end > word ? end - word : 0));
  if (!x) return err(CellErrorKind::Value);
  // Keeps only the part of a day, so 1.25 becomes 0.25. An infinite value turns into NaN here and
  // is caught by the next check.
  const double r = *x - std::floor(*x);
  if (!std::isfinite(r)) return err(CellErrorKind::Num);
  return CellValue::number(r);
}

}  // namespace vantreo::calc
