// SUBTOTAL and AGGREGATE: one aggregate chosen by a function number.
#include <algorithm>
#include <cmath>
#include <expected>
#include <iterator>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/exact_index.hpp"
#include "calc/syntax/lexer.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

namespace {

using model::CellErrorKind;
using model::CellValue;

CellValue err(CellErrorKind e) { return CellValue::error(e); }

struct Moments {
  double n = 0;
  double mean = 0;
  double ss = 0;  // sum of squared deviations
};

Moments moments(const std::vector<double>& v) {
  Moments m;
  m.n = static_cast<double>(v.size());
  double sum = 0;
  for (double x : v) sum += x;
  m.mean = v.empty() ? 0 : sum / m.n;
  for (double x : v) m.ss += (x - m.mean) * (x - m.mean);
  return m;
}

double product(const std::vector<double>& v) {
  double p = 1;
  for (double x : v) p *= x;
  return p;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// Percentile of an ascending list at p in [0, 1].
double interpolate(const std::vector<double>& a, double p) {
  double pos = p * static_cast<double>(a.size() - 1);
  double lo = std::floor(pos), hi = std::ceil(pos);
  double a_lo = a[static_cast<std::size_t>(lo)], a_hi = a[static_cast<std::size_t>(hi)];
  return a_lo + (a_hi - a_lo) * (pos - lo);
}

bool contains_ignoring_case(std::string_view text, std::string_view word) noexcept {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (base::ascii_iequals(text.substr(i, word.size()), word)) return true;
  return false;
}

// What a total leaves out of the cells of its references: those holding
// subtotals, the rows their sheet hides (rows a filter hides are always left
// out), and error values.
struct LeftOut {
  bool subtotals = true;
  bool hidden_rows = false;
  bool errors = false;
};

// Whether a cell's formula calls SUBTOTAL or AGGREGATE: a total over such
// cells leaves them out instead of counting their rows twice.
bool is_subtotal_formula(std::string_view formula) {
  // Most formulas are passed over without being read as tokens.
  if (!contains_ignoring_case(formula, "SUBTOTAL") && !contains_ignoring_case(formula, "AGGREGATE")) return false;
  auto tokens = tokenize(formula);
  if (!tokens) return false;
  const auto& t = tokens->tokens;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].token.kind != TokenKind::Ident || t[i + 1].token.kind != TokenKind::LParen) continue;
    const std::uint8_t id = function_id_by_name(t[i].token.text);
    if (id == std::to_underlying(FunctionId::Subtotal) || id == std::to_underlying(FunctionId::Aggregate))
      return true;
  }
  return false;
}

// The non-empty values of one rectangle, left to right and top to bottom,
// passing over cells whose formula is a subtotal when `subtotals`; `take`
// stops the read with an error.
template <class Take>
std::optional<CellErrorKind> read_cells(const ResolvedRef& r, EvalContext& ctx, bool subtotals, Take&& take) {
  bool direct = false;
  const model::Sheet* sheet = direct_sheet(r, ctx, direct);
  if (direct) {
    // One ordered walk of the stored cells, charged as a read of every cell.
    if (!ctx.charge_cells(r.rows * r.cols)) return CellErrorKind::Num;
    if (!sheet) return std::nullopt;
    const model::CellRange area{
        model::cell_ref(r.row, r.col),
        model::cell_ref(static_cast<std::uint32_t>(r.row + r.rows - 1), static_cast<std::uint32_t>(r.col + r.cols - 1))};
    std::optional<CellErrorKind> failed;
    sheet->cells.for_each_in(area, [&](const model::CellEntry& e) {
      if (failed || e.cell.value.is_empty()) return;
      if (subtotals && !e.cell.formula_text().empty() && is_subtotal_formula(e.cell.formula_text())) return;
      if (const auto bad = unreadable(e.cell.value)) failed = take(CellValue::error(*bad));
      else failed = take(e.cell.value);
    });
    return failed;
  }
  auto cells = ctx.range_values(r);
  if (!cells) return cells.error();
  for (std::size_t k = 0; k < cells->size(); ++k) {
    const CellValue& v = (*cells)[k];
    if (v.is_empty()) continue;
    if (subtotals) {
      const model::SharedText* f = ctx.workbook.cell_formula(
          r.sheet, static_cast<std::uint32_t>(r.row + k / r.cols), static_cast<std::uint32_t>(r.col + k % r.cols));
      if (f && is_subtotal_formula(f->view())) continue;
    }
    if (auto e = take(v)) return e;
  }
  return std::nullopt;
}

