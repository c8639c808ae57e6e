#pragma once
// The per-render view of a chart model: data-label settings resolved over
// the plot, series and point levels, and the point records that colour and
// label single points. It borrows from the model and lives for one draw.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart_draw/chart_types.hpp"
#include "chart_draw/text_style.hpp"

namespace vantreo::chart_draw {

struct LabelSettings {
  bool show_val = false, show_cat_name = false, show_ser_name = false, show_percent = false,
       show_legend_key = false, show_bubble_size = false;
  std::optional<std::string> separator, format_code, position;
  TextProps text_props;
};

struct PointRecord {
  std::optional<std::uint64_t> index;  // none: applies to every later point
  std::optional<double> explosion;
  std::optional<LabelSettings> labels;
  std::optional<std::string> color;
  const std::string* label_text = nullptr;
  const std::vector<LabelRun>* label_runs = nullptr;
  bool no_fill = false;
};

struct PreparedSeries {
  const ChartSeries* series = nullptr;
  std::optional<LabelSettings> labels;
  std::vector<PointRecord> points;
};

struct PreparedPlot {
  const ChartPlot* plot = nullptr;
  std::vector<PreparedSeries> series;
};

struct PreparedChart {
  TextProps text_props, title_text_props, legend_text_props;
  std::vector<PreparedPlot> plots;
};

// Levels highest priority first; absent when no level sets anything or the
// deciding level deletes the labels.
std::optional<LabelSettings> resolve_label_settings(const std::array<const DataLabelSettings*, 4>& levels);
PreparedSeries prepare_series(const ChartSeries& series, const DataLabels* plot_labels);
PreparedChart prepare_chart(const ChartModel& model);

PointLookup build_point_lookup(const PreparedSeries& series, std::uint64_t& budget);
// The record that applies to point i, when the lookup was built from a
// prepared series.
const PointRecord* find_point_record(const PointLookup& lookup, std::uint64_t point);
// Label settings of the series a lookup was built from.
std::optional<LabelSettings> series_label_settings(const PointLookup& lookup);
std::optional<double> point_explosion(const PointLookup& lookup, std::uint64_t point);

}  // namespace vantreo::chart_draw
