/*
 * Turns A1 text into the keys, addresses and ranges the engine takes, and writes formulas and
 * values straight into a WorkbookModel. Sheets go by zero-based index, in the order workbook() was
 * given their names. Nothing here calculates: a test fills the book, runs the engine itself, then
 * reads results back through cell() or value().
 */
#pragma once
// Small workbooks for the engine tests, addressed in A1 text.
#include <optional>
#include <string>
#include <string_view>

#include "calc/engine/graph.hpp"
#include "model/address.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc::test {

// The text must parse, since the result is dereferenced unchecked; B3 becomes row 2, column 1.
inline model::CellRef a1(std::string_view text) { return *model::parse_cell_address(text); }

inline CellKey key(std::uint32_t sheet, std::string_view text) {
  auto r = a1(text);
  return CellKey{sheet, r.row, r.col};
}

inline model::CellAddress addr(std::uint32_t sheet, std::string_view text) {
  return model::CellAddress{model::SheetId{sheet}, a1(text)};
}

inline model::CellRange range(std::string_view text) { return *model::parse_range(text); }

inline model::WorkbookModel workbook(std::initializer_list<const char*> names = {"Sheet1"}) {
  model::WorkbookModel m;
  for (const char* n : names) m.sheets.emplace_back(n);
  return m;
}

// Replaces the whole cell; the text carries no leading equals sign, and the cached value is empty
// unless given.
inline void put_formula(model::WorkbookModel& m, std::uint32_t sheet, std::string_view at, std::string_view text,
                        model::CellValue cached = {}) {
  auto r = a1(at);
  m.sheets[sheet].cells.insert_or_assign(r.row, r.col, model::Cell::with_formula(text, std::move(cached)));
}

inline void put_value(model::WorkbookModel& m, std::uint32_t sheet, std::string_view at, model::CellValue v) {
  auto r = a1(at);
  m.sheets[sheet].set_cell(r.row, r.col, model::Cell::constant(std::move(v)));
}

inline void put_number(model::WorkbookModel& m, std::uint32_t sheet, std::string_view at, double v) {
  put_value(m, sheet, at, model::CellValue::number(v));
}

inline const model::Cell* cell(const model::WorkbookModel& m, std::uint32_t sheet, std::string_view at) {
  auto r = a1(at);
  return m.sheets[sheet].cells.find(r.row, r.col);
}

// A missing cell reads as an empty value, so only cell() tells it from a stored blank.
inline model::CellValue value(const model::WorkbookModel& m, std::uint32_t sheet, std::string_view at) {
  const model::Cell* c = cell(m, sheet, at);
  return c ? c->value : model::CellValue();
}

inline model::CellValue num(double v) { return model::CellValue::number(v); }
inline model::CellValue err(model::CellErrorKind k) { return model::CellValue::error(k); }

}  // namespace vantreo::calc::test
