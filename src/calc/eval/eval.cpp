#include "calc/eval/eval.hpp"

#include <cmath>

#include "calc/catalog/catalog.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/cell_read.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue text_literal(const model::SharedText& t, EvalContext& ctx) {
  if (text_too_long(t.view())) return CellValue::error(CellErrorKind::Value);
  if (!ctx.charge_text_bytes(t.size())) return CellValue::error(CellErrorKind::Num);
  return CellValue::text(t);
}

// The value a reference gives where one value is needed.
CellValue intersect_reference_of(const Expr& node, EvalContext& ctx) {
  auto r = eval_reference(node, ctx);
  if (!r) return CellValue::error(CellErrorKind::Ref);  // no such sheet
  return intersect_reference(*r, ctx);
}

CellValue local_value(const ArrayValue& v) {
  return v.to_scalar();
}

CellValue eval_call(const Expr& node, EvalContext& ctx) {
  const auto& call = node.as<Expr::Call>();
  if (call.function_id == kUnknownFunctionId) {
    if (is_array_function_name(call.name)) return eval_array(node, ctx).into_scalar();
    ctx.add_unsupported_hit();
    return CellValue::error(CellErrorKind::Name);
  }
  if (function_info(call.function_id).array) {
    for (const Expr& arg : call.args)
      if (ast_has_array_function(arg, 32)) return eval_array(node, ctx).into_scalar();
  }
  return call_function(call.function_id, call.args, ctx);
}

}  // namespace

CellValue intersect_reference(const ResolvedRef& r, EvalContext& ctx) {
  std::uint64_t dr = 0, dc = 0;
  if (r.rows != 1) {
    std::uint64_t row = ctx.current_cell.row;
    if (row < r.row || row - r.row >= r.rows) return CellValue::error(CellErrorKind::Value);
    dr = row - r.row;
  }
  if (r.cols != 1) {
    std::uint64_t col = ctx.current_cell.col;
    if (col < r.col || col - r.col >= r.cols) return CellValue::error(CellErrorKind::Value);
    dc = col - r.col;
  }
  auto v = read_ref_cell(r, dr, dc, ctx);
  if (!v) return CellValue::error(v.error());
  return std::move(*v);
}

CellValue unary_operand_value(PrefixOp op, CellValue v) {
  if (op == PrefixOp::Plus) return v;
  auto n = coerce_to_number(v);
  if (!n) return CellValue::error(n.error());
  return CellValue::number(-*n);
}

CellValue apply_operator(InfixOp op, const CellValue& lhs, const CellValue& rhs, EvalContext& ctx) {
  // Arithmetic on two numbers, as the general road below computes it.
  if (lhs.is_number() && rhs.is_number()) {
    const double x = lhs.as_number(), y = rhs.as_number();
    switch (op) {
      case InfixOp::Add: return finite_number(x + y);
      case InfixOp::Sub: return finite_number(x - y);
      case InfixOp::Mul: return finite_number(x * y);
      case InfixOp::Div: return y == 0 ? CellValue::error(CellErrorKind::Div0) : finite_number(x / y);
      default: break;
    }
  }
  if (lhs.is_error()) return lhs;
  if (rhs.is_error()) return rhs;
  switch (op) {
    case InfixOp::Concat: {
      auto a = value_to_text(lhs);
      if (!a) return CellValue::error(a.error());
      auto b = value_to_text(rhs);
      if (!b) return CellValue::error(b.error());
      if (!ctx.charge_text_bytes(std::uint64_t(a->size()) + b->size())) return CellValue::error(CellErrorKind::Num);
      a->append(*b);
      if (text_too_long(*a)) return CellValue::error(CellErrorKind::Value);
      return CellValue::text(std::string_view(*a));
    }
    case InfixOp::Eq:
    case InfixOp::Ne:
    case InfixOp::Lt:
    case InfixOp::Le:
    case InfixOp::Gt:
    case InfixOp::Ge: {
      Ordering o = compare_values(lhs, rhs);
      bool r = false;
      switch (op) {
        case InfixOp::Eq: r = o == Ordering::Equal; break;
        case InfixOp::Ne: r = o != Ordering::Equal; break;
        case InfixOp::Lt: r = o == Ordering::Less; break;
        case InfixOp::Le: r = o != Ordering::Greater; break;
        case InfixOp::Gt: r = o == Ordering::Greater; break;
        default: r = o != Ordering::Less; break;
      }
      return CellValue::boolean(r);
    }
    default: break;
  }
  auto a = coerce_to_number(lhs);
  if (!a) return CellValue::error(a.error());
  auto b = coerce_to_number(rhs);
  if (!b) return CellValue::error(b.error());
  double x = *a, y = *b, r = 0;
  switch (op) {
    case InfixOp::Add: r = x + y; break;
    case InfixOp::Sub: r = x - y; break;
    case InfixOp::Mul: r = x * y; break;
    case InfixOp::Div:
      if (y == 0) return CellValue::error(CellErrorKind::Div0);
      r = x / y;
      break;
    case InfixOp::Pow: return power_value(x, y);
    default: break;
  }
  return finite_number(r);
}

