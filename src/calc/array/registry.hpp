#pragma once
// The array-aware functions, found by name. Each takes the call's argument
// nodes unevaluated and returns an ArrayValue.
#include <span>
#include <string_view>

#include "calc/array/array_value.hpp"

namespace vantreo::calc {

struct Expr;
class EvalContext;

using ArrayFn = ArrayValue (*)(std::span<const Expr> args, EvalContext& ctx);

struct ArrayFunctionInfo {
  std::string_view name;
  ArrayFn fn;  // null while the implementation is not written
};

// Drops "_xlfn." and then "_xlws." (ASCII case ignored) and upper-cases
// ASCII letters into `buf`; the normalised view, or empty when the name is
// too long for any registry name.
std::string_view normalise_array_name(std::string_view written, char (&buf)[32]) noexcept;

// The registry entry of a normalised name, or null.
const ArrayFunctionInfo* array_function_by_name(std::string_view normalised) noexcept;

// True when the written name names an array-aware function.
bool is_array_function_name(std::string_view written) noexcept;

// True when a call with an unknown scalar id and an array-aware name lies
// within `depth` levels of the node (through operators and call arguments).
bool ast_has_array_function(const Expr& node, int depth);

}  // namespace vantreo::calc
