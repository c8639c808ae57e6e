#pragma once
// The failures of the chart pass that end a render, and why a chart anchor
// has no pixel geometry. The workbook facade reports these same values.
#include <cstdint>
#include <string>
#include <string_view>

namespace vantreo::render {

// Why a chart anchor has no pixel geometry (kinds in their fixed order).
enum class ChartAnchorFault : std::uint8_t {
  CellOutOfBounds = 0, NegativeOffset, NonPositiveExtent, InvertedCorners, OutsideGrid, NonFinite,
};
std::string_view chart_anchor_fault_text(ChartAnchorFault fault) noexcept;
std::string_view chart_anchor_fault_name(ChartAnchorFault fault) noexcept;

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

  static DisplayListError budget_exceeded(std::uint64_t max) {
    DisplayListError e; e.kind = Kind::ChartOpBudgetExceeded; e.max = max; return e;
  }
  static DisplayListError allocation_failed() {
    DisplayListError e; e.kind = Kind::DisplayListAllocationFailed; return e;
  }
  // The message text.
  std::string display() const;
  friend bool operator==(const DisplayListError&, const DisplayListError&) = default;
};

}  // namespace vantreo::render
