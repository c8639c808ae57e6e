#pragma once
// Number-format codes: parsing into sections of tokens, the built-in code
// table, the per-thread cache of parsed codes, and display of cell values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell_value.hpp"
#include "model/date_system.hpp"

namespace vantreo::model {

struct NumberFormat;

// The order of the kinds is part of the interface (readers switch on it).
enum class FormatTokenKind : std::uint8_t {
  Digit,            // ch: '0', '#' or '?'
  DecimalPoint,
  Comma,
  Percent,
  Exponent,         // ch: 'e' or 'E' as written; plus: a plus sign was written
  Slash,
  TextPlaceholder,
  General,
  Literal,          // text
  Space,
  Fill,
  Year,             // count
  MonthOrMinute,    // count; minute: resolved as a minute for display
  Day,              // count
  Hour,             // count
  Second,           // count
  Elapsed,          // ch: 'h', 'm' or 's'; count
  AmPm,             // text: morning text, text2: afternoon text, as written
};

struct FormatToken {
  FormatTokenKind kind = FormatTokenKind::Literal;
  char ch = 0;
  bool plus = false;
  bool minute = false;
  std::uint32_t count = 0;
  std::string text;
  std::string text2;

  bool is_date_time() const noexcept { return kind >= FormatTokenKind::Year; }
};

enum class ConditionOp : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };

// Tokens [begin, end) that are all Literal or Space, and the text they show
// together: display appends a run at once, whatever its count of tokens.
struct TextRun {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::string text;
};

// Tokens [begin, end) that are Digit and Comma tokens, the first a Digit:
// display takes a run at once, whatever its count of tokens.
struct DigitRun {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t first = 0;   // position of its first placeholder within its part
  std::uint32_t digits = 0;  // placeholders in it
  std::uint32_t lead = 0;    // placeholders before its first comma
  std::uint32_t commas = 0;
  bool fraction = false;     // after the section's first point
};

// The digit placeholders of one part of a section, and what any stretch of
// them shows where no digit falls ('0' a zero, '?' a space, '#' nothing),
// found without a step per placeholder.
struct Placeholders {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::string marks;                    // '0', '#' or '?', in written order
  std::vector<std::uint32_t> shown_at;  // positions of the marks other than '#'
  std::string shown;                    // what each of those shows
  std::size_t last_zero = npos;         // position of the last '0'
  // With grouping: the spaces that lead `shown`, and the rest of it with a
  // comma before every character whose index is r modulo 3 (r = 0, 1, 2).
  std::size_t lead_spaces = 0;
  std::array<std::string, 3> grouped;

  void push(char mark);
  void make_grouped();
  std::size_t size() const noexcept { return marks.size(); }
  bool empty() const noexcept { return marks.empty(); }
  char operator[](std::size_t i) const noexcept { return marks[i]; }
  // What positions [from, to) show with no digit in them.
  std::string_view padding(std::size_t from, std::size_t to) const noexcept;
};

// Facts about a section's tokens, worked out once at parse time so that
// display walks the tokens only a constant number of times.
struct SectionFacts {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  bool date_time = false;
  bool general = false;
  bool slash = false;
  bool exponent = false;
  bool digit = false;
  bool text_placeholder = false;
  bool am_pm = false;
  // Fixed display.
  std::uint32_t percents = 0;
  std::uint32_t scale_commas = 0;
  bool grouping = false;
  std::size_t first_point = npos;  // token index of the first DecimalPoint
  Placeholders int_digits;         // before it
  Placeholders frac_digits;        // after it
  // Scientific display.
  std::size_t exponent_at = npos;  // token index of the first Exponent
  std::size_t first_numeric = npos;  // first Digit or DecimalPoint
  Placeholders sci_int_digits;
  Placeholders sci_frac_digits;
  std::uint32_t exponent_zeros = 0;
  // The literals and percent signs around the digits of scientific display
  // (spaces are not shown there); sci_mid are percent signs among the
  // mantissa's placeholders, shown after it.
  std::string sci_head;
  std::string sci_mid;
  std::string sci_tail;
  // Date display: digits directly after the first point that has any.
  std::uint32_t sub_second_digits = 0;
  // Every Literal and Space token lies in one run, in token order.
  std::vector<TextRun> runs;
  std::size_t run_bytes = 0;  // of all runs together
  // Every Digit lies in one run, in token order.
  std::vector<DigitRun> digit_runs;
  // About what a number shows at least: the runs, and the placeholders that
  // show without digits where the section shows them.
  std::size_t shown_bytes = 0;
};

