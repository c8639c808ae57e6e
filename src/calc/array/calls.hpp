#pragma once
// Function calls in array context: the reference functions, the registry
// of array-aware functions, and scalar functions.
#include "calc/array/array_value.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

// `node` must be an Expr::Call.
ArrayValue eval_array_call(const Expr& node, EvalContext& ctx);

}  // namespace vantreo::calc
