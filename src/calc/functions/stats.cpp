#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/stats.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;
using Numbers = std::expected<std::vector<double>, CellErrorKind>;

namespace {

CellValue fail(CellErrorKind e) { return CellValue::error(e); }

double sum_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

double mean_of(const std::vector<double>& v) { return sum_of(v) / static_cast<double>(v.size()); }

// Sum of squared deviations from the mean, left to right.
double sum_sq_dev(const std::vector<double>& v, double m) {
  double ss = 0;
  for (double x : v) ss += (x - m) * (x - m);
  return ss;
}

// The first argument alone.
CallArgs first_arg(CallArgs args) { return args.subspan(0, 1); }

template <class Collect, class Reduce>
CellValue over_numbers(CallArgs args, EvalContext& ctx, Collect collect, Reduce reduce) {
  Numbers v = collect(args, ctx);
  if (!v) return fail(v.error());
  return reduce(*v);
}

CellValue mean_or_div0(const std::vector<double>& v) {
  if (v.empty()) return fail(CellErrorKind::Div0);
  return finite_number(mean_of(v));
}

CellValue extreme(const std::vector<double>& v, bool largest) {
  if (v.empty()) return CellValue::number(0);
  double best = v[0];
  for (double x : v)
    if (largest ? x > best : x < best) best = x;
  return finite_number(best);
}

// ss / (n - 1) or ss / n, optionally its square root.
CellValue variance(const std::vector<double>& v, bool sample, bool root) {
  const std::size_t min = sample ? 2 : 1;
  if (v.size() < min) return fail(CellErrorKind::Div0);
  const double n = static_cast<double>(v.size());
  const double var = sum_sq_dev(v, mean_of(v)) / (sample ? n - 1 : n);
  return finite_number(root ? std::sqrt(var) : var);
}

// The used-area cut of one reference, read as views of its cells.
std::expected<RangeValues, CellErrorKind> read_trimmed(const ResolvedRef& r, EvalContext& ctx) {
  return ctx.range_values(trim_to_used(r, ctx));
}

// a[lo] + (a[hi] - a[lo]) * (pos - lo) over sorted values.
CellValue interpolate(const std::vector<double>& a, double p) {
  if (a.empty() || p < 0 || p > 1) return fail(CellErrorKind::Num);
  const double pos = p * static_cast<double>(a.size() - 1);
  const double lo = std::floor(pos), hi = std::ceil(pos);
  const double alo = a[static_cast<std::size_t>(lo)], ahi = a[static_cast<std::size_t>(hi)];
  return finite_number(alo + (ahi - alo) * (pos - lo));
}

}  // namespace

CellValue fn_average(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, mean_or_div0);
}

CellValue fn_averagea(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers_a, mean_or_div0);
}

CellValue fn_count(CallArgs args, EvalContext& ctx, std::uint8_t) {
  std::uint64_t count = 0;
  for (const Expr& node : args) {
    if (auto r = eval_reference(node, ctx)) {
      auto cells = read_trimmed(*r, ctx);
      if (!cells) return fail(cells.error());
      for (std::size_t k = 0; k < cells->size(); ++k) count += (*cells)[k].is_number();
      continue;
    }
    ArrayValue v = eval_array(node, ctx);
    if (v.is_array()) {
      for (const CellValue& e : v.values()) count += e.is_number();
      continue;
    }
    CellValue s = std::move(v).into_scalar();
    if (s.is_number() || s.is_bool() || (s.is_text() && parse_number_text(s.as_text()))) ++count;
  }
  return CellValue::number(static_cast<double>(count));
}

CellValue fn_counta(CallArgs args, EvalContext& ctx, std::uint8_t) {
  std::uint64_t count = 0;
  for (const Expr& node : args) {
    if (auto r = eval_reference(node, ctx)) {
      auto cells = read_trimmed(*r, ctx);
      if (!cells) return fail(cells.error());
      for (std::size_t k = 0; k < cells->size(); ++k) count += !(*cells)[k].is_empty();
      continue;
    }
    ArrayValue v = eval_array(node, ctx);
    if (v.is_lambda()) return fail(CellErrorKind::Value);
    if (!v.is_array()) {
      count += !v.scalar_value().is_empty();
      continue;
    }
    for (const CellValue& e : v.values()) count += !e.is_empty();
  }
  return CellValue::number(static_cast<double>(count));
}

