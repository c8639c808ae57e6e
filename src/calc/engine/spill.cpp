/*
 * Turns one computed value into the cells it covers and writes them to a sheet. plan_spill charges
 * the evaluation budget and calls build_spill, which lays the values out row by row; write_spill
 * then tests for obstructions, clears what the previous area leaves behind, writes the values and
 * records the range. The ranges recorded in a sheet's array_formulas link one write to the next:
 * they tell an anchor's own old values from foreign ones and show which cells other anchors cover.
 * clear_orphan_spill and release_area take a recorded spill away again. Cell writes go through
 * store_cell_value, so only real changes reach the change lists.
 */
#include "calc/engine/spill.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::calc {
namespace {

using model::CellRange;
using model::CellValue;

// The area a value fills from its anchor. A range to fill is the area, as
// recorded, whatever its size. A result that would cross the sheet's last
// row or column does not spill (`past_edge`). Values go to the first whole
// rows of the area that hold at most kMaxSpillCells cells (`cut`, when that
// is less than the area).
struct SpillArea {
  CellRange area{};
  std::optional<CellRange> cut;
  bool past_edge = false;
  const CellRange& filled() const noexcept { return cut ? *cut : area; }
};

// Width is limited first and height takes what is left, so a cut keeps full rows wherever one row
// fits under the cap. With a cap of 10, an area of 6 rows by 4 columns keeps 4 columns and 10 / 4
// = 2 rows, which is 8 cells.
SpillArea capped(CellRange area) {
  SpillArea out{area};
  const std::uint64_t rr = area.row_count(), rc = area.col_count();
  const std::uint64_t cols = std::min(rc, kMaxSpillCells), rows = std::min(rr, kMaxSpillCells / cols);
  if (rows < rr || cols < rc)
    out.cut = CellRange{area.start, model::cell_ref(static_cast<std::uint32_t>(area.start.row + rows - 1),
                                                    static_cast<std::uint32_t>(area.start.col + cols - 1))};
  return out;
}

// A range to fill decides the area alone, whatever the value's size. Without one, a single value
// takes just the anchor and an array takes its own size from the anchor on.
SpillArea spill_area(std::uint32_t row, std::uint32_t col, const std::optional<CellRange>& fill,
                     const ArrayValue& value) {
  if (fill) {
    const CellRange r = fill->normalized();
    return capped(CellRange{model::cell_ref(r.start.row, r.start.col), model::cell_ref(r.end.row, r.end.col)});
  }
  if (!value.is_array()) return {CellRange{model::cell_ref(row, col), model::cell_ref(row, col)}};
  // An array with no rows or no columns still takes one cell in that direction, which also keeps
  // the rr - 1 and rc - 1 below from wrapping around.
  const std::uint64_t rr = value.rows() == 0 ? 1 : value.rows(), rc = value.cols() == 0 ? 1 : value.cols();
  // The extent is compared with the room left instead of adding it to the anchor first, so a huge
  // array can't overflow the sum. If the last row were 9, an anchor in row 8 would have room for 2
  // rows (1 > 1 fails) but not for 3 (2 > 1).
  if (rr - 1 > model::kLastRow - row || rc - 1 > model::kLastColumn - col) {
    SpillArea out{CellRange{model::cell_ref(row, col), model::cell_ref(row, col)}};
    out.past_edge = true;
    return out;
  }
  return capped(CellRange{model::cell_ref(row, col), model::cell_ref(static_cast<std::uint32_t>(row + rr - 1),
                                                                     static_cast<std::uint32_t>(col + rc - 1))});
}

std::uint64_t text_bytes(const CellValue& v) noexcept { return v.is_text() ? v.as_text().size() : 0; }

bool holds_value(const model::Cell* c) noexcept { return c && !c->value.is_empty(); }

// A spilled cell shows an empty result as the number 0, as a plain cell
// does; only area cells beyond the result stay blank.
CellValue shown_value(CellValue v) {
  if (v.is_empty()) return CellValue::number(0);
  return v;
}

}  // namespace

