#pragma once
// The shape of a worksheet function's entries, bound to catalogue rows
// above the evaluator and handed to it through EvalContext::functions.
// Every entry receives the call's argument nodes unevaluated.
#include <cstdint>
#include <span>

#include "calc/eval/array_value.hpp"
#include "calc/eval/refs.hpp"
#include "model/cell_value.hpp"

namespace vantreo::calc {

struct Expr;
class EvalContext;

using CallArgs = std::span<const Expr>;

// One value; `flag` tells apart the rows that share one entry (LEFT/RIGHT).
using ScalarEntry = model::CellValue (*)(CallArgs args, EvalContext& ctx, std::uint8_t flag);
// The value in array context.
using ArrayEntry = ArrayValue (*)(CallArgs args, EvalContext& ctx);
// The rectangle a call denotes where a reference is needed.
using ReferenceEntry = RefOutcome (*)(CallArgs args, EvalContext& ctx);

struct FunctionEntry {
  ScalarEntry fn = nullptr;
  std::uint8_t flag = 0;
  ArrayEntry array = nullptr;
  ReferenceEntry reference = nullptr;
};

// Indexed by catalogue id.
using FunctionTable = std::span<const FunctionEntry>;

}  // namespace vantreo::calc
