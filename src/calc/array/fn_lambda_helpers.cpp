// MAP, REDUCE, SCAN, BYROW, BYCOL and MAKEARRAY.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "calc/array/fn_args.hpp"
#include "calc/array/fn_entries.hpp"
#include "calc/array/lambda.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"

namespace vantreo::calc {

using namespace arrayfn;

namespace {

// Both limits are zero-based, giving 1,048,576 rows and 16,384 columns.
constexpr std::uint32_t kLastRow = 1'048'575;
constexpr std::uint32_t kLastCol = 16'383;

// A check on the syntax alone, made before eval_reference is tried. Any other node kind is refused
// here, so own_sheet_rectangle does not evaluate it again just to find out that it has no
// rectangle.
bool may_be_reference(const Expr& node) noexcept {
  switch (node.kind()) {
    case ExprKind::Ref:
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::RowRange:
    case ExprKind::TableRef:
    case ExprKind::Name:
    case ExprKind::RangeOp: return true;
    default: return false;
  }
}

// The rectangle behind an array argument, when it lies on the formula's
// own sheet, so that elements can also be handed on as references.
std::optional<ResolvedRef> own_sheet_rectangle(const Expr& node, EvalContext& ctx) {
  if (!may_be_reference(node)) return std::nullopt;
  auto r = eval_reference(node, ctx);
  if (!r) return std::nullopt;
  // The rectangle has its trimmed size, which array_map and array_reduce compare with the array
  // shape before using it.
  ResolvedRef t = trim_to_used(*r, ctx);
  // cell_node and range_node build references without a sheet, so a rectangle from another sheet
  // would be read as cells of the current one.
  if (t.sheet != ctx.current_sheet) return std::nullopt;
  return t;
}

// Clamps in 64 bits before narrowing to 32, because casting a larger value first would wrap it to
// a small row or column.
model::CellRef cell_at(std::uint64_t row, std::uint64_t col) {
  return model::CellRef{static_cast<std::uint32_t>(std::min<std::uint64_t>(row, kLastRow)),
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(col, kLastCol)), false, false};
}

std::shared_ptr<const Expr> cell_node(const ResolvedRef& r, std::uint64_t dr, std::uint64_t dc) {
  return std::make_shared<const Expr>(Expr::Ref{std::nullopt, cell_at(r.row + dr, r.col + dc)});
}

std::shared_ptr<const Expr> range_node(std::uint64_t r0, std::uint64_t c0, std::uint64_t r1, std::uint64_t c1) {
  return std::make_shared<const Expr>(Expr::Range{std::nullopt, model::CellRange{cell_at(r0, c0), cell_at(r1, c1)}});
}

// Ends a loop whose application ran into a budget.
bool stop_when_limited(EvalContext& ctx) {
  if (!ctx.limited()) return false;
  ctx.add_limit_hit();
  return true;
}

// Cuts the source into lines, calls the lambda once per line and keeps one value from each call. A
// 3 × 4 source gives 3 × 1 by rows and 1 × 4 by columns. Needs at least two arguments, as args[1]
// is read directly.
ArrayValue array_by_axis(std::span<const Expr> args, EvalContext& ctx, bool by_row) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  ArrayValue f = lambda_function_argument(args[1], ctx);
  if (!f.is_lambda()) return f;
  std::optional<ResolvedRef> rect = own_sheet_rectangle(args[0], ctx);
  const std::uint64_t lines = by_row ? source->rows() : source->cols();
  const std::uint64_t rows = by_row ? lines : 1, cols = by_row ? 1 : lines;
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(lines);
  // The reference is into the lambda held by f, so f has to stay alive and unchanged during the
  // loop.
  const LambdaValue& fn = *f.lambda_value();
  for (std::uint64_t i = 0; i < lines; ++i) {
    const std::uint64_t pick[1] = {i};
    // Copying the slice is charged as well, so the budget can run out here; that is tested before
    // the lambda is called.
    ArrayValue slice = pick_lines(*source, pick, by_row, ctx);
    if (stop_when_limited(ctx)) return fail(CellErrorKind::Num);
    std::shared_ptr<const Expr> node;
    if (rect) {
      // The same line as a range with inclusive ends. For a rectangle at row 4, column 1 with 3
      // columns, i = 2 gives row 6, columns 1 to 3, all zero-based.
      node = by_row ? range_node(rect->row + i, rect->col, rect->row + i, rect->col + rect->cols - 1)
                    : range_node(rect->row, rect->col + i, rect->row + rect->rows - 1, rect->col + i);
    }
    LambdaArgument a[1] = {lambda_argument(std::move(slice), std::move(node))};
    // Each line fills one cell of the result, so whatever the lambda returns is reduced to a
    // single value.
    CellValue v = apply_lambda(fn, a, ctx).into_scalar();
    if (stop_when_limited(ctx)) return fail(CellErrorKind::Num);
    if (!push_result_value(out, std::move(v), ctx)) return fail(CellErrorKind::Num);
  }
  return make_array(rows, cols, std::move(out));
}

}  // namespace

