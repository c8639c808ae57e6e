#include "calc/eval/eval_array.hpp"

#include <cmath>

#include "calc/eval/calls.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/refs.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

ArrayValue num_error() { return ArrayValue::error(CellErrorKind::Num); }

// Copies a bound array, paying for its elements and texts.
ArrayValue copy_bound(const ArrayValue& v, EvalContext& ctx) {
  if (!v.is_array()) return v;
  if (!ctx.charge_cells(v.values().size())) return num_error();
  std::uint64_t bytes = 0;
  for (const CellValue& e : v.values())
    if (e.is_text()) bytes += e.as_text().size();
  if (!ctx.charge_text_bytes(bytes)) return num_error();
  return v;
}

template <class F>
ArrayValue map_elements(const ArrayValue& a, EvalContext& ctx, F f) {
  if (auto e = reserve_values(a.rows(), a.cols(), ctx)) return ArrayValue::error(*e);
  std::vector<CellValue> out;
  out.reserve(a.values().size());
  for (const CellValue& v : a.values())
    if (!push_result_value(out, f(v), ctx)) return num_error();
  return make_array(a.rows(), a.cols(), std::move(out));
}

CellValue percent_of(const CellValue& v) {
  auto n = coerce_to_number(v);
  if (!n) return CellValue::error(n.error());
  double r = *n / 100;
  if (!std::isfinite(r)) return CellValue::error(CellErrorKind::Num);
  return CellValue::number(r);
}

ArrayValue broadcast(InfixOp op, const ArrayValue& a, const ArrayValue& b, EvalContext& ctx) {
  std::uint64_t rows = std::max(a.rows(), b.rows()), cols = std::max(a.cols(), b.cols());
  if (auto e = reserve_values(rows, cols, ctx)) return ArrayValue::error(*e);
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c)
      if (!push_result_value(out, apply_operator(op, element_at(a, r, c), element_at(b, r, c), ctx), ctx))
        return num_error();
  return make_array(rows, cols, std::move(out));
}

ArrayValue eval_array_constant(const Expr::Array& arr, EvalContext& ctx) {
  std::uint64_t c = arr.columns, n = arr.elements.size();
  if (c == 0 || n % c != 0) return ArrayValue::error(CellErrorKind::Value);
  std::uint64_t rows = n / c;
  if (auto e = reserve_values(rows, c, ctx)) return ArrayValue::error(*e);
  std::vector<CellValue> out;
  out.reserve(n);
  for (const Expr& el : arr.elements)
    if (!push_result_value(out, eval_array(el, ctx).into_scalar(), ctx)) return num_error();
  return make_array(rows, c, std::move(out));
}

}  // namespace

std::optional<CellErrorKind> reserve_values(std::uint64_t rows, std::uint64_t cols, EvalContext& ctx) {
  // An array past the element cap is cut short like one past a budget.
  if (!array_shape_ok(rows, cols)) {
    ctx.add_limit_hit();
    return CellErrorKind::Num;
  }
  if (!ctx.charge_cells(rows * cols)) return CellErrorKind::Num;
  return std::nullopt;
}

bool push_result_value(std::vector<CellValue>& out, CellValue v, EvalContext& ctx) {
  if (v.is_text() && !ctx.charge_text_bytes(v.as_text().size())) return false;
  out.push_back(std::move(v));
  return true;
}

ArrayValue materialise_range(const ResolvedRef& ref, EvalContext& ctx) {
  ResolvedRef r = trim_to_used(ref, ctx);
  auto cells = ctx.range_values(r);
  if (!cells) return ArrayValue::error(cells.error());
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < cells->size(); ++i)
    if ((*cells)[i].is_text()) bytes += (*cells)[i].as_text().size();
  if (!ctx.charge_text_bytes(bytes)) return num_error();
  return make_array(r.rows, r.cols, cells->to_values());
}

