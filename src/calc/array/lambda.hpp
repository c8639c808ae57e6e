#pragma once
// LET and LAMBDA, and the one way a function value runs. A lambda captures
// nothing: its body sees its parameters and whatever frames are on the
// scope stack where it is applied.
#include <memory>
#include <span>
#include <string_view>

#include "calc/eval/array_value.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

// One argument handed to a lambda: its value and, when the value stands for
// cells, a reference node so that the parameter also works as a reference.
struct LambdaArgument {
  std::shared_ptr<const ArrayValue> value;
  std::shared_ptr<const Expr> reference;  // may be null
};

LambdaArgument lambda_argument(ArrayValue value, std::shared_ptr<const Expr> reference = nullptr);

// Copies the name, shares the value and the node.
ScopeFrame bind_parameter(std::string_view name, std::shared_ptr<const ArrayValue> value,
                          std::shared_ptr<const Expr> reference);

// Applies `f`: #VALUE! on an argument count other than its parameter count,
// #NUM! when its call cost cannot be charged, when kMaxLambdaDepth
// applications are already open, or when the scope stack is full. The scope
// stack is the same afterwards.
ArrayValue apply_lambda(const LambdaValue& f, std::span<const LambdaArgument> args, EvalContext& ctx);

// The function argument of MAP, REDUCE and the like, evaluated in array
// context: a Lambda as it is, an error as that error, anything else #VALUE!.
// Callers test is_lambda().
ArrayValue lambda_function_argument(const Expr& node, EvalContext& ctx);

// Registry entries.
ArrayValue array_lambda(std::span<const Expr> args, EvalContext& ctx);
ArrayValue array_let(std::span<const Expr> args, EvalContext& ctx);

}  // namespace vantreo::calc
