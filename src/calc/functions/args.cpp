#include "calc/functions/args.hpp"

#include <cmath>

#include "calc/array/eval_array.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

enum class Step { Take, Skip, Stop };

// The direct-value rule: numbers, numeric text and booleans count, Empty
// is skipped, an error or unreadable text stops.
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

}  // namespace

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
  if (auto d = parse_date_time_text(v.as_text(), ctx.now())) return *d;
  return std::unexpected(CellErrorKind::Value);
}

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

std::expected<std::vector<double>, CellErrorKind> collect_numbers(CallArgs args, EvalContext& ctx) {
  std::vector<double> out;
  auto ranged = [&](const CellValue& v) -> std::optional<CellErrorKind> {
    if (v.is_number()) out.push_back(v.as_number());
    else if (v.is_error()) return v.as_error();
    return std::nullopt;
  };
  for (const Expr& node : args) {
    if (auto r = eval_reference(node, ctx)) {
      auto cells = ctx.range_values(trim_to_used(*r, ctx));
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