CellValue fn_countblank(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto r = eval_reference(args[0], ctx);
  if (!r) return fail(CellErrorKind::Value);
  auto cells = read_trimmed(*r, ctx);
  if (!cells) return fail(cells.error());
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < cells->size(); ++k) {
    const CellValue& v = (*cells)[k];
    count += v.is_empty() || (v.is_text() && v.as_text().empty());
  }
  // Cells beyond the used area are blank without being read.
  count += r->rows * r->cols - cells->size();
  return CellValue::number(static_cast<double>(count));
}

CellValue fn_max(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, [](const auto& v) { return extreme(v, true); });
}
CellValue fn_min(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, [](const auto& v) { return extreme(v, false); });
}
CellValue fn_maxa(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers_a, [](const auto& v) { return extreme(v, true); });
}
CellValue fn_mina(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers_a, [](const auto& v) { return extreme(v, false); });
}

CellValue fn_median(CallArgs args, EvalContext& ctx, std::uint8_t) {
  Numbers v = collect_numbers(args, ctx);
  if (!v) return fail(v.error());
  if (v->empty()) return fail(CellErrorKind::Num);
  stats::sort_ascending(*v);
  const std::size_t n = v->size();
  if (n % 2 == 1) return finite_number((*v)[n / 2]);
  return finite_number(((*v)[n / 2 - 1] + (*v)[n / 2]) * 0.5);
}

CellValue fn_mode(CallArgs args, EvalContext& ctx, std::uint8_t) {
  Numbers v = collect_numbers(args, ctx);
  if (!v) return fail(v.error());
  // Positions ordered by value, ties by position: each run of equal values
  // (0 and -0 compare equal) starts at its first occurrence.
  std::vector<std::uint32_t> order(v->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    double x = (*v)[a], y = (*v)[b];
    return x < y || (x == y && a < b);
  });
  std::size_t best_count = 1, best_first = 0;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && (*v)[order[j]] == (*v)[order[i]]) ++j;
    const std::size_t count = j - i, first = order[i];
    if (count > best_count || (count == best_count && count >= 2 && first < best_first)) {
      best_count = count;
      best_first = first;
    }
    i = j;
  }
  if (best_count < 2) return fail(CellErrorKind::NA);
  return finite_number((*v)[best_first]);
}

CellValue fn_large_small(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  Numbers v = collect_numbers(first_arg(args), ctx);
  if (!v) return fail(v.error());
  auto kd = arg_number(args, ctx, 1);
  if (!kd) return fail(kd.error());
  const std::int64_t k = whole_number(*kd);
  const std::size_t n = v->size();
  if (k < 1 || static_cast<std::uint64_t>(k) > n) return fail(CellErrorKind::Num);
  stats::sort_ascending(*v);
  const std::size_t pos = flag ? n - static_cast<std::size_t>(k) : static_cast<std::size_t>(k) - 1;
  return finite_number((*v)[pos]);
}

CellValue fn_percentile(CallArgs args, EvalContext& ctx, std::uint8_t) {
  Numbers v = collect_numbers(first_arg(args), ctx);
  if (!v) return fail(v.error());
  stats::sort_ascending(*v);
  auto p = arg_number(args, ctx, 1);
  if (!p) return fail(p.error());
  return interpolate(*v, *p);
}

CellValue fn_quartile(CallArgs args, EvalContext& ctx, std::uint8_t) {
  Numbers v = collect_numbers(first_arg(args), ctx);
  if (!v) return fail(v.error());
  stats::sort_ascending(*v);
  auto qd = arg_number(args, ctx, 1);
  if (!qd) return fail(qd.error());
  const double q = std::trunc(*qd);
  if (q < 0 || q > 4 || v->empty()) return fail(CellErrorKind::Num);
  return interpolate(*v, q * 0.25);
}

