#include "calc/eval/calls.hpp"

#include <algorithm>
#include <vector>

#include "calc/catalog/catalog.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

std::uint64_t nodes_of(std::span<const Expr> args) {
  std::uint64_t n = 0;
  for (const Expr& a : args) n += ast_node_count(a);
  return n;
}

// The scalar function once, on the nodes as written.
ArrayValue call_scalar_once(std::uint8_t id, std::span<const Expr> args, EvalContext& ctx) {
  if (ctx.limited()) {
    ctx.add_limit_hit();
    return ArrayValue::error(CellErrorKind::Num);
  }
  if (!ctx.charge_cells(nodes_of(args))) return ArrayValue::error(CellErrorKind::Num);
  return ArrayValue(call_function(id, args, ctx));
}

}  // namespace

CellValue call_function(std::uint8_t id, CallArgs args, EvalContext& ctx) {
  if (id >= kFunctionCount) {
    // Callers never pass such ids; answer like an unknown name.
    ctx.add_unsupported_hit();
    return CellValue::error(CellErrorKind::Name);
  }
  if (!arg_count_fits(function_info(id), args.size())) return CellValue::error(CellErrorKind::Value);
  const FunctionEntry& e = ctx.functions[id];
  CellValue r = e.fn(args, ctx, e.flag);
  // A computed zero is never negative.
  if (r.is_number() && r.as_number() == 0) return CellValue::number(0);
  return r;
}

bool is_elementwise_function(std::string_view name) noexcept {
  auto id = find_function(name);
  return id && function_info(*id).lifting == Lifting::Every;
}

std::optional<std::span<const std::uint8_t>> lifted_arg_positions(std::string_view name) noexcept {
  auto id = find_function(name);
  if (!id) return std::nullopt;
  return lifted_positions(function_info(*id).lifting);
}

ArrayValue call_scalar_by_name(std::string_view name, std::span<const Expr> args, EvalContext& ctx) {
  std::uint8_t id = function_id_by_name(name);
  if (id == kUnknownFunctionId) return ArrayValue::error(CellErrorKind::Name);
  return call_scalar_once(id, args, ctx);
}

ArrayValue lift_scalar_function(std::uint8_t id, std::span<const Expr> args, EvalContext& ctx,
                                std::optional<std::span<const std::uint8_t>> positions) {
  auto is_lifted = [&](std::size_t i) {
    return !positions || std::find(positions->begin(), positions->end(), i) != positions->end();
  };
  std::vector<std::pair<std::size_t, ArrayValue>> lifted;
  std::uint64_t rows = 1, cols = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An omitted argument stays omitted: only it takes the default.
    if (!is_lifted(i) || is_omitted_literal(args[i])) continue;
    ArrayValue v = eval_array(args[i], ctx);
    rows = std::max(rows, v.rows());
    cols = std::max(cols, v.cols());
    lifted.emplace_back(i, std::move(v));
  }
  if (rows == 1 && cols == 1) {
    lifted.clear();
    return call_scalar_once(id, args, ctx);
  }
  if (!array_shape_ok(rows, cols)) {
    ctx.add_limit_hit();
    return ArrayValue::error(CellErrorKind::Num);
  }
  const std::uint64_t count = rows * cols;
  // Unlifted arguments are evaluated again for every element.
  std::uint64_t weight = 0;
  for (std::size_t i = 0; i < args.size(); ++i) weight += is_lifted(i) ? 1 : ast_node_count(args[i]);
  std::uint64_t rework = 0;
  if (__builtin_mul_overflow(weight > 8 ? weight - 8 : 0, count, &rework)) {
    ctx.add_limit_hit();
    return ArrayValue::error(CellErrorKind::Num);
  }
  if (!ctx.charge_cells(rework)) return ArrayValue::error(CellErrorKind::Num);
  std::vector<Expr> copy(args.begin(), args.end());
  if (!ctx.charge_cells(count)) return ArrayValue::error(CellErrorKind::Num);
  std::vector<CellValue> out;
  out.reserve(count);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (const auto& [i, v] : lifted) {
        CellValue e = element_at(v, r, c);
        // An empty element is a blank cell's value (0 or ""), never an
        // omitted argument.
        const bool blank = e.is_empty();
        copy[i] = Expr(Expr::Value{std::move(e), blank});
      }
      CellValue result = call_function(id, copy, ctx);
      if (ctx.limited()) {
        ctx.add_limit_hit();
        return ArrayValue::error(CellErrorKind::Num);
      }
      if (!push_result_value(out, std::move(result), ctx)) return ArrayValue::error(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

ArrayValue eval_array_call(const Expr& node, EvalContext& ctx) {
  const auto& call = node.as<Expr::Call>();
  if (function_flags(call.function_id) & kComputedRefs) {
    if (auto r = eval_reference(node, ctx)) return materialise_range(trim_to_used(*r, ctx), ctx);
    return ArrayValue(eval_expr(node, ctx));
  }
  const std::optional<std::uint8_t> id =
      call.function_id != kUnknownFunctionId ? std::optional(call.function_id) : find_function(call.name);
  if (id && function_info(*id).array) {
    // A row's counts bind its array entry when it has no scalar one; the
    // array forms of scalar functions fall back to the checked scalar entry.
    const FunctionInfo& f = function_info(*id);
    if (!f.scalar && !arg_count_fits(f, call.args.size())) return ArrayValue::error(CellErrorKind::Value);
    return ctx.functions[*id].array(call.args, ctx);
  }
  if (call.function_id == kUnknownFunctionId) {
    ctx.add_unsupported_hit();
    return ArrayValue::error(CellErrorKind::Name);
  }
  const Lifting lifting = function_info(call.function_id).lifting;
  if (lifting == Lifting::Every) return lift_scalar_function(call.function_id, call.args, ctx, std::nullopt);
  if (auto positions = lifted_positions(lifting))
    return lift_scalar_function(call.function_id, call.args, ctx, positions);
  return ArrayValue(call_function(call.function_id, call.args, ctx));
}

bool ast_has_array_function(const Expr& node, int depth) {
  if (depth <= 0) return false;
  switch (node.kind()) {
    case ExprKind::Prefix: return ast_has_array_function(*node.as<Expr::Prefix>().operand, depth - 1);
    case ExprKind::Percent: return ast_has_array_function(*node.as<Expr::Percent>().operand, depth - 1);
    case ExprKind::Infix: {
      const auto& in = node.as<Expr::Infix>();
      return ast_has_array_function(*in.lhs, depth - 1) || ast_has_array_function(*in.rhs, depth - 1);
    }
    case ExprKind::RangeOp: {
      const auto& op = node.as<Expr::RangeOp>();
      return ast_has_array_function(*op.lhs, depth - 1) || ast_has_array_function(*op.rhs, depth - 1);
    }
    case ExprKind::Call: {
      const auto& call = node.as<Expr::Call>();
      if (call.function_id == kUnknownFunctionId && is_array_function_name(call.name)) return true;
      for (const Expr& a : call.args)
        if (ast_has_array_function(a, depth - 1)) return true;
      return false;
    }
    default: return false;
  }
}

}  // namespace vantreo::calc