CellValue eval_expr(const Expr& node, EvalContext& ctx) {
  EvalDepthGuard depth(ctx);
  if (!depth.ok()) return CellValue::error(CellErrorKind::Num);
  switch (node.kind()) {
    case ExprKind::Number: return finite_number(node.as<Expr::Number>().value);
    case ExprKind::Value: {
      const CellValue& v = node.as<Expr::Value>().value;
      if (v.is_number()) return finite_number(v.as_number());
      if (v.is_text()) return text_literal(v.shared_text(), ctx);
      return v;
    }
    case ExprKind::Array: return eval_array(node, ctx).into_scalar();
    case ExprKind::Text: return text_literal(node.as<Expr::Text>().text, ctx);
    case ExprKind::Bool: return CellValue::boolean(node.as<Expr::Bool>().value);
    case ExprKind::Error: return CellValue::error(node.as<Expr::Error>().kind);
    case ExprKind::Ref: {
      // A cell of the formula's own sheet, read without resolving a general
      // reference first; the resolution's own depth level is checked alike.
      const auto& r = node.as<Expr::Ref>();
      if (r.sheet || ctx.shared().eval_depth >= kMaxEvalDepth) [[unlikely]]
        return intersect_reference_of(node, ctx);
      const model::CellRef c = ctx.tree_ref(r.cell);
      return read_cell_value(ctx.current_sheet, c.row, c.col, ctx);
    }
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::RowRange: return intersect_reference_of(node, ctx);
    case ExprKind::RangeOp: {
      const auto& op = node.as<Expr::RangeOp>();
      auto r = range_union(*op.lhs, *op.rhs, ctx);
      if (!r) return CellValue::error(r.error());
      return intersect_reference(*r, ctx);
    }
    case ExprKind::TableRef: {
      const auto& t = node.as<Expr::TableRef>();
      const model::Table* table = ctx.workbook.table(t.table);
      if (!table) return CellValue::error(CellErrorKind::Ref);
      auto range = resolve_table_ref(*table, *t.selector, ctx.current_cell);
      if (!range) return CellValue::error(range.error());
      ResolvedRef r{table->sheet, range->start.row, range->start.col, range->row_count(), range->col_count()};
      return intersect_reference(r, ctx);
    }
    case ExprKind::Name: {
      const auto& n = node.as<Expr::Name>();
      if (const ScopeFrame* f = ctx.find_local(n.name, n.scope.has_value()))
        return f->value ? local_value(*f->value) : CellValue::error(CellErrorKind::Value);
      return eval_name_value(n, ctx);
    }
    case ExprKind::Prefix: {
      const auto& p = node.as<Expr::Prefix>();
      return unary_operand_value(p.op, eval_expr(*p.operand, ctx));
    }
    case ExprKind::Infix: {
      // Down the chain in a loop; the first error ends it unread further.
      const InfixChain chain(node);
      CellValue a = eval_expr(chain.first(), ctx);
      for (std::size_t i = chain.size(); i-- > 0 && !a.is_error();) {
        const auto& in = chain.link(i);
        CellValue b = eval_expr(*in.rhs, ctx);
        if (b.is_error()) return b;
        a = apply_operator(in.op, a, b, ctx);
      }
      return a;
    }
    case ExprKind::Percent: {
      auto n = coerce_to_number(eval_expr(*node.as<Expr::Percent>().operand, ctx));
      if (!n) return CellValue::error(n.error());
      return finite_number(*n / 100);
    }
    case ExprKind::Call: return eval_call(node, ctx);
  }
  return CellValue::error(CellErrorKind::Value);
}

}  // namespace vantreo::calc
