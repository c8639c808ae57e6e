/*
 * Gives cells filled by a spill the format a typed value would take there, and drops cells a spill
 * left empty. One walk over the changed cells passes over missing cells, formulas and cells with
 * nothing to settle, and asks the caller's style function about the rest. Legacy arrays are told
 * apart by matching the engine's areas with the sheet's array formulas.
 */
#include "session/spill_format.hpp"

#include <algorithm>

namespace vantreo::session {

bool in_legacy_array(const model::Sheet& sheet, const calc::EngineState& engine, calc::CellKey key) {
  bool legacy = false;
  engine.for_areas_in_rows(key.sheet, key.row, key.row, [&](const model::CellRange& area, calc::CellKey anchor) {
    // The anchor is no member of its own area, and one legacy area found settles the answer.
    if (legacy || anchor == key || !area.contains(key.row, key.col)) return;
    const model::ArrayRange* a = sheet.array_formulas.get(model::CellPos{anchor.row, anchor.col});
    legacy = a && a->legacy;
  });
  return legacy;
}

void format_spilled_cells(model::WorkbookModel& m, const calc::EngineState& engine,
                          std::span<const model::CellAddress> changed, std::vector<calc::CellKey> typed,
                          const NewCellStyle& style_of) {
  bool sorted = false;
  auto was_typed = [&](const calc::CellKey& k) {
    // Sorting waits for the first question, so a run that asks none skips it.
    if (!sorted) std::sort(typed.begin(), typed.end());
    sorted = true;
    return std::binary_search(typed.begin(), typed.end(), k);
  };
  for (const model::CellAddress& a : changed) {
    if (a.sheet.index >= m.sheets.size()) continue;
    model::Sheet& sheet = m.sheets[a.sheet.index];
    const std::uint32_t row = a.cell.row, col = a.cell.col;
    const model::Cell* c = sheet.cell(row, col);
    if (!c || c->has_formula()) continue;
    const bool empty = c->value.is_empty();
    // Filled and unformatted, or empty and formatted: nothing else to look at.
    if (empty != c->style.has_value()) continue;
    const calc::CellKey key{a.sheet.index, row, col};
    const std::optional<std::uint32_t> style = style_of(a.sheet.index, row, col);
    if (!style) continue;
    if (!empty) {
      // A legacy array's cells keep the formats the file gave them.
      if (!engine.holds_spilled_value(m, key) || in_legacy_array(sheet, engine, key)) continue;
      sheet.cells.find_mut(row, col)->style = style;
    } else if (c->style == style && !was_typed(key)) {
      // A cell emptied by input stays stored with its format.
      sheet.erase_cell(row, col);
    }
  }
}

}  // namespace vantreo::session
