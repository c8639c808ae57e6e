// CHOOSECOLS, CHOOSEROWS, TAKE, DROP, EXPAND, TOCOL, TOROW, WRAPCOLS and
// WRAPROWS.
#include <cmath>
#include <vector>

#include "calc/array/fn_args.hpp"
#include "calc/array/fn_entries.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc {

using namespace arrayfn;

namespace {

ArrayValue choose_axis(std::span<const Expr> args, EvalContext& ctx, bool by_rows) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  const std::uint64_t n = by_rows ? source->rows() : source->cols();
  std::vector<std::uint64_t> picks;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto list = array_argument(args, i, ctx);
    if (!list) return fail(list.error());
    const std::uint64_t count = element_count(*list);
    for (std::uint64_t j = 0; j < count; ++j) {
      auto k = index_conversion(flat_at(*list, j));
      if (!k) return fail(k.error());
      const double pos = *k < 0 ? static_cast<double>(n) + *k : *k - 1;
      if (!(pos >= 0 && pos < static_cast<double>(n))) return fail(CellErrorKind::Value);
      picks.push_back(static_cast<std::uint64_t>(pos));
    }
  }
  if (picks.empty()) return fail(CellErrorKind::Value);
  return pick_lines(*source, picks, by_rows, ctx);
}

struct Span {
  std::uint64_t first = 0, end = 0;
};

Span take_drop_span(std::optional<double> k, std::uint64_t n, bool drop) {
  if (!k) return {0, n};
  const double nd = static_cast<double>(n);
  if (std::fabs(*k) > nd) return drop ? Span{0, 0} : Span{0, n};
  const auto m = static_cast<std::uint64_t>(std::fabs(*k));
  if (*k >= 0) return drop ? Span{m, n} : Span{0, m};
  return drop ? Span{0, n - m} : Span{n - m, n};
}

// An Empty count means the argument is absent.
Read<std::optional<double>> count_argument(std::span<const Expr> args, std::size_t i, EvalContext& ctx) {
  if (i >= args.size()) return std::optional<double>();
  CellValue v = eval_array(args[i], ctx).into_scalar();
  if (v.is_empty()) return std::optional<double>();
  auto k = index_conversion(v);
  if (!k) return std::unexpected(k.error());
  return std::optional<double>(*k);
}

ArrayValue take_or_drop(std::span<const Expr> args, EvalContext& ctx, bool drop) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  auto rk = count_argument(args, 1, ctx);
  if (!rk) return fail(rk.error());
  auto ck = count_argument(args, 2, ctx);
  if (!ck) return fail(ck.error());
  const Span rs = take_drop_span(*rk, source->rows(), drop), cs = take_drop_span(*ck, source->cols(), drop);
  if (rs.first >= rs.end || cs.first >= cs.end) return fail(CellErrorKind::Value);
  const std::uint64_t rows = rs.end - rs.first, cols = cs.end - cs.first, sc = source->cols();
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = rs.first; r < rs.end; ++r)
    for (std::uint64_t c = cs.first; c < cs.end; ++c)
      if (!push_result_value(out, flat_at(*source, r * sc + c), ctx)) return fail(CellErrorKind::Num);
  return make_array(rows, cols, std::move(out));
}

