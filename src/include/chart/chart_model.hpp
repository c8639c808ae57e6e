#pragma once
// The parse-side description of one DrawingML chart part: plot groups with
// their series, axes, title, legend and background, read leniently from the
// part's stored caches and literals.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/workbook.hpp"
#include "opc/xml_tree.hpp"

namespace vantreo::chart {

inline constexpr std::array<std::string_view, 8> DEFAULT_SERIES_PALETTE = {
    "#4472C4", "#ED7D31", "#A5A5A5", "#FFC000", "#5B9BD5", "#70AD47", "#264478", "#9E480E"};
std::string default_series_color(std::uint64_t position);

// Scheme slots dk1, lt1, dk2, lt2, accent1..6, hlink, folHlink without "#".
using ChartTheme = std::array<std::string, 12>;
ChartTheme chart_theme_from_palette(const std::array<std::string, 12>& palette);
ChartTheme default_chart_theme();

// "#RRGGBB" from an element holding srgbClr or schemeClr.
std::optional<std::string> resolve_scheme_color(const opc::XmlElement& holder, const ChartTheme& theme);

// DrawingML text settings; every field may be unset so inherited levels
// fill the gaps.
struct TextProps {
  std::optional<double> size;     // points
  std::optional<double> spacing;  // points
  std::optional<std::string> typeface;
  std::optional<std::string> color;
  std::optional<bool> bold, italic;

  TextProps fill_unset_from(const TextProps& inherited) const;
  bool any_set() const noexcept { return size || spacing || typeface || color || bold || italic; }
};

// A rich-text run of a custom data label: plain text, or a field whose
// type ("VALUE", "CATEGORYNAME", ...) names what it shows.
struct LabelRun {
  bool field = false;
  std::string text;  // the text, or the field type
};

// Data-label settings of a plot, series or single point; unset flags leave
// the decision to a lower level.
struct DataLabelSettings {
  std::optional<bool> deleted, show_val, show_cat_name, show_ser_name, show_percent, show_legend_key,
      show_bubble_size;
  std::optional<std::string> separator, position, format_code;
  std::optional<TextProps> text_props;
};

struct DataLabel {
  std::optional<double> idx;
  DataLabelSettings settings;
  std::optional<std::string> text;
  std::optional<std::vector<LabelRun>> runs;  // kept only when they hold a field
};

struct DataLabels : DataLabelSettings {
  std::optional<std::vector<DataLabel>> labels;
};

struct LineProps {
  std::optional<double> width;  // EMU as stored
  std::optional<std::string> color;
  bool no_fill = false;
};

struct DataPointOverride {
  std::optional<double> idx;
  std::optional<double> explosion;
  std::string color;
  bool no_fill = false;  // its own noFill, else its series' unless it has a fill of its own
};

struct SeriesMarker {
  std::optional<std::string> symbol;
  std::optional<double> size;
  std::optional<std::string> fill;
  bool no_fill = false, no_line = false;  // noFill of the marker's shape, of its outline
};

struct ChartSeries {
  std::optional<double> idx, order;
  std::optional<std::string> name;
  std::string color;
  bool no_fill = false;  // the series' shape properties say noFill: bars, slices and areas are not painted
  std::optional<SeriesMarker> marker;
  std::optional<LineProps> line;
  bool smooth = false;
  std::vector<std::string> categories;  // numbers already in their number format
  std::optional<std::string> categories_ref;
  std::optional<std::vector<double>> x_values;  // 1..n for a scatter or bubble series without numeric ones
  std::vector<double> values;
  std::optional<std::string> values_ref;
  std::optional<std::string> format_code;  // of the values: their cache's, else their cells'
  std::optional<std::vector<double>> bubble_sizes;
  std::optional<std::vector<DataPointOverride>> points;
  bool show_values = false;  // data labels showing values at series or plot level
  std::optional<DataLabels> data_labels;
};

struct ChartAxis {
  std::string kind;  // "category", "value", "date" or "series"
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<double> min, max, log_base;
  bool reversed = false;
  std::optional<std::string> position;
  std::optional<std::string> cross_axis_id;
  std::optional<std::string> crosses;
  std::optional<double> crosses_at;
  std::optional<std::string> cross_between;
  std::optional<double> major_unit, minor_unit;
  std::optional<std::string> format_code;
  bool format_source_linked = false;  // the labels take their values' format
  std::optional<std::string> major_tick_mark, minor_tick_mark, tick_label_position;
  std::optional<double> tick_label_skip;  // every n-th category label, n >= 1
  bool deleted = false;
  bool major_gridlines = false, minor_gridlines = false;
  std::optional<LineProps> major_gridlines_line, minor_gridlines_line, line;
  std::optional<TextProps> text_props;
  std::optional<std::vector<std::string>> labels;
};

struct ChartPlot {
  std::string family;
  std::vector<ChartSeries> series;
  std::vector<std::string> axis_ids;
  std::optional<std::string> grouping;
  bool vary_colors = true;
  bool labels_shown = false;
  std::optional<DataLabels> data_labels;
  std::optional<double> gap_width, overlap, first_slice_angle, doughnut_hole, bubble_scale;
  std::optional<std::string> size_represents, scatter_style, radar_style;
  std::optional<bool> markers, wireframe;
  bool hi_low_lines = false, up_down_bars = false;
};

struct ChartLegend {
  std::optional<std::string> position;
  bool overlay = false;
  std::optional<TextProps> text_style;
};

struct PlotAreaLayout {
  double x = 0, y = 0, w = 0, h = 0;
};

struct ChartFill {
  enum class Kind : std::uint8_t { NoFill, Solid, Pattern, Gradient, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string color;
  std::optional<std::string> foreground, background;  // pattern colours
  std::vector<std::string> stops;                     // gradient colours in stop order
};

struct ChartModel {
  std::vector<ChartPlot> plots;
  std::vector<ChartSeries> series;
  std::string primary_family;
  std::optional<ChartAxis> category_axis, value_axis;
  std::optional<std::vector<ChartAxis>> axes;
  std::optional<std::string> title;
  std::optional<TextProps> title_style, text_style;
  std::optional<ChartLegend> legend;
  std::optional<PlotAreaLayout> layout;
  std::optional<ChartFill> background;
  bool date1904 = false;
  // How points without a value are drawn: "gap", "zero" or "span".
  std::string blanks_as = "gap";
  // Its cells hold more points than a picture draws: it shows as the
  // placeholder, never as the part's stale caches.
  bool past_budget = false;
};

// The workbook cells a chart's references read, for the number formats of
// caches that carry none.
struct ChartCells {
  const model::WorkbookModel* workbook = nullptr;
  std::string_view sheet_name;  // of references that name no sheet
  // Series (by their order in the part) whose plotted cells are all hidden.
  std::vector<std::uint64_t> left_out_series;
};

std::optional<ChartModel> parse_chart_space(const opc::XmlElement& root, const ChartTheme& theme,
                                            const ChartCells* cells = nullptr);
// Nothing for undecodable or three-dimensional parts and parts without plots.
std::optional<ChartModel> load_chart_model(std::string_view bytes, const ChartTheme& theme,
                                           const ChartCells* cells = nullptr);

// Number parse of chart settings: decimal, or 0x/0b/0o integers; finite only.
std::optional<double> parse_number_attr(std::optional<std::string_view> text);

}  // namespace vantreo::chart
