// Math and trigonometry worksheet functions.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/hash.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

namespace {

using model::CellErrorKind;
using model::CellValue;

CellValue err(CellErrorKind e) { return CellValue::error(e); }

// A computed result: non-finite numbers become #NUM!.

using NumArg = std::expected<double, CellErrorKind>;

// One numeric argument, then a function of it.
template <class F>
CellValue unary(CallArgs args, EvalContext& ctx, F f) {
  NumArg x = arg_number(args, ctx, 0);
  if (!x) return err(x.error());
  return f(*x);
}

// Two numeric arguments, both read before either is tested.
template <class F>
CellValue binary(CallArgs args, EvalContext& ctx, F f) {
  NumArg a = arg_number(args, ctx, 0);
  NumArg b = arg_number(args, ctx, 1);
  if (!a) return err(a.error());
  if (!b) return err(b.error());
  return f(*a, *b);
}

// 10^k by repeated squaring; 1 / 10^|k| for negative k.
double pow10_int(std::int32_t k) noexcept {
  std::uint64_t n = k < 0 ? std::uint64_t(-std::int64_t(k)) : std::uint64_t(k);
  double result = 1.0, base = 10.0;
  while (n) {
    if (n & 1) result *= base;
    n >>= 1;
    if (n) base *= base;
  }
  return k < 0 ? 1.0 / result : result;
}

std::int32_t digits_exponent(double d) noexcept {
  if (std::isnan(d)) return 0;
  double t = std::trunc(d);
  if (t > 2147483647.0) return 2147483647;
  if (t < -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(t);
}

enum class RoundMode { Half, Up, Down };

CellValue round_entry(CallArgs args, EvalContext& ctx, RoundMode mode) {
  NumArg x = arg_number(args, ctx, 0);
  if (!x) return err(x.error());
  double f = 1.0;
  if (args.size() == 2) {
    NumArg d = arg_number(args, ctx, 1);
    if (!d) return err(d.error());
    f = pow10_int(digits_exponent(*d));
  }
  double y = *x * f;
  // More digits than a double can scale leave the number as it is; more
  // places left of the point than a double holds leave 0 (or a power of ten
  // past the largest number when rounding away from zero).
  if (!std::isfinite(f) || !std::isfinite(y)) return CellValue::number(*x);
  if (f == 0) return mode == RoundMode::Up && *x != 0 ? err(CellErrorKind::Num) : CellValue::number(0);
  double r = 0;
  switch (mode) {
    case RoundMode::Half: r = std::round(y); break;
    case RoundMode::Up: r = y < 0 ? std::floor(y) : std::ceil(y); break;
    case RoundMode::Down: r = std::trunc(y); break;
  }
  return finite_number(r / f);
}

// The nearest number of 15 significant digits, as a spreadsheet shows it.
double to_15_digits(double x) noexcept {
  if (!std::isfinite(x) || x == 0) return x;
  char buf[32];
  auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
  double out = x;
  std::from_chars(buf, written.ptr, out);
  return out;
}

// n moved to a multiple of s by `whole` (floor or ceiling) of their
// quotient: the quotient is taken to 15 significant digits first, so that
// 0.3 / 0.1 counts as the 3 it stands for, and so is the multiple.
template <class Whole>
double to_multiple(double n, double s, Whole&& whole) noexcept {
  return to_15_digits(whole(to_15_digits(n / s)) * s);
}

double sum_left_to_right(const std::vector<double>& v) noexcept {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// SUMPRODUCT operand: values row-major with the shape as written.
struct Matrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<double> values;
};

// Array element rule of SUMPRODUCT: numbers count, errors stop, the rest is 0.
std::optional<CellErrorKind> push_sumproduct_value(std::vector<double>& out, const CellValue& v) {
  if (v.is_number()) {
    out.push_back(v.as_number());
  } else if (v.is_error()) {
    return v.as_error();
  } else {
    out.push_back(0.0);
  }
  return std::nullopt;
}

std::expected<Matrix, CellErrorKind> sumproduct_matrix(const Expr& node, const std::optional<ResolvedRef>& written,
                                                       const std::optional<ResolvedRef>& clamped, EvalContext& ctx) {
  Matrix m;
  if (written) {
    m.rows = written->rows;
    m.cols = written->cols;
    auto cells = ctx.range_values(*clamped);
    if (!cells) return std::unexpected(cells.error());
    m.values.reserve(cells->size());
    for (std::size_t i = 0; i < cells->size(); ++i)
      if (auto e = push_sumproduct_value(m.values, (*cells)[i])) return std::unexpected(*e);
    return m;
  }
  ArrayValue a = eval_array(node, ctx);
  if (a.is_array()) {
    m.rows = a.rows();
    m.cols = a.cols();
    m.values.reserve(a.values().size());
    for (const CellValue& v : a.values())
      if (auto e = push_sumproduct_value(m.values, v)) return std::unexpected(*e);
    return m;
  }
  CellValue v = std::move(a).into_scalar();
  m.rows = m.cols = 1;
  switch (v.kind()) {
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return std::unexpected(CellErrorKind::Num);
      m.values.push_back(v.as_number());
      break;
    case model::ValueKind::Text: {
      auto n = parse_number_text(v.as_text());
      if (!n) return std::unexpected(CellErrorKind::Value);
      m.values.push_back(*n);
      break;
    }
    case model::ValueKind::Bool: m.values.push_back(v.as_bool() ? 1.0 : 0.0); break;
    case model::ValueKind::Empty: m.values.push_back(0.0); break;
    case model::ValueKind::Error: return std::unexpected(v.as_error());
  }
  return m;
}

// Process-wide start values for streams that carry no seed.
std::atomic<std::uint64_t> g_random_seeding{0};

double next_unit(EvalContext& ctx) {
  auto& state = ctx.shared().random_state;
  if (!state) {
    state = ctx.random_seed ? *ctx.random_seed
                            : g_random_seeding.fetch_add(0x2545F4914F6CDD1DULL, std::memory_order_relaxed);
  }
  // splitmix64: a golden-ratio step, then the finaliser.
  const std::uint64_t s = *state + base::kGolden64;
  state = s;
  return static_cast<double>(base::mix64(s) >> 11) * 0x1.0p-53;
}

}  // namespace

// Aggregates.

CellValue fn_sum(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto nums = collect_numbers(args, ctx);
  if (!nums) return err(nums.error());
  return finite_number(sum_left_to_right(*nums));
}

CellValue fn_product(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto nums = collect_numbers(args, ctx);
  if (!nums) return err(nums.error());
  if (nums->empty()) return CellValue::number(0);
  double p = 1;
  for (double x : *nums) p *= x;
  return finite_number(p);
}

CellValue fn_sumsq(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto nums = collect_sample_numbers(args, ctx);
  if (!nums) return err(nums.error());
  double s = 0;
  for (double x : *nums) s += x * x;
  return finite_number(s);
}

CellValue fn_sumproduct(CallArgs args, EvalContext& ctx, std::uint8_t) {
  std::vector<std::optional<ResolvedRef>> written;
  written.reserve(args.size());
  for (const Expr& node : args) written.push_back(eval_reference(node, ctx));
  std::vector<std::optional<ResolvedRef>> clamped = written;
  clamp_ref_args_to_used_area(clamped, ctx);

  std::vector<Matrix> mats;
  mats.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto m = sumproduct_matrix(args[i], written[i], clamped[i], ctx);
    if (!m) return err(m.error());
    mats.push_back(std::move(*m));
  }
  std::size_t count = mats[0].values.size();
  for (const Matrix& m : mats) {
    if (m.rows != mats[0].rows || m.cols != mats[0].cols) return err(CellErrorKind::Value);
    count = std::min(count, m.values.size());
  }
  double sum = 0;
  for (std::size_t p = 0; p < count; ++p) {
    double prod = mats[0].values[p];
    for (std::size_t j = 1; j < mats.size(); ++j) prod *= mats[j].values[p];
    sum += prod;
  }
  return finite_number(sum);
}