// The lambda is the last argument and the arrays come before it. args must not be empty, since
// back() is called at once.
ArrayValue array_map(std::span<const Expr> args, EvalContext& ctx) {
  ArrayValue f = lambda_function_argument(args.back(), ctx);
  if (!f.is_lambda()) return f;
  const std::size_t k = args.size() - 1;
  std::vector<ArrayValue> arrays;
  arrays.reserve(k);
  // The result takes the largest extent on each axis: 3 × 1 with 1 × 2 gives 3 × 2. A smaller
  // array is then asked for places outside itself, and element_at decides what stands there.
  std::uint64_t rows = 1, cols = 1;
  for (std::size_t i = 0; i < k; ++i) {
    ArrayValue v = eval_array(args[i], ctx);
    if (v.is_error()) return v;
    rows = std::max(rows, v.rows());
    cols = std::max(cols, v.cols());
    arrays.push_back(std::move(v));
  }
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<std::optional<ResolvedRef>> rects(k);
  for (std::size_t i = 0; i < k; ++i) {
    auto r = own_sheet_rectangle(args[i], ctx);
    // Only a rectangle exactly as large as the result hands on cell references; with a smaller
    // one, r and c would lead to cells outside it. Other arguments are passed as plain values with
    // a null node.
    if (r && r->rows == rows && r->cols == cols) rects[i] = r;
  }
  const LambdaValue& fn = *f.lambda_value();
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  std::vector<LambdaArgument> call(k);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      // The call vector is reused, so every slot is filled again for each element.
      for (std::size_t i = 0; i < k; ++i)
        call[i] = lambda_argument(ArrayValue(element_at(arrays[i], r, c)),
                                  rects[i] ? cell_node(*rects[i], r, c) : nullptr);
      CellValue v = apply_lambda(fn, call, ctx).into_scalar();
      if (stop_when_limited(ctx)) return fail(CellErrorKind::Num);
      if (!push_result_value(out, std::move(v), ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

ArrayValue array_reduce(std::span<const Expr> args, EvalContext& ctx) {
  // An error as the starting value is not returned here. It goes into the first call, and the
  // lambda decides what becomes of it; with an empty source it would be returned unchanged.
  ArrayValue acc = eval_array(args[0], ctx);
  auto source = array_argument(args, 1, ctx);
  if (!source) return fail(source.error());
  ArrayValue f = lambda_function_argument(args[2], ctx);
  if (!f.is_lambda()) return f;
  std::optional<ResolvedRef> rect = own_sheet_rectangle(args[1], ctx);
  // The row and column computed from i below fit the rectangle only when both shapes agree.
  if (rect && (rect->rows != source->rows() || rect->cols != source->cols())) rect.reset();
  const LambdaValue& fn = *f.lambda_value();
  const std::uint64_t cols = source->cols(), n = element_count(*source);
  for (std::uint64_t i = 0; i < n; ++i) {
    // acc is moved into the call and replaced by its result, and it may be a whole array between
    // steps. With 3 columns, i = 5 refers to row 1, column 2 of the rectangle.
    LambdaArgument call[2] = {lambda_argument(std::move(acc)),
                              lambda_argument(ArrayValue(flat_at(*source, i)),
                                              rect ? cell_node(*rect, i / cols, i % cols) : nullptr)};
    acc = apply_lambda(fn, call, ctx);
    // Tested before the budget, so an error from the lambda is returned as itself and not as
    // #NUM!. It ends the fold at once.
    if (acc.is_error()) return acc;
    if (stop_when_limited(ctx)) return fail(CellErrorKind::Num);
  }
  return acc;
}

// The same fold as in array_reduce, with each step kept. Starting from 0 over 1, 2, 3 with an
// adding lambda gives 1, 3, 6; the starting value is not part of the result. An error does not end
// the loop but becomes the accumulator of the next call.
ArrayValue array_scan(std::span<const Expr> args, EvalContext& ctx) {
  ArrayValue acc = eval_array(args[0], ctx);
  auto source = array_argument(args, 1, ctx);
  if (!source) return fail(source.error());
  ArrayValue f = lambda_function_argument(args[2], ctx);
  if (!f.is_lambda()) return f;
  if (auto e = reserve_values(source->rows(), source->cols(), ctx)) return fail(*e);
  const LambdaValue& fn = *f.lambda_value();
  const std::uint64_t n = element_count(*source);
  std::vector<CellValue> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    LambdaArgument call[2] = {lambda_argument(std::move(acc)), lambda_argument(ArrayValue(flat_at(*source, i)))};
    acc = apply_lambda(fn, call, ctx);
    if (stop_when_limited(ctx)) return fail(CellErrorKind::Num);
    // Only the top-left element is stored, while acc goes into the next call whole.
    if (!push_result_value(out, element_at(acc, 0, 0), ctx)) return fail(CellErrorKind::Num);
  }
  return make_array(source->rows(), source->cols(), std::move(out));
}

ArrayValue array_byrow(std::span<const Expr> args, EvalContext& ctx) { return array_by_axis(args, ctx, true); }
ArrayValue array_bycol(std::span<const Expr> args, EvalContext& ctx) { return array_by_axis(args, ctx, false); }

ArrayValue array_makearray(std::span<const Expr> args, EvalContext& ctx) {
  auto dims = dimension_arguments(args, ctx);
  if (!dims) return fail(dims.error());
  ArrayValue f = lambda_function_argument(args[2], ctx);
  if (!f.is_lambda()) return f;
  const auto [rows, cols] = *dims;
  // Each dimension was bounded alone; their product is dealt with here, before it sizes the
  // vector.
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  const LambdaValue& fn = *f.lambda_value();
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      // The lambda receives one-based row and column numbers: for 2 × 3 the first call gets 1 and
      // 1, the last 2 and 3.
      LambdaArgument call[2] = {lambda_argument(ArrayValue(CellValue::number(static_cast<double>(r + 1)))),
                                lambda_argument(ArrayValue(CellValue::number(static_cast<double>(c + 1))))};
      CellValue v = apply_lambda(fn, call, ctx).into_scalar();
      if (stop_when_limited(ctx)) return fail(CellErrorKind::Num);
      if (!push_result_value(out, std::move(v), ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

}  // namespace vantreo::calc