// Charges nothing itself; plan_spill does that before it calls here. The values come out in
// row-major order over the filled area, the order in which write_spill reads them back. A result
// past the edge gives a single Spill error for the anchor.
SpillPlan build_spill(std::uint32_t row, std::uint32_t col, const std::optional<CellRange>& fill,
                      ArrayValue value) {
  SpillPlan plan;
  const SpillArea where = spill_area(row, col, fill, value);
  plan.area = where.area;
  plan.cut = where.cut;
  if (where.past_edge) {
    plan.values.push_back(CellValue::error(model::CellErrorKind::Spill));
    return plan;
  }
  const std::uint64_t rows = where.filled().row_count(), cols = where.filled().col_count();
  plan.values.reserve(rows * cols);
  switch (value.form()) {
    case ArrayValue::Form::Array: {
      auto& vals = value.mutable_values();
      const std::uint64_t ar = value.rows(), ac = value.cols();
      // A range to fill repeats a one-row result down and a one-column one
      // across; cells beyond the result show #N/A.
      const bool repeats = fill && (ar == 1 || ac == 1);
      for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < cols; ++c) {
          // A direction of length one is pinned to index 0 when a range is filled. A row of 1, 2,
          // 3 filled into 2 rows by 4 columns gives 1, 2, 3, #N/A twice: row 1 reads row 0 again,
          // while column 3 lies beyond the result.
          const std::uint64_t er = fill && ar == 1 ? 0 : r, ec = fill && ac == 1 ? 0 : c;
          const std::uint64_t i = er * ac + ec;
          // Values are moved out only when each is read once. A repeated row or column is read
          // again for later cells, so it has to be copied or those cells would get moved-from
          // values. The test against vals.size() covers an array that stores fewer values than its
          // dimensions promise.
          if (er < ar && ec < ac && i < vals.size())
            plan.values.push_back(shown_value(repeats ? CellValue(vals[i]) : std::move(vals[i])));
          else if (fill)
            plan.values.push_back(CellValue::error(model::CellErrorKind::NA));
          else
            plan.values.emplace_back();
        }
      break;
    }
    case ArrayValue::Form::Scalar:
      // A single value goes into each cell of the filled area.
      plan.values.assign(rows * cols, shown_value(value.scalar_value()));
      break;
    case ArrayValue::Form::Lambda:
      // A function can't be shown in a cell, so each filled cell gets a Value error.
      plan.values.assign(rows * cols, CellValue::error(model::CellErrorKind::Value));
      break;
  }
  return plan;
}

// Returns no plan when a charge is refused or the text size overflows. The charges come before
// build_spill allocates anything, so an oversized fill is turned down before it takes memory.
std::optional<SpillPlan> plan_spill(EvalContext& ctx, std::uint32_t row, std::uint32_t col,
                                    const std::optional<CellRange>& fill, ArrayValue value) {
  const SpillArea where = spill_area(row, col, fill, value);
  // The plan is then a lone error in the anchor, so nothing is charged for it.
  if (where.past_edge) return build_spill(row, col, fill, std::move(value));
  // A spill or array cut at the cap shows its values, listed as limited.
  if (where.cut) ctx.note_cut();
  const std::uint64_t n = where.filled().row_count() * where.filled().col_count();
  std::uint64_t u = 1, t = 0;
  switch (value.form()) {
    case ArrayValue::Form::Array:
      u = value.values().size();
      for (const auto& v : value.values()) t += text_bytes(v);
      break;
    case ArrayValue::Form::Scalar:
      t = text_bytes(value.scalar_value());
      break;
    case ArrayValue::Form::Lambda:
      break;
  }
  // Only cells beyond those the value already has are charged. A row of 3 filled into 6 cells is
  // charged 3; an array spilling at its own size is charged 0. For a single value or a function u
  // stays 1.
  if (!ctx.charge_cells(n > u ? n - u : 0)) return std::nullopt;
  // An empty array would otherwise divide by zero in the next step.
  const std::uint64_t per = std::max<std::uint64_t>(u, 1);
  // The number of times the value may be repeated, rounded up and at least 1, scales its text
  // bytes. With 7 cells and 3 values this gives (7 + 2) / 3 = 3, an upper estimate rather than an
  // exact count.
  const std::uint64_t f = std::max<std::uint64_t>((n + per - 1) / per, 1);
  std::uint64_t bytes;
  // A product too large for 64 bits counts as a limit hit; a wrapped one could pass the charge
  // below as a small number.
  if (__builtin_mul_overflow(t, f, &bytes)) {
    ctx.add_limit_hit();
    return std::nullopt;
  }
  if (!ctx.charge_text_bytes(bytes)) return std::nullopt;
  return build_spill(row, col, fill, std::move(value));
}

