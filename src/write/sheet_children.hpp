/*
 * Each writer appends to the string it is given and leaves earlier content alone, so a caller
 * builds a sheet by calling them in schema order. Hyperlinks must be planned before they are
 * written, as the writer takes the ids from the plan.
 */
#pragma once
// Writers of the modelled worksheet children: pane, merges, hyperlinks with
// their relationships, column widths, sheetData, and whole new worksheets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/workbook.hpp"
#include "opc/relationships.hpp"
#include "write/cells.hpp"

namespace vantreo::write {

// The relationships are the complete new list for the sheet: existing ones of other types first,
// then one per external link. An id is empty for a link without an external target.
struct HyperlinkRelationshipPlan {
  std::vector<std::optional<std::string>> ids;  // one per hyperlink
  std::vector<opc::AttributeList> relationships;
};

void write_freeze_pane(std::string& out, const model::FreezePane& pane);
void write_sheet_views(std::string& out, const model::FreezePane& pane);
void write_merge_cells(std::string& out, const std::vector<model::CellRange>& merges);
HyperlinkRelationshipPlan plan_hyperlink_relationships(const std::vector<model::Hyperlink>& links,
                                                       const std::vector<opc::AttributeList>& existing,
                                                       std::string_view hyperlink_type);
void write_hyperlinks(std::string& out, const std::vector<model::Hyperlink>& links,
                      const std::vector<std::optional<std::string>>& ids,
                      const std::optional<opc::AttributeEntry>& ns_declaration);
void write_width_col(std::string& out, std::uint32_t col, double width);
void write_cols_from_widths(std::string& out, const model::Sheet& sheet);
// Gives an empty string, not an empty element, when the sheet has no column widths.
std::string build_cols_from_widths(const model::Sheet& sheet);
// With `carried` null, a row is written only if it has a cell or a height.
void write_sheet_data(std::string& out, const model::Sheet& sheet, const model::WorkbookModel& model,
                      const read::SharedStringCells* authored, const SharedStringIdentityPlan* plan,
                      const ArrayMarks& array_marks = {}, const CarriedAttributes* carried = nullptr);
std::string write_new_worksheet(const model::Sheet& sheet, const model::WorkbookModel& model, std::string_view main_ns,
                                std::string_view rel_ns, const HyperlinkRelationshipPlan& links,
                                const SharedStringIdentityPlan* plan, std::optional<std::uint32_t> dynamic_cm);

}  // namespace vantreo::write
