#pragma once
// Pieces of the statistical functions: the cell-aligned number lists
// behind the two-list functions, the ascending sort and erfc.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calc/eval/context.hpp"
#include "calc/eval/function_entry.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/ast.hpp"
#include "model/error.hpp"

namespace vantreo::calc::stats {

// One optional number per cell or element, absent where there is no number;
// the first error met is the result. `ref` is the argument's already
// resolved (and clamped) reference, or nothing for any other expression.
using OptionalNumbers = std::vector<std::optional<double>>;
std::expected<OptionalNumbers, model::CellErrorKind> collect_optional_numbers(const Expr& node,
                                                                              const std::optional<ResolvedRef>& ref,
                                                                              EvalContext& ctx);

// The positions where both of exactly two arguments hold a number: x from
// the first argument, y from the second. #N/A for references of different
// cell counts or lists of different lengths; no common number gives empty
// lists, each caller answering that its own way.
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
