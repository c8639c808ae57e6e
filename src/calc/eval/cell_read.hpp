#pragma once
// The value of one cell as read_ref_cell gives it, with a refusal given as
// the error value: the same charges, without an `expected` around it. Inline,
// as every cell reference of a formula reads through it.
#include <cmath>
#include <cstdint>
#include <limits>

#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"

namespace vantreo::calc {

inline model::CellValue read_cell_value(std::uint32_t sheet, std::uint64_t row, std::uint64_t col, EvalContext& ctx) {
  using model::CellErrorKind;
  using model::CellValue;
  if (!ctx.charge_cells(1)) return CellValue::error(CellErrorKind::Num);
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint32_t>::max();
  if (row > kLast || col > kLast) return CellValue();
  const CellValue* v =
      ctx.workbook.cell_value_ref(sheet, static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
  if (!v) return CellValue();
  if (v->is_number()) return std::isfinite(v->as_number()) ? *v : CellValue::error(CellErrorKind::Num);
  if (v->is_text()) {
    if (text_too_long(v->as_text())) return CellValue::error(CellErrorKind::Value);
    if (!ctx.charge_text_bytes(v->as_text().size())) return CellValue::error(CellErrorKind::Num);
  }
  return *v;
}

}  // namespace vantreo::calc
