// Text functions that cut, map, build and read texts.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/text_search.hpp"
#include "model/numfmt.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue error(CellErrorKind e) { return CellValue::error(e); }

// UTF-8 bytes of the form 10xxxxxx continue a character; any other byte starts one.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Start of the character that ends just before byte `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) noexcept {
  // Steps back over continuation bytes until a start byte or the front of the text. For "é", two
  // bytes long, `end` 2 passes byte 1 and stops at 0. With `end` 0 the result is 0.
  std::size_t i = end;
  while (i > 0) {
    --i;
    if (!is_continuation(s[i])) break;
  }
  return i;
}

// Characters [first, first + count) of `s`, clamped to its length.
std::string_view char_slice(std::string_view s, std::uint64_t first, std::uint64_t count) {
  // The second offset is counted within `rest`, not within `s`. For "héllo", first 1 and count 2,
  // `b` is 1, `rest` is "éllo" and its offset 3 gives "él". The result is a view into `s` and must
  // not outlive it.
  std::size_t b = char_offset(s, first);
  std::string_view rest = s.substr(b);
  return rest.substr(0, char_offset(rest, count));
}

// Narrows [b, e) from both ends by whole characters, so white space of several bytes is removed
// too. A text of nothing but white space ends the first loop with `b` at the end, which skips the
// second and gives an empty view.
std::string_view strip_white_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t next = b;
    if (!base::is_white_space(base::utf8_next(s, next))) break;
    b = next;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = prev_char_start(s, e), p = start;
    if (!base::is_white_space(base::utf8_next(s, p))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// The number reading shared by VALUE and NUMBERVALUE, from the strip on.
CellValue read_number_text(std::string_view text) {
  // The strip comes first so that a percent sign followed by spaces is still the last byte. One
  // sign is taken off and the number divided by 100: " 50% " becomes "50%", then 50, then 0.5.
  std::string_view s = strip_white_space(text);
  std::optional<double> n;
  if (!s.empty() && s.back() == '%') {
    n = parse_number_text(s.substr(0, s.size() - 1));
    if (n) *n /= 100;
  } else {
    n = parse_number_text(s);
  }
  // Text that does not read as a number is a Value error; one that reads as a number but is not
  // finite is a Num error.
  if (!n) return error(CellErrorKind::Value);
  if (!std::isfinite(*n)) return error(CellErrorKind::Num);
  return CellValue::number(*n);
}

bool is_letter(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // U+00AA is the first alphabetic character beyond ASCII, so lower code points need no lookup.
  return cp >= 0xAA && base::is_alphabetic(cp);
}

// A letter is raised unless the character just before it was a letter, so digits and punctuation
// start a new word as spaces do: "o'neil 2nd" becomes "O'Neil 2Nd".
std::string proper_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool after_letter = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = base::utf8_next(s, i);
    if (!is_letter(cp)) {
      out.append(s.substr(start, i - start));
      after_letter = false;
      continue;
    }
    if (cp < 0x80) {
      char c = static_cast<char>(cp);
      out.push_back(after_letter ? base::ascii_lower(c) : base::ascii_upper(c));
    } else {
      // Beyond ASCII the mapping works on text, not on one code point, because a full case mapping
      // may give several characters.
      std::string_view one = s.substr(start, i - start);
      out.append(after_letter ? base::to_lower_full(one) : base::to_upper_full(one));
    }
    after_letter = true;
  }
  return out;
}

// Keeps the runs between U+0020 spaces and joins them with one space, so "  a  b " becomes "a b".
// Other white space, such as tabs, counts as part of a word and stays.
std::string trim_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t sp = s.find(' ', i);
    if (sp == std::string_view::npos) sp = s.size();
    if (sp > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(s.substr(i, sp - i));
    }
    // When no further space was found, `sp` is the size, so this moves `i` past the end and stops
    // the loop.
    i = sp + 1;
  }
  return out;
}

// Arguments after the first of TEXTJOIN and CONCAT, appended in order.
struct Joiner {
  // A view only: the text it points to has to live as long as the joiner is being fed.
  std::string_view delimiter;
  bool ignore_empty = false;
  std::string out;
  // Characters, not bytes, in `out`. push_text_capped keeps it in step, so nothing else may append
  // to `out`.
  std::size_t count = 0;
  // Whether an item has been taken, which `out` cannot tell since an item may be empty: with the
  // delimiter ",", the items "" and "a" give ",a".
  bool any = false;

  // False on an overlong result.
  bool push_item(std::string_view text) {
    // The delimiter goes in front of each item but the first, so no trailing one has to be
    // removed. If the item itself is then refused, `out` already holds the delimiter, so a failed
    // join must be dropped.
    if (any && !push_text_capped(out, delimiter, count)) return false;
    any = true;
    return push_text_capped(out, text, count);
  }

