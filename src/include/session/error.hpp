#pragma once
// The one error type that leaves the workbook facade.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "model/address.hpp"
#include "opc/error.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::session {

// Why a chart anchor has no pixel geometry (kinds in their fixed order).
enum class ChartAnchorFault : std::uint8_t {
  CellOutOfBounds = 0, NegativeOffset, NonPositiveExtent, InvertedCorners, OutsideGrid, NonFinite,
};
std::string anchor_fault_text(ChartAnchorFault fault);

// Chart rendering failures, wrapped by WorkbookError::DisplayList.
struct DisplayListError {
  enum class Kind : std::uint8_t {
    ChartSourceUnavailable = 0, ChartPartMissing, ChartParseFailed, UnsupportedChartFamily,
    UnsupportedChartFeature, InvalidChartAnchor, InvalidChartGeometry, ChartOpBudgetExceeded,
    DisplayListAllocationFailed,
  };
  Kind kind = Kind::ChartSourceUnavailable;
  std::string part;
  std::string detail;  // family or feature
  std::uint64_t anchor_index = 0;
  ChartAnchorFault fault = ChartAnchorFault::CellOutOfBounds;
  std::uint64_t max = 0;
  std::string display() const;
  friend bool operator==(const DisplayListError&, const DisplayListError&) = default;
};

enum class WorkbookErrorKind : std::uint8_t {
  Package = 0, CollaborativeState, InvalidClientId, ClientIdConflict, InvalidStateVector, InvalidUpdate,
  CollaborationDataTooLarge, CollaborationPendingUpdatesTooMany, NotCollaborative, CollaborativeStructureOperation,
  CollaborativeStructureChanged, Spreadsheet, Operation, NoSheets, DuplicatePart, SheetOutOfRange, CellOutOfRange,
  InvalidOperation, InvalidRequest, ChartFrameShifted, ProposalNotFound, StaleProposal, RangeTooLarge,
  InvalidViewport, DisplayTooLarge, DisplayList, InvalidScale, RenderTooLarge, RenderAreaTooLarge, Raster,
};

std::string_view kind_name(WorkbookErrorKind kind) noexcept;

struct WorkbookError {
  WorkbookErrorKind kind = WorkbookErrorKind::InvalidOperation;
  std::string text;               // every kind with a text or a frame/part name
  std::uint64_t a = 0;            // client_id, bytes, updates, rows, cells, width, sheet index
  std::uint64_t b = 0;            // max, cols, height, cell column
  std::uint64_t c = 0;            // max (RangeTooLarge, RenderTooLarge), max_pixels
  float scale = 0.0f;             // InvalidScale
  model::CellRef cell{};          // CellOutOfRange
  std::vector<model::CellAddress> cells;  // StaleProposal
  std::variant<std::monostate, opc::SpreadsheetError, ops::OpError, DisplayListError> wrapped;

