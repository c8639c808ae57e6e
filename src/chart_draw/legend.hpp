#pragma once
// The chart legend: its entries, its layout beside, above or below the plot
// area, and its drawing; with the line breaker it uses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart_draw/chart_types.hpp"
#include "chart_draw/margins.hpp"
#include "chart_draw/painter.hpp"
#include "chart_draw/text_style.hpp"

namespace vantreo::chart_draw {

struct LegendEntry {
  std::string label;
  std::string colour;
  bool key = true;  // false: the entry's shape is not filled, so its key is empty
};

struct LegendItem {
  std::vector<std::string> lines;
  std::string colour;
  double width = 0;
  bool key = true;
};

struct LegendRow {
  std::vector<LegendItem> items;
  double width = 0, height = 0;
};

struct LegendLayout {
  std::optional<std::vector<LegendRow>> rows;
  double x = 0, y = 0, width = 0, height = 0;
  bool horizontal = false;
};

// Room the legend takes from the plot area.
struct LegendRooms {
  double left = 0, right = 0, top = 0, bottom = 0, height = 0;
};

struct LegendFrame {
  double x = 0, y = 0, w = 0, h = 0;
  double title_band = 0, top_axis_band = 0;
};

std::vector<std::string> wrap_chart_text(std::string_view text, double max_width, double size, double spacing);
// With `bottom_up`, series entries run from the last series to the first,
// as a vertical legend lists the series of bars that stack upward.
std::vector<LegendEntry> collect_legend_entries(const ChartModel& chart, bool bottom_up = false);
// Nothing when the chart shows no legend.
std::optional<LegendLayout> layout_legend(const ChartModel& chart, const ResolvedTextStyle& style,
                                          const LegendFrame& frame, const PlotMargins& margins,
                                          const std::vector<std::string_view>& families, LegendRooms& rooms);
void draw_legend(ChartPainter& p, const LegendLayout& layout, const ResolvedTextStyle& style);

}  // namespace vantreo::chart_draw
