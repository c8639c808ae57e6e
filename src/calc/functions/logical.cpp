// Logical and information functions. Branches not chosen are never
// evaluated, so their errors and budget charges never happen.
#include <cmath>
#include <cstdint>

#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue error(CellErrorKind e) { return CellValue::error(e); }

std::expected<bool, CellErrorKind> condition(const Expr& node, EvalContext& ctx) {
  return coerce_to_bool(eval_expr(node, ctx));
}

enum class Combine { And, Or, Xor };

CellValue combine(CallArgs args, EvalContext& ctx, Combine how) {
  bool acc = how == Combine::And;
  bool seen = false;
  // Empty and text are skipped; every argument is read, no short cut.
  auto take = [&](const CellValue& v) -> std::optional<CellErrorKind> {
    bool b = false;
    switch (v.kind()) {
      case model::ValueKind::Empty:
      case model::ValueKind::Text: return std::nullopt;
      case model::ValueKind::Number: b = v.as_number() != 0 || std::isnan(v.as_number()); break;
      case model::ValueKind::Bool: b = v.as_bool(); break;
      case model::ValueKind::Error: return v.as_error();
    }
    seen = true;
    switch (how) {
      case Combine::And: acc = acc && b; break;
      case Combine::Or: acc = acc || b; break;
      case Combine::Xor: acc = acc != b; break;
    }
    return std::nullopt;
  };
  for (const Expr& node : args) {
    if (auto r = eval_reference(node, ctx)) {
      auto cells = ctx.range_values(trim_to_used(*r, ctx));
      if (!cells) return error(cells.error());
      for (std::size_t k = 0; k < cells->size(); ++k)
        if (auto e = take((*cells)[k])) return error(*e);
      continue;
    }
    // An array argument counts with every element, as a range does.
    ArrayValue a = eval_array(node, ctx);
    if (a.is_array()) {
      for (const CellValue& v : a.values())
        if (auto e = take(v)) return error(*e);
      continue;
    }
    if (auto e = take(std::move(a).into_scalar())) return error(*e);
  }
  if (!seen) return error(CellErrorKind::Value);
  return CellValue::boolean(acc);
}

// The argument's value with the limit hits of its evaluation taken back:
// the IS functions answer about an error instead of failing with it.
CellValue absorbed_value(const Expr& node, EvalContext& ctx) {
  std::uint64_t hits = ctx.limit_hits();
  CellValue v = eval_expr(node, ctx);
  ctx.restore_limit_hits(hits);
  return v;
}

template <class Test>
CellValue is_test(CallArgs args, EvalContext& ctx, Test test) {
  return CellValue::boolean(test(absorbed_value(args[0], ctx)));
}

}  // namespace

CellValue fn_if(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto c = condition(args[0], ctx);
  if (!c) return error(c.error());
  if (*c) return eval_expr(args[1], ctx);
  if (args.size() == 3) return eval_expr(args[2], ctx);
  return CellValue::boolean(false);
}

CellValue fn_iferror(CallArgs args, EvalContext& ctx, std::uint8_t) {
  std::uint64_t limits = ctx.limit_hits();
  std::uint64_t unsupported = ctx.unsupported_hits();
  CellValue v = eval_expr(args[0], ctx);
  if (!v.is_error()) return v;
  // The absorbed error no longer counts against the formula; `limited`
  // stays raised.
  ctx.restore_limit_hits(limits);
  ctx.restore_unsupported_hits(unsupported);
  return eval_expr(args[1], ctx);
}

CellValue fn_ifna(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v = eval_expr(args[0], ctx);
  if (v.is_error() && v.as_error() == CellErrorKind::NA) return eval_expr(args[1], ctx);
  return v;
}

CellValue fn_ifs(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.size() % 2 != 0) return error(CellErrorKind::Value);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    auto c = condition(args[i], ctx);
    if (!c) return error(c.error());
    if (*c) return eval_expr(args[i + 1], ctx);
  }
  return error(CellErrorKind::NA);
}

CellValue fn_switch(CallArgs args, EvalContext& ctx, std::uint8_t) {
  const std::size_t n = args.size();
  CellValue subject = eval_expr(args[0], ctx);
  if (subject.is_error()) return subject;
  for (std::size_t i = 1; i + 1 < n; i += 2) {
    CellValue candidate = eval_expr(args[i], ctx);
    if (candidate.is_error()) return candidate;
    if (compare_values(subject, candidate) == Ordering::Equal) return eval_expr(args[i + 1], ctx);
  }
  if (n % 2 == 0) return eval_expr(args[n - 1], ctx);
  return error(CellErrorKind::NA);
}

CellValue fn_and(CallArgs args, EvalContext& ctx, std::uint8_t) { return combine(args, ctx, Combine::And); }
CellValue fn_or(CallArgs args, EvalContext& ctx, std::uint8_t) { return combine(args, ctx, Combine::Or); }
CellValue fn_xor(CallArgs args, EvalContext& ctx, std::uint8_t) { return combine(args, ctx, Combine::Xor); }

CellValue fn_not(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto c = condition(args[0], ctx);
  if (!c) return error(c.error());
  return CellValue::boolean(!*c);
}

CellValue fn_n(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v = eval_expr(args[0], ctx);
  switch (v.kind()) {
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return error(CellErrorKind::Num);
      return v;
    case model::ValueKind::Bool: return CellValue::number(v.as_bool() ? 1 : 0);
    case model::ValueKind::Error: return v;
    case model::ValueKind::Text:
    case model::ValueKind::Empty: break;
  }
  return CellValue::number(0);
}

CellValue fn_isblank(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_empty(); });
}
CellValue fn_isnumber(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_number(); });
}
CellValue fn_istext(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_text(); });
}
CellValue fn_islogical(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_bool(); });
}
CellValue fn_iserror(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_error(); });
}
CellValue fn_iserr(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_error() && v.as_error() != CellErrorKind::NA; });
}
CellValue fn_isna(CallArgs args, EvalContext& ctx, std::uint8_t) {
  return is_test(args, ctx, [](const CellValue& v) { return v.is_error() && v.as_error() == CellErrorKind::NA; });
}

// flag 0: ISEVEN, 1: ISODD.
CellValue fn_iseven_isodd(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  CellValue v = eval_expr(args[0], ctx);
  double x = 0;
  switch (v.kind()) {
    case model::ValueKind::Empty: break;
    case model::ValueKind::Bool: x = v.as_bool() ? 1 : 0; break;
    case model::ValueKind::Text:
      if (auto n = parse_number_text(v.as_text())) x = *n;
      else return error(CellErrorKind::Value);
      break;
    case model::ValueKind::Number:
      if (!std::isfinite(v.as_number())) return error(CellErrorKind::Num);
      x = v.as_number();
      break;
    case model::ValueKind::Error: return v;
  }
  bool odd = (static_cast<std::uint64_t>(whole_number(x)) & 1u) != 0;
  return CellValue::boolean(odd == (flag == 1));
}

CellValue fn_na(CallArgs, EvalContext&, std::uint8_t) { return error(CellErrorKind::NA); }

CellValue fn_true(CallArgs, EvalContext&, std::uint8_t) { return CellValue::boolean(true); }

CellValue fn_false(CallArgs, EvalContext&, std::uint8_t) { return CellValue::boolean(false); }

}  // namespace vantreo::calc
