// Time value of money. Money paid out is negative, money received positive.
#include <cmath>
#include <cstdint>

#include "calc/eval/coerce.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue fail(CellErrorKind e) { return CellValue::error(e); }

// The five arguments of FV, PV, PMT and NPER: all three required ones are
// evaluated before any of their errors is reported.
struct TvmArgs {
  double a, b, c;  // the required three, as written
  double d;        // fv or pv, 0 when absent
  bool at_start;   // type other than 0
};

std::expected<TvmArgs, CellErrorKind> read_tvm(CallArgs args, EvalContext& ctx) {
  auto a = arg_number(args, ctx, 0);
  auto b = arg_number(args, ctx, 1);
  auto c = arg_number(args, ctx, 2);
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  if (!c) return std::unexpected(c.error());
  auto d = optional_number_arg(args, ctx, 3);
  if (!d) return std::unexpected(d.error());
  auto type = optional_number_arg(args, ctx, 4);
  if (!type) return std::unexpected(type.error());
  return TvmArgs{*a, *b, *c, *d, *type != 0};
}

// The payment as it acts at the end of a period.
double effective_payment(double pmt, double rate, bool at_start) { return at_start ? pmt * (1 + rate) : pmt; }

}  // namespace

CellValue fn_fv(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = read_tvm(args, ctx);
  if (!t) return fail(t.error());
  const double rate = t->a, nper = t->b, pmt = t->c, pv = t->d;
  if (rate == 0) return finite_number(-(nper * pmt + pv));
  const double g = std::pow(1 + rate, nper);
  const double p = effective_payment(pmt, rate, t->at_start);
  return finite_number(-((g - 1) * p / rate + pv * g));
}

CellValue fn_pv(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = read_tvm(args, ctx);
  if (!t) return fail(t.error());
  const double rate = t->a, nper = t->b, pmt = t->c, fv = t->d;
  if (rate == 0) return finite_number(-(nper * pmt + fv));
  const double g = std::pow(1 + rate, nper);
  const double p = effective_payment(pmt, rate, t->at_start);
  return finite_number(-(fv + (g - 1) * p / rate) / g);
}

CellValue fn_pmt(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = read_tvm(args, ctx);
  if (!t) return fail(t.error());
  const double rate = t->a, nper = t->b, pv = t->c, fv = t->d;
  if (nper == 0) return fail(CellErrorKind::Num);
  if (rate == 0) return finite_number(-(pv + fv) / nper);
  const double g = std::pow(1 + rate, nper);
  const double timing = t->at_start ? 1 + rate : 1;
  return finite_number(-(pv * g + fv) * rate / ((g - 1) * timing));
}

CellValue fn_nper(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto t = read_tvm(args, ctx);
  if (!t) return fail(t.error());
  const double rate = t->a, pmt = t->b, pv = t->c, fv = t->d;
  if (rate == 0) {
    if (pmt == 0) return fail(CellErrorKind::Num);
    return finite_number(-(pv + fv) / pmt);
  }
  const double p = effective_payment(pmt, rate, t->at_start);
  const double b = (p - fv * rate) / (pv * rate + p);
  if (b <= 0) return fail(CellErrorKind::Num);
  return finite_number(std::log(b) / std::log(1 + rate));
}

CellValue fn_npv(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto rate = arg_number(args, ctx, 0);
  if (!rate) return fail(rate.error());
  if (*rate == -1) return fail(CellErrorKind::Num);
  auto values = collect_sample_numbers(args.subspan(1), ctx);
  if (!values) return fail(values.error());
  const double growth = 1 + *rate;
  double divisor = 1, sum = 0;
  for (double x : *values) {
    divisor *= growth;
    sum += x / divisor;
  }
  return finite_number(sum);
}

}  // namespace vantreo::calc
