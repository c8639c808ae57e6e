#pragma once
// Worksheet functions by id: the name table and the dispatcher.
//
// Every scalar function has one entry shape: it receives the call's
// argument nodes unevaluated, evaluates what it needs through eval_expr or
// eval_reference, tests its own argument count first, and returns one
// value. Entries are listed in functions/entries.hpp and bound to ids in
// the fixed table of registry.cpp.
#include <cstdint>
#include <span>
#include <string_view>

#include "model/cell_value.hpp"

namespace vantreo::calc {

struct Expr;
class EvalContext;

using CallArgs = std::span<const Expr>;

// Ids 0..176 name scalar functions; 255 (kUnknownFunctionId) none.
inline constexpr std::size_t kFunctionCount = 177;

// `flag` tells apart the ids that share one entry (LEFT/RIGHT, ...).
using FunctionFn = model::CellValue (*)(CallArgs args, EvalContext& ctx, std::uint8_t flag);

struct FunctionEntry {
  FunctionFn fn;
  std::uint8_t flag;
};

// Drops "_xlfn." and then "_xlws." (ASCII case ignored), upper-cases ASCII
// letters and looks the name up; 255 when no scalar function has it.
std::uint8_t function_id_by_name(std::string_view name) noexcept;

// The first name of an id ("SUM"); empty for ids outside 0..176.
std::string_view function_name(std::uint8_t id) noexcept;

// Runs the entry of `id` (0..176; callers handle 255 themselves).
model::CellValue call_function(std::uint8_t id, CallArgs args, EvalContext& ctx);

// The entry bound to an id (for tests and array lifting).
const FunctionEntry& function_entry(std::uint8_t id) noexcept;

}  // namespace vantreo::calc
