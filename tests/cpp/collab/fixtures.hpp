#pragma once
// Small workbooks and document helpers shared by the collab tests.
#include <string>
#include <vector>

#include "collab/replica.hpp"
#include "model/workbook.hpp"

namespace collab_test {

using namespace vantreo;

inline model::WorkbookModel small_workbook() {
  model::WorkbookModel m;
  model::CellFormat bold;
  bold.font.bold = true;
  bold.font.size_pt = 11.0;
  model::intern_cell_format_with_id(m.styles, model::CellFormat{}, 0);  // xf 0: default
  std::uint32_t b = model::intern_cell_format_with_id(m.styles, bold, 0);
  model::CellFormat pct;
  pct.number_format = model::NumberFormat::custom("0.0%");
  std::uint32_t p = *model::intern_cell_format_with_code(m.styles, pct, "0.0%");
  model::Sheet s("Data");
  s.set_cell(0, 0, model::Cell::constant(model::CellValue::text("name")));
  model::Cell c = model::Cell::constant(model::CellValue::number(2.5));
  c.style = b;
  s.set_cell(1, 0, c);
  s.set_cell(1, 1, model::Cell::with_formula("A2*2", model::CellValue::number(5)));
  model::Cell styled_empty;
  styled_empty.style = p;
  s.set_cell(3, 2, styled_empty);
  s.set_cell(0, 10, model::Cell::constant(model::CellValue::boolean(true)));
  s.set_cell(0, 2, model::Cell::constant(model::CellValue::error(model::CellErrorKind::NA)));
  s.column_widths.insert_or_assign(2, 14.5);
  s.row_heights.insert_or_assign(4, 30.0);
  s.merges.push_back(model::CellRange{model::cell_ref(5, 0), model::cell_ref(6, 1)});
  model::FreezePane fp;
  fp.frozen_rows = 1;
  fp.top_left = model::cell_ref(1, 0);
  s.freeze_pane = fp;
  model::Hyperlink h;
  h.range = model::CellRange::single(model::cell_ref(0, 0));
  h.external_target = "https://example.com/a\"b";
  s.hyperlinks.push_back(h);
  m.sheets.push_back(std::move(s));
  m.sheets.emplace_back("Empty");
  return m;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace collab_test
