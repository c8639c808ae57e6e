/*
 * Reads call arguments as text or numbers and provides the building blocks for cutting, growing
 * and searching UTF-8 text. Argument readers return either the converted value or the cell error
 * to hand on. Lengths and positions taken by the cutting and growing helpers are in characters,
 * while the search works in bytes. A Finder prepares its needle once and can then search many
 * texts.
 */
#include "calc/functions/text_args.hpp"

#include <cmath>
#include <limits>

#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"

namespace vantreo::calc::text_args {

using model::CellErrorKind;
using model::CellValue;

std::expected<std::string, CellErrorKind> text_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  CellValue v = eval_expr(args[i], ctx);
  auto t = value_to_text(v);
  if (!t) return t;
  if (text_too_long(*t)) return std::unexpected(CellErrorKind::Value);
  return t;
}

std::int64_t whole_number(double x) noexcept {
  // NaN and out-of-range values are handled first because casting them to an integer is undefined.
  if (std::isnan(x)) return 0;
  x = std::trunc(x);
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself fits, hence the strict comparison.
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::expected<std::int64_t, CellErrorKind> whole_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  auto n = arg_number(args, ctx, i);
  if (!n) return std::unexpected(n.error());
  return whole_number(*n);
}

std::expected<double, CellErrorKind> optional_number_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  if (!has_arg(args, i)) return 0.0;
  CellValue v = eval_expr(args[i], ctx);
  switch (v.kind()) {
    case model::ValueKind::Empty: return 0.0;
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(CellErrorKind::Num);
      return v.as_number();
    case model::ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case model::ValueKind::Text:
      if (auto n = parse_number_text(v.as_text())) return *n;
      return std::unexpected(CellErrorKind::Value);
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  return 0.0;
}

bool push_text_capped(std::string& buf, std::string_view piece, std::size_t& count) {
  std::size_t n = text_char_count(piece);
  // Keeps the total below kMaxTextChars. Testing `n` first stops the subtraction from wrapping; a
  // refused piece changes neither `buf` nor `count`.
  if (n >= kMaxTextChars || count >= kMaxTextChars - n) return false;
  buf.append(piece);
  count += n;
  return true;
}

std::size_t char_offset(std::string_view s, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // `n` equal to the number of characters falls through to the size, the end of the text.
    if (seen == n) return i;
    ++seen;
  }
  return s.size();
}

Finder::Finder(std::string_view needle) : needle_(needle) {
  if (needle.size() <= kShort) return;
  // fail_[i] is the length of the longest proper prefix that also ends at i: "abab" would give 0,
  // 0, 1, 2. Short needles leave it empty, which sends find() to the plain search.
  fail_.assign(needle.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail_[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail_[i] = static_cast<std::uint32_t>(k);
  }
}

std::size_t Finder::find(std::string_view hay, std::size_t from) const {
  if (from > hay.size()) return std::string_view::npos;
  if (needle_.empty()) return from;
  if (fail_.empty()) return hay.find(needle_, from);
  std::size_t found = std::string_view::npos;
  each(hay.substr(from), [&](std::size_t p) {
    // `p` counts from the cut text, so `from` is added back.
    found = from + p;
    return false;
  });
  return found;
}

}  // namespace vantreo::calc::text_args