ArrayValue to_vector(std::span<const Expr> args, EvalContext& ctx, bool column) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  auto ignore = number_argument_or(args, 1, ctx, 0);
  if (!ignore) return fail(ignore.error());
  const double mode = std::trunc(*ignore);
  if (mode != 0 && mode != 1 && mode != 2 && mode != 3) return fail(CellErrorKind::Value);
  auto by_col = bool_argument_or(args, 2, ctx, false);
  if (!by_col) return fail(by_col.error());
  const bool skip_empty = mode == 1 || mode == 3, skip_errors = mode == 2 || mode == 3;
  const std::uint64_t rows = source->rows(), cols = source->cols();
  std::vector<std::uint64_t> kept;
  auto visit = [&](std::uint64_t r, std::uint64_t c) {
    const CellValue& v = flat_at(*source, r * cols + c);
    if ((skip_empty && v.is_empty()) || (skip_errors && v.is_error())) return;
    kept.push_back(r * cols + c);
  };
  if (*by_col) {
    for (std::uint64_t c = 0; c < cols; ++c)
      for (std::uint64_t r = 0; r < rows; ++r) visit(r, c);
  } else {
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c) visit(r, c);
  }
  if (kept.empty()) return fail(CellErrorKind::NA);
  const std::uint64_t k = kept.size();
  if (auto e = reserve_values(column ? k : 1, column ? 1 : k, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(k);
  for (std::uint64_t i : kept)
    if (!push_result_value(out, flat_at(*source, i), ctx)) return fail(CellErrorKind::Num);
  return column ? make_array(k, 1, std::move(out)) : make_array(1, k, std::move(out));
}

// The pad argument of WRAPCOLS/WRAPROWS and EXPAND: #N/A unless given. An
// error given pads like any other value.
CellValue pad_argument(std::span<const Expr> args, std::size_t i, EvalContext& ctx) {
  if (i >= args.size()) return CellValue::error(CellErrorKind::NA);
  CellValue v = eval_array(args[i], ctx).into_scalar();
  if (v.is_empty()) return CellValue::error(CellErrorKind::NA);
  return v;
}

ArrayValue wrap(std::span<const Expr> args, EvalContext& ctx, bool by_columns) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  if (source->rows() >= 2 && source->cols() >= 2) return fail(CellErrorKind::Value);
  auto count = number_argument_or(args, 1, ctx, 0);
  if (!count) return fail(count.error());
  if (!(*count >= 1 && *count <= static_cast<double>(kArrayElementLimit))) return fail(CellErrorKind::Value);
  const auto k = static_cast<std::uint64_t>(std::trunc(*count));
  const CellValue pad = pad_argument(args, 2, ctx);
  const std::uint64_t n = element_count(*source), g = (n + k - 1) / k;
  const std::uint64_t rows = by_columns ? k : g, cols = by_columns ? g : k;
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      const std::uint64_t at = by_columns ? c * k + r : r * k + c;
      if (!push_result_value(out, at < n ? flat_at(*source, at) : pad, ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

}  // namespace

ArrayValue array_choosecols(std::span<const Expr> args, EvalContext& ctx) { return choose_axis(args, ctx, false); }
ArrayValue array_chooserows(std::span<const Expr> args, EvalContext& ctx) { return choose_axis(args, ctx, true); }
ArrayValue array_take(std::span<const Expr> args, EvalContext& ctx) { return take_or_drop(args, ctx, false); }
ArrayValue array_drop(std::span<const Expr> args, EvalContext& ctx) { return take_or_drop(args, ctx, true); }
ArrayValue array_tocol(std::span<const Expr> args, EvalContext& ctx) { return to_vector(args, ctx, true); }
ArrayValue array_torow(std::span<const Expr> args, EvalContext& ctx) { return to_vector(args, ctx, false); }
ArrayValue array_wrapcols(std::span<const Expr> args, EvalContext& ctx) { return wrap(args, ctx, true); }
ArrayValue array_wraprows(std::span<const Expr> args, EvalContext& ctx) { return wrap(args, ctx, false); }

ArrayValue array_expand(std::span<const Expr> args, EvalContext& ctx) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  std::uint64_t target[2] = {source->rows(), source->cols()};
  for (std::size_t i = 0; i < 2; ++i) {
    auto k = count_argument(args, 1 + i, ctx);
    if (!k) return fail(k.error());
    if (!*k) continue;
    if (!(**k >= 1 && **k <= static_cast<double>(kArrayElementLimit))) return fail(CellErrorKind::Value);
    target[i] = static_cast<std::uint64_t>(**k);
  }
  if (target[0] < source->rows() || target[1] < source->cols()) return fail(CellErrorKind::Value);
  const CellValue pad_value = pad_argument(args, 3, ctx);
  if (auto e = reserve_values(target[0], target[1], ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(target[0] * target[1]);
  const std::uint64_t sr = source->rows(), sc = source->cols();
  for (std::uint64_t r = 0; r < target[0]; ++r)
    for (std::uint64_t c = 0; c < target[1]; ++c)
      if (!push_result_value(out, r < sr && c < sc ? flat_at(*source, r * sc + c) : pad_value, ctx))
        return fail(CellErrorKind::Num);
  return make_array(target[0], target[1], std::move(out));
}

}  // namespace vantreo::calc
