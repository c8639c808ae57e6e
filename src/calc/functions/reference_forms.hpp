#pragma once
// The reference forms of INDEX, OFFSET and INDIRECT: what the evaluator
// asks when one of these calls stands where a reference is needed.
#include <expected>

#include "calc/eval/refs.hpp"
#include "calc/functions/registry.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

std::expected<ResolvedRef, model::CellErrorKind> index_reference(CallArgs args, EvalContext& ctx);
std::expected<ResolvedRef, model::CellErrorKind> offset_reference(CallArgs args, EvalContext& ctx);
std::expected<ResolvedRef, model::CellErrorKind> indirect_reference(CallArgs args, EvalContext& ctx);

}  // namespace vantreo::calc
