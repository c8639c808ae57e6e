// Format-code parsing, the built-in code table and the per-thread cache.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/numtext.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "model/numfmt.hpp"
#include "model/numfmt_internal.hpp"
#include "model/styles.hpp"

namespace vantreo::model {

// Turns spreadsheet number-format codes into token lists with precomputed layout facts, and steps
// the decimal places of a code as text. A code is cut into sections, each section is tokenised,
// and an analysis pass then derives the placeholder, scaling, text-run, exponent and clock facts
// from the finished tokens. Decimal stepping works on the raw text instead, with a scanner that
// has to skip the same quoted, escaped and bracketed parts as the tokeniser. Lookups go through a
// two-generation cache owned by the thread, falling back to a direct parse for long codes or once
// the cache is gone.
void Placeholders::push(char mark) {
  // A '#' leaves no trace in shown, while '0' shows a zero and '?' a space. shown_at holds the
  // mark position of each shown character, so "#0?" gives shown "0 " with shown_at {1, 2}.
  if (mark != '#') {
    shown_at.push_back(static_cast<std::uint32_t>(marks.size()));
    shown.push_back(mark == '0' ? '0' : ' ');
  }
  // Taken before the push, so last_zero is the index of this mark and not the count after it.
  if (mark == '0') last_zero = marks.size();
  marks.push_back(mark);
}

// Prepares three comma layouts of the shown text after its leading spaces; layout r has a comma
// before each index i > 0 with i % 3 == r. The layout with r equal to the length modulo 3 groups
// from the right: for "0000", r = 1 gives "0,000". Call it after the last push, since later marks
// would not reach the copies.
void Placeholders::make_grouped() {
  // When shown is empty or all spaces the search gives npos; the min turns that into the full
  // length, so body becomes empty and substr stays in range.
  lead_spaces = std::min(shown.find_first_not_of(' '), shown.size());
  const std::string_view body = std::string_view(shown).substr(lead_spaces);
  for (std::size_t r = 0; r < 3; ++r) {
    auto& g = grouped[r];
    g.reserve(body.size() + body.size() / 3 + 1);
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i > 0 && i % 3 == r) g.push_back(',');
      g.push_back(body[i]);
    }
  }
}

// Gives what the placeholders at mark positions from up to, but not including, to show by
// themselves. Binary search works because push appends positions in rising order. For "#0?0",
// shown_at is {1, 2, 3}, so padding(0, 2) yields "0". from must not exceed to, as hi - lo is
// unsigned; the view points into shown.
std::string_view Placeholders::padding(std::size_t from, std::size_t to) const noexcept {
  auto at = [&](std::size_t p) {
    return static_cast<std::size_t>(std::lower_bound(shown_at.begin(), shown_at.end(), p) - shown_at.begin());
  };
  const std::size_t lo = at(from), hi = at(to);
  return std::string_view(shown).substr(lo, hi - lo);
}

