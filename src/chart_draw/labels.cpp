#include "chart_draw/labels.hpp"

#include <cmath>
#include <vector>

#include "base/unicode.hpp"
#include "chart_draw/number_format.hpp"

namespace vantreo::chart_draw {


std::optional<LabelSettings> point_label_settings(const PointLookup& lookup, std::uint64_t point) {
  if (const PointRecord* r = find_point_record(lookup, point); r && r->labels) return r->labels;
  return series_label_settings(lookup);
}

std::string label_field_text(std::string_view type, const PlotLayoutContext& context, const PointLookup& lookup,
                             double total, std::uint64_t point, const std::optional<std::string>& format_code) {
  const ChartSeries* s = lookup.series;
  if (type == "CATEGORYNAME") return category_label(context.series, context.category_axis, point);
  if (type == "SERIESNAME") return s && s->name ? *s->name : std::string();
  const double v = point_value(lookup, point).value_or(0);
  if (type == "PERCENTAGE") {
    const double fraction = total > 0 ? v / total : 0;
    if (format_code && !format_code->empty() && !base::ascii_iequals(*format_code, "General"))
      return format_value_label(format_code, fraction, context.date1904);
    return format_percent_label(fraction);
  }
  if (type == "VALUE") return format_value_label(format_code, v, context.date1904);
  return {};
}

void draw_data_label(ChartPainter& p, const PlotLayoutContext& context, const PointLookup& lookup,
                     std::uint32_t palette_index, std::uint64_t point, bool centred, double x, double y, double width,
                     double total) {
  const auto value = point_value(lookup, point);
  if (!value || !lookup.series) return;
  const PointRecord* record = find_point_record(lookup, point);
  const auto settings = point_label_settings(lookup, point);
  const std::optional<std::string> code = settings ? settings->format_code : std::nullopt;
  std::string text;
  if (record && record->label_runs) {
    for (const LabelRun& run : *record->label_runs)
      text += run.field ? label_field_text(run.text, context, lookup, total, point, code) : run.text;
  } else if (record && record->label_text) {
    text = *record->label_text;
  } else if (settings) {
    const LabelSettings& ls = *settings;
    std::vector<std::string> parts;
    if (ls.show_ser_name && lookup.series->name) parts.push_back(*lookup.series->name);
    if (ls.show_cat_name) parts.push_back(label_field_text("CATEGORYNAME", context, lookup, total, point, std::nullopt));
    if (ls.show_val) parts.push_back(format_value_label(ls.format_code, *value, context.date1904));
    if (ls.show_percent) parts.push_back(format_percent_label(total > 0 ? *value / total : 0));
    if (ls.show_bubble_size) {
      const auto& sizes = lookup.series->bubble_sizes;
      const double b = sizes && point < sizes->size() ? (*sizes)[point] : 0;
      parts.push_back(format_label_number(std::isfinite(b) && b > 0 ? b : 0));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ls.separator.value_or(", ") : "") + parts[i];
    if (parts.empty()) return;
  } else {
    return;
  }

  if (settings && settings->show_legend_key) p.rect(series_color(lookup, point, palette_index), x - 10, y - 7, 7, 7);
  const TextProps props = settings ? settings->text_props.fill_unset_from(context.text_props) : context.text_props;
  const ResolvedTextStyle style = resolve_text_style(props, 400, 10);
  const auto lines = label_lines(text);
  const double h = 1.2 * style.size, first = y - double(lines.size() - 1) * h / 2;
  for (std::size_t i = 0; i < lines.size(); ++i) p.whole_text(lines[i], style, centred, x, first + double(i) * h, width);
}

}  // namespace vantreo::chart_draw
