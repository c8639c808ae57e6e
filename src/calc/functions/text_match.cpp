// Text functions that look for one text inside another.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/text_search.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue error(CellErrorKind e) { return CellValue::error(e); }

// Byte range of one match in the searched text, `end` exclusive; start == end marks the empty
// match that fn_textbefore_after adds at an end of the text.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Non-overlapping matches, left to right, compared byte for byte.
std::vector<Match> exact_matches(std::string_view text, std::string_view delim) {
  std::vector<Match> out;
  Finder f(delim);
  std::size_t next = 0;
  f.each(text, [&](std::size_t p) {
    // Finder reports overlapping hits too, so a hit that starts inside the last accepted match is
    // dropped: "aa" in "aaaa" is reported at 0, 1 and 2, and the matches kept are {0,2} and {2,4}.
    if (p >= next) {
      out.push_back({p, p + delim.size()});
      next = p + delim.size();
    }
    return true;
  });
  return out;
}

// `one` must hold a single character: its byte length picks the ASCII path, and mapping one
// character at a time lets the caller note where each begins.
void append_lower_char(std::string& out, std::string_view one) {
  if (one.size() == 1) out.push_back(base::ascii_lower(one[0]));
  else out.append(base::fold_case(one));
}

// Non-overlapping matches where each character is compared through its
// own full lower-case mapping. The mapped text is searched once; a hit
// counts only when it starts and ends on boundaries of mapped characters,
// so no mapped character is ever split.
std::vector<Match> caseless_matches(std::string_view text, std::string_view delim) {
  std::string key;
  for (std::size_t i = 0; i < delim.size();) {
    std::size_t start = i;
    base::utf8_next(delim, i);
    append_lower_char(key, delim.substr(start, i - start));
  }
  std::string mapped;
  mapped.reserve(text.size());
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // For each boundary in the mapped text, the text's byte offset there.
  std::vector<std::uint32_t> origin;
  origin.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    base::utf8_next(text, i);
    // Pads up to the current mapped size, so the push below lands at index mapped.size(), where
    // this character begins; bytes inside a mapped character keep kNone. For "aéB" the finished
    // table is 0, 1, none, 3, 4.
    origin.resize(mapped.size(), kNone);
    origin.push_back(static_cast<std::uint32_t>(start));
    append_lower_char(mapped, text.substr(start, i - start));
  }
  origin.resize(mapped.size(), kNone);
  origin.push_back(static_cast<std::uint32_t>(text.size()));

  std::vector<Match> out;
  Finder f(key);
  std::size_t next = 0;
  f.each(mapped, [&](std::size_t p) {
    std::size_t e = p + key.size();
    // `next` counts in mapped bytes while the stored match holds offsets into the original text;
    // the two differ once a mapping changes a character's length.
    if (p >= next && origin[p] != kNone && origin[e] != kNone) {
      out.push_back({origin[p], origin[e]});
      next = e;
    }
    return true;
  });
  return out;
}

}  // namespace

// flag 1: FIND, 0: SEARCH.
CellValue fn_find_search(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto needle = text_arg(args, ctx, 0);
  if (!needle) return error(needle.error());
  auto within = text_arg(args, ctx, 1);
  if (!within) return error(within.error());
  std::int64_t start = 1;
  if (has_arg(args, 2)) {
    auto s = whole_arg(args, ctx, 2);
    if (!s) return error(s.error());
    start = *s;
  }
  if (start < 1) return error(CellErrorKind::Value);
  std::uint64_t n = text_char_count(*within);
  // One past the last character is allowed, so an empty needle is found there: FIND("", "abc", 4)
  // gives 4, while a start of 5 is #VALUE!.
  if (static_cast<std::uint64_t>(start) > n + 1) return error(CellErrorKind::Value);
  std::string_view hay = std::string_view(*within).substr(char_offset(*within, static_cast<std::uint64_t>(start) - 1));
  // Declared outside the branch because `hay` and `pattern` become views of them and are read
  // until the return.
  std::string lowered_hay, lowered_needle;
  std::string_view pattern = *needle;
  if (!flag) {
    lowered_hay = base::fold_case(hay);
    lowered_needle = base::fold_case(pattern);
    hay = lowered_hay;
    pattern = lowered_needle;
  }
  std::size_t at = Finder(pattern).find(hay, 0);
  if (at == std::string_view::npos) return error(CellErrorKind::Value);
  // `at` is a byte offset within the tail, so the characters before it are counted and added to
  // the start: for "b" in "abcb" from 3, the tail is "cb" and the result is 3 + 1 = 4.
  return CellValue::number(static_cast<double>(start) + static_cast<double>(text_char_count(hay.substr(0, at))));
}