// The values of a reference (cut to the used area) without what `leave`
// leaves out, row run by row run.
template <class Take>
std::optional<CellErrorKind> read_reference(const ResolvedRef& ref, EvalContext& ctx, LeftOut leave, Take&& take) {
  const ResolvedRef t = trim_to_used(ref, ctx);
  const std::uint64_t end = std::uint64_t{t.row} + t.rows;
  // Rows hidden by hand count unless asked otherwise; rows a filter hides never do.
  auto next_skipped = [&](std::uint64_t from) -> std::uint64_t {
    if (!leave.hidden_rows)
      return ctx.workbook.first_filtered_row(t.sheet, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(end));
    while (from < end && !ctx.workbook.row_hidden(t.sheet, static_cast<std::uint32_t>(from))) ++from;
    return from;
  };
  for (std::uint64_t row = t.row; row < end;) {
    const std::uint64_t last = next_skipped(row);
    if (last == row) {
      ++row;
      continue;
    }
    const ResolvedRef run{t.sheet, static_cast<std::uint32_t>(row), t.col, last - row, t.cols};
    if (auto e = read_cells(run, ctx, leave.subtotals, take)) return e;
    row = last;
  }
  return std::nullopt;
}

// The numbers of the data arguments, passing over errors, text and
// booleans (and in references what `leave` leaves out); a budget refusal
// passes over a whole argument.
std::vector<double> gather_ignoring_errors(CallArgs data, EvalContext& ctx, LeftOut leave) {
  std::vector<double> out;
  for (const Expr& node : data) {
    if (auto r = eval_reference(node, ctx)) {
      const std::size_t before = out.size();
      auto take = [&](const CellValue& v) -> std::optional<CellErrorKind> {
        if (v.is_number()) out.push_back(v.as_number());
        return std::nullopt;
      };
      if (read_reference(*r, ctx, leave, take)) out.resize(before);
      continue;
    }
    ArrayValue a = eval_array(node, ctx);
    if (a.is_array()) {
      for (const CellValue& v : a.values())
        if (v.is_number()) out.push_back(v.as_number());
      continue;
    }
    CellValue v = std::move(a).into_scalar();
    if (v.is_number()) out.push_back(v.as_number());
  }
  return out;
}

CellValue aggregate_ignoring_errors(std::int64_t fn, CallArgs rest, EvalContext& ctx, LeftOut leave) {
  const bool takes_k = fn >= 14 && fn <= 17;
  CallArgs data = takes_k ? rest.first(rest.size() - 1) : rest;
  if (data.empty()) return err(CellErrorKind::Div0);
  std::vector<double> a = gather_ignoring_errors(data, ctx, leave);
  if (a.empty()) return err(CellErrorKind::Div0);
  Moments m = moments(a);
  double k = 0;
  if (takes_k) {
    auto kv = arg_number(rest, ctx, rest.size() - 1);
    if (!kv) return err(kv.error());
    k = *kv;
  }
  std::stable_sort(a.begin(), a.end());
  const std::size_t n = a.size();
  switch (fn) {
    case 1: return finite_number(m.mean);
    case 2:
    case 3: return finite_number(m.n);
    case 4: return finite_number(a[n - 1]);
    case 5: return finite_number(a[0]);
    case 6: return finite_number(product(a));
    case 7: return n < 2 ? err(CellErrorKind::Div0) : finite_number(std::sqrt(m.ss / (m.n - 1)));
    case 8: return finite_number(std::sqrt(m.ss / m.n));
    case 9: return finite_number(sum(a));
    case 10: return n < 2 ? err(CellErrorKind::Div0) : finite_number(m.ss / (m.n - 1));
    case 11: return finite_number(m.ss / m.n);
    case 12: return finite_number(n % 2 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) * 0.5);
    case 13: {
      std::size_t best_count = 0;
      double best = 0;
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && a[j] == a[i]) ++j;
        if (j - i > best_count) {
          best_count = j - i;
          best = a[i];
        }
        i = j;
      }
      return best_count >= 2 ? finite_number(best) : err(CellErrorKind::NA);
    }
    case 14:
    case 15: {
      std::int64_t kk = whole_number(k);
      if (kk < 1 || static_cast<std::uint64_t>(kk) > n) return err(CellErrorKind::Num);
      return finite_number(fn == 14 ? a[n - static_cast<std::size_t>(kk)] : a[static_cast<std::size_t>(kk) - 1]);
    }
    default: {
      double p = fn == 16 ? k : std::trunc(k) * 0.25;
      if (!(p >= 0 && p <= 1)) return err(CellErrorKind::Num);
      return finite_number(interpolate(a, p));
    }
  }
}

