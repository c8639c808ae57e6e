#pragma once
// What ties each model sheet to the source package from open to save, kept
// in step with structural edits; and the display extent of a sheet.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/workbook.hpp"
#include "opc/inventory.hpp"
#include "ops/edit_op.hpp"
#include "read/structure_map.hpp"
#include "read/worksheet.hpp"
#include "render/grid.hpp"

namespace vantreo::session {

struct SheetBookkeeping {
  std::vector<std::optional<std::uint32_t>> origins;        // index into the source's sheet origins
  std::vector<read::SharedStringCells> authored_strings;    // cell -> source shared-string index
  std::vector<std::optional<read::SheetStructureMap>> structure;
  std::vector<std::uint8_t> inserted;                       // 1 for a sheet inserted since the open
  friend bool operator==(const SheetBookkeeping&, const SheetBookkeeping&) = default;
};

void apply_op_to_sheet_names(std::vector<std::string>& names, const ops::EditOp& op);

// Re-keys the authored maps and remaps the run lists for the structural
// operations; returns true when an operation moved cells that a dependent
// part of the source references (the structure-changed condition).
bool track_structure_ops(SheetBookkeeping& book, const opc::PackageInventory* inventory,
                         const std::vector<std::string>& names_before, const std::vector<ops::EditOp>& ops);

// Run-list remapping on one axis with the given extent.
std::vector<read::IndexRun> remap_runs_insert(const std::vector<read::IndexRun>& runs, std::uint32_t at,
                                               std::uint32_t count, std::uint32_t extent);
std::vector<read::IndexRun> remap_runs_delete(const std::vector<read::IndexRun>& runs, std::uint32_t at,
                                               std::uint32_t count, std::uint32_t extent);

struct DisplayRect {
  std::uint32_t start_row = 0, start_col = 0, end_row = 0, end_col = 0;
};

struct DisplayExtent {
  float width = 0;
  float height = 0;
  std::uint32_t rect_row = 0;
  std::uint32_t rect_col = 0;
  float rect_width = 0;
  float rect_height = 0;
  friend bool operator==(const DisplayExtent&, const DisplayExtent&) = default;
};

DisplayExtent display_extent(const std::optional<model::CellRange>& used, const std::optional<DisplayRect>& rect,
                             const render::GridGeometry& grid);

}  // namespace vantreo::session
