/*
 * Measures the space needed around the plot area for tick labels, axis titles and labels that
 * stick out past the right edge. The measurement resolves both axis text styles, formats the value
 * ticks, scans the category labels, and then combines the sizes by chart family. For "bar" the
 * axes swap sides: categories use the left margin and values the bottom one. Legend layout adds
 * the resulting top and bottom margins to the height it reserves for the plot.
 */
#include "chart_draw/margins.hpp"

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "chart_draw/number_format.hpp"
#include "chart_draw/painter.hpp"
#include "chart_draw/scale.hpp"

namespace vantreo::chart_draw {

namespace {

// Labels past this count are not measured and do not influence the margins.
constexpr std::size_t kMaxCategoryLabels = 200000;

std::size_t longest_list(std::span<const ChartSeries> series) {
  std::size_t g = 0;
  for (const auto& s : series)
    g = std::max({g, s.categories.size(), s.values.size(), s.x_values ? s.x_values->size() : 0,
                  s.bubble_sizes ? s.bubble_sizes->size() : 0});
  return g;
}

}  // namespace

// A missing axis counts as showing its labels.
bool tick_labels_shown(const ChartAxis* axis) noexcept {
  return !(axis && (axis->deleted || axis->tick_label_position == "none"));
}

// The axis's own labels win, then the first series that has a category at i, then the 1-based
// number, so index 2 falls back to "3".
std::string category_label(std::span<const ChartSeries> series, const ChartAxis* category_axis, std::size_t i) {
  if (category_axis && category_axis->labels && i < category_axis->labels->size()) return (*category_axis->labels)[i];
  for (const auto& s : series)
    if (i < s.categories.size()) return s.categories[i];
  return std::to_string(i + 1);
}

AxisScale plot_value_scale(const PlotLayoutContext& c, const ChartAxis* value_axis) {
  if (c.scale_series.empty()) return value_axis_scale(c.series, value_axis);
  return value_axis_scale(c.scale_series, value_axis);
}

// The axis's own text properties come first and the chart's fill the gaps; without an axis the
// chart's apply alone.
ResolvedTextStyle value_axis_text_style(const PlotLayoutContext& c) {
  return resolve_text_style(c.value_axis ? c.value_axis_text.fill_unset_from(c.text_props) : c.text_props, 400, 10);
}

ResolvedTextStyle category_axis_text_style(const PlotLayoutContext& c) {
  return resolve_text_style(c.category_axis ? c.category_axis_text.fill_unset_from(c.text_props) : c.text_props, 400,
                            10);
}

PlotMargins measure_plot_margins(const PlotLayoutContext& c, double width_hint) {
  if (c.family.empty()) return {};
  const ResolvedTextStyle sv = value_axis_text_style(c);
  std::size_t nv = 0;
  double widest_value = 0, last_value = 0;
  if (tick_labels_shown(c.value_axis)) {
    const AxisScale scale = plot_value_scale(c, c.value_axis);
    const std::optional<std::string> code = c.value_axis ? c.value_axis->format_code : std::nullopt;
    for (double t : axis_ticks(scale, c.value_axis ? c.value_axis->major_unit : std::nullopt)) {
      // After the loop this holds the width of the final tick's label, which the bar overhang
      // needs.
      last_value = flat_text_width(format_value_label(code, t, c.date1904), sv.size, sv.letter_spacing);
      widest_value = std::max(widest_value, last_value);
      ++nv;
    }
  }
  const double wv = nv > 0 ? widest_value + 9.5 : 9.5;

  const ResolvedTextStyle sc = category_axis_text_style(c);
  // Hidden labels give zero, which skips the scan and selects the fixed margins below.
  const std::size_t n = tick_labels_shown(c.category_axis) ? std::min(longest_list(c.series), kMaxCategoryLabels) : 0;
  std::size_t lines = 0;
  double widest_line = 0;
  const bool bar = c.family == "bar";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string label = category_label(c.series, c.category_axis, i);
    const auto pieces = label_lines(label);
    lines = std::max(lines, pieces.size());
    // Label width matters only where categories sit at the left; other families need just the line
    // count.
    if (bar)
      for (std::string_view line : pieces)
        widest_line = std::max(widest_line, ChartPainter::whole_width(line, sc));
  }
  // Height of the label block in text sizes: three lines give 1 + 1.2 * 2 = 3.4. The lower bound
  // of 1 prevents unsigned wraparound when no lines were found.
  const double f = n > 0 ? 1 + 1.2 * double(std::max<std::size_t>(lines, 1) - 1) : 1;

  const double tv = c.value_axis_title && !c.value_axis_title->empty() ? 1.4 * sv.size : 0;
  const double tc = c.category_axis_title && !c.category_axis_title->empty() ? 1.4 * sv.size : 0;
  double overhang = 0;
  PlotMargins m;
  if ((c.family == "scatter" || c.family == "bubble") && tick_labels_shown(c.x_axis)) {
    const AxisScale xs = nice_axis_bounds(c.series, c.x_axis, width_hint);
    const auto xticks = axis_ticks(xs, c.x_axis ? c.x_axis->major_unit : std::nullopt);
    // Half of the last x label's width counts as reaching past the plot's right edge.
    if (!xticks.empty())
      overhang = flat_text_width(format_value_label(c.x_axis ? c.x_axis->format_code : std::nullopt, xticks.back(),
                                                    c.date1904),
                                 c.base_style.size, c.base_style.letter_spacing) /
                 2;
  }
  if (bar) {
    if (nv > 0) overhang = last_value / 2;
    // With labels 40 wide at size 10 and no title, this is 40 + 9.5 + 6 + 7 = 62.5.
    m.left = tc + (n > 0 ? widest_line + 9.5 + 0.6 * sc.size + 7 : 14.1);
    m.bottom = tv + (nv > 0 ? sv.size + 0.6 * sv.size + 7 + 9.5 : 14.1);
    m.top = 4.6;
  } else {
    // The value-axis title sits above the plot, clear of the top tick label.
    m.left = nv > 0 ? wv + 0.6 * sv.size + 7 : 14.1;
    // Leaves about half the top label's height, at least 4.6: size 10 gives 4.6, size 12 gives
    // 5.3.
    m.top = tv + (nv > 0 ? std::max(0.5 * sv.size - 0.7, 4.6) : 4.6);
    m.bottom = tc + (n > 0 ? f * sc.size + 0.6 * sc.size + 7 + 9.5 : 14.1);
  }
  m.right = 4.6 + overhang;
  // Also reported separately, so that the overhang can be told apart from the fixed 4.6.
  m.right_overhang = overhang;
  return m;
}

}  // namespace vantreo::chart_draw
