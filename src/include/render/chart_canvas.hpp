#pragma once
// Between the sheet renderer and the chart code: where a chart anchor sits in
// sheet pixels, and the canvas through which chart layout appends its drawing
// to the display list under the render's shared drawing budget.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/chart_frame.hpp"
#include "render/display_list.hpp"
#include "render/grid.hpp"

namespace vantreo::render {

// Sheet pixels from the top-left corner of A1.
struct AnchorRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool in_frozen_columns = false;
  bool in_frozen_rows = false;
  friend bool operator==(const AnchorRect&, const AnchorRect&) = default;
};

std::expected<AnchorRect, ChartAnchorFault> anchor_rect(const model::ChartAnchor& anchor, const GridGeometry& grid,
                                                        std::uint32_t frozen_rows, std::uint32_t frozen_cols);

// EMU to pixels: e / 12700 x 4/3.
double emu_to_px(double emu) noexcept;

// One piece of chart text in concrete terms; sizes and spacing in pixels.
struct ResolvedTextStyle {
  std::string family;
  double size = 0;
  double letter_spacing = 0;
  std::uint16_t weight = 400;
  bool italic = false;
  std::string color;
  friend bool operator==(const ResolvedTextStyle&, const ResolvedTextStyle&) = default;
};

// What chart layout asks the canvas to draw; picture pixels at scale 1.
struct ChartDrawOp {
  struct FillRect {
    std::string color;
    double x = 0, y = 0, width = 0, height = 0;
  };
  // (x, y): left edge of the text box and baseline.
  struct Text {
    std::string text;
    ResolvedTextStyle style;
    double x = 0, y = 0, width = 0;
    bool centered = false;
  };
  struct Line {
    std::string color;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, width = 0;
  };
  struct Stroke {
    std::string color;
    double width = 0;
  };
  struct Path {
    std::vector<PathCommand> commands;
    std::string fill;
    std::optional<Stroke> stroke;
  };

  std::variant<FillRect, Text, Line, Path> value;

  ChartDrawOp(FillRect o) : value(std::move(o)) {}  // NOLINT: implicit by design
  ChartDrawOp(Text o) : value(std::move(o)) {}      // NOLINT
  ChartDrawOp(Line o) : value(std::move(o)) {}      // NOLINT
  ChartDrawOp(Path o) : value(std::move(o)) {}      // NOLINT
};

// Display items all charts of one render may append together.
inline constexpr std::uint64_t CHART_OP_BUDGET = 65536;

struct ChartOpBudget {
  std::uint64_t remaining = CHART_OP_BUDGET;
  std::uint64_t max = CHART_OP_BUDGET;
};

enum class ChartCanvasStatus : std::uint8_t { Ok = 0, BudgetExhausted, InvalidGeometry, AllocationFailed };

// One chart's drawing target. The first refusal sticks: every later op is
// refused too, so layout code may stop at the first false.
struct ChartCanvas {
  std::vector<DisplayItem>* items = nullptr;
  ChartOpBudget* budget = nullptr;
  PixelRect clip;  // the visible part of the chart frame, picture pixels
  ChartCanvasStatus status = ChartCanvasStatus::Ok;

  ChartCanvas(std::vector<DisplayItem>& out, ChartOpBudget& shared, PixelRect visible)
      : items(&out), budget(&shared), clip(visible) {}

  // True when the op was taken (appended, or wholly outside the clip).
  bool draw(ChartDrawOp op);
  // Appends an item unchanged for one budget unit (placeholders).
  std::expected<void, DisplayListError> push_item(DisplayItem item);
};

}  // namespace vantreo::render