// Formula text made of white space alone counts as no formula, so such a cell can be overwritten
// by a spill.
bool holds_formula(const model::Cell& cell) noexcept {
  std::string_view f = cell.formula_text();
  std::size_t pos = 0;
  while (pos < f.size())
    if (!base::is_white_space(base::utf8_next(f, pos))) return true;
  return false;
}

// Returns true only when the stored value really changed, which callers rely on to fill their
// change lists. A sheet index out of range changes nothing.
bool store_cell_value(std::vector<model::Sheet>& sheets, CellKey key, CellValue value) {
  if (key.sheet >= sheets.size()) return false;
  model::Sheet& sheet = sheets[key.sheet];
  const model::Cell* cur = sheet.cells.find(key.row, key.col);
  static const CellValue kEmpty;
  // An absent cell compares as an empty one, so clearing a cell that isn't there creates no entry
  // and reports no change.
  const CellValue& current = cur ? cur->value : kEmpty;
  // Same kind and equal: numbers by value (0 equals -0, NaN equals
  // nothing), texts by bytes.
  if (current == value) return false;
  if (cur) {
    model::Cell* m = sheet.cells.find_mut(key.row, key.col);
    m->value = std::move(value);
    // A cell left with no content is removed from the store. Callers that walk the cells therefore
    // collect their keys first and clear afterwards.
    if (m->is_empty()) sheet.cells.erase(key.row, key.col);
  } else {
    sheet.cells.insert_or_assign(key.row, key.col, model::Cell::constant(std::move(value)));
  }
  return true;
}

// A value already in the cell is kept, so an earlier result stays visible when the budget runs
// out; only a blank cell gets the Num error.
void store_budget_error(std::vector<model::Sheet>& sheets, CellKey key, std::vector<model::CellAddress>& changed) {
  if (key.sheet < sheets.size() && holds_value(sheets[key.sheet].cells.find(key.row, key.col))) return;
  if (store_cell_value(sheets, key, CellValue::error(model::CellErrorKind::Num))) changed.push_back(to_address(key));
}

// A cell with a formula is left as it is, so neither filling nor clearing an area can replace
// another formula's result. A change goes on both lists, unlike a change to the anchor, which
// write_spill puts on `changed` alone.
void store_spill_cell(std::vector<model::Sheet>& sheets, CellKey key, CellValue value,
                      std::vector<model::CellAddress>& changed, std::vector<CellKey>& spill_changed) {
  if (key.sheet >= sheets.size()) return;
  if (const model::Cell* c = sheets[key.sheet].cells.find(key.row, key.col); c && holds_formula(*c)) return;
  if (store_cell_value(sheets, key, std::move(value))) {
    changed.push_back(to_address(key));
    spill_changed.push_back(key);
  }
}

// Decides for one stored cell whether it stops the anchor's spill. An untyped value inside the
// anchor's recorded range is taken as its own earlier output and doesn't block; the same value
// outside that range does, and so does a typed one anywhere. Blank cells never block, and neither
// does the anchor itself.
bool spill_blocked(CellKey anchor, const std::optional<CellRange>& recorded, const model::Sheet& sheet,
                   std::uint32_t row, std::uint32_t col, bool typed) noexcept {
  if (row == anchor.row && col == anchor.col) return false;
  const model::Cell* c = sheet.cells.find(row, col);
  if (!c) return false;
  // A spill never writes a formula, so one inside its old area was typed.
  if (holds_formula(*c)) return true;
  if (c->value.is_empty()) return false;
  return typed || !(recorded && recorded->normalized().contains(row, col));
}