CellValue fn_rank(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto number = arg_number(args, ctx, 0);
  if (!number) return fail(number.error());
  auto r = eval_reference(args[1], ctx);
  if (!r) return fail(CellErrorKind::Value);
  bool ascending = false;
  if (args.size() == 3) {
    auto order = arg_number(args, ctx, 2);
    if (!order) return fail(order.error());
    ascending = *order != 0;
  }
  auto cells = read_trimmed(*r, ctx);
  if (!cells) return fail(cells.error());
  bool found = false;
  std::uint64_t before = 0;
  for (std::size_t k = 0; k < cells->size(); ++k) {
    const CellValue& c = (*cells)[k];
    if (!c.is_number()) continue;
    const double x = c.as_number();
    found = found || x == *number;
    before += ascending ? x < *number : x > *number;
  }
  if (!found) return fail(CellErrorKind::NA);
  return CellValue::number(static_cast<double>(before + 1));
}

CellValue fn_var(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, [](const auto& v) { return variance(v, true, false); });
}
CellValue fn_var_p(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, [](const auto& v) { return variance(v, false, false); });
}
CellValue fn_stdev(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, [](const auto& v) { return variance(v, true, true); });
}
CellValue fn_stdev_p(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers, [](const auto& v) { return variance(v, false, true); });
}
CellValue fn_stdeva(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_numbers_a, [](const auto& v) { return variance(v, true, true); });
}

CellValue fn_avedev(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_sample_numbers, [](const std::vector<double>& v) {
    if (v.empty()) return fail(CellErrorKind::Num);
    const double m = mean_of(v);
    double s = 0;
    for (double x : v) s += std::fabs(x - m);
    return finite_number(s / static_cast<double>(v.size()));
  });
}

CellValue fn_devsq(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_sample_numbers, [](const std::vector<double>& v) {
    if (v.empty()) return fail(CellErrorKind::Num);
    return finite_number(sum_sq_dev(v, mean_of(v)));
  });
}

CellValue fn_skew(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_sample_numbers, [](const std::vector<double>& v) {
    if (v.size() < 3) return fail(CellErrorKind::Div0);
    const double n = static_cast<double>(v.size()), m = mean_of(v);
    const double var = sum_sq_dev(v, m) / (n - 1);
    if (!(var > 0)) return fail(CellErrorKind::Div0);
    const double s = std::sqrt(var);
    double sum3 = 0;
    for (double x : v) {
      const double z = (x - m) / s;
      sum3 += z * z * z;
    }
    return finite_number(n / ((n - 1) * (n - 2)) * sum3);
  });
}

CellValue fn_kurt(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_sample_numbers, [](const std::vector<double>& v) {
    if (v.size() < 4) return fail(CellErrorKind::Div0);
    const double n = static_cast<double>(v.size()), m = mean_of(v);
    const double var = sum_sq_dev(v, m) / (n - 1);
    if (!(var > 0)) return fail(CellErrorKind::Div0);
    const double s = std::sqrt(var);
    double sum4 = 0;
    for (double x : v) {
      const double z = (x - m) / s;
      sum4 += z * z * z * z;
    }
    const double lead = sum4 * (n * (n + 1)) / ((n - 1) * (n - 2) * (n - 3));
    return finite_number(lead - 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3)));
  });
}

CellValue fn_geomean(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_sample_numbers, [](const std::vector<double>& v) {
    if (v.empty()) return fail(CellErrorKind::Num);
    double s = 0;
    bool equal = true;
    for (double x : v) {
      if (x <= 0) return fail(CellErrorKind::Num);
      s += std::log(x);
      equal = equal && x == v.front();
    }
    // Equal values are their own mean; the logarithms would lose the last bit.
    if (equal) return finite_number(v.front());
    return finite_number(std::exp(s / static_cast<double>(v.size())));
  });
}

CellValue fn_harmean(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return over_numbers(args, ctx, collect_sample_numbers, [](const std::vector<double>& v) {
    if (v.empty()) return fail(CellErrorKind::Num);
    double s = 0;
    for (double x : v) {
      if (x <= 0) return fail(CellErrorKind::Num);
      s += 1 / x;
    }
    return finite_number(static_cast<double>(v.size()) / s);
  });
}