namespace {

using Kind = FormatTokenKind;

// Byte length of the UTF-8 character starting at `i` (1 for stray bytes).
std::size_t char_len(std::string_view s, std::size_t i) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte proposes a length; a sequence cut off by the end of the text or lacking a
  // continuation byte falls back to 1, so scanners always advance and never step past the end.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

char lower(char c) noexcept { return base::ascii_lower(c); }

// Cut at every unprotected ';'. Quotes and brackets run to their closing
// character; '\\', '_' and '*' protect the character after them.
std::vector<std::string_view> split_sections(std::string_view code) {
  // The views point into code, so its text must outlive them. There is always at least one
  // section: an empty code gives one empty view, and "0;" gives "0" and an empty second section.
  // An unclosed quote or bracket takes the rest of the code.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0, n = code.size();
  while (i < n) {
    char c = code[i];
    if (c == '"') {
      auto j = code.find('"', i + 1);
      i = j == std::string_view::npos ? n : j + 1;
    } else if (c == '[') {
      auto j = code.find(']', i + 1);
      i = j == std::string_view::npos ? n : j + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
      if (i < n) i += char_len(code, i);
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      ++i;
      start = i;
    } else {
      ++i;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

struct ColorWord {
  std::string_view word;
  std::string_view color;
};
constexpr std::array<ColorWord, 8> kColorWords{{
    {"RED", "#FF0000"},
    {"BLUE", "#0000FF"},
    {"CYAN", "#00FFFF"},
    {"BLACK", "#000000"},
    {"WHITE", "#FFFFFF"},
    {"GREEN", "#00FF00"},
    {"YELLOW", "#FFFF00"},
    {"MAGENTA", "#FF00FF"},
}};
// Indexed by the number in the bracket minus one, so [Color3] picks the third entry, "#FF0000".
constexpr std::array<std::string_view, 8> kNumberedColors{
    "#000000", "#FFFFFF", "#FF0000", "#00FF00", "#0000FF", "#FFFF00", "#FF00FF", "#00FFFF",
};

// A decimal float with optional sign, or inf / infinity / nan in any case.
std::optional<double> parse_condition_number(std::string_view s) noexcept {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  double inf = __builtin_huge_val();
  // The words are matched before the decimal parser is tried, and the sign already removed is
  // applied to the result. For nan the sign is dropped.
  if (base::ascii_iequals(body, "inf") || base::ascii_iequals(body, "infinity")) return neg ? -inf : inf;
  if (base::ascii_iequals(body, "nan")) return __builtin_nan("");
  // One sign has been consumed, so a second one, as in "--5", is refused here and never reaches
  // the decimal parser.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  auto v = base::parse_decimal(body);
  if (!v) return std::nullopt;
  return neg ? -*v : *v;
}

// Applies the inside of one bracket to the section. Colours and conditions set fields, with a
// later valid one replacing an earlier one; elapsed units and currency text append tokens and so
// keep their place among the others. The tests run in order and the first matching form ends the
// search, even if its number turns out unusable.
void interpret_bracket(std::string_view raw, FormatSection& sec) {
  std::string_view c = base::trim_white_space(raw);
  if (c.empty()) return;
  std::string upper = base::ascii_upper(c);
  for (const auto& w : kColorWords) {
    if (upper == w.word) {
      sec.color = std::string(w.color);
      return;
    }
  }
  if (upper.starts_with("COLOR")) {
    auto n = base::parse_unsigned<std::uint32_t>(base::trim_white_space(std::string_view(upper).substr(5)));
    // A number outside 1 to 8, or none at all, leaves the colour as it was; the range check also
    // guards the index.
    if (n && *n >= 1 && *n <= 8) sec.color = std::string(kNumberedColors[*n - 1]);
    return;
  }
  std::optional<ConditionOp> op;
  std::size_t oplen = 2;
  // Two-character operators are tried first: ">=5" read as ">" would leave "=5", which is no
  // number, and the condition would be lost.
  if (c.starts_with(">=")) op = ConditionOp::Ge;
  else if (c.starts_with("<=")) op = ConditionOp::Le;
  else if (c.starts_with("<>")) op = ConditionOp::Ne;
  else {
    oplen = 1;
    if (c[0] == '<') op = ConditionOp::Lt;
    else if (c[0] == '=') op = ConditionOp::Eq;
    else if (c[0] == '>') op = ConditionOp::Gt;
  }
  if (op) {
    // Operator and value are stored together, so a condition with an unreadable number changes
    // neither.
    if (auto v = parse_condition_number(base::trim_white_space(c.substr(oplen)))) {
      sec.condition_op = op;
      sec.condition_value = *v;
    }
    return;
  }
  char first = lower(c[0]);
  if (first == 'h' || first == 'm' || first == 's') {
    bool same = true;
    // A bracket counts as an elapsed unit just when it repeats a single letter in any case: "[hh]"
    // gives ch 'h' and count 2, while "[hm]" is ignored.
    for (char ch : c) same = same && lower(ch) == first;
    if (same) {
      FormatToken t;
      t.kind = Kind::Elapsed;
      t.ch = first;
      t.count = static_cast<std::uint32_t>(c.size());
      sec.tokens.push_back(std::move(t));
      return;
    }
  }
  if (c[0] == '$') {
    std::string_view rest = c.substr(1);
    // Keeps the text between '$' and the first '-'. "[$USD-409]" shows "USD", and "[$-409]" leaves
    // nothing, so no token is added.
    rest = rest.substr(0, rest.find('-'));
    if (!rest.empty()) {
      FormatToken t;
      t.kind = Kind::Literal;
      t.text = std::string(rest);
      sec.tokens.push_back(std::move(t));
    }
  }
  // Locale tags, calendar switches and other words are ignored.
}

void push_simple(FormatSection& sec, Kind k) {
  FormatToken t;
  t.kind = k;
  sec.tokens.push_back(std::move(t));
}

void push_literal(FormatSection& sec, std::string_view text) {
  FormatToken t;
  t.kind = Kind::Literal;
  t.text = std::string(text);
  sec.tokens.push_back(std::move(t));
}

// Derives the section's facts from its complete token list. Many facts are token indices, so
// tokens must not be added or removed afterwards. The passes build on each other: the first point
// separates integer from fraction placeholders, digit runs are needed to find the text runs, and
// the text runs feed the byte count. It expects fresh facts, since it adds to counters and lists
// without clearing them.
void analyse(FormatSection& sec) {
  auto& f = sec.facts;
  auto& toks = sec.tokens;
  constexpr auto npos = SectionFacts::npos;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const auto& t = toks[i];
    switch (t.kind) {
      case Kind::Digit:
        f.digit = true;
        if (f.first_numeric == npos) f.first_numeric = i;
        break;
      case Kind::DecimalPoint:
        if (f.first_point == npos) f.first_point = i;
        if (f.first_numeric == npos) f.first_numeric = i;
        break;
      case Kind::Percent: ++f.percents; break;
      case Kind::Exponent:
        f.exponent = true;
        if (f.exponent_at == npos) f.exponent_at = i;
        break;
      case Kind::Slash: f.slash = true; break;
      case Kind::TextPlaceholder: f.text_placeholder = true; break;
      case Kind::General: f.general = true; break;
      case Kind::AmPm: f.am_pm = true; break;
      default: break;
    }
    if (t.is_date_time()) f.date_time = true;
  }

  // Fixed layout: integer and fraction placeholders, scaling and grouping.
  std::size_t int_end = f.first_point == npos ? toks.size() : f.first_point;
  // Without a point int_end is the token count, so each placeholder belongs to the integer part. A
  // second point does not end the fraction part.
  std::size_t first_int_digit = npos, last_int_digit = npos, last_digit = npos;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind != Kind::Digit) continue;
    if (i < int_end) {
      if (first_int_digit == npos) first_int_digit = i;
      last_int_digit = i;
    }
    last_digit = i;
    (i < int_end ? f.int_digits : f.frac_digits).push(toks[i].ch);
  }
  for (std::size_t i = 0; i < int_end; ++i) {
    if (toks[i].kind != Kind::Comma || first_int_digit == npos || i < first_int_digit) continue;
    // A comma between integer placeholders groups; one after the last of them scales. "#,##0,,"
    // therefore sets grouping and counts two scale commas.
    if (i < last_int_digit) f.grouping = true;
    else ++f.scale_commas;
  }
  // After the point, a comma with no placeholder after it scales as well.
  if (last_digit != npos) {
    // Starts past the point and the last placeholder, so "0.0," counts one comma. Without a point
    // int_end is already the token count and the loop does not run, which keeps commas from being
    // counted twice.
    for (std::size_t i = std::max(int_end, last_digit) + 1; i < toks.size(); ++i)
      if (toks[i].kind == Kind::Comma) ++f.scale_commas;
  }
  // Has to wait until the integer placeholders have all been pushed.
  if (f.grouping) f.int_digits.make_grouped();

  // Runs of placeholders and the commas among them.
  std::uint32_t seen[2] = {0, 0};  // integer and fraction placeholders before the run
  for (std::size_t i = 0; i < toks.size();) {
    if (toks[i].kind != Kind::Digit) {
      ++i;
      continue;
    }
    DigitRun run;
    run.begin = static_cast<std::uint32_t>(i);
    run.fraction = i > int_end;
    // Position of the run's first placeholder within its own side of the point. In "000-0000" the
    // literal splits the integer part into two runs, with first 0 and first 3.
    run.first = seen[run.fraction];
    for (; i < toks.size() && (toks[i].kind == Kind::Digit || toks[i].kind == Kind::Comma); ++i) {
      if (toks[i].kind == Kind::Comma) {
        ++run.commas;
      } else {
        ++run.digits;
        // lead counts the placeholders ahead of the run's first comma. For "#,##0" the run has
        // four digits, one comma and a lead of 1.
        if (run.commas == 0) ++run.lead;
      }
    }
    run.end = static_cast<std::uint32_t>(i);
    seen[run.fraction] += run.digits;
    f.digit_runs.push_back(run);
  }

  // Text runs hold the tokens that show the same whatever the value in
  // every display of the section: literals, spaces, and what shows nothing
  // (fills; outside dates, commas outside the placeholder runs and points
  // after the first).
  auto shows_as_text = [&](std::size_t i) {
    switch (toks[i].kind) {
      case Kind::Literal:
      case Kind::Space:
      case Kind::Fill: return true;
      case Kind::Comma: return !f.date_time;
      case Kind::DecimalPoint: return !f.date_time && i != f.first_point;
      default: return false;
    }
  };
  for (std::size_t i = 0, d = 0; i < toks.size();) {
    // Digit runs are stored in token order, so one index is enough to jump over each of them. This
    // also keeps the commas inside a run from being taken as text.
    if (d < f.digit_runs.size() && f.digit_runs[d].begin == i) {
      i = f.digit_runs[d++].end;
      continue;
    }
    if (!shows_as_text(i)) {
      ++i;
      continue;
    }
    TextRun run;
    run.begin = static_cast<std::uint32_t>(i);
    for (; i < toks.size() && shows_as_text(i); ++i) {
      // Fills, commas and later points extend the run without adding bytes, so a run can have
      // empty text and still cover its tokens.
      if (toks[i].kind == Kind::Literal) run.text += toks[i].text;
      else if (toks[i].kind == Kind::Space) run.text.push_back(' ');
    }
    run.end = static_cast<std::uint32_t>(i);
    f.run_bytes += run.text.size();
    f.runs.push_back(std::move(run));
  }
  f.shown_bytes = f.run_bytes;
  // Only the plain fixed layout adds its placeholders to the byte count; for the other kinds
  // shown_bytes stays at the text runs' total. The point and percent signs are not included.
  if (f.digit && !f.date_time && !f.general && !f.slash && !f.exponent) {
    f.shown_bytes += f.int_digits.shown.size() + f.frac_digits.shown.size();
    if (f.grouping) f.shown_bytes += f.int_digits.size() / 3;
  }

  // Scientific layout.
  if (f.exponent) {
    // The mantissa needs its own search because first_point may lie after the exponent, as in
    // "0E+0.0", where the mantissa has no point.
    std::size_t sci_point = npos;
    for (std::size_t i = 0; i < f.exponent_at; ++i) {
      if (toks[i].kind == Kind::DecimalPoint) {
        sci_point = i;
        break;
      }
    }
    for (std::size_t i = 0; i < f.exponent_at; ++i) {
      if (toks[i].kind != Kind::Digit) continue;
      (sci_point == npos || i < sci_point ? f.sci_int_digits : f.sci_frac_digits).push(toks[i].ch);
    }
    for (std::size_t i = f.exponent_at + 1; i < toks.size(); ++i)
      if (toks[i].kind == Kind::Digit && toks[i].ch == '0') ++f.exponent_zeros;
    // Literals among the mantissa's placeholders are not shown; a percent
    // sign is, as the value is not scaled.
    const std::size_t head_end = std::min(f.first_numeric, f.exponent_at);
    for (std::size_t i = 0; i < toks.size(); ++i) {
      const bool percent = toks[i].kind == Kind::Percent;
      if (toks[i].kind != Kind::Literal && !percent) continue;
      const std::string_view text = percent ? std::string_view("%") : std::string_view(toks[i].text);
      if (i < head_end) f.sci_head += text;
      else if (i > f.exponent_at) f.sci_tail += text;
      else if (percent) f.sci_mid += text;
    }
  }

  if (f.date_time) {
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (toks[i].kind != Kind::DecimalPoint) continue;
      std::uint32_t m = 0;
      // Counts placeholders directly after a point and stops at the first point that has some:
      // "ss.000" gives 3.
      for (std::size_t j = i + 1; j < toks.size() && toks[j].kind == Kind::Digit; ++j) ++m;
      if (m > 0) {
        f.sub_second_digits = m;
        break;
      }
    }
    // A month-or-minute run is a minute next to an hour before it or a
    // second after it, among the clock tokens only; or when the date-time
    // token just before it is a second ("s:m").
    auto is_second = [](const FormatToken& t) {
      return t.kind == Kind::Second || (t.kind == Kind::Elapsed && t.ch == 's');
    };
    std::vector<std::size_t> clock;
    // Parallel to clock: entry n tells whether the date-time token just before clock[n], of
    // whatever kind, was a second.
    std::vector<bool> after_second;
    const FormatToken* prev_date_time = nullptr;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      auto k = toks[i].kind;
      if (k == Kind::MonthOrMinute || k == Kind::Hour || k == Kind::Second || k == Kind::Elapsed) {
        clock.push_back(i);
        after_second.push_back(prev_date_time && is_second(*prev_date_time));
      }
      if (toks[i].is_date_time()) prev_date_time = &toks[i];
    }
    for (std::size_t n = 0; n < clock.size(); ++n) {
      auto& t = toks[clock[n]];
      if (t.kind != Kind::MonthOrMinute) continue;
      bool after_hour = false, before_second = false;
      if (n > 0) {
        const auto& p = toks[clock[n - 1]];
        // The neighbours come from clock, so separators in between do not matter. In "h:mm" the
        // run follows an hour and is a minute; in "m/d/yy h:mm" the first run has no clock token
        // before it and an hour after it, so it stays a month.
        after_hour = p.kind == Kind::Hour || (p.kind == Kind::Elapsed && p.ch == 'h');
      }
      if (n + 1 < clock.size()) {
        const auto& q = toks[clock[n + 1]];
        before_second = is_second(q);
      }
      t.minute = after_hour || before_second || after_second[n];
    }
  }
}