std::uint64_t ast_node_count(const Expr& node) {
  switch (node.kind()) {
    case ExprKind::Array: {
      std::uint64_t n = 1;
      for (const Expr& e : node.as<Expr::Array>().elements) n += ast_node_count(e);
      return n;
    }
    case ExprKind::Prefix: return 1 + ast_node_count(*node.as<Expr::Prefix>().operand);
    case ExprKind::Percent: return 1 + ast_node_count(*node.as<Expr::Percent>().operand);
    case ExprKind::Infix: {
      const InfixChain chain(node);
      std::uint64_t n = chain.size() + ast_node_count(chain.first());
      for (std::size_t i = 0; i < chain.size(); ++i) n += ast_node_count(*chain.link(i).rhs);
      return n;
    }
    case ExprKind::RangeOp: {
      const auto& op = node.as<Expr::RangeOp>();
      return 1 + ast_node_count(*op.lhs) + ast_node_count(*op.rhs);
    }
    case ExprKind::Call: {
      std::uint64_t n = 1;
      for (const Expr& e : node.as<Expr::Call>().args) n += ast_node_count(e);
      return n;
    }
    default: return 1;
  }
}

ArrayValue eval_array(const Expr& node, EvalContext& ctx) {
  EvalDepthGuard depth(ctx);
  if (!depth.ok()) return num_error();
  switch (node.kind()) {
    case ExprKind::Array: return eval_array_constant(node.as<Expr::Array>(), ctx);
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::RowRange: {
      auto r = eval_reference(node, ctx);
      if (!r) return ArrayValue::error(CellErrorKind::Ref);
      return materialise_range(*r, ctx);
    }
    case ExprKind::RangeOp: {
      auto r = eval_reference(node, ctx);
      if (!r) return ArrayValue(eval_expr(node, ctx));
      return materialise_range(*r, ctx);
    }
    case ExprKind::TableRef: {
      const auto& t = node.as<Expr::TableRef>();
      const model::Table* table = ctx.workbook.table(t.table);
      if (!table) return ArrayValue::error(CellErrorKind::Ref);
      auto range = resolve_table_ref(*table, *t.selector, ctx.current_cell);
      if (!range) return ArrayValue::error(range.error());
      return materialise_range(
          ResolvedRef{table->sheet, range->start.row, range->start.col, range->row_count(), range->col_count()}, ctx);
    }
    case ExprKind::Name: {
      const auto& n = node.as<Expr::Name>();
      if (const ScopeFrame* f = ctx.find_local(n.name, n.scope.has_value())) {
        if (!f->value) return ArrayValue::error(CellErrorKind::Value);
        auto value = f->value;
        return copy_bound(*value, ctx);
      }
      if (auto r = eval_reference(node, ctx)) return materialise_range(*r, ctx);
      return ArrayValue(eval_expr(node, ctx));
    }
    case ExprKind::Prefix: {
      const auto& p = node.as<Expr::Prefix>();
      ArrayValue v = eval_array(*p.operand, ctx);
      if (!v.is_array()) return ArrayValue(unary_operand_value(p.op, std::move(v).into_scalar()));
      return map_elements(v, ctx, [&](const CellValue& e) { return unary_operand_value(p.op, e); });
    }
    case ExprKind::Infix: {
      const InfixChain chain(node);
      ArrayValue a = eval_array(chain.first(), ctx);
      for (std::size_t i = chain.size(); i-- > 0;) {
        const auto& in = chain.link(i);
        ArrayValue b = eval_array(*in.rhs, ctx);
        if (a.is_scalar() && b.is_scalar())
          a = ArrayValue(apply_operator(in.op, a.scalar_value(), b.scalar_value(), ctx));
        else
          a = broadcast(in.op, a, b, ctx);
      }
      return a;
    }
    case ExprKind::Percent: {
      ArrayValue v = eval_array(*node.as<Expr::Percent>().operand, ctx);
      if (!v.is_array()) return ArrayValue(percent_of(std::move(v).into_scalar()));
      return map_elements(v, ctx, percent_of);
    }
    case ExprKind::Call: return eval_array_call(node, ctx);
    default: return ArrayValue(eval_expr(node, ctx));
  }
}

}  // namespace vantreo::calc
