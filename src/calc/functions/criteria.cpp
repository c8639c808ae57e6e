/*
 * Implements the conditional sums, counts, means and extremes over cell ranges. A criterion value
 * is parsed into an operator plus an error, a number or lower-cased text, and a CriteriaSet pairs
 * such criteria with ranges of one shape. matching_cells turns the set into ascending row-major
 * positions, from the run's indexes where they can answer and otherwise by walking the cells. The
 * entry functions then count those positions or read the data range at the same offsets. Ranges
 * are cut to the used area together, before matching, because one position must mean the same
 * offset in all of them.
 */
#include "calc/functions/criteria.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/exact_index.hpp"
#include "model/address.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;
using model::ValueKind;

namespace {

CellValue err(CellErrorKind e) { return CellValue::error(e); }

// The tilde counts as well: a pattern with nothing but escapes still needs the matcher to take the
// tildes out.
bool is_wildcard_char(char c) noexcept { return c == '*' || c == '?' || c == '~'; }

// Pattern against value, both already lower-cased, except that an ASCII
// value may be passed as it is with `fold_value` set.
bool wildcard_core(std::string_view pattern, std::string_view value, bool fold_value) {
  // Reads one character and moves `pos` past it. Adding 32 folds A to Z alone, which is enough
  // because fold_value is meant for ASCII values.
  auto value_char = [&](std::size_t& pos) -> char32_t {
    char32_t c = base::utf8_next(value, pos);
    if (fold_value && c >= 'A' && c <= 'Z') c += 32;
    return c;
  };
  auto rest_all_stars = [&](std::size_t p) {
    for (; p < pattern.size(); ++p)
      if (pattern[p] != '*') return false;
    return true;
  };
  if (value.empty()) return rest_all_stars(0);
  std::size_t p = 0, v = 0;
  // The last star seen and the value position up to which it has absorbed text. Going back to the
  // latest star is enough. For "a*bc" on "abxbc" the star first takes nothing, "b" matches and "c"
  // fails on "x"; the star then grows to "b" and "bx", after which "bc" matches the end.
  std::optional<std::size_t> star_p;
  std::size_t star_v = 0;
  while (v < value.size()) {
    bool matched = false;
    if (p < pattern.size()) {
      std::size_t p_next = p;
      char32_t pc = base::utf8_next(pattern, p_next);
      if (pc == U'*') {
        star_p = p;
        star_v = v;
        p = p_next;
        continue;
      }
      std::size_t v_next = v;
      char32_t vc = value_char(v_next);
      if (pc == U'?') {
        p = p_next;
        v = v_next;
        matched = true;
      } else if (pc == U'~') {
        // The character after a tilde is compared literally: "a~*" matches "a*" but not "ab". A
        // tilde at the pattern's end matches no character.
        if (p_next < pattern.size()) {
          std::size_t p_after = p_next;
          char32_t escaped = base::utf8_next(pattern, p_after);
          if (escaped == vc) {
            p = p_after;
            v = v_next;
            matched = true;
          }
        }
      } else if (pc == vc) {
        p = p_next;
        v = v_next;
        matched = true;
      }
    }
    if (matched) continue;
    // Without an earlier star there is nothing to retry, so the first mismatch is final.
    if (!star_p) return false;
    // The last star absorbs one more value character.
    value_char(star_v);
    v = star_v;
    // The star is a single byte in UTF-8, so one step lands on the pattern character after it.
    p = *star_p + 1;
  }
  // The value is used up; what is left of the pattern may match nothing only if it is all stars.
  return rest_all_stars(p);
}

// The pattern must already be folded. An ASCII value is folded while it is read, which saves
// building a lower-cased copy per cell.
bool text_wildcard(std::string_view pattern, std::string_view value) {
  if (base::is_ascii(value)) return wildcard_core(pattern, value, true);
  return wildcard_core(pattern, base::fold_case(value), false);
}

// A cheap look at the first character, used to avoid writing a number out as text for criteria
// that could not equal it.
bool may_be_number_text(std::string_view t) noexcept {
  if (t.empty()) return false;
  char c = t[0];
  return (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The cell's side of an ordered comparison. Blanks and errors give nothing, so "<5" does not match
// a blank cell, while the text "3" does match.
std::optional<double> value_as_number(const CellValue& v) {
  switch (v.kind()) {
    case ValueKind::Number: return v.as_number();
    case ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case ValueKind::Text: return parse_number_text(v.as_text());
    default: return std::nullopt;
  }
}

// Handles the four ordered operators; Criterion::matches settles equality and inequality before
// calling it.
bool compare_op(CriterionOp op, Ordering o) noexcept {
  switch (op) {
    case CriterionOp::Gt: return o == Ordering::Greater;
    case CriterionOp::Ge: return o != Ordering::Less;
    case CriterionOp::Lt: return o == Ordering::Less;
    case CriterionOp::Le: return o != Ordering::Greater;
    default: return false;
  }
}

Ordering order_numbers(double a, double b) noexcept {
  return a < b ? Ordering::Less : a > b ? Ordering::Greater : Ordering::Equal;
}

// An argument left blank between commas is treated like a missing one. The node is handed back
// unevaluated.
std::optional<const Expr*> optional_arg(CallArgs args, std::size_t i) {
  if (i >= args.size() || is_omitted_literal(args[i])) return std::nullopt;
  return &args[i];
}

// A range and its companion data range of SUMIF / AVERAGEIF: the data
// range keeps its corner and takes the range's shape; both cut together.
void pair_with_data(ResolvedRef& range, ResolvedRef& data, EvalContext& ctx) {
  // With the range A1:A10 and the data argument C1, the data becomes C1:C10.
  data.rows = range.rows;
  data.cols = range.cols;
  ResolvedRef both[2] = {range, data};
  clamp_ranges_to_used_area(both, ctx);
  range = both[0];
  data = both[1];
}

// Visits the data cell at every matching position.
template <class F>
std::optional<CellErrorKind> for_each_matching_data(const CriteriaSet& set, EvalContext& ctx, F f) {
  auto idx = set.matching_cells(ctx);
  if (!idx) return idx.error();
  if (set.pairs.empty() || !set.data) return std::nullopt;
  // Positions were numbered with this column count, so it must also split them: with 3 columns,
  // position 7 is row offset 2, column offset 1.
  std::uint64_t cols = set.pairs[0].range.cols;
  for (std::uint64_t k : *idx) {
    auto v = read_ref_cell_checked(*set.data, k / cols, k % cols, ctx);
    if (!v) return v.error();
    // An error in a matching data cell becomes the result, while one at a position that does not
    // match is not noticed here. Text, booleans and blanks are passed over.
    if ((*v)->is_error()) return (*v)->as_error();
    if ((*v)->is_number()) f((*v)->as_number());
  }
  return std::nullopt;
}

}  // namespace

// Criterion.

Criterion Criterion::from_value(const CellValue& v) {
  Criterion c;
  std::string_view text;
  switch (v.kind()) {
    // A blank criterion means the number 0, so it matches cells holding 0 and not blank cells.
    case ValueKind::Empty: c.number = 0.0; return c;
    case ValueKind::Number: c.number = v.as_number(); return c;
    case ValueKind::Bool: text = v.as_bool() ? "TRUE" : "FALSE"; break;
    case ValueKind::Error: c.error = v.as_error(); return c;
    case ValueKind::Text: text = v.as_text(); break;
  }
  // Taken before the operator is cut off, because "" and "=" both end with empty text yet differ
  // in `equals`.
  c.bare_empty = text.empty();
  // The two-character operators are tested first; otherwise ">=5" would become ">" with the text
  // "=5".
  if (text.size() >= 2 && text.substr(0, 2) == ">=") {
    c.op = CriterionOp::Ge;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text.substr(0, 2) == "<=") {
    c.op = CriterionOp::Le;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text.substr(0, 2) == "<>") {
    c.op = CriterionOp::Ne;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '<' || text[0] == '=' || text[0] == '>')) {
    c.op = text[0] == '<' ? CriterionOp::Lt : text[0] == '=' ? CriterionOp::Eq : CriterionOp::Gt;
    text.remove_prefix(1);
  }
  // The error name must fill the whole remainder; with more text behind it, it is ordinary text.
  if (auto lit = model::match_error_literal(text); lit && lit->length == text.size()) {
    c.error = lit->kind;
    return c;
  }
  if (auto n = parse_number_text(text); n && std::isfinite(*n)) c.number = *n;
  for (char ch : text)
    if (is_wildcard_char(ch)) c.wildcard = true;
  // `text` is just a view, and parse passes a temporary value, so the criterion keeps its own
  // folded copy.
  c.text = base::fold_case(text);
  return c;
}

Criterion Criterion::parse(const Expr& node, EvalContext& ctx) { return from_value(eval_expr(node, ctx)); }

// The tests run from the most specific reading to the least: error, number, empty text, pattern,
// plain text. With a number set, the text is not consulted, so "=5" matches 5 and the text "5",
// and "=1" also matches TRUE. Blank cells do not equal 0.
bool Criterion::equals(const CellValue& v) const {
  if (error) return v.is_error() && v.as_error() == *error;
  if (number) {
    switch (v.kind()) {
      case ValueKind::Number: return v.as_number() == *number;
      case ValueKind::Bool: return *number == (v.as_bool() ? 1.0 : 0.0);
      case ValueKind::Text: {
        auto n = parse_number_text(v.as_text());
        return n && *n == *number;
      }
      default: return false;
    }
  }
  // "=" matches truly blank cells; a bare "" also matches cells holding empty text.
  if (text.empty()) return v.is_empty() || (bare_empty && v.is_text() && v.as_text().empty());
  // Patterns apply to text cells alone: "1*" matches the text "12" but not the number 12.
  if (wildcard) return v.is_text() && text_wildcard(text, v.as_text());
  switch (v.kind()) {
    case ValueKind::Text: return base::fold_matches(v.as_text(), text);
    // Only a text that reads as a number can equal a number's text, and
    // such a criterion carries a number.
    case ValueKind::Number: return may_be_number_text(text) && number_to_text(v.as_number()) == text;
    case ValueKind::Bool: return text == (v.as_bool() ? "true" : "false");
    default: return false;
  }
}

// True for equalities that rest on an error, a number or plain text. The refused ones need the
// special cases of `equals`: patterns, blank cells, and text that starts like a number and may
// equal a number's written form.
bool Criterion::indexable_equal() const {
  if (op != CriterionOp::Eq) return false;
  if (error || number) return true;
  return !wildcard && !text.empty() && !may_be_number_text(text);
}

bool Criterion::matches(const CellValue& v) const {
  switch (op) {
    case CriterionOp::Eq: return equals(v);
    // The exact negation, so "<>5" also accepts blanks, other text and errors.
    case CriterionOp::Ne: return !equals(v);
    default: break;
  }
  // Errors have no order, so an ordered operator before an error name matches nothing.
  if (error) return false;
  if (number) {
    auto x = value_as_number(v);
    return x && compare_op(op, order_numbers(*x, *number));
  }
  // A blank cell ranks as equal to empty text: ">=" and "<=" with nothing after them accept it,
  // ">" and "<" do not.
  if (v.is_empty()) return text.empty() && (op == CriterionOp::Ge || op == CriterionOp::Le);
  if (v.is_text()) return compare_op(op, compare_text(v.as_text(), text));
  return false;
}

// Compares both strings as given; a caller that wants case ignored must fold them first.
bool wildcard_match(std::string_view pattern, std::string_view value) {
  return wildcard_core(pattern, value, false);
}

namespace {

using Matches = std::expected<std::vector<std::uint64_t>, CellErrorKind>;

// The walk of CriteriaSet::matching_cells answered from the run's indexes,
// when every criterion is an equal one over a range the run indexed. It is
// charged as the walk charges: each position reads its pairs in order up to
// the first that fails, and the walk stops at the first unreadable cell or
// where the budget gives out. Nothing when the walk must run.
std::optional<Matches> indexed_matches(const std::vector<CriteriaPair>& pairs, std::uint64_t area,
                                       EvalContext& ctx) {
  std::vector<const CriteriaIndex*> indexes;
  indexes.reserve(pairs.size());
  for (const CriteriaPair& p : pairs) {
    bool direct = false;
    const model::Sheet* sheet = direct_sheet(p.range, ctx, direct);
    const CriteriaIndex* ix = criteria_index_for(ctx.run_budget, sheet, p.range, p.criterion);
    // Past the first pair a cell is read only where the earlier pairs
    // hold: where an unreadable one would stop the walk is left to it.
    if (!ix || (!indexes.empty() && ix->first_unreadable != kNoPosition)) return std::nullopt;
    indexes.push_back(ix);
  }
  // The position where the walk would end: the first pair's first unreadable cell or the end of
  // the area.
  const std::uint64_t stop = std::min(indexes[0]->first_unreadable, area);
  // Reads before `stop`: one per position, and one more per later pair at
  // the positions where every earlier pair holds.
  std::uint64_t reads = stop;
  std::vector<std::uint64_t> held = indexes[0]->matching(pairs[0].criterion), next;
  for (std::size_t j = 1; j < pairs.size(); ++j) {
    // With an area of 10 and a first pair holding at 1, 4 and 7, the walk reads 10 cells plus 3
    // for the second pair. If cell 5 is unreadable, it reads 5 plus 2 (at 1 and 4) plus the
    // failing one, 8 in all.
    reads += static_cast<std::uint64_t>(std::lower_bound(held.begin(), held.end(), stop) - held.begin());
    const std::vector<std::uint64_t> more = indexes[j]->matching(pairs[j].criterion);
    next.clear();
    // Both lists must be ascending for the intersection, and its result stays ascending for the
    // next round and the binary search above.
    std::set_intersection(held.begin(), held.end(), more.begin(), more.end(), std::back_inserter(next));
    held.swap(next);
  }
  const bool unreadable = stop < area;
  if (unreadable) ++reads;  // the read that fails
  // When the budget is too small, what it can still pay is charged first and then one more cell,
  // so it runs out as it would in the walk.
  const std::uint64_t cap = std::min(reads, affordable_cells(ctx));
  if (!ctx.charge_cells(cap) || (cap < reads && !ctx.charge_cells(1))) return Matches(std::unexpected(CellErrorKind::Num));
  // Tested after charging: a walk short of budget would end with #NUM! before it reached the
  // unreadable cell.
  if (unreadable) return Matches(std::unexpected(indexes[0]->unreadable_kind));
  return Matches(std::move(held));
}

}  // namespace

// Criteria sets.

std::optional<CriteriaSet> CriteriaSet::build(CallArgs pair_args, const Expr* data_arg, EvalContext& ctx) {
  // Arguments alternate range, criterion. Nothing is returned for an odd count, a non-reference or
  // unequal shapes, and the callers turn that into #VALUE!.
  if (pair_args.empty() || pair_args.size() % 2 != 0) return std::nullopt;
  std::vector<ResolvedRef> refs;
  refs.reserve(pair_args.size() / 2 + 1);
  for (std::size_t i = 0; i < pair_args.size(); i += 2) {
    auto r = eval_reference(pair_args[i], ctx);
    if (!r) return std::nullopt;
    if (!refs.empty() && (r->rows != refs[0].rows || r->cols != refs[0].cols)) return std::nullopt;
    refs.push_back(*r);
  }
  // A copy, because the clamp below changes refs[0] while cut_off needs the shape as written.
  const ResolvedRef first = refs[0];
  if (data_arg) {
    auto d = eval_reference(*data_arg, ctx);
    if (!d) return std::nullopt;
    // A data range must have the criteria shape, except that a full-height or full-width one is
    // cut to it: A1:A10 with data C:C reads C1:C10. The reverse, A:A with data C1:C10, is refused.
    if (d->rows != first.rows && !(d->rows >= model::kMaxRows)) return std::nullopt;
    if (d->cols != first.cols && !(d->cols >= model::kMaxColumns)) return std::nullopt;
    d->rows = first.rows;
    d->cols = first.cols;
    refs.push_back(*d);
  }
  // The data range is in the list too, so it is cut to the same size as the criteria ranges.
  clamp_ranges_to_used_area(refs, ctx);

  CriteriaSet set;
  std::uint64_t written = 0;
  // The number of cells the clamp dropped: A:A cut to 20 rows leaves kMaxRows - 20. fn_countifs
  // needs it for criteria that accept blanks.
  if (!__builtin_mul_overflow(first.rows, first.cols, &written)) set.cut_off = written - refs[0].rows * refs[0].cols;
  if (data_arg) set.data = refs.back();
  set.pairs.reserve(pair_args.size() / 2);
  // Criteria sit at odd indexes, so i / 2 finds their range: argument 3 belongs to refs[1]. They
  // are evaluated after the shape checks, so a refused call evaluates none.
  for (std::size_t i = 1; i < pair_args.size(); i += 2)
    set.pairs.push_back(CriteriaPair{refs[i / 2], Criterion::parse(pair_args[i], ctx)});
  return set;
}

std::expected<std::vector<std::uint64_t>, CellErrorKind> CriteriaSet::matching_cells(EvalContext& ctx) const {
  std::vector<std::uint64_t> out;
  if (pairs.empty()) return out;
  const std::uint64_t cols = pairs[0].range.cols;
  std::uint64_t area = 0;
  if (__builtin_mul_overflow(pairs[0].range.rows, cols, &area)) return std::unexpected(CellErrorKind::Num);
  // An empty answer means the walk must run; a filled one may hold an error as well as positions.
  if (auto indexed = indexed_matches(pairs, area, ctx)) return std::move(*indexed);
  for (std::uint64_t k = 0; k < area; ++k) {
    const std::uint64_t dr = k / cols, dc = k % cols;
    bool all = true;
    // Pairs are read in order up to the first that fails, so their order decides which cells are
    // read. indexed_matches counts its charge by the same rule, and the two must change together.
    for (const CriteriaPair& p : pairs) {
      auto v = read_ref_cell_checked(p.range, dr, dc, ctx);
      if (!v) return std::unexpected(v.error());
      if (!p.criterion.matches(**v)) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(k);
  }
  return out;
}

CellValue sum_matching_cells(const CriteriaSet& set, EvalContext& ctx) {
  double sum = 0;
  if (auto e = for_each_matching_data(set, ctx, [&](double x) { sum += x; })) return err(*e);
  // Finite numbers can still add up to infinity, which is reported as #NUM!. No match at all gives
  // 0.
  if (!std::isfinite(sum)) return err(CellErrorKind::Num);
  return CellValue::number(sum);
}

std::expected<std::vector<double>, CellErrorKind> collect_matching_numbers(const CriteriaSet& set,
                                                                           EvalContext& ctx) {
  std::vector<double> out;
  if (auto e = for_each_matching_data(set, ctx, [&](double x) { out.push_back(x); })) return std::unexpected(*e);
  return out;
}

// Entries.

CellValue fn_sumif(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto range = eval_reference(args[0], ctx);
  if (!range) {
    // Evaluated a second time as a value, so that an argument which is itself an error reports
    // that error instead of #VALUE!.
    CellValue v = eval_expr(args[0], ctx);
    return v.is_error() ? v : err(CellErrorKind::Value);
  }
  Criterion crit = Criterion::parse(args[1], ctx);
  auto sum_node = optional_arg(args, 2);
  // Without a sum range, the tested cells themselves are added up.
  auto data = sum_node ? eval_reference(**sum_node, ctx) : range;
  if (!data) return err(CellErrorKind::Value);
  pair_with_data(*range, *data, ctx);
  CriteriaSet set;
  set.pairs.push_back(CriteriaPair{*range, std::move(crit)});
  set.data = *data;
  return sum_matching_cells(set, ctx);
}

CellValue fn_sumifs(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // The data range comes first here and the pairs follow, unlike SUMIF, where it is the optional
  // last argument.
  auto set = CriteriaSet::build(args.subspan(1), &args[0], ctx);
  if (!set) return err(CellErrorKind::Value);
  return sum_matching_cells(*set, ctx);
}

CellValue fn_countifs(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto set = CriteriaSet::build(args, nullptr, ctx);
  if (!set) return err(CellErrorKind::Value);
  auto idx = set->matching_cells(ctx);
  if (!idx) return err(idx.error());
  double count = static_cast<double>(idx->size());
  // The rows or columns cut off hold no used cells, so they count when every criterion accepts a
  // blank. With A:A cut to 20 rows and 5 blanks among them, "=" counts 5 + (kMaxRows - 20). Sums
  // and means need no such step, as blanks add no number.
  if (set->cut_off > 0) {
    bool blank_matches = true;
    const CellValue blank;
    for (const CriteriaPair& p : set->pairs)
      if (!p.criterion.matches(blank)) {
        blank_matches = false;
        break;
      }
    if (blank_matches) count += static_cast<double>(set->cut_off);
  }
  return CellValue::number(count);
}

namespace {

// AVERAGEIF and AVERAGEIFS: the mean of the matching numbers, left to right.
CellValue mean_of_matching(const CriteriaSet& set, EvalContext& ctx) {
  auto nums = collect_matching_numbers(set, ctx);
  if (!nums) return err(nums.error());
  // Covers both no matching position and matches whose data cells hold no numbers.
  if (nums->empty()) return err(CellErrorKind::Div0);
  double sum = 0;
  for (double x : *nums) sum += x;
  double mean = sum / static_cast<double>(nums->size());
  return std::isfinite(mean) ? CellValue::number(mean) : err(CellErrorKind::Num);
}

}  // namespace

CellValue fn_averageif(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto range = eval_reference(args[0], ctx);
  // Any non-reference gives #VALUE! here; unlike fn_sumif, the argument's own error is not looked
  // up.
  if (!range) return err(CellErrorKind::Value);
  auto avg_node = optional_arg(args, 2);
  auto data = avg_node ? eval_reference(**avg_node, ctx) : range;
  if (!data) return err(CellErrorKind::Value);
  pair_with_data(*range, *data, ctx);
  CriteriaSet set;
  set.pairs.push_back(CriteriaPair{*range, Criterion::parse(args[1], ctx)});
  set.data = *data;
  return mean_of_matching(set, ctx);
}

CellValue fn_averageifs(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto set = CriteriaSet::build(args.subspan(1), &args[0], ctx);
  if (!set) return err(CellErrorKind::Value);
  return mean_of_matching(*set, ctx);
}

// flag 1: MAXIFS, 0: MINIFS.
CellValue fn_maxminifs(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto set = CriteriaSet::build(args.subspan(1), &args[0], ctx);
  if (!set) return err(CellErrorKind::Value);
  auto nums = collect_matching_numbers(*set, ctx);
  if (!nums) return err(nums.error());
  // With no numbers to compare the result is 0, not an error.
  if (nums->empty()) return CellValue::number(0);
  // Starts from a real element; starting from 0 would give a wrong maximum for all-negative
  // numbers and a wrong minimum for all-positive ones.
  double best = (*nums)[0];
  for (double x : *nums) best = flag ? std::max(best, x) : std::min(best, x);
  return CellValue::number(best);
}

}  // namespace vantreo::calc
