// INDEX, ROW, COLUMN, ROWS, COLUMNS, ANCHORARRAY, IF, CHOOSE, IFERROR,
// IFNA, SEQUENCE and TRANSPOSE.
#include <algorithm>
#include <cmath>
#include <vector>

#include "calc/array/fn_args.hpp"
#include "calc/array/fn_entries.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/reference_forms.hpp"

namespace vantreo::calc {

using namespace arrayfn;

namespace {

// Looks at the node and not at an evaluated result, so a reference to a cell holding 0 does not
// count.
bool is_literal_zero_or_empty(const Expr& node) {
  if (const auto* v = node.get_if<Expr::Value>()) return v->value.is_empty() || (v->value.is_number() && v->value.as_number() == 0);
  if (const auto* n = node.get_if<Expr::Number>()) return n->value == 0;
  return false;
}

bool is_number_zero(const CellValue& v) { return v.is_number() && v.as_number() == 0; }

// A rows x cols array of what `pick` chooses at each place, an empty
// choice read as 0: IF and CHOOSE over arrays.
template <class Pick>
ArrayValue picked_elements(std::uint64_t rows, std::uint64_t cols, EvalContext& ctx, Pick&& pick) {
  // The shape is reserved before pick is called for the first time. An error that pick returns is
  // stored as that element and does not end the loop.
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      CellValue v = pick(r, c);
      if (v.is_empty()) v = CellValue::number(0);
      if (!push_result_value(out, std::move(v), ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

// The slice of INDEX: a cell, a row, a column or the whole source.
ArrayValue index_slice(std::span<const Expr> args, const CellValue& row_value, const CellValue* col_value,
                       EvalContext& ctx) {
  // Only args[0] is evaluated here; both indices arrive as values.
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  auto row = number_or(row_value, 0);
  if (!row) return fail(row.error());
  double r = std::trunc(*row), c = 0;
  if (col_value) {
    auto col = number_or(*col_value, 0);
    if (!col) return fail(col.error());
    c = std::trunc(*col);
  } else if (source->rows() == 1 && source->cols() > 1) {
    // With a single index, a one-row source is indexed along its columns: index 3 on a 1 × 5
    // source means column 3. A column pointer, even to an empty value, turns this off.
    c = r;
    r = 0;
  }
  // Indices are one-based and 0 stands for the whole axis, so both ends of the range are allowed.
  // The check has to come before the casts, as converting a negative double to an unsigned type is
  // undefined.
  if (r < 0 || c < 0 || r > static_cast<double>(source->rows()) || c > static_cast<double>(source->cols()))
    return fail(CellErrorKind::Ref);
  const auto ri = static_cast<std::uint64_t>(r), ci = static_cast<std::uint64_t>(c);
  // From here 0 means the whole axis: 2 and 3 give one cell, 2 and 0 give row 2, 0 and 3 give
  // column 3, and 0 and 0 give the source itself.
  if (ri && ci) return ArrayValue(element_at_strict(*source, ri - 1, ci - 1));
  if (ri) {
    const std::uint64_t pick[1] = {ri - 1};
    return pick_lines(*source, pick, true, ctx);
  }
  if (ci) {
    const std::uint64_t pick[1] = {ci - 1};
    return pick_lines(*source, pick, false, ctx);
  }
  return std::move(*source);
}

ArrayValue index_elementwise(std::span<const Expr> args, const ArrayValue& row_v, const ArrayValue* col_v,
                             EvalContext& ctx) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  // The index arrays set the shape of the result, not the source: a 3 × 1 row index with a 1 × 2
  // column index gives 3 × 2.
  std::uint64_t rows = row_v.rows(), cols = row_v.cols();
  if (col_v) {
    rows = std::max(rows, col_v->rows());
    cols = std::max(cols, col_v->cols());
  }
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  const bool one_row = source->rows() == 1 && source->cols() > 1;
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      CellValue v;
      auto ri = index_conversion(element_at(row_v, r, c));
      // Without a column argument column 1 is read, except that a one-row source takes the index
      // as its column.
      Read<double> ci = 1.0;
      if (col_v) ci = index_conversion(element_at(*col_v, r, c));
      else if (one_row && ri) {
        ci = *ri;
        ri = 1.0;
      }
      // A bad index spoils its own element and not the whole call, and a row error goes before a
      // column error. Unlike in index_slice, 0 gives #REF!, because one element cannot hold a
      // whole line.
      if (!ri) v = CellValue::error(ri.error());
      else if (!ci) v = CellValue::error(ci.error());
      else if (*ri < 1 || *ci < 1 || *ri > static_cast<double>(source->rows()) ||
               *ci > static_cast<double>(source->cols()))
        v = CellValue::error(CellErrorKind::Ref);
      else
        v = element_at_strict(*source, static_cast<std::uint64_t>(*ri) - 1, static_cast<std::uint64_t>(*ci) - 1);
      if (!push_result_value(out, std::move(v), ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

ArrayValue row_or_column(std::span<const Expr> args, EvalContext& ctx, bool rows_axis) {
  std::string_view name = rows_axis ? "ROW" : "COLUMN";
  if (args.size() == 1) {
    if (auto r = eval_reference(args[0], ctx)) {
      ResolvedRef t = trim_to_used(*r, ctx);
      const std::uint64_t n = rows_axis ? t.rows : t.cols;
      // A single row or column, an argument that is no reference, and a call without arguments all
      // go on to the scalar function.
      if (n > 1) {
        if (!ctx.charge_cells(n)) return fail(CellErrorKind::Num);
        const std::uint64_t first = rows_axis ? t.row : t.col;
        std::vector<CellValue> out;
        out.reserve(n);
        // Positions in t are zero-based and the results one-based: three rows starting at index 4
        // give 5, 6 and 7.
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(CellValue::number(static_cast<double>(first + i + 1)));
        return rows_axis ? make_array(n, 1, std::move(out)) : make_array(1, n, std::move(out));
      }
    }
  }
  return call_scalar_by_name(name, args, ctx);
}

ArrayValue rows_or_columns(std::span<const Expr> args, EvalContext& ctx, bool rows_axis) {
  if (args.size() != 1) return fail(CellErrorKind::Value);
  // The reference is only tested for; the scalar function gets the original nodes. Computed arrays
  // are counted below by their evaluated shape.
  if (eval_reference(args[0], ctx)) return call_scalar_by_name(rows_axis ? "ROWS" : "COLUMNS", args, ctx);
  auto v = array_argument(args, 0, ctx);
  if (!v) return fail(v.error());
  return ArrayValue(CellValue::number(static_cast<double>(rows_axis ? v->rows() : v->cols())));
}

ArrayValue if_error_core(std::span<const Expr> args, EvalContext& ctx, bool any_error) {
  if (args.size() != 2) return fail(CellErrorKind::Value);
  auto matches = [any_error](const CellValue& v) {
    return v.is_error() && (any_error || v.as_error() == CellErrorKind::NA);
  };
  // Saved before the first argument is evaluated, so that hits recorded while computing it can be
  // taken back if its error is replaced.
  const std::uint64_t hits = ctx.limit_hits(), unsupported = ctx.unsupported_hits();
  ArrayValue value = eval_array(args[0], ctx);
  if (value.is_lambda()) return value;
  bool any = false;
  if (value.is_scalar()) {
    if (!matches(value.scalar_value())) return value;
    any = true;
  } else {
    for (const CellValue& v : value.values())
      if (matches(v)) {
        any = true;
        break;
      }
  }
  if (any) {
    // Restored before the fallback is evaluated; hits that the fallback causes itself therefore
    // still count.
    ctx.restore_limit_hits(hits);
    ctx.restore_unsupported_hits(unsupported);
  }
  // A scalar that does not match has returned by now. For an array the fallback is evaluated even
  // without a match, since a larger fallback enlarges the result.
  ArrayValue fallback = eval_array(args[1], ctx);
  if (!any && value.rows() >= fallback.rows() && value.cols() >= fallback.cols()) return value;
  const std::uint64_t rows = std::max(value.rows(), fallback.rows()), cols = std::max(value.cols(), fallback.cols());
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      CellValue v = element_at(value, r, c);
      // Errors that do not match, such as #DIV/0! under IFNA, stay where they are.
      if (matches(v)) v = element_at(fallback, r, c);
      if (!push_result_value(out, std::move(v), ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

}  // namespace

ArrayValue array_index(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() != 2 && args.size() != 3) return fail(CellErrorKind::Value);
  ArrayValue row_v = eval_array(args[1], ctx);
  ArrayValue col_v;
  bool has_col = false;
  if (args.size() == 3) {
    col_v = eval_array(args[2], ctx);
    // An empty single column value does not count as a column when choosing the elementwise form.
    has_col = !(col_v.is_scalar() && col_v.scalar_value().is_empty());
  }
  bool array_way = false;
  // A name without a scope that is found among the locals takes the array way without being tried
  // as a reference.
  if (const auto* n = args[0].get_if<Expr::Name>(); n && !n->scope && ctx.find_local(n->name, false))
    array_way = true;
  else if (!eval_reference(args[0], ctx))
    array_way = true;
  if (array_way) {
    if (row_v.is_array() || (has_col && col_v.is_array()))
      return index_elementwise(args, row_v, has_col ? &col_v : nullptr, ctx);
    CellValue col_scalar = col_v.to_scalar();
    // The pointer depends on the number of arguments and not on has_col: an empty third argument
    // is read as column 0, so on a one-row source the first index still means the row.
    return index_slice(args, row_v.to_scalar(), args.size() == 3 ? &col_scalar : nullptr, ctx);
  }
  std::vector<Expr> copy(args.begin(), args.end());
  CellValue row_s = std::move(row_v).into_scalar();
  CellValue col_s = args.size() == 3 ? std::move(col_v).into_scalar() : CellValue();
  // Zero or empty indices go to index_slice, which can return whole lines. An empty column value
  // has this effect only when the node itself is a literal; a blank cell used as the column goes
  // on to the scalar INDEX.
  const bool slice = row_s.is_empty() || is_number_zero(row_s) ||
                     (args.size() == 3 && (is_number_zero(col_s) || is_literal_zero_or_empty(args[2])));
  // The evaluated indices replace their nodes, so the scalar INDEX works on these values and does
  // not evaluate the original expressions again.
  copy[1] = Expr(Expr::Value{row_s});
  if (args.size() == 3) copy[2] = Expr(Expr::Value{col_s});
  if (slice) return index_slice(copy, row_s, args.size() == 3 ? &col_s : nullptr, ctx);
  return call_scalar_by_name("INDEX", copy, ctx);
}

ArrayValue array_row(std::span<const Expr> args, EvalContext& ctx) { return row_or_column(args, ctx, true); }
ArrayValue array_column(std::span<const Expr> args, EvalContext& ctx) { return row_or_column(args, ctx, false); }
ArrayValue array_rows(std::span<const Expr> args, EvalContext& ctx) { return rows_or_columns(args, ctx, true); }
ArrayValue array_columns(std::span<const Expr> args, EvalContext& ctx) { return rows_or_columns(args, ctx, false); }

ArrayValue array_anchorarray(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() != 1) return fail(CellErrorKind::Ref);
  // The argument has to be written as a plain cell reference; it is examined as a node and not
  // evaluated.
  const auto* ref = args[0].get_if<Expr::Ref>();
  if (!ref) return fail(CellErrorKind::Ref);
  std::uint32_t sheet = ctx.current_sheet;
  if (ref->sheet) {
    auto s = ctx.workbook.sheet_index(*ref->sheet);
    if (!s) return fail(CellErrorKind::Ref);
    sheet = *s;
  }
  const model::CellRef cell = ctx.tree_ref(ref->cell);
  // If the workbook reports an array formula range for the cell, that whole range is the result.
  // Otherwise the cell stands for itself, and the checks below turn overlong text and non-finite
  // numbers into errors.
  if (auto area = ctx.workbook.array_formula_range(sheet, cell.row, cell.col))
    return materialise_range(
        ResolvedRef{sheet, area->start.row, area->start.col, area->row_count(), area->col_count()}, ctx);
  CellValue v = ctx.workbook.cell_value(sheet, cell.row, cell.col);
  if (v.is_text() && text_too_long(v.as_text())) return fail(CellErrorKind::Value);
  if (v.is_number() && !std::isfinite(v.as_number())) return fail(CellErrorKind::Num);
  return ArrayValue(std::move(v));
}

ArrayValue array_if(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() != 2 && args.size() != 3) return fail(CellErrorKind::Value);
  ArrayValue cond = eval_array(args[0], ctx);
  if (cond.is_scalar()) {
    const CellValue& c = cond.scalar_value();
    if (c.is_error()) return cond;
    auto b = coerce_to_bool(c);
    if (!b) return fail(b.error());
    // With a single condition only the chosen branch is evaluated, and it keeps its own shape,
    // even when it is an array.
    if (*b) return eval_array(args[1], ctx);
    if (args.size() == 3) return eval_array(args[2], ctx);
    return ArrayValue(CellValue::boolean(false));
  }
  // With an array condition any element may need either branch, so both are evaluated first. A 3 ×
  // 1 condition with a 1 × 2 first branch gives 3 × 2.
  ArrayValue yes = eval_array(args[1], ctx);
  ArrayValue no = args.size() == 3 ? eval_array(args[2], ctx) : ArrayValue(CellValue::boolean(false));
  // Every array argument takes part in the shape, as operands of an operator do.
  const std::uint64_t rows = std::max({cond.rows(), yes.rows(), no.rows()});
  const std::uint64_t cols = std::max({cond.cols(), yes.cols(), no.cols()});
  return picked_elements(rows, cols, ctx, [&](std::uint64_t r, std::uint64_t c) {
    // An element that cannot be read as a boolean puts its error in its own place only.
    auto b = coerce_to_bool(element_at(cond, r, c));
    return b ? element_at(*b ? yes : no, r, c) : CellValue::error(b.error());
  });
}

ArrayValue array_choose(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() < 2) return fail(CellErrorKind::Value);
  ArrayValue index = eval_array(args[0], ctx);
  if (index.is_lambda()) return fail(CellErrorKind::Value);
  // Each index is read as the plain call reads its first argument.
  std::vector<Expr> probe(args.size());
  auto position = [&](CellValue v) {
    const bool blank = v.is_empty();
    // Just the first node of probe is filled; the others are there so that choose_index sees the
    // same number of arguments as the call has.
    probe[0] = Expr(Expr::Value{std::move(v), blank});
    return choose_index(probe, ctx);
  };
  if (!index.is_array()) {
    auto i = position(index.scalar_value());
    if (!i) return fail(i.error());
    // The index is itself args[0], so index 2 selects args[2] directly. The other choices are not
    // evaluated.
    return eval_array(args[*i], ctx);
  }
  // Every choice takes part in the shape, as operands of an operator do.
  std::vector<ArrayValue> choices;
  choices.reserve(args.size() - 1);
  std::uint64_t rows = index.rows(), cols = index.cols();
  for (std::size_t i = 1; i < args.size(); ++i) {
    choices.push_back(eval_array(args[i], ctx));
    rows = std::max(rows, choices.back().rows());
    cols = std::max(cols, choices.back().cols());
  }
  return picked_elements(rows, cols, ctx, [&](std::uint64_t r, std::uint64_t c) {
    auto i = position(element_at(index, r, c));
    // choices leaves out the index argument, hence the shift by one: index 2 is choices[1].
    return i ? element_at(choices[*i - 1], r, c) : CellValue::error(i.error());
  });
}

ArrayValue array_iferror(std::span<const Expr> args, EvalContext& ctx) { return if_error_core(args, ctx, true); }
ArrayValue array_ifna(std::span<const Expr> args, EvalContext& ctx) { return if_error_core(args, ctx, false); }

ArrayValue array_sequence(std::span<const Expr> args, EvalContext& ctx) {
  auto dims = dimension_arguments(args, ctx);
  if (!dims) return fail(dims.error());
  auto start = number_argument_or(args, 2, ctx, 1);
  if (!start) return fail(start.error());
  auto step = number_argument_or(args, 3, ctx, 1);
  if (!step) return fail(step.error());
  const auto [rows, cols] = *dims;
  if (auto e = charge_shape(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t i = 0; i < rows * cols; ++i) {
    // Each value is computed from i instead of by repeated adding, so rounding does not build up
    // from one element to the next. Two rows and three columns from 10 in steps of 5 give 10, 15,
    // 20 and then 25, 30, 35.
    const double x = *start + static_cast<double>(i) * *step;
    // An overflow to infinity becomes #NUM! in that element, and the rest of the sequence stands.
    out.push_back(std::isfinite(x) ? CellValue::number(x) : CellValue::error(CellErrorKind::Num));
  }
  return make_array(rows, cols, std::move(out));
}

ArrayValue array_transpose(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() != 1) return fail(CellErrorKind::Value);
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  const std::uint64_t rows = source->rows(), cols = source->cols();
  if (auto e = reserve_values(cols, rows, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  // Each source column becomes an output row, so columns form the outer loop. A 2 × 3 source is
  // read in the order 0, 3, 1, 4, 2, 5.
  for (std::uint64_t c = 0; c < cols; ++c)
    for (std::uint64_t r = 0; r < rows; ++r)
      if (!push_result_value(out, flat_at(*source, r * cols + c), ctx)) return fail(CellErrorKind::Num);
  return make_array(cols, rows, std::move(out));
}

}  // namespace vantreo::calc
