/*
 * Turns call arguments into the numbers, texts and references that functions work on. Single
 * arguments are evaluated and coerced one at a time; the collecting functions walk a whole
 * argument list, trying each node as a reference first and as an array or scalar after that. The
 * origin of a value decides its treatment: a text or boolean read from a range is mostly skipped,
 * while the same value given directly is converted or rejected. Errors end the work at once and
 * are returned as the unexpected kind.
 */
#include "calc/functions/args.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/exact_index.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

enum class Step { Take, Skip, Stop };

// The test is on size alone, so a rectangle of 1,048,576 rows or more counts wherever it starts.
bool is_whole_column(const ResolvedRef& r) noexcept { return r.rows > 0xFFFFF; }
bool is_whole_row(const ResolvedRef& r) noexcept { return r.cols > 0x3FFF; }

}  // namespace

// Converts a value given directly, not read from a range. An empty optional means a blank, which
// callers leave out rather than count as 0; text that is no number gives Value.
std::expected<std::optional<double>, CellErrorKind> direct_number(const CellValue& v) {
  switch (v.kind()) {
    case model::ValueKind::Number: return std::optional<double>(v.as_number());
    case model::ValueKind::Text:
      if (auto n = parse_number_text(v.as_text())) return std::optional<double>(*n);
      return std::unexpected(CellErrorKind::Value);
    case model::ValueKind::Bool: return std::optional<double>(v.as_bool() ? 1.0 : 0.0);
    case model::ValueKind::Empty: return std::optional<double>();
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  return std::optional<double>();
}

// Cuts toward zero, so -2.7 gives -2, and NaN gives 0. The limits are tested before the cast
// because converting a double outside the integer's range is undefined.
std::int64_t whole_number(double x) noexcept {
  if (std::isnan(x)) return 0;
  x = std::trunc(x);
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::expected<std::int64_t, CellErrorKind> whole_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  auto n = arg_number(args, ctx, i);
  if (!n) return std::unexpected(n.error());
  return whole_number(*n);
}

std::expected<double, CellErrorKind> optional_number_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  // A missing argument counts as 0 without any evaluation; the single-argument readers beside this
  // one index args directly and need the argument to be there.
  if (!has_arg(args, i)) return 0.0;
  return coerce_to_number(eval_expr(args[i], ctx));
}

std::expected<std::string, CellErrorKind> text_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  CellValue v = eval_expr(args[i], ctx);
  auto t = value_to_text(v);
  if (!t) return t;
  if (text_too_long(*t)) return std::unexpected(CellErrorKind::Value);
  return t;
}

bool push_text_capped(std::string& buf, std::string_view piece, std::size_t& count) {
  std::size_t n = text_char_count(piece);
  // The first test also keeps the subtraction in the second from wrapping. On false neither buf
  // nor count has changed, so the caller still holds the text gathered so far.
  if (n >= kMaxTextChars || count >= kMaxTextChars - n) return false;
  buf.append(piece);
  count += n;
  return true;
}

// When the node is no reference and gives no reason, it is evaluated as a value so that its own
// error can surface; a node with a good value still fails, with Value.
std::expected<ResolvedRef, CellErrorKind> reference_arg(const Expr& node, EvalContext& ctx) {
  auto r = reference_or_error(node, ctx);
  if (r) return *r;
  if (r.error()) return std::unexpected(*r.error());
  CellValue v = eval_expr(node, ctx);
  if (v.is_error()) return std::unexpected(v.as_error());
  return std::unexpected(CellErrorKind::Value);
}

// Gives whole columns one common height and whole rows one common width, so that ranges compared
// cell by cell keep matching shapes. Two whole columns from row 0, on sheets with 10 and 25 used
// rows, both become 25 rows high; trim_to_used would make them 10 and 25. Targets start at 1, so
// no range is cut to nothing.
void clamp_ranges_to_used_area(std::span<ResolvedRef> refs, EvalContext& ctx) {
  bool any_col = false, any_row = false;
  std::uint64_t row_target = 1, col_target = 1;
  for (const ResolvedRef& r : refs) {
    if (is_whole_column(r)) {
      any_col = true;
      std::uint32_t used = ctx.workbook.used_rows(r.sheet);
      if (used > r.row) row_target = std::max<std::uint64_t>(row_target, used - r.row);
    }
    if (is_whole_row(r)) {
      any_row = true;
      std::uint32_t used = ctx.workbook.used_columns(r.sheet);
      if (used > r.col) col_target = std::max<std::uint64_t>(col_target, used - r.col);
    }
  }
  if (!any_col && !any_row) return;
  for (ResolvedRef& r : refs) {
    // Both tests see the shape as written before either is rewritten.
    const bool col = is_whole_column(r), row = is_whole_row(r);
    if (col) r.rows = row_target;
    if (row) r.cols = col_target;
  }
}

