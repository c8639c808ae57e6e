#pragma once
// Per-chart drawing handle: every shape of a chart goes through it so that
// the first refusal stops the chart.
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "render/chart_canvas.hpp"

namespace vantreo::chart_draw {

struct ChartPainter {
  render::ChartCanvas* canvas = nullptr;
  std::uint64_t ops_left = 100000;
  // The chart's left and right edges, which whole texts stay inside.
  double left = -std::numeric_limits<double>::infinity(), right = std::numeric_limits<double>::infinity();

  bool ok() const noexcept { return ops_left > 0 && canvas->status == render::ChartCanvasStatus::Ok; }
  void rect(std::string_view color, double x, double y, double w, double h);
  void line(std::string_view color, double x1, double y1, double x2, double y2, double width);
  void path(std::vector<render::PathCommand> commands, std::string_view fill, std::string_view stroke = {},
            double stroke_width = 0);
  // Baseline y; the box starts at x with width w.
  void text(std::string_view text, const render::ResolvedTextStyle& style, bool centered, double x, double y,
            double w);
  // One line drawn whole: its box grows to the line's estimated width (about
  // the box's centre when centred) and moves inside the chart's edges; a line
  // wider than the chart is shortened with an ellipsis, never cut mid-glyph.
  void whole_text(std::string_view text, const render::ResolvedTextStyle& style, bool centered, double x, double y,
                  double w);
  // The box width whole_text gives a line.
  static double whole_width(std::string_view text, const render::ResolvedTextStyle& style);

 private:
  bool take();
  void submit(render::ChartDrawOp op);
};

}  // namespace vantreo::chart_draw
