#pragma once
// The format of the cells a spill fills.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "calc/engine/graph.hpp"
#include "model/workbook.hpp"

namespace vantreo::session {

// Whether the area holding the cell, as the engine's index of areas finds
// it, is a legacy array's (a file's array formula without the
// dynamic-array mark), which is no spill.
bool in_legacy_array(const model::Sheet& sheet, const calc::EngineState& engine, calc::CellKey key);

// The format a value typed into a cell the sheet does not store would take.
using NewCellStyle = std::function<std::optional<std::uint32_t>(std::uint32_t sheet, std::uint32_t row,
                                                                std::uint32_t col)>;

// Of the cells a recalculation changed, one a spill filled that holds no
// format takes the one a value typed there would take, and one a spill left
// empty that holds just that format is no longer stored: a spill shows as
// typed values would, and leaves nothing once gone. `typed` (any order) are
// the cells the change wrote as input.
void format_spilled_cells(model::WorkbookModel& m, const calc::EngineState& engine,
                          std::span<const model::CellAddress> changed, std::vector<calc::CellKey> typed,
                          const NewCellStyle& style_of);

}  // namespace vantreo::session
