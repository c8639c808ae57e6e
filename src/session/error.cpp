#include "session/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace vantreo::session {

namespace {

// The short name of the CRDT update encoding in the two decoder texts.
constexpr std::string_view kUpdateEncoding = "yrs";

std::string scale_text(float s) {
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string anchor_fault_text(ChartAnchorFault fault) {
  switch (fault) {
    case ChartAnchorFault::CellOutOfBounds: return "anchor cell is outside the worksheet grid";
    case ChartAnchorFault::NegativeOffset: return "anchor has a negative cell offset or position";
    case ChartAnchorFault::NonPositiveExtent: return "anchor extent must be positive";
    case ChartAnchorFault::InvertedCorners: return "anchor corners are inverted or coincident";
    case ChartAnchorFault::OutsideGrid: return "anchor extends beyond the worksheet grid";
    case ChartAnchorFault::NonFinite: return "anchor does not resolve to finite pixel geometry";
  }
  return {};
}

std::string DisplayListError::display() const {
  switch (kind) {
    case Kind::ChartSourceUnavailable: return fmt::format("cannot render chart {}: source part is unavailable", part);
    case Kind::ChartPartMissing: return fmt::format("cannot render chart {}: package part is missing", part);
    case Kind::ChartParseFailed: return fmt::format("cannot render chart {}: chart data is invalid", part);
    case Kind::UnsupportedChartFamily: return fmt::format("cannot render chart {}: {} charts are unsupported", part, detail);
    case Kind::UnsupportedChartFeature: return fmt::format("cannot render chart {}: {} is unsupported", part, detail);
    case Kind::InvalidChartAnchor:
      return fmt::format("cannot render chart {} at anchor {}: {}", part, anchor_index, anchor_fault_text(fault));
    case Kind::InvalidChartGeometry: return fmt::format("cannot render chart {}: geometry is invalid", part);
    case Kind::ChartOpBudgetExceeded: return fmt::format("chart rendering exceeds the {}-operation frame limit", max);
    case Kind::DisplayListAllocationFailed: return "chart display-list allocation failed";
  }
  return {};
}

std::string_view kind_name(WorkbookErrorKind kind) noexcept {
  static constexpr std::string_view names[] = {
      "Package", "CollaborativeState", "InvalidClientId", "ClientIdConflict", "InvalidStateVector",
      "InvalidUpdate", "CollaborationDataTooLarge", "CollaborationPendingUpdatesTooMany", "NotCollaborative",
      "CollaborativeStructureOperation", "CollaborativeStructureChanged", "Spreadsheet", "Operation", "NoSheets",
      "DuplicatePart", "SheetOutOfRange", "CellOutOfRange", "InvalidOperation", "InvalidRequest",
      "ChartFrameShifted", "ProposalNotFound", "StaleProposal", "RangeTooLarge", "InvalidViewport",
      "DisplayTooLarge", "DisplayList", "InvalidScale", "RenderTooLarge", "RenderAreaTooLarge", "Raster",
  };
  return names[static_cast<std::size_t>(kind)];
}

WorkbookError WorkbookError::spreadsheet(opc::SpreadsheetError e) {
  WorkbookError w; w.kind = WorkbookErrorKind::Spreadsheet; w.wrapped = std::move(e); return w;
}
WorkbookError WorkbookError::operation(ops::OpError e) {
  WorkbookError w; w.kind = WorkbookErrorKind::Operation; w.wrapped = std::move(e); return w;
}
WorkbookError WorkbookError::display_list(DisplayListError e) {
  WorkbookError w; w.kind = WorkbookErrorKind::DisplayList; w.wrapped = std::move(e); return w;
}

std::string WorkbookError::display() const {
  using K = WorkbookErrorKind;
  switch (kind) {
    case K::Package: return text;
    case K::CollaborativeState: return fmt::format("invalid collaborative workbook state: {}", text);
    case K::InvalidClientId: return fmt::format("collaboration client ID {} exceeds {}", a, b);
    case K::ClientIdConflict:
      return fmt::format("collaboration client ID {} conflicts with the workbook bootstrap ID", a);
    case K::InvalidStateVector: return fmt::format("invalid {} v1 state vector: {}", kUpdateEncoding, text);
    case K::InvalidUpdate: return fmt::format("invalid {} v1 update: {}", kUpdateEncoding, text);
    case K::CollaborationDataTooLarge:
      return fmt::format("collaboration payload is {} bytes, exceeds the {}-byte limit", a, b);
    case K::CollaborationPendingUpdatesTooMany:
      return fmt::format("collaboration has {} unresolved updates, exceeds the {}-update limit", a, b);
    case K::NotCollaborative: return "remote updates require a collaborative workbook";
    case K::CollaborativeStructureOperation: return "structural operations are unavailable in collaborative mode";
    case K::CollaborativeStructureChanged: return "remote update changes the frozen workbook structure";
    case K::Spreadsheet:
      if (auto* e = std::get_if<opc::SpreadsheetError>(&wrapped)) return e->display();
      return {};
    case K::Operation:
      if (auto* e = std::get_if<ops::OpError>(&wrapped)) return e->display();
      return {};
    case K::NoSheets: return "workbook has no sheets";
    case K::DuplicatePart: return fmt::format("duplicate package part: {}", text);
    case K::SheetOutOfRange: return fmt::format("sheet {} out of range", a);
    case K::CellOutOfRange:
      return fmt::format("cell row {}, column {} is out of range", std::uint64_t(cell.row) + 1,
                         std::uint64_t(cell.col) + 1);
    case K::InvalidOperation: return text;
    case K::InvalidRequest: return fmt::format("malformed request: {}", text);
    case K::ChartFrameShifted:
      return fmt::format(
          "chart frame {} does not hold the chart part and anchor this op was recorded against; its drawing has "
          "changed",
          text);
    case K::ProposalNotFound: return fmt::format("no proposal {}", text);
    case K::StaleProposal: {
      std::string out = "stale: ";
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ", ";
        model::append_cell_address(out, cells[i].cell);
      }
      return out;
    }
    case K::RangeTooLarge: return fmt::format("range {}x{} exceeds the {}-cell copy cap", a, b, c);
    case K::InvalidViewport: return "viewport must have finite positive dimensions";
    case K::DisplayTooLarge:
      return fmt::format("requested viewport spans {} cells, exceeds the {}-cell display-list cap", a, b);
    case K::DisplayList:
      if (auto* e = std::get_if<DisplayListError>(&wrapped)) return e->display();
      return {};
    case K::InvalidScale: return fmt::format("scale must be a positive number, got {}", scale_text(scale));
    case K::RenderTooLarge:
      return fmt::format("requested render is {}x{}px, exceeds the {}px per-side cap; narrow the range or lower scale",
                         a, b, c);
    case K::RenderAreaTooLarge:
      return fmt::format(
          "requested render is {}x{}px, exceeds the {}-pixel allocation cap; narrow the range or lower scale", a, b,
          c);
    case K::Raster: return text;
  }
  return {};
}

std::string WorkbookError::debug() const {
  using K = WorkbookErrorKind;
  auto name = kind_name(kind);
  switch (kind) {
    case K::NotCollaborative: case K::CollaborativeStructureOperation: case K::CollaborativeStructureChanged:
    case K::NoSheets: case K::InvalidViewport:
      return std::string(name);
    case K::InvalidClientId: return fmt::format("{} {{ client_id: {}, max: {} }}", name, a, b);
    case K::ClientIdConflict: return fmt::format("{}({})", name, a);
    case K::CollaborationDataTooLarge: return fmt::format("{} {{ bytes: {}, max: {} }}", name, a, b);
    case K::CollaborationPendingUpdatesTooMany: return fmt::format("{} {{ updates: {}, max: {} }}", name, a, b);
    case K::Spreadsheet:
      if (auto* e = std::get_if<opc::SpreadsheetError>(&wrapped)) return fmt::format("{}({})", name, e->debug());
      return std::string(name);
    case K::Operation:
      if (auto* e = std::get_if<ops::OpError>(&wrapped)) return fmt::format("{}({})", name, e->debug());
      return std::string(name);
    case K::DisplayList: return fmt::format("{}({:?})", name, display());
    case K::SheetOutOfRange: return fmt::format("{}(SheetId({}))", name, a);
    case K::CellOutOfRange: return fmt::format("{}({})", name, model::debug_string(cell));
    case K::ChartFrameShifted: return fmt::format("{} {{ frame: {:?} }}", name, text);
    case K::StaleProposal: {
      std::string out = fmt::format("{}([", name);
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ", ";
        out += model::debug_string(cells[i]);
      }
      return out + "])";
    }
    case K::RangeTooLarge: return fmt::format("{} {{ rows: {}, cols: {}, max: {} }}", name, a, b, c);
    case K::DisplayTooLarge: return fmt::format("{} {{ cells: {}, max: {} }}", name, a, b);
    case K::InvalidScale: return fmt::format("{}({})", name, scale_text(scale));
    case K::RenderTooLarge: return fmt::format("{} {{ width: {}, height: {}, max: {} }}", name, a, b, c);
    case K::RenderAreaTooLarge: return fmt::format("{} {{ width: {}, height: {}, max_pixels: {} }}", name, a, b, c);
    default: return fmt::format("{}({:?})", name, text);
  }
}

}  // namespace vantreo::session