CellValue fn_trimmean(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto percent = arg_number(args, ctx, 1);
  if (!percent) return fail(percent.error());
  if (*percent < 0 || *percent >= 1) return fail(CellErrorKind::Num);
  Numbers v = collect_sample_numbers(first_arg(args), ctx);
  if (!v) return fail(v.error());
  if (v->empty()) return fail(CellErrorKind::Num);
  stats::sort_ascending(*v);
  const std::size_t n = v->size();
  // percent < 1 keeps 2t below n.
  const auto t = static_cast<std::size_t>(std::floor(*percent * static_cast<double>(n) * 0.5));
  double s = 0;
  for (std::size_t i = t; i < n - t; ++i) s += (*v)[i];
  return finite_number(s / static_cast<double>(n - 2 * t));
}

// Pair functions. x is the first argument's list, y the second's.
namespace {

struct PairSums {
  double n, mx, my, sxx, syy, sxy;
};

PairSums pair_sums(const stats::NumberPairs& p) {
  PairSums s{static_cast<double>(p.x.size()), mean_of(p.x), mean_of(p.y), 0, 0, 0};
  for (std::size_t i = 0; i < p.x.size(); ++i) {
    const double dx = p.x[i] - s.mx, dy = p.y[i] - s.my;
    s.sxx += dx * dx;
    s.syy += dy * dy;
    s.sxy += dx * dy;
  }
  return s;
}

// SLOPE and INTERCEPT take known_y first: the regressor is the second list.
std::expected<PairSums, CellErrorKind> regression_sums(CallArgs args, EvalContext& ctx) {
  auto p = stats::collect_number_pairs(args, ctx);
  if (!p) return std::unexpected(p.error());
  if (p->x.empty()) return std::unexpected(CellErrorKind::NA);
  std::swap(p->x, p->y);
  PairSums s = pair_sums(*p);
  if (s.sxx == 0) return std::unexpected(CellErrorKind::Div0);
  return s;
}

}  // namespace

CellValue fn_correl(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto p = stats::collect_number_pairs(args, ctx);
  if (!p) return fail(p.error());
  if (p->x.empty()) return fail(CellErrorKind::NA);
  PairSums s = pair_sums(*p);
  if (s.sxx == 0 || s.syy == 0) return fail(CellErrorKind::Div0);
  return finite_number(s.sxy / std::sqrt(s.sxx * s.syy));
}

CellValue fn_covariance(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  auto p = stats::collect_number_pairs(args, ctx);
  if (!p) return fail(p.error());
  // No pair to divide by.
  if (p->x.empty()) return fail(CellErrorKind::Div0);
  PairSums s = pair_sums(*p);
  if (flag) {
    if (s.n < 2) return fail(CellErrorKind::Div0);
    return finite_number(s.sxy / (s.n - 1));
  }
  return finite_number(s.sxy / s.n);
}

CellValue fn_slope(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto s = regression_sums(args, ctx);
  if (!s) return fail(s.error());
  return finite_number(s->sxy / s->sxx);
}

CellValue fn_intercept(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto s = regression_sums(args, ctx);
  if (!s) return fail(s.error());
  return finite_number(s->my - s->mx * (s->sxy / s->sxx));
}

CellValue fn_norm_dist(CallArgs args, EvalContext& ctx, std::uint8_t) {
  double v[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto x = arg_number(args, ctx, i);
    if (!x) return fail(x.error());
    v[i] = *x;
  }
  auto cumulative = coerce_to_bool(eval_expr(args[3], ctx));
  if (!cumulative) return fail(cumulative.error());
  const double x = v[0], mean = v[1], sd = v[2];
  if (sd <= 0) return fail(CellErrorKind::Num);
  const double z = (x - mean) / sd;
  if (*cumulative) return finite_number(0.5 * stats::erfc(z * -0.7071067811865476));
  return finite_number(std::exp(-0.5 * z * z) / (sd * 2.5066282746310002));
}

}  // namespace vantreo::calc