CellValue fn_substitute(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto text = text_arg(args, ctx, 0);
  if (!text) return error(text.error());
  auto old_text = text_arg(args, ctx, 1);
  if (!old_text) return error(old_text.error());
  auto new_text = text_arg(args, ctx, 2);
  if (!new_text) return error(new_text.error());
  if (old_text->empty()) return ctx.text_result(std::move(*text));
  std::int64_t instance = 0;  // 0: every match
  if (args.size() == 4) {
    auto k = whole_arg(args, ctx, 3);
    if (!k) return error(k.error());
    if (*k < 1) return error(CellErrorKind::Value);
    instance = *k;
  }
  std::string_view s = *text;
  Finder f(*old_text);
  std::string out;
  std::size_t chars = 0;
  std::size_t copied = 0;  // bytes of s already handled
  std::int64_t number = 0;
  // The search resumes behind the whole old text, so matches don't overlap: replacing "aa" by "b"
  // in "aaa" gives "ba". A skipped instance leaves `copied` alone, so its bytes go out with the
  // next copied stretch or the tail.
  for (std::size_t at = f.find(s, 0); at != std::string_view::npos; at = f.find(s, at + old_text->size())) {
    ++number;
    if (instance != 0 && number != instance) continue;
    if (!push_text_capped(out, s.substr(copied, at - copied), chars) || !push_text_capped(out, *new_text, chars))
      return error(CellErrorKind::Value);
    copied = at + old_text->size();
    if (instance != 0) break;
  }
  // If the requested instance was not reached, `copied` is still 0 and the text comes back
  // unchanged.
  if (!push_text_capped(out, s.substr(copied), chars)) return error(CellErrorKind::Value);
  return ctx.text_result(std::move(out));
}

// flag 1: TEXTBEFORE, 0: TEXTAFTER.
CellValue fn_textbefore_after(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto text = text_arg(args, ctx, 0);
  if (!text) return error(text.error());
  auto delim = text_arg(args, ctx, 1);
  if (!delim) return error(delim.error());
  std::int64_t instance = 1;
  if (has_arg(args, 2)) {
    auto k = whole_arg(args, ctx, 2);
    if (!k) return error(k.error());
    if (*k == 0) return error(CellErrorKind::Value);
    instance = *k;
  }
  bool caseless = false, match_end = false;
  if (has_arg(args, 3)) {
    auto m = whole_arg(args, ctx, 3);
    if (!m) return error(m.error());
    caseless = *m != 0;
  }
  if (has_arg(args, 4)) {
    auto m = whole_arg(args, ctx, 4);
    if (!m) return error(m.error());
    match_end = *m != 0;
  }
  std::string_view s = *text;
  if (delim->empty()) return ctx.text_result(flag ? std::string() : std::move(*text));

  std::vector<Match> matches = caseless ? caseless_matches(s, *delim) : exact_matches(s, *delim);
  // The text's end counts as a match; searched from the back, that end is
  // the text's start.
  if (match_end) {
    // From the front, the extra match follows the real ones: with "a-b", "-" and instance 2, the
    // empty match at 3 makes TEXTBEFORE return "a-b" and TEXTAFTER an empty text.
    if (instance > 0) matches.push_back({s.size(), s.size()});
    else matches.insert(matches.begin(), Match{0, 0});
  }
  // |instance| without overflow at the lower 64-bit limit.
  std::uint64_t k = instance > 0 ? static_cast<std::uint64_t>(instance) : 0 - static_cast<std::uint64_t>(instance);
  // Counts from either end: "a-b-c" has matches {1,2} and {3,4}, so instance -1 takes the second
  // one; TEXTBEFORE returns "a-b" and TEXTAFTER "c".
  if (k <= matches.size()) {
    const Match& m = instance > 0 ? matches[k - 1] : matches[matches.size() - k];
    return ctx.text_result(std::string(flag ? s.substr(0, m.start) : s.substr(m.end)));
  }
  // The fallback is evaluated only when no match was chosen, so its errors and cost don't arise
  // otherwise.
  if (!has_arg(args, 5)) return error(CellErrorKind::NA);
  return eval_expr(args[5], ctx);
}

}  // namespace vantreo::calc