// A plain cell shows the product's first element, computed as in array context.
CellValue fn_mmult(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return ctx.functions[std::to_underlying(FunctionId::Mmult)].array(args, ctx).into_scalar();
}

CellValue fn_seriessum(CallArgs args, EvalContext& ctx, std::uint8_t) {
  NumArg x = arg_number(args, ctx, 0);
  NumArg n = arg_number(args, ctx, 1);
  NumArg m = arg_number(args, ctx, 2);
  if (!x) return err(x.error());
  if (!n) return err(n.error());
  if (!m) return err(m.error());
  std::vector<double> coeffs;
  auto take = [&](const CellValue& v) -> std::optional<CellValue> {
    if (v.is_empty()) return std::nullopt;
    if (v.is_number()) coeffs.push_back(v.as_number());
    else if (v.is_error()) return v;
    else return err(CellErrorKind::Value);
    return std::nullopt;
  };
  if (auto r = eval_reference(args[3], ctx)) {
    auto cells = ctx.range_values(trim_to_used(*r, ctx));
    if (!cells) return err(cells.error());
    for (std::size_t i = 0; i < cells->size(); ++i)
      if (auto e = take((*cells)[i])) return *e;
  } else {
    // An array constant or array result gives one coefficient per element.
    ArrayValue a = eval_array(args[3], ctx);
    if (a.is_lambda()) return err(CellErrorKind::Value);
    if (a.is_array()) {
      for (const CellValue& v : a.values())
        if (auto e = take(v)) return *e;
    } else {
      CellValue v = std::move(a).into_scalar();
      if (v.is_error()) return v;
      if (!v.is_number()) return err(CellErrorKind::Value);
      coeffs.push_back(v.as_number());
    }
  }
  double s = 0;
  for (std::size_t i = 0; i < coeffs.size(); ++i) {
    const CellValue term = power_value(*x, *n + static_cast<double>(i) * *m);
    if (term.is_error()) return term;
    s += coeffs[i] * term.as_number();
  }
  return finite_number(s);
}