  std::optional<CellErrorKind> push_value(const CellValue& v) {
    // `ignore_empty` passes over blank cells and empty texts alike. Without it both become items
    // and get their delimiters. Errors are not empty, so they end the join under either setting.
    if (ignore_empty && (v.is_empty() || (v.is_text() && v.as_text().empty()))) return std::nullopt;
    if (v.is_error()) return v.as_error();
    bool ok = true;
    if (v.is_text()) {
      ok = push_item(v.as_text());
    } else {
      auto t = value_to_text(v);
      ok = push_item(*t);
    }
    if (!ok) return CellErrorKind::Value;
    return std::nullopt;
  }

  // Blank cells the used-area clamp cut off still stand for items.
  std::optional<CellErrorKind> push_cut_off(std::uint64_t k) {
    // Blank items add nothing but their delimiters, so only those are written. After an earlier
    // item, k = 2 adds two; with none before, the first blank needs no delimiter and k = 3 adds
    // two as well.
    if (k == 0 || ignore_empty) return std::nullopt;
    std::uint64_t seps = any ? k : k - 1;
    any = true;
    if (delimiter.empty() || seps == 0) return std::nullopt;
    std::size_t per = text_char_count(delimiter);
    // Tests the whole run before writing any of it, by division so that a huge `seps` cannot
    // overflow a product. push_text_capped keeps `count` at kMaxTextChars - 1 or less, so the
    // subtraction cannot wrap, and the loop below stays within the cap.
    if (per != 0 && seps > (kMaxTextChars - 1 - count) / per) return CellErrorKind::Value;
    for (std::uint64_t j = 0; j < seps; ++j) push_text_capped(out, delimiter, count);
    return std::nullopt;
  }

  std::optional<CellErrorKind> push_arg(const Expr& node, EvalContext& ctx, bool note_cut_off) {
    // A reference is tried first because its cells can be read from the used area alone, which
    // keeps a whole-column argument affordable. Other arguments are evaluated as arrays, and their
    // elements or single value are pushed in order.
    if (auto r = eval_reference(node, ctx)) {
      ResolvedRef clamped = trim_to_used(*r, ctx);
      auto cells = ctx.range_values(clamped);
      if (!cells) return cells.error();
      for (std::size_t k = 0; k < cells->size(); ++k)
        if (auto e = push_value((*cells)[k])) return e;
      if (note_cut_off) {
        std::uint64_t total = 0;
        if (__builtin_mul_overflow(r->rows, r->cols, &total)) return std::nullopt;
        // The items still owed are the cells of the full reference less those read: 10 rows by 1
        // column with 4 cells read leaves 6.
        return push_cut_off(total > cells->size() ? total - cells->size() : 0);
      }
      return std::nullopt;
    }
    ArrayValue v = eval_array(node, ctx);
    if (v.is_lambda()) return CellErrorKind::Value;
    if (!v.is_array()) return push_value(v.scalar_value());
    for (const CellValue& e : v.values())
      if (auto err = push_value(e)) return err;
    return std::nullopt;
  }
};

}  // namespace

CellValue fn_len(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  return CellValue::number(static_cast<double>(text_char_count(*t)));
}

// flag 1: LEFT, 0: RIGHT.
CellValue fn_left_right(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  std::int64_t count = 1;
  if (has_arg(args, 1)) {
    auto c = whole_arg(args, ctx, 1);
    if (!c) return error(c.error());
    count = *c;
  }
  // Must come before the cast to unsigned, which would turn a negative count into a huge one.
  if (count < 0) return error(CellErrorKind::Value);
  std::string_view s = *t;
  std::uint64_t n = text_char_count(s);
  std::uint64_t take = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(count));
  // `take` never exceeds `n`, so `n - take` cannot wrap. RIGHT of "héllo" with 2 starts at
  // character 3, byte 4, and gives "lo"; a count of 0 starts at the end and gives an empty text.
  std::string_view part = flag ? char_slice(s, 0, take) : s.substr(char_offset(s, n - take));
  return ctx.text_result(std::string(part));
}

CellValue fn_mid(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  auto start = whole_arg(args, ctx, 1);
  if (!start) return error(start.error());
  auto count = whole_arg(args, ctx, 2);
  if (!count) return error(count.error());
  if (*start < 1 || *count < 0) return error(CellErrorKind::Value);
  // Both values are clamped to what the text holds, so a start past the end gives an empty text
  // rather than an error. For "abcde", start 4 and count 9, `first` is 3 and `take` is 2, giving
  // "de".
  std::uint64_t n = text_char_count(*t);
  std::uint64_t first = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(*start) - 1);
  std::uint64_t take = std::min<std::uint64_t>(n - first, static_cast<std::uint64_t>(*count));
  return ctx.text_result(std::string(char_slice(*t, first, take)));
}