// Reads the section from left to right into tokens, then analyses them. Characters with a fixed
// role are handled in the switch, where continue goes on to the next character; letters and the
// rest leave it through break. Unclosed quotes and brackets run to the end of the section, and a
// lone backslash at the end adds nothing.
FormatSection parse_section(std::string_view s) {
  FormatSection sec;
  std::size_t i = 0, n = s.size();
  bool seen_digit = false;
  while (i < n) {
    char c = s[i];
    switch (c) {
      case '"': {
        auto j = s.find('"', i + 1);
        if (j == std::string_view::npos) j = n;
        push_literal(sec, s.substr(i + 1, j - i - 1));
        i = j == n ? n : j + 1;
        continue;
      }
      case '0':
      case '#':
      case '?': {
        FormatToken t;
        t.kind = Kind::Digit;
        t.ch = c;
        sec.tokens.push_back(std::move(t));
        seen_digit = true;
        ++i;
        continue;
      }
      case '.': push_simple(sec, Kind::DecimalPoint); ++i; continue;
      case ',':
        // Before any digit placeholder a comma neither groups nor scales: it is text.
        if (seen_digit) push_simple(sec, Kind::Comma);
        else push_literal(sec, ",");
        ++i;
        continue;
      case '%': push_simple(sec, Kind::Percent); ++i; continue;
      case '/': push_simple(sec, Kind::Slash); ++i; continue;
      case '@': push_simple(sec, Kind::TextPlaceholder); ++i; continue;
      case '_':
      case '*':
        // The character after '_' or '*' is consumed but not kept in the token. It must be skipped
        // whole, or its remaining bytes would be read as format characters.
        push_simple(sec, c == '_' ? Kind::Space : Kind::Fill);
        ++i;
        if (i < n) i += char_len(s, i);
        continue;
      case '\\':
        ++i;
        if (i < n) {
          auto len = char_len(s, i);
          push_literal(sec, s.substr(i, len));
          i += len;
        }
        continue;
      case '[': {
        auto j = s.find(']', i + 1);
        if (j == std::string_view::npos) j = n;
        interpret_bracket(s.substr(i + 1, j - i - 1), sec);
        i = j == n ? n : j + 1;
        continue;
      }
      default: break;
    }
    char lc = lower(c);
    // An 'e' counts as an exponent only with a sign right behind it; otherwise it ends up as a
    // literal below.
    if (lc == 'e' && i + 1 < n && (s[i + 1] == '+' || s[i + 1] == '-')) {
      FormatToken t;
      t.kind = Kind::Exponent;
      t.ch = c;  // shown as written, as Excel shows it
      t.plus = s[i + 1] == '+';
      sec.tokens.push_back(std::move(t));
      i += 2;
      continue;
    }
    if (lc == 'g' && base::ascii_istarts_with(s.substr(i), "general")) {
      push_simple(sec, Kind::General);
      i += 7;
      continue;
    }
    if (lc == 'a') {
      std::string_view rest = s.substr(i);
      // The two halves are kept as written, so "am/PM" stores "am" and "PM".
      if (base::ascii_istarts_with(rest, "am/pm")) {
        FormatToken t;
        t.kind = Kind::AmPm;
        t.text = std::string(rest.substr(0, 2));
        t.text2 = std::string(rest.substr(3, 2));
        sec.tokens.push_back(std::move(t));
        i += 5;
        continue;
      }
      if (base::ascii_istarts_with(rest, "a/p")) {
        FormatToken t;
        t.kind = Kind::AmPm;
        t.text = std::string(rest.substr(0, 1));
        t.text2 = std::string(rest.substr(2, 1));
        sec.tokens.push_back(std::move(t));
        i += 3;
        continue;
      }
    }
    if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      // A run of one letter, in any case mix, becomes a single token whose count selects the form:
      // "mmm" is one token with count 3. Whether an m run means minutes is settled later by
      // analyse.
      std::size_t j = i + 1;
      while (j < n && lower(s[j]) == lc) ++j;
      FormatToken t;
      t.kind = lc == 'y' ? Kind::Year : lc == 'm' ? Kind::MonthOrMinute : lc == 'd' ? Kind::Day
             : lc == 'h' ? Kind::Hour : Kind::Second;
      t.count = static_cast<std::uint32_t>(j - i);
      sec.tokens.push_back(std::move(t));
      i = j;
      continue;
    }
    // Whatever remains is shown as it stands, one token per character; analyse joins neighbouring
    // ones into a text run.
    auto len = char_len(s, i);
    push_literal(sec, s.substr(i, len));
    i += len;
  }
  analyse(sec);
  return sec;
}

}  // namespace