  static WorkbookError package(std::string t) { return with_text(WorkbookErrorKind::Package, std::move(t)); }
  static WorkbookError collaborative_state(std::string t) {
    return with_text(WorkbookErrorKind::CollaborativeState, std::move(t));
  }
  static WorkbookError invalid_client_id(std::uint64_t id, std::uint64_t max) {
    return numbers(WorkbookErrorKind::InvalidClientId, id, max);
  }
  static WorkbookError client_id_conflict(std::uint64_t id) { return numbers(WorkbookErrorKind::ClientIdConflict, id); }
  static WorkbookError invalid_state_vector(std::string t) {
    return with_text(WorkbookErrorKind::InvalidStateVector, std::move(t));
  }
  static WorkbookError invalid_update(std::string t) { return with_text(WorkbookErrorKind::InvalidUpdate, std::move(t)); }
  static WorkbookError data_too_large(std::uint64_t bytes, std::uint64_t max) {
    return numbers(WorkbookErrorKind::CollaborationDataTooLarge, bytes, max);
  }
  static WorkbookError pending_updates_too_many(std::uint64_t n, std::uint64_t max) {
    return numbers(WorkbookErrorKind::CollaborationPendingUpdatesTooMany, n, max);
  }
  static WorkbookError of(WorkbookErrorKind k) { WorkbookError e; e.kind = k; return e; }
  static WorkbookError spreadsheet(opc::SpreadsheetError e);
  static WorkbookError operation(ops::OpError e);
  static WorkbookError display_list(DisplayListError e);
  static WorkbookError duplicate_part(std::string name) { return with_text(WorkbookErrorKind::DuplicatePart, std::move(name)); }
  static WorkbookError sheet_out_of_range(std::uint32_t index) { return numbers(WorkbookErrorKind::SheetOutOfRange, index); }
  static WorkbookError cell_out_of_range(std::uint32_t row, std::uint32_t col) {
    WorkbookError e; e.kind = WorkbookErrorKind::CellOutOfRange; e.cell = model::cell_ref(row, col); return e;
  }
  static WorkbookError cell_out_of_range(const model::CellRef& ref) {
    WorkbookError e; e.kind = WorkbookErrorKind::CellOutOfRange; e.cell = ref; return e;
  }
  static WorkbookError invalid_operation(std::string t) {
    return with_text(WorkbookErrorKind::InvalidOperation, std::move(t));
  }
  static WorkbookError invalid_request(std::string t) { return with_text(WorkbookErrorKind::InvalidRequest, std::move(t)); }
  static WorkbookError chart_frame_shifted(std::string frame) {
    return with_text(WorkbookErrorKind::ChartFrameShifted, std::move(frame));
  }
  static WorkbookError proposal_not_found(std::string id) {
    return with_text(WorkbookErrorKind::ProposalNotFound, std::move(id));
  }
  static WorkbookError stale_proposal(std::vector<model::CellAddress> cells) {
    WorkbookError e; e.kind = WorkbookErrorKind::StaleProposal; e.cells = std::move(cells); return e;
  }
  static WorkbookError range_too_large(std::uint64_t rows, std::uint64_t cols, std::uint64_t max) {
    return numbers(WorkbookErrorKind::RangeTooLarge, rows, cols, max);
  }
  static WorkbookError display_too_large(std::uint64_t cells, std::uint64_t max) {
    return numbers(WorkbookErrorKind::DisplayTooLarge, cells, max);
  }
  static WorkbookError invalid_scale(float s) { WorkbookError e; e.kind = WorkbookErrorKind::InvalidScale; e.scale = s; return e; }
  static WorkbookError render_too_large(std::uint32_t w, std::uint32_t h, std::uint32_t max) {
    return numbers(WorkbookErrorKind::RenderTooLarge, w, h, max);
  }
  static WorkbookError render_area_too_large(std::uint32_t w, std::uint32_t h, std::uint64_t max_pixels) {
    return numbers(WorkbookErrorKind::RenderAreaTooLarge, w, h, max_pixels);
  }
  static WorkbookError raster(std::string t) { return with_text(WorkbookErrorKind::Raster, std::move(t)); }

  // The message text (used as the Python exception message).
  std::string display() const;
  // Kind name with fields, for diagnostics.
  std::string debug() const;
  friend bool operator==(const WorkbookError&, const WorkbookError&) = default;

 private:
  static WorkbookError with_text(WorkbookErrorKind k, std::string t) {
    WorkbookError e; e.kind = k; e.text = std::move(t); return e;
  }
  static WorkbookError numbers(WorkbookErrorKind k, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
    WorkbookError e; e.kind = k; e.a = a; e.b = b; e.c = c; return e;
  }
};

template <class T>
using Result = std::expected<T, WorkbookError>;

inline std::unexpected<WorkbookError> fail(WorkbookError e) { return std::unexpected(std::move(e)); }

}  // namespace vantreo::session
