#pragma once
// A kept worksheet part rewritten from its template: modelled children
// regenerated or patched, everything else carried over byte for byte.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "read/package_reader.hpp"
#include "write/cells.hpp"
#include "write/patch.hpp"

namespace vantreo::write {

struct WorksheetRewrite {
  std::string bytes;  // empty when `pieces` holds the part
  std::shared_ptr<const opc::PartPieces> pieces;
  std::optional<std::vector<opc::AttributeList>> relationships;  // set when the hyperlinks were rewritten
};

// `written_rows` (when known) stands in for comparing every cell: none written means the cells are the baseline's.
bool sheet_content_unchanged(const model::Sheet& sheet, const model::Sheet& baseline,
                             const std::vector<std::uint32_t>* written_rows = nullptr);
opc::SpreadsheetResult<WorksheetRewrite> rewrite_worksheet_part(
    const model::Sheet& sheet, const model::WorkbookModel& model, const model::Sheet* baseline,
    const read::SheetOrigin& origin, const read::SourcePackage& source, const read::SharedStringCells* authored,
    const SharedStringIdentityPlan* plan, const SheetStructureMap* structure,
    const std::vector<std::uint32_t>* written_rows = nullptr, bool string_positions_kept = false,
    bool as_pieces = false, const SourceIndexes* indexes = nullptr, std::optional<bool> tab_selected = std::nullopt,
    std::optional<std::uint32_t> dynamic_cm = std::nullopt);
// Whether the first view of a sheetViews element selects its sheet's tab
// (`tab_selected` above rewrites that view's flag).
opc::SpreadsheetResult<bool> sheet_views_select_tab(std::string_view views);
std::uint64_t worksheet_child_order(std::string_view local);
std::uint64_t sheet_view_child_order(std::string_view local);

}  // namespace vantreo::write
