#pragma once
// Readers shared by the math, criteria and aggregate families: the joint
// cut of whole-column and whole-row references to the used area, and whole
// numbers read from arguments.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "calc/eval/context.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/registry.hpp"
#include "calc/syntax/ast.hpp"
#include "model/error.hpp"

namespace vantreo::calc::math_readers {

// True for a reference spanning every row (or every column) of a sheet.
inline bool is_whole_column(const ResolvedRef& r) noexcept { return r.rows > 0xFFFFF; }
inline bool is_whole_row(const ResolvedRef& r) noexcept { return r.cols > 0x3FFF; }

// Cuts every whole-column reference to one common row count (the largest
// used extent among their sheets, at least 1) and every whole-row reference
// to one common column count, so equal shapes stay equal.
void clamp_ranges_to_used_area(std::span<ResolvedRef> refs, EvalContext& ctx);
// The same over slots, of which only the references take part.
void clamp_ref_args_to_used_area(std::span<std::optional<ResolvedRef>> slots, EvalContext& ctx);
// A single reference cut on its own.
ResolvedRef clamp_one(const ResolvedRef& r, EvalContext& ctx);

// A number truncated toward zero into a signed 64-bit integer, saturating
// at both limits; NaN gives 0.
std::int64_t saturating_trunc(double x) noexcept;

// An omitted argument: the parser's empty placeholder.
inline bool is_omitted(const Expr& node) noexcept {
  const auto* v = std::get_if<Expr::Value>(&node.node);
  return v && v->value.is_empty();
}

}  // namespace vantreo::calc::math_readers