// Packs the filled slots together, clamps them as one group and writes them back in the same
// order; empty slots stay empty.
void clamp_ref_args_to_used_area(std::span<std::optional<ResolvedRef>> slots, EvalContext& ctx) {
  std::vector<ResolvedRef> refs;
  refs.reserve(slots.size());
  for (const auto& s : slots)
    if (s) refs.push_back(*s);
  clamp_ranges_to_used_area(refs, ctx);
  std::size_t k = 0;
  for (auto& s : slots)
    if (s) *s = refs[k++];
}

// Blanks count as 0 and booleans as 1 or 0. Text is tried as a number first and as a date or time
// second, so text readable as both is taken as a number.
std::expected<double, CellErrorKind> arg_number(CallArgs args, EvalContext& ctx, std::size_t i) {
  CellValue v = eval_expr(args[i], ctx);
  switch (v.kind()) {
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(CellErrorKind::Num);
      return v.as_number();
    case model::ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case model::ValueKind::Empty: return 0.0;
    case model::ValueKind::Error: return std::unexpected(v.as_error());
    case model::ValueKind::Text: break;
  }
  if (auto n = parse_number_text(v.as_text())) return *n;
  if (auto d = parse_date_time_text(v.as_text(), ctx.now())) return *d - static_cast<double>(ctx.date_base_offset());
  return std::unexpected(CellErrorKind::Value);
}

// Tries the argument as a scalar, then as an array reduced to one value. The array attempt is
// skipped for references, and when it fails too, the error of the first attempt is returned. The
// result is cut toward zero.
std::expected<double, CellErrorKind> arg_number_or_array(CallArgs args, EvalContext& ctx, std::size_t i) {
  auto n = arg_number(args, ctx, i);
  if (n) return std::trunc(*n);
  CellErrorKind e = n.error();
  if (eval_reference(args[i], ctx)) return std::unexpected(e);
  CellValue v = eval_array(args[i], ctx).into_scalar();
  double x = 0;
  switch (v.kind()) {
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(e);
      x = v.as_number();
      break;
    case model::ValueKind::Text: {
      auto t = parse_number_text(v.as_text());
      if (!t) return std::unexpected(e);
      x = *t;
      break;
    }
    case model::ValueKind::Bool: x = v.as_bool() ? 1 : 0; break;
    case model::ValueKind::Empty: x = 0; break;
    case model::ValueKind::Error: return std::unexpected(e);
  }
  return std::trunc(x);
}

namespace {

// The numbers of a rectangle of the model's own cell store, read in one
// pass over the stored cells, charged and failing as a view of every cell
// would (blanks add nothing). False when the cells must be read one by one.
bool stored_numbers(const ResolvedRef& r, EvalContext& ctx, std::vector<double>& out,
                    std::optional<CellErrorKind>& failed) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(r.rows, r.cols, &n) || n == 0) return false;
  const std::uint64_t last_row = std::uint64_t(r.row) + r.rows - 1, last_col = std::uint64_t(r.col) + r.cols - 1;
  if (last_row > kLast || last_col > kLast) return false;
  bool direct = false;
  const model::Sheet* sheet = direct_sheet(r, ctx, direct);
  if (!direct) return false;
  // The full area is charged, blanks included, so the cost does not depend on which path reads the
  // cells. True with failed set means handled, but with an error.
  if (!ctx.charge_cells(n)) {
    failed = CellErrorKind::Num;
    return true;
  }
  if (!sheet) return true;
  const model::CellRange area{model::cell_ref(r.row, r.col),
                              model::cell_ref(static_cast<std::uint32_t>(last_row), static_cast<std::uint32_t>(last_col))};
  sheet->cells.for_each_in(area, [&](const model::CellEntry& e) {
    // The walk has no early exit here, so later cells are passed over to keep the first error.
    if (failed) return;
    const CellValue& v = e.cell.value;
    if (const auto bad = unreadable(v)) failed = bad;
    else if (v.is_number()) out.push_back(v.as_number());
    else if (v.is_error()) failed = v.as_error();
  });
  return true;
}

}  // namespace

