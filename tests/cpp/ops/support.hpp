#pragma once
// Small builders shared by the edit-operation tests.
#include <string>
#include <string_view>

#include "model/workbook.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::ops::test {

inline model::CellRef at(std::string_view a1) { return *model::parse_cell_address(a1); }
inline model::CellRange rng(std::string_view a1) { return *model::parse_range(a1); }
inline model::CellAddress addr(std::uint32_t sheet, std::string_view a1) {
  return model::CellAddress{model::SheetId{sheet}, at(a1)};
}

inline model::WorkbookModel book(std::initializer_list<std::string_view> names) {
  model::WorkbookModel m;
  for (auto n : names) m.sheets.emplace_back(std::string(n));
  return m;
}

inline void put(model::WorkbookModel& m, std::uint32_t sheet, std::string_view a1, double v) {
  auto c = at(a1);
  m.sheets[sheet].set_cell(c.row, c.col, model::Cell::constant(model::CellValue::number(v)));
}
inline void put_formula(model::WorkbookModel& m, std::uint32_t sheet, std::string_view a1, std::string_view f) {
  auto c = at(a1);
  m.sheets[sheet].set_cell(c.row, c.col, model::Cell::with_formula(f, model::CellValue::number(0)));
}
inline std::string formula(const model::WorkbookModel& m, std::uint32_t sheet, std::string_view a1) {
  auto c = at(a1);
  const model::Cell* cell = m.sheets[sheet].cell(c.row, c.col);
  return cell ? std::string(cell->formula_text()) : std::string("<none>");
}

// Applies the records, then their inverses, and returns the inverse list.
inline OpList must(OpResult r) {
  // Unwraps a result: a failure becomes an exception with the error's text, which GoogleTest
  // reports as a failed test, and a success hands over the inverse list.
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

}  // namespace vantreo::ops::test
