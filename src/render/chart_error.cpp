#include "render/chart_error.hpp"

#include <fmt/format.h>

#include <array>

namespace vantreo::render {

namespace {

constexpr std::array<std::string_view, 6> kFaultTexts = {
    "anchor cell is outside the worksheet grid",     "anchor has a negative cell offset or position",
    "anchor extent must be positive",                "anchor corners are inverted or coincident",
    "anchor extends beyond the worksheet grid",      "anchor does not resolve to finite pixel geometry",
};
constexpr std::array<std::string_view, 6> kFaultNames = {
    "CellOutOfBounds", "NegativeOffset", "NonPositiveExtent", "InvertedCorners", "OutsideGrid", "NonFinite",
};

}  // namespace

std::string_view chart_anchor_fault_text(ChartAnchorFault fault) noexcept {
  auto i = std::size_t(fault);
  return i < kFaultTexts.size() ? kFaultTexts[i] : std::string_view{};
}

std::string_view chart_anchor_fault_name(ChartAnchorFault fault) noexcept {
  auto i = std::size_t(fault);
  return i < kFaultNames.size() ? kFaultNames[i] : std::string_view{};
}

std::string DisplayListError::display() const {
  switch (kind) {
    case Kind::ChartSourceUnavailable: return fmt::format("cannot render chart {}: source part is unavailable", part);
    case Kind::ChartPartMissing: return fmt::format("cannot render chart {}: package part is missing", part);
    case Kind::ChartParseFailed: return fmt::format("cannot render chart {}: chart data is invalid", part);
    case Kind::UnsupportedChartFamily: return fmt::format("cannot render chart {}: {} charts are unsupported", part, detail);
    case Kind::UnsupportedChartFeature: return fmt::format("cannot render chart {}: {} is unsupported", part, detail);
    case Kind::InvalidChartAnchor:
      return fmt::format("cannot render chart {} at anchor {}: {}", part, anchor_index, chart_anchor_fault_text(fault));
    case Kind::InvalidChartGeometry: return fmt::format("cannot render chart {}: geometry is invalid", part);
    case Kind::ChartOpBudgetExceeded: return fmt::format("chart rendering exceeds the {}-operation frame limit", max);
    case Kind::DisplayListAllocationFailed: return "chart display-list allocation failed";
  }
  return {};
}

}  // namespace vantreo::render
