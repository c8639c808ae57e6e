#include "calc/array/calls.hpp"

#include "base/unicode.hpp"
#include "calc/array/eval_array.hpp"
#include "calc/array/registry.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/registry.hpp"

namespace vantreo::calc {

using model::CellErrorKind;

// Element-wise lifting of scalar functions over array arguments is not
// written yet: a scalar function runs once on its argument nodes.
ArrayValue eval_array_call(const Expr& node, EvalContext& ctx) {
  const auto& call = node.as<Expr::Call>();
  if (base::ascii_iequals(call.name, "OFFSET") || base::ascii_iequals(call.name, "INDIRECT")) {
    if (auto r = eval_reference(node, ctx)) return materialise_range(*r, ctx);
    return ArrayValue(eval_expr(node, ctx));
  }
  char buf[32];
  std::string_view name = normalise_array_name(call.name, buf);
  if (const ArrayFunctionInfo* info = array_function_by_name(name); info && info->fn)
    return info->fn(call.args, ctx);
  if (call.function_id == kUnknownFunctionId) {
    ctx.add_unsupported_hit();
    return ArrayValue::error(CellErrorKind::Name);
  }
  return ArrayValue(call_function(call.function_id, call.args, ctx));
}

}  // namespace vantreo::calc