// The functions behind AGGREGATE's function numbers 1 to 17, run through
// the dispatcher so that their argument counts are checked.
constexpr FunctionId kAggregateFunctions[] = {
    FunctionId::Average, FunctionId::Count, FunctionId::Counta,     FunctionId::Max,      FunctionId::Min,
    FunctionId::Product, FunctionId::Stdev, FunctionId::StdevP,     FunctionId::Sum,      FunctionId::Var,
    FunctionId::VarP,    FunctionId::Median, FunctionId::Mode,      FunctionId::Large,    FunctionId::Small,
    FunctionId::Percentile, FunctionId::Quartile,
};

CellValue aggregate_entry(std::int64_t fn, CallArgs rest, EvalContext& ctx) {
  if (fn < 1 || fn > std::int64_t(std::size(kAggregateFunctions))) return err(CellErrorKind::Value);
  return call_function(std::to_underlying(kAggregateFunctions[fn - 1]), rest, ctx);
}


// COUNTA of one argument that is no reference, errors left out.
double count_values_without_errors(const Expr& node, EvalContext& ctx) {
  ArrayValue a = eval_array(node, ctx);
  if (!a.is_array()) {
    const CellValue v = std::move(a).into_scalar();
    return !v.is_empty() && !v.is_error();
  }
  double n = 0;
  for (const CellValue& v : a.values()) n += !v.is_empty() && !v.is_error();
  return n;
}

// What SUBTOTAL reads: the cells of a reference without what `leave` leaves
// out (the cells that hold subtotals; for the codes 101 to 111 the rows its
// sheet hides); every other argument as the codes 1 to 11 read it. `fn` is
// 2 (COUNT: numbers counted), 3 (COUNTA: values counted) or another code
// (the numbers gathered).
std::expected<std::vector<double>, CellErrorKind> subtotal_numbers(std::int64_t fn, LeftOut leave, CallArgs rest,
                                                                  EvalContext& ctx, double& count) {
  std::vector<double> out;
  auto take = [&](const CellValue& v) -> std::optional<CellErrorKind> {
    if (fn == 2) count += v.is_number();
    else if (fn == 3) count += !(leave.errors && v.is_error());
    else if (v.is_number()) out.push_back(v.as_number());
    else if (v.is_error()) return v.as_error();
    return std::nullopt;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const CallArgs one = rest.subspan(i, 1);
    const auto r = eval_reference(rest[i], ctx);
    if (!r) {
      if (fn == 3 && leave.errors) {
        count += count_values_without_errors(rest[i], ctx);
        continue;
      }
      if (fn == 2 || fn == 3) {
        const CellValue c = fn == 2 ? fn_count(one, ctx, 0) : fn_counta(one, ctx, 0);
        if (c.is_error()) return std::unexpected(c.as_error());
        count += c.as_number();
        continue;
      }
      auto more = collect_numbers(one, ctx);
      if (!more) return std::unexpected(more.error());
      out.insert(out.end(), more->begin(), more->end());
      continue;
    }
    if (auto e = read_reference(*r, ctx, leave, take)) return std::unexpected(*e);
  }
  return out;
}

