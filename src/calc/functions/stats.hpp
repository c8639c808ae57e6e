#pragma once
// Pieces of the statistical functions that other families reuse: the joint
// cut of whole-column and whole-row references, the cell-aligned number
// lists behind the two-list functions, the ascending sort and erfc.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calc/eval/context.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/registry.hpp"
#include "calc/syntax/ast.hpp"
#include "model/error.hpp"

namespace vantreo::calc::stats {

// Every whole-column reference (more than 0xFFFFF rows) gets one common row
// count: the largest used extent below its top row among their sheets, at
// least 1. Whole-row references (more than 0x3FFF columns) the same for
// columns. Equal shapes thereby stay equal across sheets.
void clamp_ranges_to_used_area(std::span<ResolvedRef> refs, EvalContext& ctx);
// The same over argument slots; empty slots (non-references) are left alone.
void clamp_ref_args_to_used_area(std::span<std::optional<ResolvedRef>> slots, EvalContext& ctx);

// One optional number per cell or element, absent where there is no number;
// the first error met is the result. `ref` is the argument's already
// resolved (and clamped) reference, or nothing for any other expression.
using OptionalNumbers = std::vector<std::optional<double>>;
std::expected<OptionalNumbers, model::CellErrorKind> collect_optional_numbers(const Expr& node,
                                                                              const std::optional<ResolvedRef>& ref,
                                                                              EvalContext& ctx);

// The positions where both of exactly two arguments hold a number: x from
// the first argument, y from the second. #N/A for references of different
// cell counts, lists of different lengths or no common number.
struct NumberPairs {
  std::vector<double> x;
  std::vector<double> y;
};
std::expected<NumberPairs, model::CellErrorKind> collect_number_pairs(CallArgs args, EvalContext& ctx);

// Ascending order of finite values.
void sort_ascending(std::vector<double>& v);

// The complementary error function (Cody's rational approximations).
double erfc(double x) noexcept;

}  // namespace vantreo::calc::stats