CellValue fn_replace(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto old_text = text_arg(args, ctx, 0);
  if (!old_text) return error(old_text.error());
  auto start = whole_arg(args, ctx, 1);
  if (!start) return error(start.error());
  auto count = whole_arg(args, ctx, 2);
  if (!count) return error(count.error());
  auto new_text = text_arg(args, ctx, 3);
  if (!new_text) return error(new_text.error());
  // Tested only after all four arguments are read, so an error in the new text wins over a start
  // or count out of range.
  if (*start < 1 || *count < 0) return error(CellErrorKind::Value);
  std::string_view s = *old_text;
  std::uint64_t n = text_char_count(s);
  // Characters before `prefix` and from `suffix` on are kept. For "abcdef", start 3, count 2 and
  // "X", they are 2 and 4, giving "abXef". A count of 0 inserts, and a start past the end appends.
  std::uint64_t prefix = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(*start) - 1);
  std::uint64_t suffix = prefix + std::min<std::uint64_t>(n - prefix, static_cast<std::uint64_t>(*count));
  std::string out;
  std::size_t chars = 0;
  if (!push_text_capped(out, s.substr(0, char_offset(s, prefix)), chars) ||
      !push_text_capped(out, *new_text, chars) || !push_text_capped(out, s.substr(char_offset(s, suffix)), chars))
    return error(CellErrorKind::Value);
  return ctx.text_result(std::move(out));
}

// flag 0: TRIM, 1: PROPER.
CellValue fn_trim_proper(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  return ctx.text_result(flag ? proper_case(*t) : trim_spaces(*t));
}

CellValue fn_upper(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  return ctx.text_result(base::to_upper_full(*t));
}

CellValue fn_lower(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  return ctx.text_result(base::to_lower_full(*t));
}

CellValue fn_clean(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  std::string_view s = *t;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = base::utf8_next(s, i);
    // Drops the control characters 0 to 31 and 127 to 159, and copies the bytes of the rest
    // unchanged.
    if (cp >= 32 && (cp < 127 || cp >= 160)) out.append(s.substr(start, i - start));
  }
  return ctx.text_result(std::move(out));
}

CellValue fn_rept(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  auto times = whole_arg(args, ctx, 1);
  if (!times) return error(times.error());
  if (*times < 0) return error(CellErrorKind::Value);
  if (t->empty()) return CellValue::text(std::string_view());
  auto reps = static_cast<std::uint64_t>(*times);
  std::uint64_t chars = 0, bytes = 0;
  // The product is checked for overflow before it is compared, since a wrapped count could look
  // small enough to pass.
  if (__builtin_mul_overflow(text_char_count(*t), reps, &chars) || chars >= kMaxTextChars)
    return error(CellErrorKind::Value);
  bytes = t->size() * reps;  // cannot overflow: at most 4 bytes per character
  // Charged before building so that a refused repeat never allocates.
  if (!ctx.charge_text_bytes(bytes)) return error(CellErrorKind::Num);
  std::string out;
  out.reserve(bytes);
  for (std::uint64_t k = 0; k < reps; ++k) out.append(*t);
  return CellValue::text(std::string_view(out));
}

CellValue fn_exact(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // Both arguments are read before either error is returned. The texts are then compared byte for
  // byte, so case matters.
  auto a = text_arg(args, ctx, 0);
  auto b = text_arg(args, ctx, 1);
  if (!a) return error(a.error());
  if (!b) return error(b.error());
  return CellValue::boolean(*a == *b);
}

CellValue fn_t(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // Evaluated directly because text_arg would turn a number into its text, while here a number,
  // boolean or blank has to give an empty text.
  CellValue v = eval_expr(args[0], ctx);
  if (v.is_text() || v.is_error()) return v;
  return CellValue::text(std::string_view());
}

