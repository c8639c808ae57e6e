// SUM, PRODUCT, MIN, MAX, COUNT, AVERAGE and COUNTA over arrays.
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "calc/array/fn_args.hpp"
#include "calc/array/fn_entries.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/args.hpp"

namespace vantreo::calc {

using namespace arrayfn;

namespace {

enum class Fold : std::uint8_t { Sum, Product, Min, Max, Count, Average };

// One argument's value and whether it was written as a reference (its
// cells read as a range reads them).
struct Evaluated {
  ArrayValue value;
  bool reference = false;
};

// Every argument once, a reference as its cells; true when one of them is
// an Array.
bool evaluate_all(std::span<const Expr> args, EvalContext& ctx, std::vector<Evaluated>& values) {
  values.reserve(args.size());
  bool any_array = false;
  for (const Expr& a : args) {
    if (auto r = eval_reference(a, ctx)) values.push_back({materialise_range(*r, ctx), true});
    else values.push_back({eval_array(a, ctx), false});
    any_array = any_array || values.back().value.is_array();
  }
  return any_array;
}

ArrayValue array_aggregate(std::span<const Expr> args, EvalContext& ctx, Fold fold) {
  std::vector<Evaluated> values;
  // Without an array the plain cell's rules decide, on the values already
  // read: evaluating the arguments again would double the work at every
  // level of nested aggregates.
  const bool any_array = evaluate_all(args, ctx, values);
  if (!any_array && ctx.limited()) {
    ctx.add_limit_hit();
    return fail(CellErrorKind::Num);
  }
  const bool count = fold == Fold::Count;
  std::vector<double> nums;
  for (const Evaluated& arg : values) {
    const ArrayValue& v = arg.value;
    if (v.is_lambda() && any_array) return fail(CellErrorKind::Value);
    if (v.is_array()) {
      for (const CellValue& e : v.values()) {
        if (e.is_number()) nums.push_back(e.as_number());
        else if (e.is_error() && !count) return fail(e.as_error());
      }
      continue;
    }
    const CellValue e = v.is_lambda() ? CellValue::error(CellErrorKind::Value) : v.scalar_value();
    if (arg.reference) {
      if (e.is_number()) nums.push_back(e.as_number());
      else if (e.is_error() && !count) return fail(e.as_error());
      continue;
    }
    if (!any_array) {
      // A value written as one scalar: numeric text and booleans count,
      // Empty is passed over; COUNT counts what reads as a number.
      auto d = direct_number(e);
      if (d && *d) nums.push_back(**d);
      else if (!d && !count) return fail(d.error());
      continue;
    }
    switch (e.kind()) {
      case model::ValueKind::Empty: nums.push_back(0); break;
      case model::ValueKind::Number:
        if (!std::isfinite(e.as_number())) return fail(CellErrorKind::Num);
        nums.push_back(e.as_number());
        break;
      case model::ValueKind::Text: {
        auto n = parse_number_text(e.as_text());
        if (!n) return fail(CellErrorKind::Value);
        nums.push_back(*n);
        break;
      }
      case model::ValueKind::Bool: nums.push_back(e.as_bool() ? 1 : 0); break;
      case model::ValueKind::Error: return fail(e.as_error());
    }
  }
  switch (fold) {
    case Fold::Sum: {
      double s = 0;
      for (double x : nums) s += x;
      return ArrayValue(finite_number(s));
    }
    case Fold::Product: {
      if (nums.empty()) return ArrayValue(CellValue::number(0));
      double p = 1;
      for (double x : nums) p *= x;
      return ArrayValue(finite_number(p));
    }
    case Fold::Min:
    case Fold::Max: {
      if (nums.empty()) return ArrayValue(CellValue::number(0));
      double m = fold == Fold::Min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      for (double x : nums) m = fold == Fold::Min ? (x < m ? x : m) : (x > m ? x : m);
      return ArrayValue(finite_number(m));
    }
    case Fold::Count: return ArrayValue(CellValue::number(static_cast<double>(nums.size())));
    case Fold::Average: {
      if (nums.empty()) return fail(CellErrorKind::Div0);
      double s = 0;
      for (double x : nums) s += x;
      return ArrayValue(finite_number(s / static_cast<double>(nums.size())));
    }
  }
  return fail(CellErrorKind::Value);
}

}  // namespace

ArrayValue array_sum(std::span<const Expr> args, EvalContext& ctx) { return array_aggregate(args, ctx, Fold::Sum); }
ArrayValue array_product(std::span<const Expr> args, EvalContext& ctx) {
  return array_aggregate(args, ctx, Fold::Product);
}
ArrayValue array_min(std::span<const Expr> args, EvalContext& ctx) { return array_aggregate(args, ctx, Fold::Min); }
ArrayValue array_max(std::span<const Expr> args, EvalContext& ctx) { return array_aggregate(args, ctx, Fold::Max); }
ArrayValue array_count(std::span<const Expr> args, EvalContext& ctx) {
  return array_aggregate(args, ctx, Fold::Count);
}
ArrayValue array_average(std::span<const Expr> args, EvalContext& ctx) {
  return array_aggregate(args, ctx, Fold::Average);
}

ArrayValue array_counta(std::span<const Expr> args, EvalContext& ctx) {
  // The plain cell counts the same values: no second road without arrays.
  std::vector<Evaluated> values;
  evaluate_all(args, ctx, values);
  std::uint64_t n = 0;
  for (const Evaluated& arg : values) {
    const ArrayValue& v = arg.value;
    if (v.is_lambda()) return fail(CellErrorKind::Value);
    if (v.is_scalar()) {
      n += v.scalar_value().is_empty() ? 0 : 1;
      continue;
    }
    for (const CellValue& e : v.values()) n += e.is_empty() ? 0 : 1;
  }
  return ArrayValue(CellValue::number(static_cast<double>(n)));
}

}  // namespace vantreo::calc
