#pragma once
// Axis scales, ticks and the value-to-pixel mapping of chart plots.
#include <optional>
#include <span>
#include <vector>

#include "chart_draw/chart_types.hpp"

namespace vantreo::chart_draw {

struct AxisScale {
  double min = 0, max = 1, major_unit = 1;
  bool reversed = false;
};

struct PlotRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Value axis from the series' values (0 always inside) and the axis settings.
AxisScale value_axis_scale(std::span<const ChartSeries> series, const ChartAxis* axis);
// The same over the series of every plot group on one axis pair, in order.
AxisScale value_axis_scale(std::span<const std::span<const ChartSeries>> groups, const ChartAxis* axis);
// X axis of scatter plots from the x values; `width_hint` in pixels.
AxisScale nice_axis_bounds(std::span<const ChartSeries> series, const ChartAxis* axis, double width_hint);
std::vector<double> axis_ticks(const AxisScale& scale, std::optional<double> major_unit);
double axis_value_to_pixel(const AxisScale& scale, const PlotRect& r, bool horizontal, double v);
// The same position where the value lies beyond the scale too: off the plot.
double axis_value_to_pixel_unclamped(const AxisScale& scale, const PlotRect& r, bool horizontal, double v);

struct BarSlots {
  double slot = 0, bar_width = 0, lead = 0, step = 0;
};
BarSlots bar_slot_geometry(std::size_t series, std::optional<double> gap, std::optional<double> overlap,
                           std::size_t categories, double length);

}  // namespace vantreo::chart_draw
