#include "model/access.hpp"

#include <limits>

#include "model/workbook.hpp"

namespace vantreo::model {

namespace {

const WorkbookModel& wb(const void* ctx) noexcept { return *static_cast<const WorkbookModel*>(ctx); }

const Cell* stored(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) noexcept {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s ? s->cells.find(row, col) : nullptr;
}

CellValue op_cell_value(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  const Cell* c = stored(ctx, sheet, row, col);
  return c ? c->value : CellValue();
}

const CellValue* op_cell_value_ref(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  const Cell* c = stored(ctx, sheet, row, col);
  return c ? &c->value : nullptr;
}

const SharedText* op_cell_formula(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  const Cell* c = stored(ctx, sheet, row, col);
  return (c && c->has_formula()) ? &c->formula : nullptr;
}

std::optional<std::uint32_t> op_sheet_index(const void* ctx, std::string_view name) {
  return find_sheet_index(wb(ctx).sheets, name);
}

const DefinedName* op_defined_name(const void* ctx, std::uint32_t sheet, std::string_view name) {
  return find_defined_name(wb(ctx).defined_names, sheet, name);
}

const Table* op_table(const void* ctx, std::string_view name) { return find_table(wb(ctx).tables, name); }

std::uint32_t op_used_rows(const void* ctx, std::uint32_t sheet) {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s ? s->content_extent().first : 0;
}

std::uint32_t op_used_columns(const void* ctx, std::uint32_t sheet) {
  const Sheet* s = wb(ctx).sheet(sheet);
  return s ? s->content_extent().second : 0;
}

std::optional<CellRange> op_array_formula_range(const void* ctx, std::uint32_t sheet, std::uint32_t row,
                                                std::uint32_t col) {
  const Sheet* s = wb(ctx).sheet(sheet);
  if (!s) return std::nullopt;
  const ArrayRange* r = s->array_formulas.get(CellPos{row, col});
  return r ? std::optional<CellRange>(r->range) : std::nullopt;
}

bool op_row_hidden(const void* ctx, std::uint32_t sheet, std::uint32_t row) {
  const Sheet* s = wb(ctx).sheet(sheet);
  if (!s) return false;
  const double* height = s->row_heights.get(row);
  return height ? *height == 0 : s->zero_height;
}

constexpr WorkbookAccessOps kModelOps{
    op_cell_value,   op_cell_value_ref, op_cell_formula, op_sheet_index,         op_defined_name,
    op_table,        op_used_rows,      op_used_columns, op_array_formula_range, op_row_hidden,
};

}  // namespace

const WorkbookAccessOps& model_access_ops() noexcept { return kModelOps; }

}  // namespace vantreo::model
