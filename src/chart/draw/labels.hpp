#pragma once
// Data labels: whether a point has one, its text from the label settings,
// and its drawing with an optional legend key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chart/draw/margins.hpp"
#include "chart/draw/painter.hpp"
#include "chart/draw/text_style.hpp"

namespace vantreo::chart {

struct LabelSettings {
  bool show_val = false, show_cat_name = false, show_ser_name = false, show_percent = false,
       show_legend_key = false, show_bubble_size = false;
  std::optional<std::string> separator, format_code, position;
  TextProps text_props;
};

// The label settings of a series, if it shows labels.
std::optional<LabelSettings> series_label_settings(const ChartSeries& series);

std::string label_field_text(std::string_view type, const PlotLayoutContext& context, const PointLookup& lookup,
                             double total, std::uint64_t point, const std::optional<std::string>& format_code);

void draw_data_label(ChartPainter& p, const PlotLayoutContext& context, const PointLookup& lookup,
                     std::uint32_t palette_index, std::uint64_t point, bool centred, double x, double y, double width,
                     double total);

}  // namespace vantreo::chart