// Parses at most four sections; further ones are dropped here, though step_format_decimals still
// carries them along in its text. Even an empty code yields one section.
ParsedNumberFormat parse_number_format(std::string_view code) {
  auto texts = split_sections(code);
  auto sections = std::make_shared<std::vector<FormatSection>>();
  std::size_t count = texts.size() < 4 ? texts.size() : 4;
  sections->reserve(count);
  for (std::size_t i = 0; i < count; ++i) sections->push_back(parse_section(texts[i]));
  return ParsedNumberFormat(std::move(sections));
}

namespace {

// Where a section's number stands in its text, read as parse_section reads
// it: quoted text, escaped characters and bracketed words are passed over.
struct NumberSpots {
  std::vector<std::size_t> placeholders;  // of the mantissa, before any exponent
  std::size_t point = std::string_view::npos;  // the mantissa's first point
  bool other = false;  // a fraction or General: no decimals to step
};

// Records byte offsets into the raw text, which tokens do not keep, so that step_section can edit
// in place. It has to skip protected characters just as parse_section does, or a '0' inside quotes
// would be taken for a placeholder.
NumberSpots number_spots(std::string_view s) {
  NumberSpots spots;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '"' || c == '[') {
      auto j = s.find(c == '"' ? '"' : ']', i + 1);
      i = j == std::string_view::npos ? n : j + 1;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
      if (i < n) i += char_len(s, i);
    } else if (c == '0' || c == '#' || c == '?') {
      spots.placeholders.push_back(i++);
    } else if (c == '.') {
      if (spots.point == std::string_view::npos) spots.point = i;
      ++i;
    } else if (lower(c) == 'e' && i + 1 < n && (s[i + 1] == '+' || s[i + 1] == '-')) {
      break;  // the exponent's digits are no decimals
    } else if (c == '/' || (lower(c) == 'g' && base::ascii_istarts_with(s.substr(i), "general"))) {
      spots.other = true;
      ++i;
    } else {
      i += char_len(s, i);
    }
  }
  return spots;
}