// SUBTOTAL's codes 1 to 11 over `rest`.
CellValue subtotal_of(std::int64_t fn, LeftOut leave, CallArgs rest, EvalContext& ctx) {
  double count = 0;
  auto nums = subtotal_numbers(fn, leave, rest, ctx, count);
  if (!nums) return err(nums.error());
  if (fn == 2 || fn == 3) return CellValue::number(count);
  const std::vector<double>& v = *nums;
  Moments m = moments(v);
  switch (fn) {
    case 1: return v.empty() ? err(CellErrorKind::Div0) : finite_number(m.mean);
    case 4: return v.empty() ? CellValue::number(0) : finite_number(*std::max_element(v.begin(), v.end()));
    case 5: return v.empty() ? CellValue::number(0) : finite_number(*std::min_element(v.begin(), v.end()));
    case 6: return v.empty() ? CellValue::number(0) : finite_number(product(v));
    case 7: return v.size() < 2 ? err(CellErrorKind::Div0) : finite_number(std::sqrt(m.ss / (m.n - 1)));
    case 8: return v.empty() ? err(CellErrorKind::Div0) : finite_number(std::sqrt(m.ss / m.n));
    case 9: return finite_number(sum(v));
    case 10: return v.size() < 2 ? err(CellErrorKind::Div0) : finite_number(m.ss / (m.n - 1));
    default: return v.empty() ? err(CellErrorKind::Div0) : finite_number(m.ss / m.n);
  }
}

// AGGREGATE's function numbers under the options that leave cells out:
// the codes SUBTOTAL shares are SUBTOTAL's; the others run their entry over
// the numbers read without those cells.
CellValue aggregate_leaving_out(std::int64_t fn, LeftOut leave, CallArgs rest, EvalContext& ctx) {
  if (fn >= 1 && fn <= 11) return subtotal_of(fn, leave, rest, ctx);
  if (fn < 12 || fn > 17) return err(CellErrorKind::Value);
  const bool takes_k = fn >= 14;
  if (takes_k && rest.size() != 2) return err(CellErrorKind::Value);
  double count = 0;
  auto nums = subtotal_numbers(9, leave, takes_k ? rest.first(1) : rest, ctx, count);
  if (!nums) return err(nums.error());
  if (nums->empty()) return err(fn == 13 ? CellErrorKind::NA : CellErrorKind::Num);
  Expr::Array list;
  list.columns = static_cast<std::uint32_t>(nums->size());
  list.elements.reserve(nums->size());
  for (double x : *nums) list.elements.emplace_back(Expr::Value{CellValue::number(x)});
  std::vector<Expr> args;
  args.emplace_back(std::move(list));
  if (takes_k) args.push_back(rest[1]);
  return aggregate_entry(fn, args, ctx);
}

}  // namespace

CellValue fn_subtotal(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto num = arg_number(args, ctx, 0);
  if (!num) return err(num.error());
  std::int64_t fn = whole_number(*num);
  const bool skips_hidden = fn >= 101 && fn <= 111;
  if (skips_hidden) fn -= 100;
  if (fn < 1 || fn > 11) return err(CellErrorKind::Value);
  return subtotal_of(fn, LeftOut{true, skips_hidden}, args.subspan(1), ctx);
}

CellValue fn_aggregate(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto num = arg_number(args, ctx, 0);
  auto opt = arg_number(args, ctx, 1);
  if (!num) return err(num.error());
  if (!opt) return err(opt.error());
  std::int64_t fn = whole_number(*num);
  std::int64_t options = whole_number(*opt);
  if (fn < 1 || fn > 17 || options < 0 || options > 7) return err(CellErrorKind::Value);
  CallArgs rest = args.subspan(2);
  // Options 0 to 3 leave out nested subtotals, the odd ones hidden rows, as
  // SUBTOTAL's codes 101 to 111 do, and 2, 3, 6 and 7 errors; every option
  // leaves out the rows a filter hides.
  const bool ignore_errors = options == 2 || options == 3 || options == 6 || options == 7;
  const LeftOut leave{options <= 3, options % 2 == 1, ignore_errors};
  CellValue result = aggregate_leaving_out(fn, leave, rest, ctx);
  if (ignore_errors && result.is_error()) return aggregate_ignoring_errors(fn, rest, ctx, leave);
  return result;
}

}  // namespace vantreo::calc
