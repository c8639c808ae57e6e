#pragma once
// Argument readers shared by every family, and the collectors that gather
// the numbers of a call's arguments. Values from a reference (and
// multi-element arrays where stated) are "ranged": only numbers count; a
// value written as one scalar is "direct": numeric text and booleans count
// too.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calc/eval/context.hpp"
#include "calc/eval/function_entry.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/ast.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

// Argument i as a number: Empty 0, TRUE 1, text through the number reader
// and then the date reader; #VALUE! otherwise.
std::expected<double, model::CellErrorKind> arg_number(CallArgs args, EvalContext& ctx, std::size_t i);
// For INDEX and OFFSET: argument i truncated toward zero, falling back to
// the first element of an array expression.
std::expected<double, model::CellErrorKind> arg_number_or_array(CallArgs args, EvalContext& ctx, std::size_t i);

// The direct-value rule: numbers, numeric text and booleans count, Empty
// is skipped (nothing), an error or unreadable text stops.
std::expected<std::optional<double>, model::CellErrorKind> direct_number(const model::CellValue& v);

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

// Present and not omitted.
inline bool has_arg(CallArgs args, std::size_t i) noexcept { return i < args.size() && !is_omitted_literal(args[i]); }

// Truncated toward zero, saturating at the signed 64-bit limits; NaN is 0.
std::int64_t whole_number(double x) noexcept;
// Argument i read with arg_number, as a whole number.
std::expected<std::int64_t, model::CellErrorKind> whole_arg(CallArgs args, EvalContext& ctx, std::size_t i);

// 0 when absent or omitted (nothing evaluated); numeric text is read, date
// text is not.
std::expected<double, model::CellErrorKind> optional_number_arg(CallArgs args, EvalContext& ctx, std::size_t i);

// Argument i as text (numbers as number_to_text writes them, booleans as
// TRUE/FALSE, Empty as ""); #VALUE! from 32,768 characters on.
std::expected<std::string, model::CellErrorKind> text_arg(CallArgs args, EvalContext& ctx, std::size_t i);

// Appends `piece` when the buffer stays below 32,768 characters; `count`
// is the buffer's character count. False leaves both untouched.
bool push_text_capped(std::string& buf, std::string_view piece, std::size_t& count);

// An argument that must be a reference: otherwise its own error, or #VALUE!.
std::expected<ResolvedRef, model::CellErrorKind> reference_arg(const Expr& node, EvalContext& ctx);

// Cuts every whole-column reference to one common row count (the largest
// used extent below its top row among their sheets, at least 1) and every
// whole-row reference to one common column count, so equal shapes stay
// equal across sheets. A single reference alone is trim_to_used.
void clamp_ranges_to_used_area(std::span<ResolvedRef> refs, EvalContext& ctx);
// The same over argument slots; empty slots (non-references) are left alone.
void clamp_ref_args_to_used_area(std::span<std::optional<ResolvedRef>> slots, EvalContext& ctx);

}  // namespace vantreo::calc
