#include <fmt/format.h>

#include "ops/edit_op.hpp"

namespace vantreo::ops {

namespace {

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string OpError::display() const {
  switch (kind) {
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
    case Kind::InvalidStyle: return text;
  }
  return {};
}

std::string OpError::debug() const {
  switch (kind) {
    case Kind::SheetNotFound: return fmt::format("SheetNotFound({})", sheet.debug());
    case Kind::SheetIndexOutOfRange: return fmt::format("SheetIndexOutOfRange({})", index);
    case Kind::FormulaNotRewritable:
      return fmt::format("FormulaNotRewritable {{ sheet: {}, cell: {} }}", sheet.debug(), model::debug_string(cell));
    case Kind::DefinedNameNotRewritable: return fmt::format("DefinedNameNotRewritable {{ name: {} }}", debug_text(text));
    case Kind::ChartRefNotRewritable: return fmt::format("ChartRefNotRewritable {{ part: {} }}", debug_text(text));
    case Kind::ChartAnchorNotMovable: return fmt::format("ChartAnchorNotMovable {{ part: {} }}", debug_text(text));
    case Kind::ChartNotFound: return fmt::format("ChartNotFound {{ frame: {} }}", debug_text(text));
    case Kind::ChartFrameShifted: return fmt::format("ChartFrameShifted {{ frame: {} }}", debug_text(text));
    case Kind::NumFmtTableFull: return "NumFmtTableFull";
    case Kind::InvalidStyle: return fmt::format("InvalidStyle({})", debug_text(text));
  }
  return {};
}

std::string_view edit_kind_name(EditKind k) noexcept {
  static constexpr std::string_view names[] = {
      "SetCell",       "InsertRows",      "DeleteRows",      "InsertColumns", "DeleteColumns",   "SetColumnWidth",
      "SetRowHeight",  "SetFreezePane",   "SetHyperlinks",   "SetColumnStyles", "SetCharts",     "MoveChartFrame",
      "AddMerge",      "RemoveMerge",     "PatchStyle",      "SetNumberFormat", "RestoreFormats", "InsertSheet",
      "RemoveSheet",   "RenameSheet",     "SetDefinedNames", "RestoreSheetName"};
  const auto i = static_cast<std::size_t>(k);
  return i < std::size(names) ? names[i] : std::string_view();
}

}  // namespace vantreo::ops
