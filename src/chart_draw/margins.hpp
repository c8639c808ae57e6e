#pragma once
// Room around a plot rectangle for axis labels and axis titles, from
// width estimates of the labels the axes will draw.
#include <span>
#include <string>
#include <string_view>

#include "chart_draw/chart_types.hpp"
#include "chart_draw/scale.hpp"
#include "chart_draw/text_style.hpp"

namespace vantreo::chart_draw {

struct PlotMargins {
  double left = 14.1, top = 4.6, right = 4.6, bottom = 14.1, right_overhang = 0;
};

// What the layout knows of one plot. A context without a family is the
// no-plot context.
struct PlotLayoutContext {
  std::string_view family;
  std::span<const ChartSeries> series;
  // The series of every plot group on this plot's axis pair, this one's
  // included, which share one value scale; empty: this plot's alone.
  std::span<const std::span<const ChartSeries>> scale_series;
  std::span<const PointLookup> colour_lookups;  // one per series
  const ChartAxis* category_axis = nullptr;
  const ChartAxis* value_axis = nullptr;
  const ChartAxis* x_axis = nullptr;
  std::optional<std::string> category_axis_title, value_axis_title;
  TextProps text_props;  // chart-wide
  TextProps value_axis_text, category_axis_text;
  ResolvedTextStyle base_style;
  bool date1904 = false;  // the chart's date system, for date labels
  bool axes_drawn = false;  // an earlier plot on the same axes drew them
};

// An axis draws tick labels unless it is deleted or its tick-label position
// is none (which reserves no room for them either).
bool tick_labels_shown(const ChartAxis* axis) noexcept;

// Label of category i: the category axis's own labels, else the first series
// holding one, else i + 1.
std::string category_label(std::span<const ChartSeries> series, const ChartAxis* category_axis, std::size_t i);
ResolvedTextStyle value_axis_text_style(const PlotLayoutContext& c);
// The scale of the plot's value axis, shared with the plots on its axes.
AxisScale plot_value_scale(const PlotLayoutContext& c, const ChartAxis* value_axis);
ResolvedTextStyle category_axis_text_style(const PlotLayoutContext& c);
PlotMargins measure_plot_margins(const PlotLayoutContext& c, double width_hint);

}  // namespace vantreo::chart_draw