// One decimal place more or fewer in a section's number.
void step_section(std::string& out, std::string_view s, bool increase) {
  const NumberSpots spots = number_spots(s);
  std::string sec(s);
  // A section of "?" alone and no point pads rather than shows digits (the
  // zero section "-"?? of accounting codes): it has no decimals to step.
  bool padding = spots.point == std::string_view::npos;
  for (std::size_t p : spots.placeholders) padding = padding && s[p] == '?';
  if (!spots.placeholders.empty() && !spots.other && !padding) {
    constexpr auto npos = std::string_view::npos;
    std::size_t last_after_point = npos, after_point = 0;
    for (std::size_t p : spots.placeholders) {
      if (spots.point != npos && p > spots.point) {
        last_after_point = p;
        ++after_point;
      }
    }
    if (increase) {
      // The new places go right after the last placeholder, so text behind the number stays there:
      // "0%" becomes "0.0%".
      if (spots.point == npos) sec.insert(spots.placeholders.back() + 1, ".0");
      else sec.insert((last_after_point == npos ? spots.point : last_after_point) + 1, "0");
    } else if (last_after_point != npos) {
      // The later offset is erased first so that spots.point still fits. When the last decimal
      // goes, the point goes with it.
      sec.erase(last_after_point, 1);
      if (after_point == 1) sec.erase(spots.point, 1);
    }
  }
  out += sec;
}

}  // namespace

