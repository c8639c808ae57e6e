#pragma once
// Scalar evaluation of a syntax tree and the operators.
#include "calc/eval/array_value.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"
#include "model/cell_value.hpp"

namespace vantreo::calc {

// One value for a node. A multi-cell reference takes the cell in the
// formula's row (a one-column area) or column (a one-row area), #VALUE!
// when there is none.
model::CellValue eval_expr(const Expr& node, EvalContext& ctx);

model::CellValue apply_operator(InfixOp op, const model::CellValue& lhs, const model::CellValue& rhs,
                                EvalContext& ctx);
model::CellValue unary_operand_value(PrefixOp op, model::CellValue v);

// The value of one cell of a resolved area in scalar context (implicit
// intersection with the formula's cell).
model::CellValue intersect_reference(const ResolvedRef& r, EvalContext& ctx);

}  // namespace vantreo::calc
