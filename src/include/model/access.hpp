#pragma once
// The read interface of the formula engine: a table of eleven operations plus
// the context they read. The model provides one table (model_access); the
// engine may build its own (for example a view that records reads) and wrap
// the model's table. Every operation only reads and none fails.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/address.hpp"
#include "model/cell_value.hpp"
#include "model/text.hpp"

namespace vantreo::model {

struct DefinedName;
struct Table;
struct WorkbookModel;

struct WorkbookAccessOps {
  CellValue (*cell_value)(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col);
  const CellValue* (*cell_value_ref)(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col);
  const SharedText* (*cell_formula)(const void* ctx, std::uint32_t sheet, std::uint32_t row, std::uint32_t col);
  std::optional<std::uint32_t> (*sheet_index)(const void* ctx, std::string_view name);
  const DefinedName* (*defined_name)(const void* ctx, std::uint32_t sheet, std::string_view name);
  const Table* (*table)(const void* ctx, std::string_view name);
  // One past the last row (column) holding content (Sheet::content_extent).
  std::uint32_t (*used_rows)(const void* ctx, std::uint32_t sheet);
  std::uint32_t (*used_columns)(const void* ctx, std::uint32_t sheet);
  std::optional<CellRange> (*array_formula_range)(const void* ctx, std::uint32_t sheet, std::uint32_t row,
                                                  std::uint32_t col);
  bool (*row_hidden)(const void* ctx, std::uint32_t sheet, std::uint32_t row);
  std::uint32_t (*first_filtered_row)(const void* ctx, std::uint32_t sheet, std::uint32_t from, std::uint32_t end);
};

// A cheap handle (two pointers); pass by value. Returned pointers stay valid
// while the workbook is not changed; null means "nothing".
struct WorkbookAccess {
  const WorkbookAccessOps* ops = nullptr;
  const void* ctx = nullptr;

  // A copy of the stored value; Empty for a blank or a missing sheet.
  CellValue cell_value(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
    return ops->cell_value(ctx, sheet, row, col);
  }
  // The stored value (even when Empty); null when nothing is stored there.
  const CellValue* cell_value_ref(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
    return ops->cell_value_ref(ctx, sheet, row, col);
  }
  // The stored formula text without "="; null for a constant or nothing stored.
  const SharedText* cell_formula(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
    return ops->cell_formula(ctx, sheet, row, col);
  }
  std::optional<std::uint32_t> sheet_index(std::string_view name) const { return ops->sheet_index(ctx, name); }
  const DefinedName* defined_name(std::uint32_t sheet, std::string_view name) const {
    return ops->defined_name(ctx, sheet, name);
  }
  const Table* table(std::string_view name) const { return ops->table(ctx, name); }
  // Rows from the top of the sheet to the end of the used range; 0 when none.
  std::uint32_t used_rows(std::uint32_t sheet) const { return ops->used_rows(ctx, sheet); }
  std::uint32_t used_columns(std::uint32_t sheet) const { return ops->used_columns(ctx, sheet); }
  std::optional<CellRange> array_formula_range(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) const {
    return ops->array_formula_range(ctx, sheet, row, col);
  }
  // Whether the sheet hides the row: a stored height of 0, or no stored
  // height on a sheet whose rows are hidden by default.
  bool row_hidden(std::uint32_t sheet, std::uint32_t row) const { return ops->row_hidden(ctx, sheet, row); }
  // The first row in [from, end) that a filter hides (a hidden row below the
  // header of the sheet's or a table's autoFilter with criteria); `end`
  // when none.
  std::uint32_t first_filtered_row(std::uint32_t sheet, std::uint32_t from, std::uint32_t end) const {
    return ops->first_filtered_row(ctx, sheet, from, end);
  }
};

// The model's own table of operations.
const WorkbookAccessOps& model_access_ops() noexcept;
inline WorkbookAccess model_access(const WorkbookModel& model) noexcept {
  return WorkbookAccess{&model_access_ops(), &model};
}

}  // namespace vantreo::model
