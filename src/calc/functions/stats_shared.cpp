#include <algorithm>
#include <cmath>

#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/stats.hpp"

namespace vantreo::calc::stats {

using model::CellErrorKind;
using model::CellValue;

namespace {

// One step of the optional-number walk: a number, an absent value, or the
// error that ends the walk.
std::optional<CellErrorKind> optional_numbers_next(const CellValue& v, OptionalNumbers& out) {
  if (v.is_number()) {
    out.emplace_back(v.as_number());
  } else if (v.is_error()) {
    return v.as_error();
  } else {
    out.emplace_back(std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

std::expected<OptionalNumbers, CellErrorKind> collect_optional_numbers(const Expr& node,
                                                                       const std::optional<ResolvedRef>& ref,
                                                                       EvalContext& ctx) {
  OptionalNumbers out;
  if (ref) {
    auto cells = ctx.range_values(*ref);
    if (!cells) return std::unexpected(cells.error());
    out.reserve(cells->size());
    for (std::size_t k = 0; k < cells->size(); ++k)
      if (auto e = optional_numbers_next((*cells)[k], out)) return std::unexpected(*e);
    return out;
  }
  ArrayValue v = eval_array(node, ctx);
  if (v.is_array()) {
    out.reserve(v.values().size());
    for (const CellValue& e : v.values())
      if (auto err = optional_numbers_next(e, out)) return std::unexpected(*err);
    return out;
  }
  if (auto e = optional_numbers_next(std::move(v).into_scalar(), out)) return std::unexpected(*e);
  return out;
}

std::expected<NumberPairs, CellErrorKind> collect_number_pairs(CallArgs args, EvalContext& ctx) {
  if (args.size() != 2) return std::unexpected(CellErrorKind::Value);
  std::optional<ResolvedRef> slots[2] = {eval_reference(args[0], ctx), eval_reference(args[1], ctx)};
  // Compared as written, before the used-area cut.
  if (slots[0] && slots[1] && slots[0]->rows * slots[0]->cols != slots[1]->rows * slots[1]->cols)
    return std::unexpected(CellErrorKind::NA);
  clamp_ref_args_to_used_area(slots, ctx);
  auto xs = collect_optional_numbers(args[0], slots[0], ctx);
  if (!xs) return std::unexpected(xs.error());
  auto ys = collect_optional_numbers(args[1], slots[1], ctx);
  if (!ys) return std::unexpected(ys.error());
  if (xs->size() != ys->size()) return std::unexpected(CellErrorKind::NA);
  NumberPairs out;
  for (std::size_t i = 0; i < xs->size(); ++i) {
    if ((*xs)[i] && (*ys)[i]) {
      out.x.push_back(*(*xs)[i]);
      out.y.push_back(*(*ys)[i]);
    }
  }
  return out;
}

void sort_ascending(std::vector<double>& v) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      double x = v[i];
      std::size_t j = i;
      for (; j > 0 && x < v[j - 1]; --j) v[j] = v[j - 1];
      v[j] = x;
    }
    return;
  }
  std::sort(v.begin(), v.end());
}

// W. J. Cody, "Rational Chebyshev approximations for the error function",
// Math. Comp. 23 (1969), coefficients as in his CALERF routine.
double erfc(double x) noexcept {
  static constexpr double a[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                                  3.20937758913846947e03, 1.85777706184603153e-1};
  static constexpr double b[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                                  2.84423683343917062e03};
  static constexpr double c[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                                  2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                                  2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
  static constexpr double d[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                                  1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                                  3.43936767414372164e03, 1.23033935480374942e03};
  static constexpr double p[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                                  1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
  static constexpr double q[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                                  6.05183413124413191e-2, 2.33520497626869185e-3};
  static constexpr double kSqrtPiInv = 0.5641895835477563;
  static constexpr double kThreshold = 0.46875;
  static constexpr double kBig = 26.543;

  if (std::isnan(x)) return x;
  const double y = std::fabs(x);
  if (y <= kThreshold) {
    const double ysq = y * y;
    double num = a[4] * ysq, den = ysq;
    for (int i = 0; i < 3; ++i) {
      num = (num + a[i]) * ysq;
      den = (den + b[i]) * ysq;
    }
    return 1.0 - x * (num + a[3]) / (den + b[3]);
  }
  double r;
  if (y <= 4.0) {
    double num = c[8] * y, den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + c[i]) * y;
      den = (den + d[i]) * y;
    }
    r = (num + c[7]) / (den + d[7]);
  } else if (y < kBig) {
    const double w = 1.0 / (y * y);
    double num = p[5] * w, den = w;
    for (int i = 0; i < 4; ++i) {
      num = (num + p[i]) * w;
      den = (den + q[i]) * w;
    }
    r = (kSqrtPiInv - w * (num + p[4]) / (den + q[4])) / y;
  } else {
    r = 0.0;
  }
  if (r != 0.0) {
    // Splitting exp(-y²) keeps the rounding of y² out of the exponent.
    const double ys = std::trunc(y * 16.0) / 16.0;
    const double del = (y - ys) * (y + ys);
    r = std::exp(-ys * ys) * std::exp(-del) * r;
  }
  return x < 0 ? 2.0 - r : r;
}

}  // namespace vantreo::calc::stats
