#pragma once
// Stand-ins for worksheet functions that are not written yet.
#include "calc/eval/context.hpp"
#include "calc/functions/entries.hpp"

#define VANTREO_PENDING_FUNCTION(name)                                             \
  model::CellValue name(CallArgs, EvalContext& ctx, std::uint8_t) { return pending_function(ctx); }
