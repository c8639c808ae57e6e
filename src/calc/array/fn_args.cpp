/*
 * Turns unevaluated argument nodes into values and builds row or column selections for the array
 * functions. The readers return either a value or the error the caller should hand back, so a
 * caller tests the result before using it. number_argument_or, scalar_argument and
 * bool_argument_or go through one helper that keeps an absent argument apart from a blank value.
 * The charging functions and pick_lines count work against the evaluation context, and a refusal
 * there ends the operation.
 */
#include "calc/array/fn_args.hpp"

#include <cmath>
#include <vector>

#include "calc/eval/coerce.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"

namespace vantreo::calc::arrayfn {

bool argument_given(std::span<const Expr> args, std::size_t i) noexcept { return has_arg(args, i); }

Read<ArrayValue> array_argument(std::span<const Expr> args, std::size_t i, EvalContext& ctx) {
  if (i >= args.size()) return std::unexpected(CellErrorKind::Value);
  ArrayValue v = eval_array(args[i], ctx);
  if (v.is_lambda()) return std::unexpected(CellErrorKind::Value);
  // Errors inside an array do not stop the call here; they stay in place as elements for the
  // caller to deal with.
  if (v.is_error()) return std::unexpected(v.scalar_value().as_error());
  return v;
}

namespace {

// The argument's single value; nothing when it is missing or omitted. A
// blank cell is a value (0 or ""), as in a plain cell.
std::optional<CellValue> given_value(std::span<const Expr> args, std::size_t i, EvalContext& ctx) {
  if (!has_arg(args, i)) return std::nullopt;
  return eval_array(args[i], ctx).into_scalar();
}

}  // namespace

Read<double> number_or(const CellValue& v, double def) {
  if (v.is_empty()) return def;
  return coerce_to_number(v);
}

Read<double> number_argument_or(std::span<const Expr> args, std::size_t i, EvalContext& ctx, double def) {
  auto v = given_value(args, i, ctx);
  if (!v) return def;
  return coerce_to_number(*v);
}

Read<Dimensions> dimension_arguments(std::span<const Expr> args, EvalContext& ctx) {
  double dims[2];
  for (std::size_t i = 0; i < 2; ++i) {
    auto d = number_argument_or(args, i, ctx, 1);
    if (!d) return std::unexpected(d.error());
    // Written as a negated conjunction so that NaN fails too. The test runs before truncation: 0.9
    // is refused, while 2.7 becomes 2. It also keeps the casts below within range.
    if (!(*d >= 1 && *d <= static_cast<double>(kArrayElementLimit))) return std::unexpected(CellErrorKind::Value);
    dims[i] = std::trunc(*d);
  }
  return Dimensions{static_cast<std::uint64_t>(dims[0]), static_cast<std::uint64_t>(dims[1])};
}

Read<std::optional<CellValue>> scalar_argument(std::span<const Expr> args, std::size_t i, EvalContext& ctx) {
  std::optional<CellValue> v = given_value(args, i, ctx);
  // Unlike in number_argument_or, a blank cell is folded into the absent case instead of being
  // coerced.
  if (!v || v->is_empty()) return std::optional<CellValue>();
  if (v->is_error()) return std::unexpected(v->as_error());
  return v;
}

Read<bool> bool_argument_or(std::span<const Expr> args, std::size_t i, EvalContext& ctx, bool def) {
  std::optional<CellValue> v = given_value(args, i, ctx);
  if (!v) return def;
  if (v->is_error()) return std::unexpected(v->as_error());
  return coerce_to_bool(*v);
}

Read<double> index_conversion(const CellValue& v) {
  double x = 0;
  switch (v.kind()) {
    case model::ValueKind::Empty: return 0.0;
    case model::ValueKind::Number: x = v.as_number(); break;
    case model::ValueKind::Text: {
      auto n = parse_number_text(v.as_text());
      if (!n) return std::unexpected(CellErrorKind::Value);
      x = *n;
      break;
    }
    case model::ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  // Number and Text both arrive here through x. Truncation goes toward zero, so 2.9 gives 2 and
  // -1.5 gives -1; range checks are left to the caller.
  if (!std::isfinite(x)) return std::unexpected(CellErrorKind::Num);
  return std::trunc(x);
}

std::optional<CellErrorKind> charge_shape(std::uint64_t rows, std::uint64_t cols, EvalContext& ctx) {
  return reserve_values(rows, cols, ctx);
}

bool charge_sixteenth(std::uint64_t a, std::uint64_t b, EvalContext& ctx) {
  std::uint64_t p = 0;
  // Without saturation a huge product could wrap and be charged as a small one. For 10 and 5 the
  // charge is 50 / 16 = 3 cells, and a product below 16 charges 0.
  if (__builtin_mul_overflow(a, b, &p)) p = UINT64_MAX;
  return ctx.charge_cells(p / 16);
}

ArrayValue pick_lines(const ArrayValue& source, std::span<const std::uint64_t> indices, bool by_rows,
                      EvalContext& ctx) {
  const std::uint64_t rows = by_rows ? indices.size() : source.rows();
  const std::uint64_t cols = by_rows ? source.cols() : indices.size();
  // Reserving comes before the vector is sized, so an excessive shape is refused before memory is
  // requested for it.
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  if (rows == 0 || cols == 0) return fail(CellErrorKind::Value);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  const std::uint64_t sc = source.cols();
  if (by_rows) {
    // Row r starts at element r * sc: with 3 columns, row 2 starts at 6. Indices are zero-based
    // and not checked here, so callers keep them inside the source. A repeated index repeats its
    // line.
    for (std::uint64_t r : indices)
      for (std::uint64_t c = 0; c < sc; ++c)
        if (!push_result_value(out, flat_at(source, r * sc + c), ctx)) return fail(CellErrorKind::Num);
  } else {
    // The result is row-major too, so chosen columns are gathered row by row. Indices {2, 0} over
    // 3 columns read elements 2, 0, 5, 3 and so on.
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c : indices)
        if (!push_result_value(out, flat_at(source, r * sc + c), ctx)) return fail(CellErrorKind::Num);
  }
  return make_array(rows, cols, std::move(out));
}

}  // namespace vantreo::calc::arrayfn