// Within ranges and arrays just numbers count, and texts, booleans and blanks are skipped; a
// direct argument goes through direct_number. TRUE in a cell therefore adds nothing, while TRUE
// written as an argument adds 1.
std::expected<std::vector<double>, CellErrorKind> collect_numbers(CallArgs args, EvalContext& ctx) {
  std::vector<double> out;
  auto ranged = [&](const CellValue& v) -> std::optional<CellErrorKind> {
    if (v.is_number()) out.push_back(v.as_number());
    else if (v.is_error()) return v.as_error();
    return std::nullopt;
  };
  for (const Expr& node : args) {
    if (auto r = eval_reference(node, ctx)) {
      // Trimmed before any reading, so a whole column is charged for its used rows and not its
      // full height.
      const ResolvedRef t = trim_to_used(*r, ctx);
      std::optional<CellErrorKind> failed;
      if (stored_numbers(t, ctx, out, failed)) {
        if (failed) return std::unexpected(*failed);
        continue;
      }
      auto cells = ctx.range_values(t);
      if (!cells) return std::unexpected(cells.error());
      for (std::size_t k = 0; k < cells->size(); ++k)
        if (auto e = ranged((*cells)[k])) return std::unexpected(*e);
      continue;
    }
    ArrayValue v = eval_array(node, ctx);
    if (v.is_array()) {
      for (const CellValue& e : v.values())
        if (auto err = ranged(e)) return std::unexpected(*err);
      continue;
    }
    auto d = direct_number(std::move(v).into_scalar());
    if (!d) return std::unexpected(d.error());
    if (*d) out.push_back(**d);
  }
  return out;
}

// Copies the values out and records in ranged how they are to be treated. A reference is ranged
// even for one cell, but an array of one element is not, so that element is handled like a direct
// argument.
std::expected<ArgValues, CellErrorKind> collect_arg_values(const Expr& node, EvalContext& ctx) {
  ArgValues out;
  if (auto r = eval_reference(node, ctx)) {
    auto cells = ctx.range_values(trim_to_used(*r, ctx));
    if (!cells) return std::unexpected(cells.error());
    out.values.reserve(cells->size());
    for (std::size_t k = 0; k < cells->size(); ++k) {
      const CellValue& v = (*cells)[k];
      if (v.is_text() && !ctx.charge_text_bytes(v.as_text().size())) return std::unexpected(CellErrorKind::Num);
      out.values.push_back(v);
    }
    out.ranged = true;
    return out;
  }
  ArrayValue v = eval_array(node, ctx);
  if (v.is_array()) {
    out.ranged = v.values().size() > 1;
    out.values = std::move(v.mutable_values());
    return out;
  }
  out.values.push_back(std::move(v).into_scalar());
  return out;
}

// Follows the same rules as collect_numbers except for arrays of one element, which go through
// direct_number here: a lone text "5" in an array counts as 5 instead of being skipped.
std::expected<std::vector<double>, CellErrorKind> collect_sample_numbers(CallArgs args, EvalContext& ctx) {
  std::vector<double> out;
  for (const Expr& node : args) {
    auto vals = collect_arg_values(node, ctx);
    if (!vals) return std::unexpected(vals.error());
    for (const CellValue& v : vals->values) {
      if (vals->ranged) {
        if (v.is_number()) out.push_back(v.as_number());
        else if (v.is_error()) return std::unexpected(v.as_error());
        continue;
      }
      auto d = direct_number(v);
      if (!d) return std::unexpected(d.error());
      if (*d) out.push_back(**d);
    }
  }
  return out;
}

// Counts texts and booleans from ranges as well: cells holding 4, "x", TRUE and a blank give 4, 0
// and 1. Direct text must still read as a number, or the result is Value.
std::expected<std::vector<double>, CellErrorKind> collect_numbers_a(CallArgs args, EvalContext& ctx) {
  std::vector<double> out;
  for (const Expr& node : args) {
    auto vals = collect_arg_values(node, ctx);
    if (!vals) return std::unexpected(vals.error());
    for (const CellValue& v : vals->values) {
      switch (v.kind()) {
        case model::ValueKind::Number: out.push_back(v.as_number()); break;
        case model::ValueKind::Text:
          if (vals->ranged) {
            out.push_back(0);
          } else if (auto n = parse_number_text(v.as_text())) {
            out.push_back(*n);
          } else {
            return std::unexpected(CellErrorKind::Value);
          }
          break;
        case model::ValueKind::Bool: out.push_back(v.as_bool() ? 1 : 0); break;
        case model::ValueKind::Empty: break;
        case model::ValueKind::Error: return std::unexpected(v.as_error());
      }
    }
  }
  return out;
}

}  // namespace vantreo::calc
