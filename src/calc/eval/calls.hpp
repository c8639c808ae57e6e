#pragma once
// The dispatcher: function calls in scalar and array context. A scalar
// entry runs only with an argument count its catalogue row allows; in array
// context a call takes its function's array entry, or the scalar entry
// lifted element-wise over the arguments its row names, or the scalar entry
// once.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "calc/eval/array_value.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

// Runs the scalar entry of `id`; #VALUE! for an argument count outside the
// row's bounds, #NAME? (an unsupported hit) for an id without a scalar
// entry.
model::CellValue call_function(std::uint8_t id, CallArgs args, EvalContext& ctx);

// `node` must be an Expr::Call.
ArrayValue eval_array_call(const Expr& node, EvalContext& ctx);

// Scalar functions whose every argument is lifted (normalised name).
bool is_elementwise_function(std::string_view normalised) noexcept;
// The lifted argument positions (from 0) of a partly lifted scalar
// function, or none.
std::optional<std::span<const std::uint8_t>> lifted_arg_positions(std::string_view normalised) noexcept;

// Runs scalar function `id` once per element of the broadcast shape of the
// lifted arguments (all of them when `positions` is none), each lifted
// argument replaced by a literal of its element; the other arguments keep
// their nodes (and so their reference meaning).
ArrayValue lift_scalar_function(std::uint8_t id, std::span<const Expr> args, EvalContext& ctx,
                                std::optional<std::span<const std::uint8_t>> positions);

// How an array-aware function hands a call to the scalar function of the
// same name: #NAME? for an unknown name, #NUM! when the formula is already
// limited or the argument nodes cannot be paid for.
ArrayValue call_scalar_by_name(std::string_view name, std::span<const Expr> args, EvalContext& ctx);

// True when a call with an unknown scalar id and an array-aware name lies
// within `depth` levels of the node (through operators and call arguments).
bool ast_has_array_function(const Expr& node, int depth);

}  // namespace vantreo::calc