// Simple numeric functions.

CellValue fn_abs(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::fabs(x)); });
}

CellValue fn_sign(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return CellValue::number(x < 0 ? -1.0 : x > 0 ? 1.0 : 0.0); });
}

CellValue fn_int(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::floor(x)); });
}

CellValue fn_sqrt(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return x < 0 ? err(CellErrorKind::Num) : finite_number(std::sqrt(x)); });
}

CellValue fn_exp(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::exp(x)); });
}

CellValue fn_ln(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return x <= 0 ? err(CellErrorKind::Num) : finite_number(std::log(x)); });
}

CellValue fn_log10(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return x <= 0 ? err(CellErrorKind::Num) : finite_number(std::log10(x)); });
}

CellValue fn_log(CallArgs args, EvalContext& ctx, std::uint8_t) {
  // The base is read first, so its error wins; an omitted base is 10.
  NumArg base = has_arg(args, 1) ? arg_number(args, ctx, 1) : NumArg(10.0);
  NumArg x = arg_number(args, ctx, 0);
  if (!base) return err(base.error());
  if (!x) return err(x.error());
  if (*base == 1 || *base <= 0 || *x <= 0) return err(CellErrorKind::Num);
  return finite_number(std::log(*x) / std::log(*base));
}

CellValue fn_sin(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::sin(x)); });
}
CellValue fn_cos(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::cos(x)); });
}
CellValue fn_tan(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::tan(x)); });
}
CellValue fn_asin(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::asin(x)); });
}
CellValue fn_acos(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::acos(x)); });
}
CellValue fn_atan(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::atan(x)); });
}
CellValue fn_sinh(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::sinh(x)); });
}
CellValue fn_cosh(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::cosh(x)); });
}
CellValue fn_tanh(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(std::tanh(x)); });
}

CellValue fn_degrees(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(x * 57.29577951308232); });
}

CellValue fn_radians(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return unary(args, ctx, [](double x) { return finite_number(x * 0.017453292519943295); });
}

CellValue fn_atan2(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double x, double y) {
    if (x == 0 && y == 0) return err(CellErrorKind::Div0);
    return finite_number(std::atan2(y, x));
  });
}

CellValue fn_mod(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double n, double d) {
    if (d == 0) return err(CellErrorKind::Div0);
    return finite_number(n - std::floor(n / d) * d);
  });
}

CellValue fn_quotient(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double n, double d) {
    if (d == 0) return err(CellErrorKind::Div0);
    // 4.1 / 0.1 is 40.99999999999999: the last-bit error goes before the cut.
    return finite_number(std::trunc(to_15_digits(n / d)));
  });
}

CellValue fn_power(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double x, double y) { return power_value(x, y); });
}

// Rounding.

CellValue fn_round(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return round_entry(args, ctx, RoundMode::Half);
}

CellValue fn_roundup(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return round_entry(args, ctx, RoundMode::Up);
}

CellValue fn_trunc(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return round_entry(args, ctx, RoundMode::Down);
}

CellValue fn_mround(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double n, double multiple) {
    if (multiple == 0) return CellValue::number(0);
    if (n != 0 && ((n < 0) != (multiple < 0))) return err(CellErrorKind::Num);
    return finite_number(std::round(n / multiple) * multiple);
  });
}

CellValue fn_ceiling(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double n, double s) {
    if (s == 0) return CellValue::number(0);
    if (s < 0 && n > 0) return err(CellErrorKind::Num);
    return finite_number(to_multiple(n, s, [](double q) { return std::ceil(q); }));
  });
}

CellValue fn_floor(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [](double n, double s) {
    if (s == 0) return CellValue::number(0);
    if (s < 0 && n > 0) return err(CellErrorKind::Num);
    return finite_number(to_multiple(n, s, [](double q) { return std::floor(q); }));
  });
}

CellValue fn_randbetween(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return binary(args, ctx, [&ctx](double bottom, double top) {
    if (bottom > top) return err(CellErrorKind::Num);
    double lo = std::ceil(bottom), hi = std::floor(top);
    if (hi < lo) return finite_number(lo);
    double u = next_unit(ctx);
    double span = hi - lo;
    return finite_number(lo + std::min(std::floor((span + 1) * u), span));
  });
}

CellValue fn_pi(CallArgs, EvalContext&, std::uint8_t) { return CellValue::number(3.141592653589793); }

}  // namespace vantreo::calc