namespace {

// The first recorded range of the sheet that may meet an area starting at
// `row`: those anchored higher than the tallest range reaches end above it.
// Without a state every range is looked at.
model::ArrayFormulaMap::const_iterator first_meeting(const model::Sheet& sheet, std::uint32_t sheet_index,
                                                     std::uint32_t row, const EngineState* state) {
  if (!state) return sheet.array_formulas.begin();
  // With an area starting at row 10 and a reach of 4, the walk begins at row 6. A reach beyond the
  // start row begins at row 0 instead of wrapping. This depends on the bound covering the ranges
  // on record, which is why write_spill reports each range it records.
  const std::uint32_t reach = state->area_rows_bound(sheet_index);
  return sheet.array_formulas.lower_bound(model::CellPos{row > reach ? row - reach : 0, 0});
}

}  // namespace

// Collects the ranges of other anchors that meet the area, so that hold() can answer for single
// cells without walking the map again. Ranges whose anchor the state marks as cycle_filled are
// left out and don't protect their cells.
OtherAreas::OtherAreas(const model::Sheet& sheet, CellKey anchor, const CellRange& area, const EngineState* state) {
  if (sheet.array_formulas.size() < 2) return;
  const CellRange a = area.normalized();
  for (auto it = first_meeting(sheet, anchor.sheet, a.start.row, state); it != sheet.array_formulas.end(); ++it) {
    const auto& [at, array] = *it;
    if (at.row > a.end.row) break;
    if (at.row == anchor.row && at.col == anchor.col) continue;
    if (state && state->cycle_filled(CellKey{anchor.sheet, at.row, at.col})) continue;
    const CellRange r = array.range.normalized();
    if (meets(r, a)) areas_.push_back(r);
  }
}

// Both ranges must be normalized. The ends are inclusive, so rows 1 to 3 and rows 3 to 5 meet in
// row 3 if their columns overlap too.
bool meets(const CellRange& a, const CellRange& b) noexcept {
  return a.start.row <= b.end.row && a.end.row >= b.start.row && a.start.col <= b.end.col && a.end.col >= b.start.col;
}

// Tells whether the recorded range of an anchor still counts as occupied. After a retype it does
// so only while the anchor has a node marked array_call; without a state the record is taken at
// its word.
bool keeps_range(const EngineState* state, CellKey anchor) noexcept {
  if (!state || !state->retyped(anchor)) return true;
  const FormulaNode* node = state->node(anchor);
  return node && node->array_call;
}

// Tests merges, tables and recorded ranges, but not cell contents, which write_spill checks
// afterwards. The anchor's sheet index must be valid, as it is used unchecked.
bool area_taken(const model::WorkbookModel& model, CellKey anchor, const CellRange& area, const EngineState* state) {
  const model::Sheet& sheet = model.sheets[anchor.sheet];
  const CellRange a = area.normalized();
  for (const CellRange& m : sheet.merges)
    if (meets(m.normalized(), a)) return true;
  for (const model::Table& t : model.tables)
    if (t.sheet == anchor.sheet && meets(t.range.normalized(), a)) return true;
  // Ranges start at their anchor: those anchored below the area miss it.
  for (auto it = first_meeting(sheet, anchor.sheet, a.start.row, state); it != sheet.array_formulas.end(); ++it) {
    const auto& [at, array] = *it;
    if (at.row > a.end.row) break;
    if (at.row == anchor.row && at.col == anchor.col) continue;
    const CellRange& range = array.range;
    // A one-cell range covers no more than its own anchor, and the formula there is found later by
    // the cell walk in write_spill.
    if (range.start.same_cell(range.end) || !meets(range.normalized(), a)) continue;
    const CellKey other{anchor.sheet, at.row, at.col};
    // One no run computes never spills again to give way: it holds, as a legacy array does.
    const FormulaNode* node = state ? state->node(other) : nullptr;
    const bool fixed = array.legacy || (node && node->never_computed());
    if (keeps_range(state, other) && (fixed || !yields_to(model, other, anchor))) return true;
  }
  return false;
}