// Returns the code with one decimal place more or fewer, or nullopt when a parsed section is a
// date or time. Each section is stepped on its own and rejoined with ';', so "0;(0)" becomes
// "0.0;(0.0)".
std::optional<std::string> step_format_decimals(std::string_view code, bool increase) {
  const ParsedNumberFormat parsed = parse_number_format(code);
  for (const auto& sec : parsed.sections())
    if (sec.is_date_time()) return std::nullopt;
  const auto texts = split_sections(code);
  bool any = false;
  for (auto t : texts) {
    const NumberSpots spots = number_spots(t);
    any = any || !spots.placeholders.empty() || spots.other;
  }
  std::string out;
  // A section grows by at most the two bytes of ".0".
  out.reserve(code.size() + 2 * texts.size());
  if (!any) {
    // No number, General or fraction anywhere: the places begin at the end
    // of the first section.
    out = std::string(code);
    // The first section starts at offset 0, so its length is also its end in the whole code: "@"
    // becomes "@.0". Decreasing returns the code unchanged.
    if (increase) out.insert(texts[0].size(), ".0");
    return out;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(';');
    step_section(out, texts[i], increase);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Per-thread cache: two generations of at most 128 entries each.

namespace {

constexpr std::size_t kMaxCachedCode = 256;
constexpr std::size_t kGeneration = 128;
// The probe loops wrap with kSlots - 1 as a mask, which needs a power of two. They stop at a free
// slot, so the table must never fill up.
constexpr std::size_t kSlots = 256;  // power of two, load at most one half

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The shifts carry high bits down into the low ones, which matter most since the slot index is
// taken from there.
inline std::uint64_t mix(std::uint64_t v) noexcept {
  v ^= v >> 32;
  v *= 0xD6E8FEB86659FD93ull;
  v ^= v >> 32;
  return v;
}

// Open-addressing hash table with linear probing and a fixed slot count. It never grows or removes
// entries, so pointers to entries hold as long as the table lives. Callers keep it from filling
// up.
class CodeTable {
 public:
  // Each table draws its own keys, so a hash from one table means nothing in another. The | 1
  // makes the multiplier odd, so multiplying by it loses no bits.
  CodeTable() : slots_(kSlots), k0_(base::random_u64()), k1_(base::random_u64() | 1) {}

  std::uint64_t hash(std::string_view s) const noexcept {
    // The length goes in first because the tail is padded with zero bytes; without it, a short
    // code and the same code ending in NUL bytes would hash alike.
    std::uint64_t h = k0_ ^ (s.size() * 0x9E3779B97F4A7C15ull);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) h = mix((h ^ load64(s.data() + i)) * k1_);
    if (i < s.size()) {
      std::uint64_t tail = 0;
      std::memcpy(&tail, s.data() + i, s.size() - i);
      h = mix((h ^ tail) * k1_);
    }
    return mix(h ^ k0_);
  }

  struct Entry {
    std::uint64_t hash = 0;
    std::string key;
    // An empty value marks a free slot.
    std::optional<ParsedNumberFormat> value;
  };

  const Entry* find(std::string_view key, std::uint64_t h) const noexcept {
    for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const auto& e = slots_[i];
      if (!e.value) return nullptr;
      if (e.hash == h && e.key == key) return &e;
    }
  }

  // Does not look for an existing key, so call it only after find has failed. h must come from
  // this table's own hash.
  const Entry* insert(std::string_view key, std::uint64_t h, ParsedNumberFormat value) {
    std::size_t i = h & (kSlots - 1);
    while (slots_[i].value) i = (i + 1) & (kSlots - 1);
    auto& e = slots_[i];
    e.hash = h;
    e.key = std::string(key);
    e.value.emplace(std::move(value));
    ++count_;
    return &e;
  }

  std::size_t size() const noexcept { return count_; }

 private:
  std::vector<Entry> slots_;
  std::uint64_t k0_, k1_;
  std::size_t count_ = 0;
};

class NumberFormatCache {
 public:
  // Tries the last code, then the young table, then the old one, and parses only if all miss. A
  // hit in the old table is copied into the young one, so codes still in use survive the next
  // rotation.
  const ParsedNumberFormat& get(std::string_view code) {
    // The last code found stays in the young table until it rotates, so
    // answering it again is exactly a young-table hit.
    if (last_ && code == last_key_) return *last_;
    std::uint64_t hy = young_->hash(code);
    if (auto* e = young_->find(code, hy)) return remember(e);
    if (old_) {
      if (auto* e = old_->find(code, old_->hash(code))) {
        // The copy must come first: insert_young may rotate, which destroys the old table and the
        // entry e points to.
        ParsedNumberFormat copy = *e->value;  // the old entry stays
        return insert_young(code, std::move(copy));
      }
    }
    return insert_young(code, parse_number_format(code));
  }

 private:
  const ParsedNumberFormat& remember(const CodeTable::Entry* e) {
    last_ = &*e->value;
    // A view of the entry's own key, not of the caller's text, which may be gone by the next call.
    last_key_ = e->key;
    return *last_;
  }

  const ParsedNumberFormat& insert_young(std::string_view code, ParsedNumberFormat value) {
    // At 128 entries the young table becomes the old one and the previous old table is freed, so
    // references into that one end here.
    if (young_->size() >= kGeneration) {
      old_ = std::move(young_);
      young_ = std::make_unique<CodeTable>();
      last_ = nullptr;
    }
    // Hashed again here, since after a rotation young_ is a new table with other keys.
    return remember(young_->insert(code, young_->hash(code), std::move(value)));
  }

  std::unique_ptr<CodeTable> young_ = std::make_unique<CodeTable>();
  std::unique_ptr<CodeTable> old_;
  const ParsedNumberFormat* last_ = nullptr;
  std::string_view last_key_;
};

// The cache is made on first use and freed when the thread ends; after that
// (thread-local destructors running) codes are parsed without it.
thread_local NumberFormatCache* tls_cache = nullptr;
thread_local bool tls_cache_gone = false;

// Clears the plain pointer and sets the flag before the cache member is destroyed, as a
// destructor's body runs ahead of its members' destructors. Later calls on this thread then see no
// cache.
struct CacheOwner {
  std::unique_ptr<NumberFormatCache> cache = std::make_unique<NumberFormatCache>();
  ~CacheOwner() {
    tls_cache = nullptr;
    tls_cache_gone = true;
  }
};

// The plain pointer answers all but the first call. The flag must be tested before owner is
// reached, because after thread-local destruction owner no longer exists.
NumberFormatCache* thread_cache() {
  if (tls_cache) [[likely]] return tls_cache;
  if (tls_cache_gone) return nullptr;
  thread_local CacheOwner owner;
  tls_cache = owner.cache.get();
  return tls_cache;
}

}  // namespace

const ParsedNumberFormat& borrow_parsed(std::string_view code, std::optional<ParsedNumberFormat>& keep) {
  if (code.size() <= kMaxCachedCode) {
    if (auto* cache = thread_cache()) return cache->get(code);
  }
  // Reached for codes over 256 bytes and when the thread's cache is gone. The result then lives in
  // keep, so the caller must hold keep for as long as it uses the reference.
  keep.emplace(parse_number_format(code));
  return *keep;
}

ParsedNumberFormat parse_number_format_cached(std::string_view code) {
  std::optional<ParsedNumberFormat> keep;
  // The return value is constructed from the reference before keep is destroyed, so it does not
  // depend on the cache or on keep.
  return borrow_parsed(code, keep);
}

// ---------------------------------------------------------------------------

std::optional<std::string_view> builtin_format_code(std::uint16_t id) noexcept {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return "m/d/yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return std::nullopt;
  }
}

// A custom format answers with its own pattern, whatever its id; an id missing from the table
// falls back to "General".
std::string_view number_format_code(const NumberFormat& format) noexcept {
  if (format.is_custom()) return format.pattern;
  return builtin_format_code(format.id).value_or("General");
}

}  // namespace vantreo::model
