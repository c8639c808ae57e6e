#pragma once
// Evaluation in array context.
#include <cstdint>

#include "calc/eval/array_value.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

// Never fails outside the value: errors are Scalars holding the error.
ArrayValue eval_array(const Expr& node, EvalContext& ctx);

// A resolved rectangle's values (whole columns and rows cut to the used
// extent), charged rows × cols cells and the bytes of its texts.
ArrayValue materialise_range(const ResolvedRef& r, EvalContext& ctx);

// Size of a tree: 1 plus its children's sizes.
std::uint64_t ast_node_count(const Expr& node);

// Shape check, then a charge of rows × cols cells: #NUM! and a limit hit on
// either.
std::optional<model::CellErrorKind> reserve_values(std::uint64_t rows, std::uint64_t cols, EvalContext& ctx);
// Appends a value, charging a text's bytes first; false when the charge
// failed (the whole result is then #NUM!).
bool push_result_value(std::vector<model::CellValue>& out, model::CellValue v, EvalContext& ctx);

}  // namespace vantreo::calc