// The comparison is strict, so of two different anchors at most one gives way to the other. When
// the model doesn't use reading order, none does.
bool yields_to(const model::WorkbookModel& model, CellKey holder, CellKey anchor) noexcept {
  return model.spills_in_reading_order && anchor < holder;
}

// Lists the later anchors whose spilled ranges meet the area. Legacy arrays and one-cell ranges
// are left out: the first hold their place and the second have nothing to give up.
std::vector<CellKey> yielding_anchors(const model::WorkbookModel& model, CellKey anchor, const CellRange& area) {
  std::vector<CellKey> out;
  if (!model.spills_in_reading_order || anchor.sheet >= model.sheets.size()) return out;
  const CellRange a = area.normalized();
  if (a.start.same_cell(a.end)) return out;
  for (const auto& [at, array] : model.sheets[anchor.sheet].array_formulas) {
    if (at.row > a.end.row) break;
    const CellKey other{anchor.sheet, at.row, at.col};
    const CellRange r = array.range.normalized();
    if (!(anchor < other) || array.legacy || r.start.same_cell(r.end)) continue;
    if (meets(r, a)) out.push_back(other);
  }
  return out;
}

bool OtherAreas::hold(std::uint32_t row, std::uint32_t col) const noexcept {
  for (const CellRange& r : areas_)
    if (r.contains(row, col)) return true;
  return false;
}

namespace {

// Clears the cells of `area` the anchor spilled: formulas, values typed
// inside, the cells of `written` (sorted) and those of other anchors' areas
// stay. Appends the cells whose value changed to `cleared`.
void clear_spilled(model::WorkbookModel& model, const EngineState& state, CellKey anchor, const CellRange& area,
                   std::span<const CellKey> written, std::vector<CellKey>& cleared) {
  model::Sheet& sheet = model.sheets[anchor.sheet];
  const OtherAreas others(sheet, anchor, area, &state);
  // Keys are gathered before clearing because store_cell_value can erase cells, which would change
  // the store under the running iterator.
  std::vector<CellKey> stale;
  model::CellRangeIter it = sheet.iter_range(area);
  while (const model::CellEntry* e = it.next()) {
    CellKey k{anchor.sheet, e->row(), e->col()};
    // A cell the same edit wrote was typed, whichever of its writes came first.
    if (k == anchor || holds_formula(e->cell) || state.typed_in_spill(k) ||
        std::binary_search(written.begin(), written.end(), k) || others.hold(k.row, k.col))
      continue;
    stale.push_back(k);
  }
  for (const CellKey& k : stale)
    if (store_cell_value(model.sheets, k, CellValue())) cleared.push_back(k);
}

}  // namespace

// Acts only when a range is still recorded for an anchor that no longer holds a formula. The
// anchor's own value is left alone.
void clear_orphan_spill(model::WorkbookModel& model, const EngineState& state, CellKey anchor,
                        std::span<const CellKey> written, std::vector<CellKey>& cleared) {
  if (anchor.sheet >= model.sheets.size()) return;
  model::Sheet& sheet = model.sheets[anchor.sheet];
  const model::CellPos pos{anchor.row, anchor.col};
  const model::ArrayRange* r = sheet.array_formulas.get(pos);
  if (!r) return;
  if (const model::Cell* c = sheet.cells.find(anchor.row, anchor.col); c && holds_formula(*c)) return;
  // Copied out because `r` points into the map entry erased on the next line.
  const CellRange area = r->range.normalized();
  sheet.array_formulas.erase(pos);
  clear_spilled(model, state, anchor, area, written, cleared);
}

