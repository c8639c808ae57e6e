/*
 * Turns an operation error into text in two forms, a sentence for people and a compact dump for
 * debugging, and turns an edit kind into its name. Both error forms switch on kind, and kind
 * decides which of the payload members sheet, index, cell and text is read, so a new kind needs a
 * case in both. The name lookup is separate and uses a table indexed by the enumerator's value.
 */
#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::ops {

std::string OpError::display() const {
  switch (kind) {
    // The index is printed as stored, without adding one, so the sheet at position 0 shows as
    // "sheet 0".
    case Kind::SheetNotFound: return fmt::format("sheet {} not found", sheet.index);
    case Kind::SheetIndexOutOfRange: return fmt::format("sheet index {} out of range", index);
    case Kind::FormulaNotRewritable:
      return fmt::format("formula at sheet {}, {} cannot be safely rewritten", sheet.index, model::format_cell_address(cell));
    case Kind::DefinedNameNotRewritable: return fmt::format("defined name {} cannot be safely rewritten", text);
    case Kind::ChartRefNotRewritable: return fmt::format("chart reference in {} cannot be safely rewritten", text);
    case Kind::ChartAnchorNotMovable: return fmt::format("the anchor of {} would leave the sheet grid", text);
    case Kind::ChartNotFound: return fmt::format("no chart frame on this sheet is named {}", text);
    case Kind::ChartFrameShifted:
      return fmt::format(
          "chart frame {} does not hold the chart part and anchor this op was recorded against; its drawing has changed",
          text);
    case Kind::NumFmtTableFull: return "number format table is full";
    // Here text is already the whole message, while the other kinds that use it put a name or a
    // part into a sentence.
    case Kind::InvalidStyle: return text;
  }
  return {};
}

std::string OpError::debug() const {
  switch (kind) {
    case Kind::SheetNotFound: return fmt::format("SheetNotFound({})", sheet.debug());
    case Kind::SheetIndexOutOfRange: return fmt::format("SheetIndexOutOfRange({})", index);
    case Kind::FormulaNotRewritable:
      // Doubled braces are fmt's escape for a literal brace, so the output has a single pair
      // around the fields.
      return fmt::format("FormulaNotRewritable {{ sheet: {}, cell: {} }}", sheet.debug(), model::debug_string(cell));
    case Kind::DefinedNameNotRewritable: return fmt::format("DefinedNameNotRewritable {{ name: {} }}", base::debug_quoted(text));
    case Kind::ChartRefNotRewritable: return fmt::format("ChartRefNotRewritable {{ part: {} }}", base::debug_quoted(text));
    case Kind::ChartAnchorNotMovable: return fmt::format("ChartAnchorNotMovable {{ part: {} }}", base::debug_quoted(text));
    case Kind::ChartNotFound: return fmt::format("ChartNotFound {{ frame: {} }}", base::debug_quoted(text));
    case Kind::ChartFrameShifted: return fmt::format("ChartFrameShifted {{ frame: {} }}", base::debug_quoted(text));
    case Kind::NumFmtTableFull: return "NumFmtTableFull";
    case Kind::InvalidStyle: return fmt::format("InvalidStyle({})", base::debug_quoted(text));
  }
  return {};
}

// The table is indexed by the numeric value of k, so its order has to follow the enumerators:
// value 0 gives SetCell and value 4 gives DeleteColumns. A name put in the wrong place would
// mislabel the kinds after it.
std::string_view edit_kind_name(EditKind k) noexcept {
  static constexpr std::string_view names[] = {
      "SetCell",       "InsertRows",      "DeleteRows",      "InsertColumns", "DeleteColumns",   "SetColumnWidth",
      "SetRowHeight",  "SetFreezePane",   "SetHyperlinks",   "SetColumnStyles", "SetCharts",     "MoveChartFrame",
      "AddMerge",      "RemoveMerge",     "PatchStyle",      "SetNumberFormat", "RestoreFormats", "InsertSheet",
      "RemoveSheet",   "RenameSheet",     "SetDefinedNames", "RestoreSheetName"};
  const auto i = static_cast<std::size_t>(k);
  // A value past the end of the table gives an empty view instead of reading beyond the array.
  return i < std::size(names) ? names[i] : std::string_view();
}

}  // namespace vantreo::ops
