#pragma once
// Readers of numeric arguments and the collectors that gather the numbers
// of a call's arguments. Values from a reference (and multi-element arrays
// where stated) are "ranged": only numbers count; a value written as one
// scalar is "direct": numeric text and booleans count too.
#include <cstdint>
#include <expected>
#include <vector>

#include "calc/eval/context.hpp"
#include "calc/functions/registry.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

// Argument i as a number: Empty 0, TRUE 1, text through the number reader
// and then the date reader; #VALUE! otherwise.
std::expected<double, model::CellErrorKind> arg_number(CallArgs args, EvalContext& ctx, std::size_t i);
// For INDEX and OFFSET: argument i truncated toward zero, falling back to
// the first element of an array expression.
std::expected<double, model::CellErrorKind> arg_number_or_array(CallArgs args, EvalContext& ctx, std::size_t i);

// Numbers of all arguments: ranged values keep only numbers, direct values
// follow the direct rule; the first error stops.
std::expected<std::vector<double>, model::CellErrorKind> collect_numbers(CallArgs args, EvalContext& ctx);

struct ArgValues {
  std::vector<model::CellValue> values;
  bool ranged = false;
};
// The values of one argument (texts from references charged).
std::expected<ArgValues, model::CellErrorKind> collect_arg_values(const Expr& node, EvalContext& ctx);
std::expected<std::vector<double>, model::CellErrorKind> collect_sample_numbers(CallArgs args, EvalContext& ctx);
// Ranged text counts as 0 and booleans as 1 or 0.
std::expected<std::vector<double>, model::CellErrorKind> collect_numbers_a(CallArgs args, EvalContext& ctx);

// Shared helpers for entries.
inline bool arg_count_in(std::size_t count, std::size_t min, std::size_t max) noexcept {
  return count >= min && count <= max;
}

}  // namespace vantreo::calc