// Shrinks an anchor's recorded range to the anchor itself and clears what it had spilled, while
// the formula stays. False means there was nothing to release: no record, or one cell only. True
// says the range shrank, even if no cell value changed.
bool release_area(model::WorkbookModel& model, const EngineState& state, CellKey anchor,
                  std::span<const CellKey> written, std::vector<CellKey>& cleared) {
  if (anchor.sheet >= model.sheets.size()) return false;
  model::Sheet& sheet = model.sheets[anchor.sheet];
  const model::CellPos pos{anchor.row, anchor.col};
  const model::ArrayRange* r = sheet.array_formulas.get(pos);
  if (!r || r->range.start.same_cell(r->range.end)) return false;
  // Copied before the new record replaces the entry `r` points to.
  const CellRange area = r->range.normalized();
  const model::CellRef at = model::cell_ref(anchor.row, anchor.col);
  sheet.array_formulas.insert_or_assign(pos, model::ArrayRange{CellRange{at, at}, false});
  clear_spilled(model, state, anchor, area, written, cleared);
  return true;
}

// The order matters: obstructions are judged against the old record, stale cells are found before
// any write, and the record is replaced last. An early return for lack of budget thus leaves the
// old record and the cells it covers in place, apart from an error in a blank anchor.
void write_spill(model::WorkbookModel& model, CellKey anchor, SpillPlan plan, EvalBudget& run,
                 bool evaluation_limited, std::vector<model::CellAddress>& changed,
                 std::vector<model::CellAddress>& limited, std::vector<CellKey>& spill_changed,
                 EngineState* state) {
  if (anchor.sheet >= model.sheets.size()) return;
  // Without a state no cell counts as typed.
  auto typed = [&](std::uint32_t row, std::uint32_t col) {
    return state && state->typed_in_spill(CellKey{anchor.sheet, row, col});
  };
  const model::CellPos pos{anchor.row, anchor.col};
  std::optional<CellRange> old;
  if (const model::ArrayRange* r = model.sheets[anchor.sheet].array_formulas.get(pos)) old = r->range;

  // Obstruction: a merge, a table or another anchor's range in the way (a
  // legacy array's whatever it holds), or a stored cell; those are visited
  // in row-major order and the first one that obstructs ends the test. A
  // legacy array fills its own range whatever is there.
  CellRange area = plan.area;
  bool blocked_to_anchor = false;
  if (!plan.fixed && area.row_count() * area.col_count() > 1) {
    const model::Sheet& sheet = model.sheets[anchor.sheet];
    bool blocked = area_taken(model, anchor, area, state);
    // What anchors later in reading order spilled gives way, where that
    // order decides.
    std::vector<CellRange> giving_way;
    // The lookup can't return null: the keys were just taken from this same map and nothing has
    // changed it since.
    if (!blocked)
      for (const CellKey& k : yielding_anchors(model, anchor, area))
        giving_way.push_back(sheet.array_formulas.get(model::CellPos{k.row, k.col})->range.normalized());
    model::CellRangeIter it = sheet.iter_range(area);
    while (!blocked) {
      const model::CellEntry* e = it.next();
      if (!e) break;
      // A value inside a range that gives way would look foreign to spill_blocked, as it lies
      // outside this anchor's old range. It blocks only if it was typed; a formula there still
      // takes the normal test and blocks.
      const bool theirs = !giving_way.empty() && !holds_formula(e->cell) &&
                          std::any_of(giving_way.begin(), giving_way.end(),
                                      [&](const CellRange& r) { return r.contains(e->row(), e->col()); });
      blocked = theirs ? typed(e->row(), e->col())
                       : spill_blocked(anchor, old, sheet, e->row(), e->col(), typed(e->row(), e->col()));
    }
    if (blocked) {
      // A blocked spill shrinks to its anchor, which shows a single Spill error, and from here on
      // is handled like any one-cell result.
      area = CellRange{model::cell_ref(anchor.row, anchor.col), model::cell_ref(anchor.row, anchor.col)};
      plan.values.assign(1, CellValue::error(model::CellErrorKind::Spill));
      blocked_to_anchor = true;
    }
  }
  if (state) {
    if (area.start.same_cell(plan.area.start) && area.end.same_cell(plan.area.end))
      state->forget_blocked(anchor);
    else
      state->note_blocked(anchor, plan.area);
  }

  // Stale cells of the previous area, found before anything is written.
  std::vector<CellKey> stale;
  // Nothing can be stale when both corners of the old range lie in the new area. Growing from 3
  // rows to 8 skips the walk; shrinking from 5 to 3 leaves rows 4 and 5 to clear.
  if (old && !(area.contains(old->start.row, old->start.col) && area.contains(old->end.row, old->end.col))) {
    bool ok = true;
    const std::uint64_t first_row = std::min(old->start.row, old->end.row);
    const std::uint64_t last_row = std::max(old->start.row, old->end.row);
    // Charged by height before the walk, on top of one per stored cell visited, so a tall range
    // costs budget even when it is blank. Rows 3 to 7 cost 2 * 4 + 3 = 11.
    const std::uint64_t upfront = 2 * (last_row - first_row) + 3;
    if (run.cells < upfront) {
      ok = false;
    } else {
      run.cells -= upfront;
      const model::Sheet& sheet = model.sheets[anchor.sheet];
      const OtherAreas others(sheet, anchor, *old, state);
      model::CellRangeIter it = sheet.iter_range(old->normalized());
      while (const model::CellEntry* e = it.next()) {
        // Tested before the decrement, since an unsigned counter at zero would wrap to a huge
        // budget.
        if (run.cells == 0) {
          ok = false;
          break;
        }
        --run.cells;
        if (e->row() == anchor.row && e->col() == anchor.col) continue;
        // Cells inside the new area are dealt with by the fill below.
        if (area.contains(e->row(), e->col())) continue;
        if (typed(e->row(), e->col()) || others.hold(e->row(), e->col())) continue;
        stale.push_back(CellKey{anchor.sheet, e->row(), e->col()});
      }
    }
    if (!ok) {
      // The anchor is listed here only if the evaluation wasn't already limited.
      if (!evaluation_limited) limited.push_back(to_address(anchor));
      store_budget_error(model.sheets, anchor, changed);
      return;
    }
  }

  // Formula cells may be among the stale keys; store_spill_cell passes over them.
  for (const CellKey& k : stale) store_spill_cell(model.sheets, k, CellValue(), changed, spill_changed);

  // Past the cap the area's cells keep what they hold.
  const CellRange filled = blocked_to_anchor ? area : plan.cut.value_or(area);
  std::size_t i = 0;
  // The end test stands after the body, so the loop finishes even on the largest index, where a
  // `<=` test could wrap. It needs a start no greater than the end in both directions.
  for (std::uint32_t r = filled.start.row;; ++r) {
    for (std::uint32_t c = filled.start.col;; ++c) {
      CellKey k{anchor.sheet, r, c};
      CellValue v = i < plan.values.size() ? std::move(plan.values[i]) : CellValue();
      ++i;
      // The anchor normally holds the formula, and store_spill_cell would refuse to write there,
      // so its value is stored directly.
      if (r == anchor.row && c == anchor.col) {
        if (store_cell_value(model.sheets, k, std::move(v))) changed.push_back(to_address(k));
      } else {
        store_spill_cell(model.sheets, k, std::move(v), changed, spill_changed);
      }
      if (c == filled.end.col) break;
    }
    if (r == filled.end.row) break;
  }

  // The typed marks have served the tests above. When blocked, `area` is just the anchor, so marks
  // in the wanted area but outside the old range remain and can block the next attempt too.
  if (state) {
    if (old) state->forget_typed_in(anchor.sheet, *old);
    state->forget_typed_in(anchor.sheet, area);
  }
  // The recorded range is the area taken, not the part filled: the anchor alone when blocked, the
  // full area when cut at the cap. A plan that isn't to be recorded drops any earlier range.
  if (plan.record) {
    model.sheets[anchor.sheet].array_formulas.insert_or_assign(pos, model::ArrayRange{area, plan.fixed});
    if (state) state->note_area_rows(anchor.sheet, area);
  } else {
    model.sheets[anchor.sheet].array_formulas.erase(pos);
  }
}

}  // namespace vantreo::calc