struct FormatSection {
  std::vector<FormatToken> tokens;
  std::optional<std::string> color;  // "#RRGGBB"
  double condition_value = 0;
  std::optional<ConditionOp> condition_op;
  SectionFacts facts;

  bool is_date_time() const noexcept { return facts.date_time; }
  bool has_slash() const noexcept { return facts.slash; }
  bool has_general() const noexcept { return facts.general; }
  bool has_text_placeholder() const noexcept { return facts.text_placeholder; }
};

// One to four sections, immutable and shared (atomic reference count).
class ParsedNumberFormat {
 public:
  explicit ParsedNumberFormat(std::shared_ptr<const std::vector<FormatSection>> s) noexcept
      : sections_(std::move(s)) {}
  std::span<const FormatSection> sections() const noexcept { return *sections_; }
  std::size_t size() const noexcept { return sections_->size(); }
  const FormatSection& operator[](std::size_t i) const noexcept { return (*sections_)[i]; }
  // True when both share one parsed value.
  bool same(const ParsedNumberFormat& o) const noexcept { return sections_ == o.sections_; }

 private:
  std::shared_ptr<const std::vector<FormatSection>> sections_;
};

ParsedNumberFormat parse_number_format(std::string_view code);
// Through the calling thread's cache of recently parsed codes.
ParsedNumberFormat parse_number_format_cached(std::string_view code);

// The code with one decimal place more (fewer) in the number of each of its
// sections; quoted text, escaped characters, bracketed words and exponent
// digits stay as written. None for a date or time code, which no decimal
// step changes.
std::optional<std::string> step_format_decimals(std::string_view code, bool increase);

// Code of a built-in numFmtId, or none (ids 5-8, 23-36, 41-44, above 49).
std::optional<std::string_view> builtin_format_code(std::uint16_t id) noexcept;
// The code that displays a resolved cell style's number format: a custom
// pattern, else the built-in code, else "General".
std::string_view number_format_code(const NumberFormat& format) noexcept;

struct FormattedValue {
  std::string text;
  std::optional<std::string> color;  // "#RRGGBB" of the chosen section
};

struct SectionChoice {
  std::size_t index = 0;
  bool minus = false;  // prefix a minus sign
};

SectionChoice select_format_section(std::span<const FormatSection> sections, double x) noexcept;
inline SectionChoice select_format_section(const ParsedNumberFormat& f, double x) noexcept {
  return select_format_section(f.sections(), x);
}

// Whether a code is General: the word in any case, or nothing, around white space.
bool is_general_code(std::string_view code) noexcept;

FormattedValue format_value(const CellValue& value, std::string_view code, bool date1904);
inline FormattedValue format_value(const CellValue& value, std::string_view code, DateSystem system) {
  return format_value(value, code, system == DateSystem::V1904);
}
// The same with a code other than General already parsed: a caller that
// shows many cells under one long code parses it once (the thread's cache
// keeps only short codes) and does not read the code again per cell.
FormattedValue format_value(const CellValue& value, const ParsedNumberFormat& parsed, bool date1904);
FormattedValue format_number(std::string_view code, bool date1904, double x);
std::string format_general(double x);
void append_general(std::string& out, double x);

// Shown by a date-time section for values it cannot place on the calendar.
inline constexpr std::string_view kDateOverflowText = "#######";

}  // namespace vantreo::model
