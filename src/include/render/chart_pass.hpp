#pragma once
// The hook through which the chart driver draws a view's charts into the
// display list. The renderer does not link the chart code: the driver is
// installed at start-up, and without it every chart in view is a placeholder.
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "model/chart_frame.hpp"
#include "render/chart_canvas.hpp"
#include "render/display_list.hpp"
#include "render/grid.hpp"

namespace vantreo::session {
class WorkbookSession;
}

namespace vantreo::render {

struct ChartPassInput {
  std::vector<DisplayItem>& items;  // appended to
  const std::vector<model::ChartFrame>& frames;
  const GridGeometry& grid;
  PixelRect view;  // sheet position and picture size
  std::uint32_t frozen_rows = 0;
  std::uint32_t frozen_cols = 0;
  const session::WorkbookSession* session = nullptr;  // null outside a workbook
  std::string_view sheet_name;
};

using ChartPassFn = std::expected<void, DisplayListError> (*)(const ChartPassInput& input);

// Process-wide driver; null restores the placeholder pass.
void install_chart_pass(ChartPassFn fn) noexcept;
ChartPassFn installed_chart_pass() noexcept;

// Places each frame in view and draws the grey box of a chart that is not
// drawn; the pass used when no driver is installed.
std::expected<void, DisplayListError> placeholder_chart_pass(const ChartPassInput& input);

// Where a frame lies in the picture and which part of it shows.
struct ChartPlacement {
  double x = 0, y = 0, width = 0, height = 0;  // picture pixels
  PixelRect clip;
};
std::optional<ChartPlacement> place_chart(const AnchorRect& rect, const GridGeometry& grid, const PixelRect& view,
                                          std::uint32_t frozen_rows, std::uint32_t frozen_cols);

// The "#f2f2f2" box with a "#bfbfbf" outline of a chart that cannot be drawn.
std::expected<void, DisplayListError> push_chart_placeholder(ChartCanvas& canvas, const ChartPlacement& at);

}  // namespace vantreo::render
