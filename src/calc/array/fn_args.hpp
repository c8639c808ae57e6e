#pragma once
// Argument readers and result builders shared by the array-aware functions.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "calc/eval/array_value.hpp"
#include "calc/eval/context.hpp"
#include "calc/syntax/ast.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc::arrayfn {

using model::CellErrorKind;
using model::CellValue;

template <class T>
using Read = std::expected<T, CellErrorKind>;

inline ArrayValue fail(CellErrorKind e) { return ArrayValue::error(e); }

// Row-major element i of an array (a non-array counts as 1 × 1).
inline const CellValue& flat_at(const ArrayValue& v, std::uint64_t i) noexcept {
  return v.is_array() ? v.values()[i] : v.scalar_value();
}
inline std::uint64_t element_count(const ArrayValue& v) noexcept { return v.rows() * v.cols(); }

// The argument in array context as a rectangle: an error Scalar gives that
// error; a Lambda or a missing argument #VALUE!.
Read<ArrayValue> array_argument(std::span<const Expr> args, std::size_t i, EvalContext& ctx);
// Empty: the default; otherwise coerce_to_number.
Read<double> number_or(const CellValue& v, double def);
// Missing or omitted: the default; a blank is 0; a Number must be
// finite; Text parsed.
Read<double> number_argument_or(std::span<const Expr> args, std::size_t i, EvalContext& ctx, double def);
struct Dimensions {
  std::uint64_t rows = 1;
  std::uint64_t cols = 1;
};
// Arguments 0 and 1 as a row and a column count (MAKEARRAY, SEQUENCE):
// missing or omitted 1, truncated, #VALUE! outside 1..kArrayElementLimit.
Read<Dimensions> dimension_arguments(std::span<const Expr> args, EvalContext& ctx);
// Missing, omitted or Empty: nothing; an Error fails.
Read<std::optional<CellValue>> scalar_argument(std::span<const Expr> args, std::size_t i, EvalContext& ctx);
// Missing or omitted: the default; otherwise coerce_to_bool (a blank is
// FALSE).
Read<bool> bool_argument_or(std::span<const Expr> args, std::size_t i, EvalContext& ctx, bool def);

// Empty 0, Text parsed, booleans 1/0, non-finite #NUM!, truncated.
Read<double> index_conversion(const CellValue& v);

// #NUM! beyond the element limit (nothing charged), then rows × cols cells.
std::optional<CellErrorKind> charge_shape(std::uint64_t rows, std::uint64_t cols, EvalContext& ctx);
// floor(a × b / 16) cells, the product saturating.
bool charge_sixteenth(std::uint64_t a, std::uint64_t b, EvalContext& ctx);

// The chosen rows (by_rows) or columns, in index order, copied and charged.
ArrayValue pick_lines(const ArrayValue& source, std::span<const std::uint64_t> indices, bool by_rows,
                      EvalContext& ctx);

// True when the argument is there and not the literal of an omitted one.
bool argument_given(std::span<const Expr> args, std::size_t i) noexcept;

}  // namespace vantreo::calc::arrayfn
