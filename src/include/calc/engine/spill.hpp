#pragma once
// Storing formula results into the model: single values, budget markers,
// and array results spread over a spill area anchored at their formula.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "calc/engine/graph.hpp"
#include "calc/eval/array_value.hpp"
#include "calc/eval/context.hpp"
#include "model/address.hpp"
#include "model/cell_value.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

// The most cells one spill area may hold.
inline constexpr std::uint64_t kMaxSpillCells = 262'144;

// One value per cell of `area`, row-major; the area starts at the anchor.
struct SpillPlan {
  std::vector<model::CellValue> values;
  model::CellRange area{};
  // False for a formula typed over an anchor that no longer spills: the
  // earlier area is cleared and the sheet stops recording a range for it.
  bool record = true;
  // A legacy array filling its recorded range: nothing obstructs it, and
  // the range stays what it is.
  bool fixed = false;
  // Set when `area` holds more than kMaxSpillCells cells: the part of it,
  // from the anchor, that `values` cover. The anchor keeps the whole area.
  std::optional<model::CellRange> cut;
};

// The area and values of a spill; consumes the value, charges nothing. With
// `fill`, the result fills that range exactly, as a legacy array fills the
// range it was entered over: one value fills it all, a one-row result
// repeats down and a one-column result across, values beyond the range are
// cut and cells beyond the result show #N/A. Values are given to at most
// kMaxSpillCells cells of the area (`cut`), whatever its size.
SpillPlan build_spill(std::uint32_t row, std::uint32_t col, const std::optional<model::CellRange>& fill,
                      ArrayValue value);
// Charges the cells and text the spill adds to the context's budgets, then
// builds it; none when a charge failed (the context then counts the hit).
std::optional<SpillPlan> plan_spill(EvalContext& ctx, std::uint32_t row, std::uint32_t col,
                                    const std::optional<model::CellRange>& fill, ArrayValue value);

// Formula text that is not blank once white space is trimmed.
bool holds_formula(const model::Cell& cell) noexcept;

// Stores one value; true when the stored value changed. A cell left blank
// is removed, a missing one created.
bool store_cell_value(std::vector<model::Sheet>& sheets, CellKey key, model::CellValue value);
// "#NUM!" into a cell that holds no value.
void store_budget_error(std::vector<model::Sheet>& sheets, CellKey key, std::vector<model::CellAddress>& changed);
// One cell of a spill area other than the anchor; a formula cell keeps its value.
void store_spill_cell(std::vector<model::Sheet>& sheets, CellKey key, model::CellValue value,
                      std::vector<model::CellAddress>& changed, std::vector<CellKey>& spill_changed);
// Whether a cell of a new spill area obstructs it: a formula anywhere, a
// value outside the anchor's previous area, or inside it a value the user
// typed there (`typed`) rather than one the spill wrote.
bool spill_blocked(CellKey anchor, const std::optional<model::CellRange>& recorded, const model::Sheet& sheet,
                   std::uint32_t row, std::uint32_t col, bool typed = false) noexcept;

// Whether two ranges, each normalized, share a cell.
bool meets(const model::CellRange& a, const model::CellRange& b) noexcept;
// Whether an anchor keeps its recorded range through the run: all but a
// formula typed over it that no longer spills.
bool keeps_range(const EngineState* state, CellKey anchor) noexcept;
// Whether a spill area of more than one cell is taken whatever its cells
// hold: it meets a merged range, a table, a legacy array's range, or the
// recorded range of another anchor that keeps it and does not yield to this
// one or never spills again (the holder keeps its cells; a newcomer is
// blocked).
bool area_taken(const model::WorkbookModel& model, CellKey anchor, const model::CellRange& area,
                const EngineState* state);
// Whether the spill of `holder` gives way to that of `anchor` where their
// areas meet: only where the workbook has spills decided by reading order
// (WorkbookModel::spills_in_reading_order), and `anchor` comes first.
bool yields_to(const model::WorkbookModel& model, CellKey holder, CellKey anchor) noexcept;
// Where reading order decides: the anchors after `anchor` in reading order
// (not legacy arrays) whose recorded ranges of more than one cell meet
// `area`, in key order; none otherwise.
std::vector<CellKey> yielding_anchors(const model::WorkbookModel& model, CellKey anchor, const model::CellRange& area);

// The recorded areas of other anchors meeting an area, whose values there
// are theirs: a clearing of the area passes over them. An anchor left on a
// cycle holds nothing in its cleared area, so it is not among them.
class OtherAreas {
 public:
  OtherAreas(const model::Sheet& sheet, CellKey anchor, const model::CellRange& area, const EngineState* state);
  bool hold(std::uint32_t row, std::uint32_t col) const noexcept;

 private:
  std::vector<model::CellRange> areas_;
};

// An anchor whose cell no longer holds a formula: its spilled values are
// cleared (formulas, values typed inside and the cells of `written`, sorted,
// stay) and its range dropped. The cells whose value changed are appended
// to `cleared`.
void clear_orphan_spill(model::WorkbookModel& model, const EngineState& state, CellKey anchor,
                        std::span<const CellKey> written, std::vector<CellKey>& cleared);

// An anchor that starts over as a full recalculation from its formula starts
// it (a formula typed over it, or one on a cycle through spills): its
// recorded range becomes the anchor alone, no longer a legacy array's, and
// what it spilled is cleared as for an orphan. False when it held no more
// than itself.
bool release_area(model::WorkbookModel& model, const EngineState& state, CellKey anchor,
                  std::span<const CellKey> written, std::vector<CellKey>& cleared);

// Writes a spill for the anchor: obstruction test, clearing of the stale
// part of its previous area (charged to the run budget; typed values
// stay), the values, and the new recorded range. `limited` gets the anchor
// when clearing runs out of budget and the evaluation did not already list
// it. `state`, when given, tells typed cells from spilled ones.
void write_spill(model::WorkbookModel& model, CellKey anchor, SpillPlan plan, EvalBudget& run,
                 bool evaluation_limited, std::vector<model::CellAddress>& changed,
                 std::vector<model::CellAddress>& limited, std::vector<CellKey>& spill_changed,
                 EngineState* state = nullptr);

}  // namespace vantreo::calc
