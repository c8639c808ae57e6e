#pragma once
// The reference forms of CHOOSE, INDEX, OFFSET and INDIRECT: what the
// evaluator asks, through the function table, when one of these calls
// stands where a reference is needed.
#include <cstddef>
#include <expected>

#include "calc/eval/function_entry.hpp"
#include "calc/eval/refs.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

std::expected<ResolvedRef, model::CellErrorKind> index_reference(CallArgs args, EvalContext& ctx);
std::expected<ResolvedRef, model::CellErrorKind> offset_reference(CallArgs args, EvalContext& ctx);
std::expected<ResolvedRef, model::CellErrorKind> indirect_reference(CallArgs args, EvalContext& ctx);

// CHOOSE's position argument as an index into its arguments (1 and up).
std::expected<std::size_t, model::CellErrorKind> choose_index(CallArgs args, EvalContext& ctx);
// A reference when the chosen argument is one; no reference (not an error)
// with fewer than two arguments.
RefOutcome choose_reference(CallArgs args, EvalContext& ctx);

}  // namespace vantreo::calc