namespace {

// Codes 128 to 159 of Windows-1252; the five it leaves unassigned stand for
// themselves.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

CellValue fn_char(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto code = whole_arg(args, ctx, 0);
  if (!code) return error(code.error());
  if (*code < 1 || *code > 255) return error(CellErrorKind::Value);
  const bool high = *code >= 128 && *code < 160;
  std::string out;
  // Codes 128 to 159 index the table from 0, so 130 takes entry 2; other codes are their own code
  // points.
  base::utf8_append(out, high ? kWindows1252High[*code - 128] : static_cast<char32_t>(*code));
  return ctx.text_result(std::move(out));
}

// The inverse of CHAR; a character CHAR does not give is "?" (63), as a
// conversion to Windows-1252 writes it.
CellValue fn_code(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  // There has to be a first character to decode; the rest of the text is not looked at.
  if (t->empty()) return error(CellErrorKind::Value);
  std::size_t pos = 0;
  const char32_t cp = base::utf8_next(*t, pos);
  if (cp < 128 || (cp >= 160 && cp < 256)) return CellValue::number(static_cast<double>(cp));
  // The position in the table plus 128 is the code, so the entries' order matters. The codes that
  // stand for themselves are found here too: U+0081 is entry 1 and gives 129.
  for (std::size_t i = 0; i < std::size(kWindows1252High); ++i)
    if (kWindows1252High[i] == cp) return CellValue::number(static_cast<double>(128 + i));
  return CellValue::number(63);
}

CellValue fn_value(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // Read without text_arg so that a blank cell can be told from an empty text; the length limit
  // text_arg applies is therefore repeated below.
  CellValue v = eval_expr(args[0], ctx);
  if (v.is_empty()) return CellValue::number(0);  // a blank cell reads as 0
  auto t = value_to_text(v);
  if (!t) return error(t.error());
  if (text_too_long(*t)) return error(CellErrorKind::Value);
  return read_number_text(*t);
}

CellValue fn_numbervalue(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = text_arg(args, ctx, 0);
  if (!t) return error(t.error());
  // The first character of a separator argument; both are read before
  // either error is returned.
  auto separator = [&](std::size_t i, char32_t fallback) -> std::expected<char32_t, CellErrorKind> {
    if (!has_arg(args, i)) return fallback;
    auto s = text_arg(args, ctx, i);
    if (!s) return std::unexpected(s.error());
    if (s->empty()) return std::unexpected(CellErrorKind::Value);
    std::size_t pos = 0;
    return base::utf8_next(*s, pos);
  };
  auto decimal = separator(1, U'.');
  auto group = separator(2, U',');
  if (!decimal) return error(decimal.error());
  if (!group) return error(group.error());
  std::string_view s = *t;
  std::string clean;
  clean.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = base::utf8_next(s, i);
    // The group test comes first, so a character given as both separators is dropped. With "," as
    // decimal and "." as group, "1.234,5" loses its point, its comma becomes one, and "1234.5" is
    // read. White space is dropped inside the number too.
    if (cp == *group || base::is_white_space(cp)) continue;
    if (cp == *decimal) clean.push_back('.');
    else clean.append(s.substr(start, i - start));
  }
  return read_number_text(clean);
}

CellValue fn_text(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v = eval_expr(args[0], ctx);
  // An error value is returned before the format code is evaluated, so it wins over an error
  // there.
  if (v.is_error()) return v;
  if (v.is_empty()) v = CellValue::number(0);
  auto code = text_arg(args, ctx, 1);
  if (!code) return error(code.error());
  if (code->empty()) return CellValue::text(std::string_view());
  if (v.is_number() && !std::isfinite(v.as_number())) return error(CellErrorKind::Num);
  return ctx.text_result(model::format_value(v, *code, ctx.date_system).text);
}

CellValue fn_textjoin(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto delimiter = text_arg(args, ctx, 0);
  if (!delimiter) return error(delimiter.error());
  CellValue flag = eval_expr(args[1], ctx);
  double ignore = 0;
  // A blank flag leaves `ignore` at 0, and any nonzero number turns it on. Text counts only if it
  // reads as a number, otherwise the call fails.
  switch (flag.kind()) {
    case model::ValueKind::Empty: break;
    case model::ValueKind::Number:
      if (!std::isfinite(flag.as_number())) return error(CellErrorKind::Num);
      ignore = flag.as_number();
      break;
    case model::ValueKind::Text:
      if (auto n = parse_number_text(flag.as_text())) ignore = *n;
      else return error(CellErrorKind::Value);
      break;
    case model::ValueKind::Bool: ignore = flag.as_bool() ? 1 : 0; break;
    case model::ValueKind::Error: return flag;
  }
  Joiner j;
  j.delimiter = *delimiter;
  j.ignore_empty = ignore != 0;
  for (std::size_t i = 2; i < args.size(); ++i)
    if (auto e = j.push_arg(args[i], ctx, true)) return error(*e);
  return ctx.text_result(std::move(j.out));
}

CellValue fn_concat(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // The delimiter stays empty and blanks add no text, so cells cut off by the clamp need no
  // counting here.
  Joiner j;
  for (const Expr& node : args)
    if (auto e = j.push_arg(node, ctx, false)) return error(*e);
  return ctx.text_result(std::move(j.out));
}

}  // namespace vantreo::calc
