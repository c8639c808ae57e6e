/*
 * Turns the text a user types into a cell's content and checks the result against size limits.
 * interpret_user_input tries the readings in a fixed order, and the first that fits wins: empty,
 * text by format, leading apostrophe, formula, boolean, number, and plain text as the last resort.
 * Numbers go through parse_typed_number after white space is trimmed. The limits are a separate
 * step, so callers have to run check_cell_input_limits on the cell themselves.
 */
#include "session/input.hpp"

#include <charconv>
#include <cmath>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "calc/syntax/parser.hpp"

namespace vantreo::session {

bool cell_is_text_formatted(const model::Stylesheet& styles, std::optional<std::uint32_t> style) {
  // A style index beyond the table counts as not text, which also guards the lookup below.
  if (!style || *style >= styles.cell_xfs.size()) return false;
  std::uint16_t id = styles.cell_xfs[*style].num_fmt_id.value_or(0);
  if (id < model::kFirstCustomNumFmtId) return id == 49;
  const std::string* code = styles.custom_code(id);
  // The custom code must be exactly "@"; a longer code that contains it does not count.
  return code && *code == "@";
}

namespace {

std::string_view trim_white_space(std::string_view s) {
  // Trim from the front.
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t c = base::utf8_next(s, next);
    if (!base::is_white_space(c)) break;
    pos = next;
  }
  s.remove_prefix(pos);
  // Trim from the back: step back over one UTF-8 sequence at a time.
  while (!s.empty()) {
    // Steps back over continuation bytes to the start of the last character, so the bytes C2 A0
    // are read as one character from C2.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t c = base::utf8_next(s, p);
    if (!base::is_white_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts a text only if the whole of it is a finite number: an optional sign, digits with at most
// one point, and an optional exponent.
std::optional<double> parse_typed_number(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view body = s.substr(i);
  if (base::ascii_iequals(body, "inf") || base::ascii_iequals(body, "infinity") || base::ascii_iequals(body, "nan")) {
    return std::nullopt;  // never finite
  }
  // Mantissa: digits with at most one point, at least one digit.
  std::size_t digits = 0;
  bool point = false;
  // Places the number as 0.d... times ten to this power: "120.5" gives 3 and "0.004" gives -2. It
  // is needed just when from_chars reports a range error.
  std::int64_t lead_exp = 0;  // decimal exponent of the first non-zero digit, relative to the point
  bool seen_nonzero = false;
  // Counts the zeros between the point and the first non-zero digit.
  std::size_t int_digits_before_nonzero = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (is_digit(c)) {
      ++digits;
      if (!seen_nonzero && c != '0') {
        seen_nonzero = true;
        lead_exp = point ? -static_cast<std::int64_t>(int_digits_before_nonzero) : 0;
      }
      if (!seen_nonzero && point) ++int_digits_before_nonzero;
      if (seen_nonzero && !point) ++lead_exp;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      eneg = s[i] == '-';
      ++i;
    }
    std::size_t estart = i;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Stops growing after nine significant digits, so a long exponent cannot overflow; its
      // remaining digits are still consumed.
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    // An exponent mark without digits, as in "1e+", makes the text no number.
    if (i == estart) return std::nullopt;
    if (eneg) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  // The sign is left off because from_chars takes no leading plus; it is put back on return.
  std::string_view unsigned_text = s.substr(s.size() - body.size());
  double v = 0;
  auto r = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), v,
                           std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: far above the largest double (not finite) or far below the smallest (zero).
    if (seen_nonzero && lead_exp + exponent > 0) return std::nullopt;
    v = 0.0;
  } else if (r.ec != std::errc() || r.ptr != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

model::Cell interpret_user_input(const model::WorkbookModel& model, std::uint32_t sheet, std::uint32_t row,
                                 std::uint32_t col, std::string_view text) {
  calc::ParsedFormula unused;
  return interpret_user_input(model, sheet, row, col, text, unused);
}

model::Cell interpret_user_input(const model::WorkbookModel& model, std::uint32_t sheet, std::uint32_t row,
                                 std::uint32_t col, std::string_view text, calc::ParsedFormula& parsed,
                                 std::optional<std::uint32_t> new_style) {
  // Reset first, so the caller sees a tree just when the text was read as a formula.
  parsed = nullptr;
  model::Cell out;
  const model::Cell* stored = nullptr;
  if (const auto* s = model.sheet(sheet)) stored = s->cell(row, col);
  if (stored) out.style = stored->style;
  // Clearing a cell keeps its stored style, but new_style is not applied to an absent one.
  if (text.empty()) return out;
  if (!stored) out.style = new_style;
  const bool text_formatted = cell_is_text_formatted(model.styles, out.style);
  // Comes before the formula and number readings, so "=1+1" typed into a text cell stays text. One
  // leading apostrophe is dropped.
  if (text_formatted) {
    if (text.front() == '\'') text.remove_prefix(1);
    out.value = model::CellValue::text(text);
    return out;
  }
  if (text.front() == '\'') {
    out.value = model::CellValue::text(text.substr(1));
    return out;
  }
  if (text.front() == '=') {
    auto source = text.substr(1);
    if (auto tree = calc::parse_formula(source)) {
      out.formula = model::SharedText(source);
      parsed = std::make_shared<const calc::Expr>(std::move(*tree));
      return out;
    }
    // A formula that does not parse is kept as text with its equals sign.
    out.value = model::CellValue::text(text);
    return out;
  }
  if ((text.size() == 4 && base::ascii_iequals(text, "true")) || (text.size() == 5 && base::ascii_iequals(text, "false"))) {
    out.value = model::CellValue::boolean(text.size() == 4);
    return out;
  }
  // Trimming serves the number reading alone: " 12 " becomes 12, while " ab " keeps its spaces as
  // text.
  auto trimmed = trim_white_space(text);
  if (!trimmed.empty()) {
    if (auto n = parse_typed_number(trimmed)) {
      out.value = model::CellValue::number(*n);
      return out;
    }
  }
  out.value = model::CellValue::text(text);
  return out;
}

Result<void> check_cell_input_limits(const model::Cell& cell) {
  const auto& v = cell.value;
  if (v.is_number() && !std::isfinite(v.as_number())) {
    return fail(WorkbookError::invalid_operation("cell number must be finite"));
  }
  if (v.is_text()) {
    auto t = v.as_text();
    // A text has no more characters than bytes, so the count is made just when the byte size is
    // over the limit.
    if (t.size() > kMaxCellTextChars && base::utf8_char_count(t) > kMaxCellTextChars) {
      return fail(WorkbookError::invalid_operation("cell text exceeds Excel's length limit"));
    }
  }
  if (cell.formula.size() > kMaxFormulaBytes) {
    return fail(WorkbookError::invalid_operation("formula exceeds the length limit"));
  }
  return {};
}

}  // namespace vantreo::session
