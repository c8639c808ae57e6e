#include <array>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <fmt/format.h>

#include "base/numtext.hpp"
#include "base/utf8.hpp"
#include "chart_draw/chart_draw.hpp"
#include "chart_draw/labels.hpp"
#include "chart_draw/legend.hpp"
#include "chart_draw/margins.hpp"
#include "chart_draw/number_format.hpp"
#include "chart_draw/painter.hpp"
#include "chart_draw/prepare.hpp"
#include "chart_draw/scale.hpp"
#include "chart_draw/text_style.hpp"

namespace vantreo::chart_draw {

namespace {

using render::PathCommand;

constexpr std::string_view kGridColor = "#D9D9D9";
constexpr std::string_view kTickColor = "#666666";
constexpr double kMajorGridWidth = 0.5, kMinorGridWidth = 0.25;

double clamp_coord(double v) { return std::isfinite(v) ? std::clamp(v, -1e9, 1e9) : 0.0; }

// One byte from two characters; "+" and a digit read as that digit.
std::optional<unsigned> hex_byte(char a, char b) {
  const int lo = base::hex_digit_value(b);
  if (lo < 0) return std::nullopt;
  if (a == '+') return unsigned(lo);
  const int hi = base::hex_digit_value(a);
  if (hi < 0) return std::nullopt;
  return unsigned(hi * 16 + lo);
}

std::optional<std::array<unsigned, 3>> parse_hex_rgb(std::string_view t) {
  if (t.starts_with('#')) t.remove_prefix(1);
  if (t.size() != 6) return std::nullopt;
  std::array<unsigned, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto b = hex_byte(t[2 * i], t[2 * i + 1]);
    if (!b) return std::nullopt;
    rgb[i] = *b;
  }
  return rgb;
}

std::optional<std::array<unsigned, 4>> next_stop_rgba(std::string_view t) {
  if (t.starts_with('#')) t.remove_prefix(1);
  if (t.size() != 6 && t.size() != 8) return std::nullopt;
  auto rgb = parse_hex_rgb(t.substr(0, 6));
  if (!rgb) return std::nullopt;
  unsigned alpha = 255;
  if (t.size() == 8) {
    auto a = hex_byte(t[6], t[7]);
    if (!a) return std::nullopt;
    alpha = *a;
  }
  return std::array<unsigned, 4>{(*rgb)[0], (*rgb)[1], (*rgb)[2], alpha};
}

// The colour painted behind the chart; none for a transparent chart space.
std::optional<std::string> background_colour(const std::optional<ChartFill>& fill) {
  const std::string white = "#FFFFFF";
  if (!fill) return white;
  switch (fill->kind) {
    case ChartFill::Kind::NoFill:
      return std::nullopt;
    case ChartFill::Kind::Solid:
      return fill->color;
    case ChartFill::Kind::Pattern: {
      if (fill->foreground && fill->background) {
        auto a = parse_hex_rgb(*fill->foreground), b = parse_hex_rgb(*fill->background);
        if (!a || !b) return *fill->foreground;
        return fmt::format("#{:02X}{:02X}{:02X}", ((*a)[0] + (*b)[0]) / 2, ((*a)[1] + (*b)[1]) / 2,
                           ((*a)[2] + (*b)[2]) / 2);
      }
      if (fill->foreground) return *fill->foreground;
      if (fill->background) return *fill->background;
      return white;
    }
    case ChartFill::Kind::Gradient: {
      if (fill->stops.empty()) return white;
      std::array<std::uint64_t, 3> weighted{}, plain{};
      std::uint64_t alphas = 0;
      for (const std::string& s : fill->stops) {
        auto c = next_stop_rgba(s);
        if (!c) return white;
        for (std::size_t i = 0; i < 3; ++i) weighted[i] += std::uint64_t((*c)[i]) * (*c)[3], plain[i] += (*c)[i];
        alphas += (*c)[3];
      }
      const std::uint64_t n = fill->stops.size();
      std::array<std::uint64_t, 3> rgb{};
      for (std::size_t i = 0; i < 3; ++i) rgb[i] = alphas == 0 ? plain[i] / n : weighted[i] / alphas;
      const std::uint64_t alpha = alphas / n;
      std::string out = fmt::format("#{:02X}{:02X}{:02X}", rgb[0], rgb[1], rgb[2]);
      if (alpha != 255) out += fmt::format("{:02X}", alpha);
      return out;
    }
    case ChartFill::Kind::Unsupported:
      break;
  }
  return white;
}

// Share of the scale at which v sits, reversal applied.
double value_fraction(const AxisScale& sc, double v) {
  double f = (v - sc.min) / (sc.max - sc.min);
  if (!std::isfinite(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  return sc.reversed ? 1 - f : f;
}

double text_width(std::string_view s, const ResolvedTextStyle& st) {
  return flat_text_width(s, st.size, st.letter_spacing);
}

// How one chart's texts look, resolved once.
struct ChartStyles {
  ResolvedTextStyle base, legend, title, value, category;
  bool date1904 = false;  // the date system of date labels
};

// Point lookups of a plot's series, under a budget of point records.
std::vector<PointLookup> plot_lookups(const PreparedPlot& plot) {
  std::uint64_t budget = 200000;
  std::vector<PointLookup> out;
  for (const auto& s : plot.series) out.push_back(build_point_lookup(s, budget));
  return out;
}

// Where a point's own label settings, else its series', put the label.
std::optional<std::string> label_position(const PointLookup& lookup, std::uint64_t point) {
  const auto settings = point_label_settings(lookup, point);
  return settings ? settings->position : std::nullopt;
}

double value_at(const ChartSeries& s, std::size_t i) {
  return i < s.values.size() && std::isfinite(s.values[i]) ? s.values[i] : 0.0;
}

// The value a point is drawn at: its own, 0 for a blank the chart shows as
// zero, none for a blank it leaves out (a gap, or spanned by a line).
std::optional<double> plotted_value(const ChartModel& m, const PointLookup& lookup, std::size_t i) {
  if (auto v = point_value(lookup, i)) return v;
  if (m.blanks_as == "zero") return 0.0;
  return std::nullopt;
}

// The total that percent labels of category i refer to; areas take the sum
// of magnitudes so that a negative series cannot shrink it.
double category_total(std::span<const ChartSeries> series, std::size_t i, bool magnitudes = false) {
  double t = 0;
  for (const auto& s : series) t += magnitudes ? std::abs(value_at(s, i)) : value_at(s, i);
  return t;
}

// A point's label placed around its point as the label position says,
// clear of the marker.
void point_label(ChartPainter& p, const PlotLayoutContext& ctx, std::span<const PointLookup> lookups, std::size_t k,
                 std::size_t i, double x, double y, double marker) {
  const auto settings = point_label_settings(lookups[k], i);
  const TextProps props = settings ? settings->text_props.fill_unset_from(ctx.text_props) : ctx.text_props;
  const double e = 0.5 * marker + 3, size = resolve_text_style(props, 400, 10).size;
  const std::string_view pos = settings && settings->position ? std::string_view(*settings->position) : "";
  bool centred = true;
  double ax = x - 24, ay = y + 0.35 * size;
  if (pos == "b") ay = y + e + 0.75 * size;
  else if (pos == "t") ay = y - e - 0.25 * size;
  else if (pos == "l") ax = x - e - 48;
  else if (pos != "ctr") ax = x + e, centred = false;
  draw_data_label(p, ctx, lookups[k], std::uint32_t(k), i, centred, ax, ay, 48, category_total(ctx.series, i));
}

// Points of a plot: the longest category, value, x-value or bubble-size list.
std::size_t point_count(std::span<const ChartSeries> series) {
  std::size_t n = 0;
  for (const auto& s : series) {
    n = std::max({n, s.values.size(), s.categories.size()});
    if (s.x_values) n = std::max(n, s.x_values->size());
    if (s.bubble_sizes) n = std::max(n, s.bubble_sizes->size());
  }
  return n;
}

// A deleted axis draws no line, ticks or labels.
bool axis_shown(const ChartAxis* axis) { return !(axis && axis->deleted); }

bool category_labels_shown(const ChartModel& m) {
  return tick_labels_shown(m.category_axis ? &*m.category_axis : nullptr);
}

// The plot's own axes: not when an earlier plot on the same axes drew them.
bool draws_category_labels(const PlotLayoutContext& ctx, const ChartModel& m) {
  return !ctx.axes_drawn && category_labels_shown(m);
}

std::string category_label(std::span<const ChartSeries> series, const ChartModel& m, std::size_t i) {
  return chart_draw::category_label(series, m.category_axis ? &*m.category_axis : nullptr, i);
}

std::vector<PathCommand> polygon(const std::vector<std::pair<double, double>>& pts, bool close = true) {
  std::vector<PathCommand> c;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i == 0) c.emplace_back(PathCommand::MoveTo{pts[i].first, pts[i].second});
    else c.emplace_back(PathCommand::LineTo{pts[i].first, pts[i].second});
  }
  if (close && !c.empty()) c.emplace_back(PathCommand::Close{});
  return c;
}

std::vector<PathCommand> polygon_path(int n, double cx, double cy, double r, double a) {
  std::vector<std::pair<double, double>> pts;
  for (int j = 0; j < n; ++j) {
    const double t = a + j * 2 * std::numbers::pi / n;
    pts.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
  }
  return polygon(pts);
}

std::vector<PathCommand> cross_path(double cx, double cy, double r, double a) {
  static constexpr double kCorners[12][2] = {{-0.3, -1}, {0.3, -1}, {0.3, -0.3}, {1, -0.3},  {1, 0.3},   {0.3, 0.3},
                                             {0.3, 1},   {-0.3, 1}, {-0.3, 0.3}, {-1, 0.3}, {-1, -0.3}, {-0.3, -0.3}};
  std::vector<std::pair<double, double>> pts;
  for (const auto& [x, y] : kCorners)
    pts.emplace_back(cx + r * (x * std::cos(a) - y * std::sin(a)), cy + r * (x * std::sin(a) + y * std::cos(a)));
  return polygon(pts);
}

// A marker whose shape is under noFill is drawn as its outline, and not at
// all when its outline is under noFill too.
void draw_marker(ChartPainter& p, std::uint8_t symbol, std::string_view color, double cx, double cy, double size,
                 const std::optional<chart::SeriesMarker>& settings = std::nullopt) {
  const bool hollow = settings && settings->no_fill;
  if (hollow && settings->no_line) return;
  auto shape = [&](std::vector<PathCommand> commands) {
    if (hollow) p.path(std::move(commands), "#FFFFFF00", color, 1);
    else p.path(std::move(commands), color);
  };
  const double r = size / 2;
  switch (symbol) {
    case kMarkerUnknown: return;
    case kMarkerSquare:
      if (!hollow) return p.rect(color, cx - r, cy - r, size, size);
      return shape(polygon({{cx - r, cy - r}, {cx + r, cy - r}, {cx + r, cy + r}, {cx - r, cy + r}}));
    case kMarkerDash:
      return shape(polygon({{cx - r, cy - r / 4}, {cx + r, cy - r / 4}, {cx + r, cy + r / 4}, {cx - r, cy + r / 4}}));
    case kMarkerDiamond: return shape(polygon_path(4, cx, cy, r, -std::numbers::pi / 2));
    case kMarkerTriangle: return shape(polygon_path(3, cx, cy, r, -std::numbers::pi / 2));
    case kMarkerDot: return shape(polygon_path(24, cx, cy, r / 2, 0));
    case kMarkerPlus: return shape(cross_path(cx, cy, r, 0));
    case kMarkerX: return shape(cross_path(cx, cy, r, std::numbers::pi / 4));
    case kMarkerStar: {
      std::vector<std::pair<double, double>> pts;
      for (int j = 0; j < 10; ++j) {
        const double t = -std::numbers::pi / 2 + j * std::numbers::pi / 5, rr = j % 2 ? 0.42 * r : r;
        pts.emplace_back(cx + rr * std::cos(t), cy + rr * std::sin(t));
      }
      return shape(polygon(pts));
    }
    default: return shape(polygon_path(24, cx, cy, r, 0));
  }
}

void series_marker(ChartPainter& p, const PointLookup& l, std::size_t k, std::size_t i, double cx, double cy) {
  const auto ki = std::uint32_t(k);
  draw_marker(p, point_marker_symbol(l, i, ki), series_color(l, i, ki), cx, cy, point_marker_size(l, i),
              l.series ? l.series->marker : std::nullopt);
}

// A point's marker (when markers are drawn) and its label beside it.
void marked_point(ChartPainter& p, const PlotLayoutContext& ctx, std::span<const PointLookup> lookups, std::size_t k,
                  std::size_t i, double x, double y, bool markers) {
  const std::uint8_t symbol = point_marker_symbol(lookups[k], i, std::uint32_t(k));
  const double size = markers && symbol != kMarkerUnknown ? point_marker_size(lookups[k], i) : 0;
  if (markers)
    draw_marker(p, symbol, series_color(lookups[k], i, std::uint32_t(k)), x, y, size,
                lookups[k].series ? lookups[k].series->marker : std::nullopt);
  point_label(p, ctx, lookups, k, i, x, y, size);
}

// A plot is clipped to its axes, as spreadsheets draw it: a point beyond a
// fixed minimum or maximum is not drawn, and a line runs to the plot's edge.
bool inside_plot(const PlotRect& r, std::pair<double, double> pt) {
  constexpr double e = 0.5;
  return pt.first >= r.x - e && pt.first <= r.x + r.width + e && pt.second >= r.y - e &&
         pt.second <= r.y + r.height + e;
}

void clipped_line(ChartPainter& p, const std::string& colour, std::pair<double, double> a,
                  std::pair<double, double> b, double width, const PlotRect& r) {
  if (inside_plot(r, a) && inside_plot(r, b)) {
    p.line(colour, a.first, a.second, b.first, b.second, width);
    return;
  }
  const double dx = b.first - a.first, dy = b.second - a.second;
  double t0 = 0, t1 = 1;
  auto keep = [&](double q, double room) {
    if (q == 0) return room >= 0;
    const double t = room / q;
    if (q < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
    return true;
  };
  if (!keep(-dx, a.first - r.x) || !keep(dx, r.x + r.width - a.first) || !keep(-dy, a.second - r.y) ||
      !keep(dy, r.y + r.height - a.second) || !(t1 > t0))
    return;
  p.line(colour, a.first + t0 * dx, a.second + t0 * dy, a.first + t1 * dx, a.second + t1 * dy, width);
}

// Horizontal bars list the first category at the bottom unless the axis
// is reversed.
bool category_reversed(const ChartModel& m, std::string_view family) {
  const bool bar = family == "bar";
  return m.category_axis ? m.category_axis->reversed != bar : bar;
}

// Baseline of the first line of category labels under the plot.
double label_baseline(const ChartStyles& st, const PlotRect& r) {
  return r.y + r.height + 0.6 * st.category.size + 7 + 0.75 * st.category.size;
}

void draw_label_lines(ChartPainter& p, const ResolvedTextStyle& style, std::string_view text, bool centred, double x,
                      double first_baseline, double w) {
  const auto lines = label_lines(text);
  for (std::size_t j = 0; j < lines.size(); ++j)
    p.whole_text(lines[j], style, centred, x, first_baseline + double(j) * 1.2 * style.size, w);
}

// Every how many categories a label is drawn, so that no two labels touch:
// the axis's own skip, raised to as many category pitches as the widest
// label (with a gap) needs. `stacked` measures heights, for the labels down
// a horizontal bar chart's axis.
std::size_t category_label_step(const ChartModel& m, std::span<const ChartSeries> series, std::size_t n,
                                double pitch, const ResolvedTextStyle& style, bool stacked) {
  const auto& skip = m.category_axis ? m.category_axis->tick_label_skip : std::nullopt;
  const double own = skip ? *skip : 1;
  double widest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string label = category_label(series, m, i);
    const auto lines = label_lines(label);
    if (stacked) widest = std::max(widest, double(lines.size()) * 1.2 * style.size);
    else
      for (std::string_view line : lines) widest = std::max(widest, ChartPainter::whole_width(line, style));
  }
  double step = own;
  if (widest > 0 && pitch > 0) step = std::max(step, std::ceil((widest + 0.4 * style.size) / pitch));
  return std::isfinite(step) && step < double(n) ? std::max<std::size_t>(std::size_t(step), 1) : std::max<std::size_t>(n, 1);
}

struct Frame {
  double x, y, w, h;
};

// Value axis with gridlines, tick labels and tick marks; horizontal for bar
// charts. An x axis of a scatter plot takes no tick marks.
void draw_value_axis(ChartPainter& p, const ChartStyles& st, const AxisScale& sc, const ChartAxis* axis,
                     const PlotRect& r, bool horizontal, bool tick_marks = true) {
  auto across = [&](double at, double width) {
    if (horizontal) p.line(kGridColor, at, r.y, at, r.y + r.height, width);
    else p.line(kGridColor, r.x, at, r.x + r.width, at, width);
  };
  if (axis && axis->minor_gridlines && !(axis->minor_gridlines_line && axis->minor_gridlines_line->no_fill) &&
      axis->minor_unit)
    for (double t : axis_ticks(sc, axis->minor_unit)) across(axis_value_to_pixel(sc, r, horizontal, t), kMinorGridWidth);
  const auto ticks = axis_ticks(sc, axis ? axis->major_unit : std::nullopt);
  const bool grid = !axis || (axis->major_gridlines && !(axis->major_gridlines_line && axis->major_gridlines_line->no_fill));
  const bool labels = tick_labels_shown(axis);
  const std::optional<std::string> fmt = axis ? axis->format_code : std::nullopt;
  // Tick marks reach outward and inward from the axis line.
  double out = 0, in = 0;
  if (axis && axis_shown(axis) && tick_marks && axis->major_tick_mark) {
    const std::string_view mark = *axis->major_tick_mark;
    if (mark == "out") out = 7;
    else if (mark == "in") in = 7;
    else if (mark == "cross") out = in = 3.5;
  }
  for (auto it = ticks.rbegin(); it != ticks.rend(); ++it) {
    const double t = *it, at = axis_value_to_pixel(sc, r, horizontal, t);
    if (grid) across(at, kMajorGridWidth);
    if (labels) {
      const std::string text = format_value_label(fmt, t, st.date1904);
      const double sv = st.value.size, w = text_width(text, st.value);
      if (horizontal) p.text(text, st.value, true, at - w, r.y + r.height + 0.6 * sv + 7 + 0.75 * sv, 2 * w);
      else p.text(text, st.value, false, r.x - (0.6 * sv + 7) - w, at + 0.25 * sv, w);
    }
    if (out + in <= 0) continue;
    const double d = horizontal ? r.y + r.height : r.x;
    if (horizontal) p.line(kTickColor, at, d + out, at, d - in, 1);
    else p.line(kTickColor, d - out, at, d + in, at, 1);
  }
}

double line_width_px(const std::optional<LineProps>& line, double fallback) {
  return line && line->width && std::isfinite(*line->width) ? std::clamp(*line->width / 9525, 1.0, 16.0) : fallback;
}

// Colour of a series' line, fill and area.
std::string series_line_color(const ChartSeries& s, std::size_t k) {
  return s.color.empty() ? default_series_color(k) : normalize_color(s.color);
}

// None when the series draws no line.
std::optional<double> series_line_width(const ChartSeries& s) {
  if (s.line && s.line->no_fill) return std::nullopt;
  return line_width_px(s.line, 2);
}

// One axis line along a plot edge, as the axis's line settings say; grey
// without settings, none for a deleted axis.
void draw_axis_line(ChartPainter& p, const ChartAxis* axis, double x1, double y1, double x2, double y2) {
  if (!axis_shown(axis)) return;
  const std::optional<LineProps> none;
  const auto& line = axis ? axis->line : none;
  if (line && line->no_fill) return;
  p.line(line && line->color ? std::string_view(*line->color) : kTickColor, x1, y1, x2, y2, line_width_px(line, 1));
}

// The left and bottom edges of the plot, drawn after the value axis's ticks.
void draw_axis_lines(ChartPainter& p, const ChartAxis* vertical, const ChartAxis* horizontal_axis, const PlotRect& r) {
  draw_axis_line(p, vertical, r.x, r.y, r.x, r.y + r.height);
  draw_axis_line(p, horizontal_axis, r.x, r.y + r.height, r.x + r.width, r.y + r.height);
}

void draw_bars(ChartPainter& p, const ChartStyles& st, const PlotLayoutContext& ctx, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  const std::span<const PointLookup> lookups = ctx.colour_lookups;
  const bool horizontal = plot.family == "bar";
  const AxisScale sc = plot_value_scale(ctx, m.value_axis ? &*m.value_axis : nullptr);
  if (!ctx.axes_drawn) {
    draw_value_axis(p, st, sc, m.value_axis ? &*m.value_axis : nullptr, r, horizontal);
    draw_axis_lines(p, horizontal ? ctx.category_axis : ctx.value_axis, horizontal ? ctx.value_axis : ctx.category_axis,
                    r);
  }
  const std::size_t n = point_count(plot.series);
  const BarSlots b = bar_slot_geometry(plot.series.size(), plot.gap_width, plot.overlap, n,
                                       horizontal ? r.height : r.width);
  const bool reversed = category_reversed(m, plot.family);
  const double sc_size = st.category.size;
  const bool labelled = draws_category_labels(ctx, m);
  const std::size_t step = labelled ? category_label_step(m, plot.series, n, b.slot, st.category, horizontal) : 1;
  const std::size_t d = plot.series.size();
  for (std::size_t c = 0; c < n && p.ok(); ++c) {
    const double off = double(reversed ? n - 1 - c : c) * b.slot;
    const std::string label = labelled && c % step == 0 ? category_label(plot.series, m, c) : std::string();
    if (!label.empty() && horizontal) {
      // Lines end at the same right edge, the block centred on the slot.
      const auto lines = label_lines(label);
      const double lead = r.y + off + b.slot / 2 + 0.25 * sc_size - double(lines.size() - 1) * 1.2 * sc_size / 2;
      for (std::size_t j = 0; j < lines.size(); ++j) {
        const double w = ChartPainter::whole_width(lines[j], st.category);
        p.whole_text(lines[j], st.category, false, r.x - (0.6 * sc_size + 7) - w, lead + double(j) * 1.2 * sc_size, w);
      }
    } else if (!label.empty()) {
      draw_label_lines(p, st.category, label, true, r.x + off + 2, label_baseline(st, r), b.slot - 4);
    }
    for (std::size_t k = 0; k < d; ++k) {
      // Series run along the category axis's direction: a horizontal bar
      // cluster has its first series nearest the axis's origin, at the bottom.
      const double start = off + b.lead + double(reversed ? d - 1 - k : k) * b.step;
      const std::optional<double> v = plotted_value(m, lookups[k], c);
      if (!v) continue;
      const double base = axis_value_to_pixel(sc, r, horizontal, 0), top = axis_value_to_pixel(sc, r, horizontal, *v);
      const std::string color = series_color(lookups[k], c, std::uint32_t(k));
      const bool filled = point_filled(lookups[k], c);
      if (filled && horizontal) {
        if (b.bar_width > 0 && top != base) p.rect(color, std::min(base, top), r.y + start, std::abs(top - base), b.bar_width);
      } else if (filled && b.bar_width > 0) {
        p.rect(color, r.x + start, std::min(base, top), b.bar_width, std::max(std::abs(base - top), 1.0));
      }
      // Labels sit past the bar's end unless their position says otherwise.
      const double total = category_total(plot.series, c);
      const auto pos = label_position(lookups[k], c);
      double f = 1, e = 3;
      if (pos == "inBase") f = 0;
      else if (pos == "inEnd") e = -3;
      else if (pos == "ctr") f = 0.5, e = 0;
      if (horizontal)
        draw_data_label(p, ctx, lookups[k], std::uint32_t(k), c, false, base + (top - base) * f + e,
                        r.y + start + b.bar_width, 48, total);
      else
        draw_data_label(p, ctx, lookups[k], std::uint32_t(k), c, true,
                        r.x + start + (b.bar_width - std::max(b.bar_width, 32.0)) / 2, base + (top - base) * f - e,
                        std::max(b.bar_width, 32.0), total);
    }
  }
}

void draw_lines(ChartPainter& p, const ChartStyles& st, const PlotLayoutContext& ctx, const ChartModel& m, const ChartPlot& plot, const PlotRect& r, bool area) {
  const std::span<const PointLookup> lookups = ctx.colour_lookups;
  const AxisScale sc = plot_value_scale(ctx, m.value_axis ? &*m.value_axis : nullptr);
  if (!ctx.axes_drawn) {
    draw_value_axis(p, st, sc, m.value_axis ? &*m.value_axis : nullptr, r, false);
    draw_axis_lines(p, ctx.value_axis, ctx.category_axis, r);
  }
  // Categories are laid out over all n; an area draws its first 8,192 points.
  const std::size_t n = point_count(plot.series), drawn = area ? std::min<std::size_t>(n, 8192) : n;
  if (n == 0) return;
  // Points sit on the category edges when the value axis crosses there,
  // else in the middle of their slots.
  const bool on_edges = ctx.value_axis && ctx.value_axis->cross_between == "midCat";
  const double slot = on_edges ? r.width / double(n > 1 ? n - 1 : 1) : r.width / double(n);
  const bool reversed = category_reversed(m, plot.family);
  auto cx = [&](std::size_t i) {
    const double q = double(reversed ? n - 1 - i : i);
    return on_edges ? r.x + q * slot : r.x + (q + 0.5) * slot;
  };
  const double label_box = std::max(r.width / double(n), 32.0);
  if (draws_category_labels(ctx, m)) {
    const std::size_t step = category_label_step(m, plot.series, n, slot, st.category, false);
    for (std::size_t c = 0; c < n && p.ok(); c += step)
      draw_label_lines(p, st.category, category_label(plot.series, m, c), true, cx(c) - label_box / 2,
                       label_baseline(st, r), label_box);
  }
  const double base = axis_value_to_pixel(sc, r, false, std::min(std::max(sc.min, 0.0), sc.max));
  for (std::size_t k = 0; k < plot.series.size(); ++k) {
    const ChartSeries& s = plot.series[k];
    if (!p.ok()) return;
    const std::string colour = series_line_color(s, k);
    if (area) {
      // An area drops to the base line at a blank whatever the chart says.
      std::vector<std::pair<double, double>> pts;
      for (std::size_t i = 0; i < drawn; ++i) pts.emplace_back(cx(i), axis_value_to_pixel(sc, r, false, value_at(s, i)));
      std::vector<std::pair<double, double>> outline = pts;
      for (std::size_t i = drawn; i-- > 0;) outline.emplace_back(pts[i].first, base);
      if (!s.no_fill) p.path(polygon(outline), colour);
      for (std::size_t i = 1; i < drawn && !(s.line && s.line->no_fill); ++i)
        p.line(colour, pts[i - 1].first, pts[i - 1].second, pts[i].first, pts[i].second, 1.5);
      for (std::size_t i = 0; i < drawn; ++i)
        draw_data_label(p, ctx, lookups[k], std::uint32_t(k), i, false, pts[i].first, pts[i].second - 3, 48,
                        category_total(plot.series, i, true));
      continue;
    }
    // A blank is left out: the line breaks there, or joins across it when
    // the chart spans blanks.
    std::vector<std::optional<std::pair<double, double>>> pts;
    for (std::size_t i = 0; i < drawn; ++i) {
      const auto v = plotted_value(m, lookups[k], i);
      pts.push_back(v ? std::optional(std::pair{cx(i), axis_value_to_pixel_unclamped(sc, r, false, *v)})
                      : std::nullopt);
    }
    const bool span = m.blanks_as == "span";
    const std::optional<double> width = series_line_width(s);
    const std::pair<double, double>* previous = nullptr;
    for (std::size_t i = 0; i < pts.size() && width; ++i) {
      if (!pts[i]) {
        if (!span) previous = nullptr;
        continue;
      }
      if (previous) clipped_line(p, colour, *previous, *pts[i], *width, r);
      previous = &*pts[i];
    }
    const bool markers = plot.markers.value_or(true);
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (pts[i] && inside_plot(r, *pts[i])) marked_point(p, ctx, lookups, k, i, pts[i]->first, pts[i]->second, markers);
  }
}

// The x and y value axes of a scatter or bubble plot: the axes its first and
// second ids name, each only when it is the one axis with that id and holds
// values.
std::pair<const ChartAxis*, const ChartAxis*> scatter_axes(const ChartModel& m, const ChartPlot& plot) {
  auto only_value_axis = [&](const std::string& id) -> const ChartAxis* {
    const ChartAxis* found = nullptr;
    std::size_t matches = 0;
    if (m.axes)
      for (const auto& a : *m.axes)
        if (a.id == id) ++matches, found = &a;
    return matches == 1 && found->kind == "value" ? found : nullptr;
  };
  if (plot.axis_ids.empty() || (plot.axis_ids.size() > 1 && plot.axis_ids[0] == plot.axis_ids[1])) return {};
  return {only_value_axis(plot.axis_ids[0]), plot.axis_ids.size() > 1 ? only_value_axis(plot.axis_ids[1]) : nullptr};
}

bool circular_family(std::string_view f) { return f == "pie" || f == "ofPie" || f == "doughnut"; }

// Plot groups on one axis pair share its value scale and its axes.
bool on_same_axes(const ChartPlot& a, const ChartPlot& b) {
  return !a.axis_ids.empty() && a.axis_ids == b.axis_ids && !circular_family(a.family) && !circular_family(b.family);
}

// The series of the plot groups (of the first 64) on plot i's axis pair, in
// plot order, plot i's among them.
std::vector<std::span<const ChartSeries>> series_on_axes_of(const ChartModel& m, std::size_t i) {
  std::vector<std::span<const ChartSeries>> out;
  for (std::size_t j = 0; j < m.plots.size() && j < 64; ++j)
    if (j == i || on_same_axes(m.plots[i], m.plots[j])) out.emplace_back(m.plots[j].series);
  return out;
}

// Whether an earlier plot that draws anything drew plot i's axes.
bool axes_drawn_before(const ChartModel& m, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j)
    if (on_same_axes(m.plots[i], m.plots[j]) && point_count(m.plots[j].series) > 0) return true;
  return false;
}

bool measured_family(std::string_view f) { return f != "pie" && f != "doughnut" && f != "ofPie" && f != "radar"; }

PlotLayoutContext plot_context(const ChartModel& m, const ChartPlot& plot, const TextProps& chart_text,
                               const ResolvedTextStyle& base) {
  PlotLayoutContext c;
  c.family = plot.family;
  c.series = plot.series;
  c.text_props = chart_text;
  c.base_style = base;
  c.date1904 = m.date1904;
  if (plot.family == "scatter" || plot.family == "bubble") {
    std::tie(c.x_axis, c.value_axis) = scatter_axes(m, plot);
  } else {
    c.value_axis = m.value_axis ? &*m.value_axis : nullptr;
    c.category_axis = m.category_axis ? &*m.category_axis : nullptr;
  }
  if (c.value_axis && c.value_axis->text_props) c.value_axis_text = *c.value_axis->text_props;
  if (c.category_axis && c.category_axis->text_props) c.category_axis_text = *c.category_axis->text_props;
  if (c.value_axis) c.value_axis_title = c.value_axis->title;
  if (c.category_axis) c.category_axis_title = c.category_axis->title;
  else if (c.x_axis) c.category_axis_title = c.x_axis->title;
  return c;
}

// Tick labels under the plot for the x axis of a scatter or bubble plot;
// the x axis has no gridlines and no tick marks.
void draw_x_axis_labels(ChartPainter& p, const ChartStyles& st, const ChartAxis* x_axis, const AxisScale& xs,
                        std::span<const ChartSeries> series, const PlotRect& r) {
  if (!tick_labels_shown(x_axis)) return;
  bool any = false;
  for (const auto& s : series) {
    if (!s.x_values) continue;
    const std::size_t n = std::min<std::size_t>({s.x_values->size(), s.values.size(), 200000});
    for (std::size_t j = 0; j < n && !any; ++j) any = std::isfinite((*s.x_values)[j]) && std::isfinite(s.values[j]);
    if (any) break;
  }
  if (!any) return;
  const double size = st.base.size;
  const std::optional<std::string> fmt = x_axis ? x_axis->format_code : std::nullopt;
  for (double t : axis_ticks(xs, x_axis ? x_axis->major_unit : std::nullopt)) {
    const std::string text = format_value_label(fmt, t, st.date1904);
    const double w = text_width(text, st.base);
    p.text(text, st.base, true, axis_value_to_pixel(xs, r, true, t) - w, r.y + r.height + 0.6 * size + 7 + 0.75 * size,
           2 * w);
  }
}

void draw_scatter(ChartPainter& p, const ChartStyles& st, const PlotLayoutContext& ctx, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  const std::span<const PointLookup> lookups = ctx.colour_lookups;
  const auto [x_axis, y_axis] = scatter_axes(m, plot);
  const AxisScale ys = plot_value_scale(ctx, y_axis);
  const AxisScale xs = nice_axis_bounds(plot.series, x_axis, r.width);
  if (!ctx.axes_drawn) {
    draw_value_axis(p, st, ys, y_axis, r, false);
    draw_x_axis_labels(p, st, x_axis, xs, plot.series, r);
    draw_axis_line(p, y_axis, r.x, r.y, r.x, r.y + r.height);
    draw_axis_line(p, x_axis, r.x, r.y + r.height, r.x + r.width, r.y + r.height);
  }
  // A point is usable with a finite x value and a value of its own.
  auto usable = [&](const ChartSeries& s, std::size_t k, std::size_t j) {
    return s.x_values && j < s.x_values->size() && std::isfinite((*s.x_values)[j]) &&
           plotted_value(m, lookups[k], j).has_value();
  };
  auto limit = [](const ChartSeries& s) { return std::min<std::size_t>(point_count({&s, 1}), 200000); };
  auto at = [&](const ChartSeries& s, std::size_t k, std::size_t j) {
    return std::pair{axis_value_to_pixel_unclamped(xs, r, true, (*s.x_values)[j]),
                     axis_value_to_pixel_unclamped(ys, r, false, *plotted_value(m, lookups[k], j))};
  };
  if (plot.family == "bubble") {
    double scale = plot.bubble_scale && std::isfinite(*plot.bubble_scale) ? *plot.bubble_scale : 100;
    scale = std::clamp(scale, 0.0, 300.0) / 100;
    const bool width_mode = plot.size_represents == "w";
    const double largest_radius = scale * std::min(r.width, r.height) * 0.125;
    auto size_of = [](const ChartSeries& s, std::size_t j) {
      const double z = s.bubble_sizes && j < s.bubble_sizes->size() ? (*s.bubble_sizes)[j] : 0;
      return std::isfinite(z) && z > 0 ? z : 0.0;
    };
    double largest = 0;
    for (std::size_t k = 0; k < plot.series.size(); ++k)
      for (std::size_t j = 0; j < limit(plot.series[k]); ++j)
        if (usable(plot.series[k], k, j)) largest = std::max(largest, size_of(plot.series[k], j));
    if (!(largest > 0)) return;
    for (std::size_t k = 0; k < plot.series.size() && p.ok(); ++k) {
      const ChartSeries& s = plot.series[k];
      for (std::size_t j = 0; j < limit(s) && p.ok(); ++j) {
        const double z = size_of(s, j);
        if (!usable(s, k, j) || !(z > 0)) continue;
        const double ratio = std::min(z / largest, 1.0);
        const double radius = std::max((width_mode ? ratio : std::sqrt(ratio)) * largest_radius, 1.0);
        const auto [x, y] = at(s, k, j);
        if (!inside_plot(r, {x, y})) continue;
        if (point_filled(lookups[k], j))
          p.path(polygon_path(24, x, y, radius, 0), series_color(lookups[k], j, std::uint32_t(k)), "#FFFFFF", 1);
        draw_data_label(p, ctx, lookups[k], std::uint32_t(k), j, false, x, y, 48, category_total(plot.series, j));
      }
    }
    return;
  }
  const std::string_view style = plot.scatter_style ? std::string_view(*plot.scatter_style) : std::string_view();
  const bool lines = style != "marker" && style != "none";
  const bool markers = style != "smooth" && style != "line" && style != "none";
  for (std::size_t k = 0; k < plot.series.size() && p.ok(); ++k) {
    const ChartSeries& s = plot.series[k];
    const std::string colour = series_line_color(s, k);
    const std::optional<double> width = series_line_width(s);
    // An unusable point ends the run (no segment leads past it), unless the
    // chart spans blanks and only the value is missing.
    bool in_run = false;
    std::pair<double, double> previous{0, 0};
    for (std::size_t j = 0; j < limit(s) && p.ok(); ++j) {
      if (!usable(s, k, j)) {
        const bool blank = s.x_values && j < s.x_values->size() && std::isfinite((*s.x_values)[j]);
        if (!(blank && m.blanks_as == "span")) in_run = false;
        continue;
      }
      const auto pt = at(s, k, j);
      if (in_run && lines && width) clipped_line(p, colour, previous, pt, *width, r);
      if (inside_plot(r, pt)) marked_point(p, ctx, lookups, k, j, pt.first, pt.second, markers);
      previous = pt;
      in_run = true;
    }
  }
}

// The outline of one slice from angle `from` to `to` (radians, clockwise on
// the picture); a ring sector when the inner radius is above 0.
std::vector<PathCommand> pie_slice_path(double cx, double cy, double outer, double inner, double from, double to) {
  const double sweep = to - from;
  const int n = std::max(int(std::ceil(std::abs(sweep) / (2 * std::numbers::pi) * 48)), 2);
  auto at = [&](double q, double t) { return std::pair{cx + q * std::cos(t), cy + q * std::sin(t)}; };
  std::vector<std::pair<double, double>> pts;
  if (inner <= 0) pts.emplace_back(cx, cy);
  for (int j = 0; j <= n; ++j) pts.push_back(at(outer, from + j * sweep / n));
  if (inner > 0)
    for (int j = n; j >= 0; --j) pts.push_back(at(inner, from + j * sweep / n));
  return polygon(pts);
}

void draw_pie(ChartPainter& p, const PlotLayoutContext& ctx, const ChartPlot& plot, const Frame& region) {
  if (plot.series.empty() || ctx.colour_lookups.empty()) return;
  const ChartSeries& s = plot.series.front();
  const PointLookup& lookup = ctx.colour_lookups.front();
  const std::size_t prepared_points = lookup.prepared ? lookup.prepared->points.size() : 0;
  const std::size_t n = std::min<std::size_t>(std::max(s.values.size(), prepared_points), 200000);
  std::uint64_t slices_left = p.ops_left;
  double total = 0;
  for (std::size_t i = 0; i < n && slices_left > 0; ++i)
    if (const double v = point_value(lookup, i).value_or(0); v > 0) total += v, --slices_left;
  if (!(total > 0)) return;
  const double m = std::min(region.w, region.h);
  const double radius = std::max(0.45 * m, std::max(std::min(0.5 * m, 10.0), 0.0));
  const double cx = region.x + region.w / 2, cy = region.y + region.h / 2;
  const double hole = plot.family == "doughnut"
                          ? std::clamp(plot.doughnut_hole && std::isfinite(*plot.doughnut_hole) ? *plot.doughnut_hole : 50,
                                       1.0, 90.0) * radius / 100
                          : 0;
  double first = plot.first_slice_angle && std::isfinite(*plot.first_slice_angle) ? *plot.first_slice_angle : 0;
  first = std::fmod(first, 360.0);
  if (first < 0) first += 360;
  double angle = first * std::numbers::pi / 180 - std::numbers::pi / 2;
  slices_left = p.ops_left;
  for (std::size_t i = 0; i < n && slices_left > 0 && p.ok(); ++i) {
    const double v = point_value(lookup, i).value_or(0);
    if (!(v > 0)) continue;
    --slices_left;
    const double sweep = v / total * 2 * std::numbers::pi, mid = angle + sweep / 2;
    const double explosion = std::clamp(point_explosion(lookup, i).value_or(0), 0.0, 400.0);
    const double ex = std::isfinite(explosion) ? explosion : 0;
    const double sx = cx + ex * radius / 100 * std::cos(mid), sy = cy + ex * radius / 100 * std::sin(mid);
    // Slices differ in colour even without point colours; a slice under
    // noFill keeps its room and its label but paints nothing.
    if (point_filled(lookup, i))
      p.path(pie_slice_path(sx, sy, radius, hole, angle, angle + sweep), series_color(lookup, i, std::uint32_t(i)),
             "#FFFFFF", 1);
    const auto pos = label_position(lookup, i);
    const double k = pos == "outEnd" ? 1.15 : pos == "inEnd" ? 0.8 : pos == "ctr" ? 0.5 : 0.62;
    draw_data_label(p, ctx, lookup, std::uint32_t(i), i, false, sx + k * radius * std::cos(mid),
                    sy + k * radius * std::sin(mid), 48, total);
    angle += sweep;
  }
}

// Lines between consecutive points, closed when there are three or more.
void polygon_lines(ChartPainter& p, std::string_view colour, const std::vector<std::pair<double, double>>& pts,
                   double width) {
  for (std::size_t i = 0; i + 1 < pts.size(); ++i)
    p.line(colour, pts[i].first, pts[i].second, pts[i + 1].first, pts[i + 1].second, width);
  if (pts.size() >= 3) p.line(colour, pts.back().first, pts.back().second, pts[0].first, pts[0].second, width);
}

void draw_radar(ChartPainter& p, const ChartStyles& st, const PlotLayoutContext& ctx, const ChartModel& m, const ChartPlot& plot, const Frame& region) {
  const std::span<const PointLookup> lookups = ctx.colour_lookups;
  const std::size_t n = std::min<std::size_t>(point_count(plot.series), 8192);
  if (n == 0) return;
  const double side = std::min(region.w, region.h);
  const double radius = std::max(0.34 * side, std::max(std::min(0.5 * side, 6.0), 0.0));
  const double cx = region.x + 0.38 * region.w, cy = region.y + 0.5 * region.h;
  const ChartAxis* value_axis = m.value_axis ? &*m.value_axis : nullptr;
  const AxisScale sc = plot_value_scale(ctx, value_axis);
  const bool reversed = category_reversed(m, plot.family);
  auto at = [&](std::size_t i, double v) {
    const double a = double(reversed ? n - 1 - i : i) * 2 * std::numbers::pi / double(n) - std::numbers::pi / 2;
    const double f = radius * value_fraction(sc, v);
    return std::pair{cx + f * std::cos(a), cy + f * std::sin(a)};
  };
  if (!value_axis || !(value_axis->major_gridlines_line && value_axis->major_gridlines_line->no_fill)) {
    for (double t : axis_ticks(sc, value_axis ? value_axis->major_unit : std::nullopt)) {
      if (!(value_fraction(sc, t) > 0)) continue;
      std::vector<std::pair<double, double>> web;
      for (std::size_t i = 0; i < n; ++i) web.push_back(at(i, t));
      polygon_lines(p, kGridColor, web, 0.5);
    }
  }
  for (std::size_t i = 0; i < n && p.ok(); ++i) {
    const auto [ex, ey] = at(i, sc.max);
    p.line(kTickColor, cx, cy, ex, ey, 0.5);
    if (category_labels_shown(m))
      p.whole_text(category_label(plot.series, m, i), st.base, false, cx + 1.1 * (ex - cx) - 16, cy + 1.1 * (ey - cy),
                   32);
  }
  const bool filled = plot.radar_style == "filled";
  const bool markers = !filled && plot.radar_style != "standard";
  for (std::size_t k = 0; k < plot.series.size() && p.ok(); ++k) {
    const ChartSeries& s = plot.series[k];
    const std::string colour = series_line_color(s, k);
    std::vector<std::pair<double, double>> pts;
    for (std::size_t i = 0; i < n; ++i) pts.push_back(at(i, value_at(s, i)));
    if (filled && !s.no_fill) p.path(polygon(pts), colour);
    else if (const auto width = series_line_width(s)) polygon_lines(p, colour, pts, *width);
    if (markers)
      for (std::size_t i = 0; i < n; ++i) series_marker(p, lookups[k], k, i, pts[i].first, pts[i].second);
    for (std::size_t i = 0; i < n; ++i)
      draw_data_label(p, ctx, lookups[k], std::uint32_t(k), i, false, pts[i].first, pts[i].second - 4, 48,
                      category_total(plot.series, i));
  }
}

// Open-high-low-close (or high-low-close) series drawn per category as a
// high-low line with open and close ticks, or up and down bars.
void draw_stock(ChartPainter& p, const ChartStyles& st, const PlotLayoutContext& ctx, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  const std::size_t n = point_count(plot.series);
  const std::size_t k = plot.series.size();
  if (n == 0 || k < 3) return draw_lines(p, st, ctx, m, plot, r, false);
  const AxisScale sc = plot_value_scale(ctx, m.value_axis ? &*m.value_axis : nullptr);
  if (!ctx.axes_drawn) {
    draw_value_axis(p, st, sc, m.value_axis ? &*m.value_axis : nullptr, r, false);
    draw_axis_lines(p, ctx.value_axis, ctx.category_axis, r);
  }
  // Open, high, low and close are the last four series (no open with three).
  const ChartSeries* open = k >= 4 ? &plot.series[k - 4] : nullptr;
  const ChartSeries& high = plot.series[k - 3];
  const ChartSeries& low = plot.series[k - 2];
  const ChartSeries& close = plot.series[k - 1];
  const bool hi_low = !open || plot.hi_low_lines;
  const double slot = r.width / double(n), b = std::clamp(0.25 * slot, 1.0, 12.0);
  auto y = [&](const ChartSeries& s, std::size_t i) { return axis_value_to_pixel(sc, r, false, value_at(s, i)); };
  constexpr std::string_view kStock = "#666666";
  const bool reversed = category_reversed(m, plot.family);
  const bool labelled = draws_category_labels(ctx, m);
  const std::size_t step = labelled ? category_label_step(m, plot.series, n, slot, st.base, false) : 1;
  for (std::size_t c = 0; c < n && p.ok(); ++c) {
    const double x0 = r.x + double(reversed ? n - 1 - c : c) * slot, cx = x0 + slot / 2;
    if (labelled && c % step == 0)
      p.whole_text(category_label(plot.series, m, c), st.base, false, x0 + 2,
                   r.y + r.height + 0.6 * st.base.size + 7 + 0.75 * st.base.size, slot - 4);
    if (hi_low) p.line(kStock, cx, y(high, c), cx, y(low, c), 1);
    if (plot.up_down_bars && open) {
      const double yo = y(*open, c), yc = y(close, c);
      const bool up = value_at(close, c) >= value_at(*open, c);
      p.rect(up ? "#FFFFFF" : kStock, cx - b, std::min(yo, yc), 2 * b, std::max(std::abs(yo - yc), 1.0));
      if (up) p.line(kStock, cx - b, std::min(yo, yc), cx - b, std::max(yo, yc), 1);
    } else {
      if (open) p.line(kStock, cx - b, y(*open, c), cx, y(*open, c), 1);
      p.line(kStock, cx, y(close, c), cx + b, y(close, c), 1);
    }
  }
}

// A surface seen from above: one row of cells per series, coloured by the
// value band each cell falls in, or a wireframe grid.
void draw_surface(ChartPainter& p, const ChartStyles& st, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  static constexpr std::string_view kBands[8] = {"#264478", "#4472C4", "#5B9BD5", "#70AD47",
                                                 "#A9D18E", "#FFC000", "#ED7D31", "#9E480E"};
  const std::size_t rows = plot.series.size(), n = point_count(plot.series);
  if (n == 0 || rows == 0) return;
  p.line(kTickColor, r.x, r.y, r.x, r.y + r.height, 1);
  p.line(kTickColor, r.x, r.y + r.height, r.x + r.width, r.y + r.height, 1);
  const AxisScale sc = value_axis_scale(plot.series, m.value_axis ? &*m.value_axis : nullptr);
  const std::size_t columns = rows > 16384 ? 0 : std::min<std::size_t>(16384 / rows, n);
  const double cw = r.width / double(std::max<std::size_t>(columns, 1)), ch = r.height / double(rows);
  const bool reversed = m.category_axis && m.category_axis->reversed;
  auto left = [&](std::size_t j) { return r.x + double(reversed ? columns - 1 - j : j) * cw; };
  const bool wireframe = plot.wireframe.value_or(false);
  for (std::size_t k = 0; k < rows && p.ok(); ++k) {
    const double top = r.y + r.height - double(k + 1) * ch;
    for (std::size_t j = 0; j < columns && p.ok(); ++j) {
      const double x = left(j);
      if (wireframe) {
        p.line(kTickColor, x, top, x + cw, top, 0.5);
        p.line(kTickColor, x, top, x, top + ch, 0.5);
        continue;
      }
      double f = (value_at(plot.series[k], j) - sc.min) / (sc.max - sc.min);
      if (!std::isfinite(f)) f = 0;
      const auto band = static_cast<std::size_t>(std::round(std::clamp(f, 0.0, 1.0) * 7));
      p.rect(kBands[std::min<std::size_t>(band, 7)], x, top, cw, ch);
    }
    p.text(plot.series[k].name.value_or(""), st.base, false, r.x - 38, top + 0.6 * ch, 36);
  }
  const double s = st.base.size;
  if (!category_labels_shown(m)) return;
  const std::size_t step = category_label_step(m, plot.series, columns, cw, st.base, false);
  for (std::size_t j = 0; j < columns && p.ok(); j += step)
    p.whole_text(category_label(plot.series, m, j), st.base, false, left(j) + 2,
                 r.y + r.height + 0.6 * s + 7 + 0.75 * s, cw - 4);
}

}  // namespace

void render_chart(const ChartModel& model, double x, double y, double w, double h, render::ChartCanvas& canvas) {
  x = clamp_coord(x), y = clamp_coord(y), w = clamp_coord(w), h = clamp_coord(h);
  ChartPainter p{&canvas};
  p.left = x, p.right = x + w;
  if (auto bg = background_colour(model.background)) p.rect(*bg, x, y, w, h);

  const PreparedChart prepared = prepare_chart(model);
  const TextProps& chart_text = prepared.text_props;
  ChartStyles st;
  st.base = resolve_text_style(chart_text, 400, 10);
  st.legend = resolve_text_style(prepared.legend_text_props.fill_unset_from(chart_text), 400, 10);
  st.title = resolve_text_style(prepared.title_text_props.fill_unset_from(chart_text), 600, 13);
  st.date1904 = model.date1904;

  double title_band = 9.5;
  if (model.title && !model.title->empty()) {
    ResolvedTextStyle ts = st.title;
    ts.size = std::min(ts.size, std::max((0.5 * h - 9.5 - 12) / 1.22, 1.0));
    p.text(*model.title, ts, true, x + 9.5, y + 9.5 + 0.95 * ts.size, std::max(w - 19, 0.0));
    title_band = 1.22 * ts.size + 9.5 + 12;
  }

  // Contexts hold spans into these lists, so they never reallocate.
  std::vector<std::vector<PointLookup>> lookups;
  lookups.reserve(std::min<std::size_t>(model.plots.size(), 64));
  std::vector<std::vector<std::span<const ChartSeries>>> scale_series;
  scale_series.reserve(lookups.capacity());
  std::vector<PlotLayoutContext> contexts;
  for (std::size_t i = 0; i < model.plots.size() && i < 64; ++i) {
    lookups.push_back(plot_lookups(prepared.plots[i]));
    scale_series.push_back(series_on_axes_of(model, i));
    contexts.push_back(plot_context(model, model.plots[i], chart_text, st.base));
    contexts.back().colour_lookups = lookups.back();
    contexts.back().scale_series = scale_series.back();
    contexts.back().axes_drawn = axes_drawn_before(model, i);
  }
  std::optional<PlotMargins> measured;
  for (const auto& c : contexts) {
    if (!measured_family(c.family)) continue;
    const PlotMargins mc = measure_plot_margins(c, w);
    if (!measured) {
      measured = mc;
      continue;
    }
    // A NaN never replaces a number.
    auto widen = [](double& a, double b) { a = std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
    widen(measured->left, mc.left), widen(measured->top, mc.top), widen(measured->right, mc.right);
    widen(measured->bottom, mc.bottom), widen(measured->right_overhang, mc.right_overhang);
  }
  const PlotMargins margins = measured.value_or(PlotMargins{});
  const PlotLayoutContext& first_context = contexts.empty() ? PlotLayoutContext{} : contexts.front();
  st.value = value_axis_text_style(first_context);
  st.category = category_axis_text_style(first_context);

  // A horizontal bar plot with a category-axis title keeps a band above the
  // plot for it.
  double top_band = 0;
  for (const auto& c : contexts)
    if (c.family == "bar" && c.category_axis_title && !c.category_axis_title->empty()) top_band = 18;

  std::vector<std::string_view> families;
  for (const auto& c : contexts) families.push_back(c.family);
  if (families.empty()) families.push_back(model.primary_family);
  LegendRooms rooms;
  const auto legend = layout_legend(model, st.legend, {x, y, w, h, title_band, top_band}, margins, families, rooms);
  const double rl = rooms.left, rr = rooms.right, bt = rooms.top, bb = rooms.bottom;

  const double top = y + title_band + bt;
  // Charts without axes stop above a horizontal legend that takes room.
  double region_bottom = y + h;
  if (legend && legend->horizontal && rooms.height > 0 && (bb > 0 || bt > 0))
    region_bottom = bb > 0 ? y + h - 9.5 - rooms.height - 12 : y + h - 9.5;
  const Frame region{x + std::min(rl, w), top, std::max(w - rl - rr, 0.0), std::max(region_bottom - top, 0.0)};
  PlotRect plot_rect;
  if (model.layout) {
    plot_rect = {x + model.layout->x * w, y + model.layout->y * h, std::max(model.layout->w * w, 24.0),
                 std::max(model.layout->h * h, 24.0)};
  } else {
    plot_rect.x = x + rl + margins.left;
    const double t = top_band + top + margins.top;
    plot_rect.y = std::isnan(t) ? t : std::min(t, y + h);
    const double side = rr > 0 ? margins.right_overhang : margins.right + 9.5;
    plot_rect.width = std::max(std::max(w - rl - rr, 0.0) - margins.left - side, 24.0);
    plot_rect.height = std::max(y + h - bb - margins.bottom - plot_rect.y, 0.0);
  }

  // Axis titles: the value-axis title above the plot, the category-axis
  // title below its labels (swapped for horizontal bars).
  // Only plots that draw a value axis carry its titles.
  if (!contexts.empty() && measured_family(first_context.family) && first_context.family != "surface" &&
      point_count(first_context.series) > 0) {
    // Views of the titles themselves: value_or would hand back a temporary.
    auto title_of = [](const std::optional<std::string>& t) { return t ? std::string_view(*t) : std::string_view(); };
    std::string_view top_title = title_of(first_context.value_axis_title),
                     bottom_title = title_of(first_context.category_axis_title);
    const bool bar = first_context.family == "bar";
    if (bar) std::swap(top_title, bottom_title);
    const double s = st.value.size, c = bar ? s : st.category.size;
    // Above the top tick label of a vertical value axis.
    const double above = !bar && tick_labels_shown(first_context.value_axis) ? s + 2 : 5;
    p.text(top_title, st.value, false, plot_rect.x - margins.left + 4, plot_rect.y - above,
           plot_rect.width + margins.left - 4);
    p.text(bottom_title, st.value, false, plot_rect.x, plot_rect.y + plot_rect.height + 0.6 * c + 7 + c + s,
           plot_rect.width);
  }

  for (std::size_t i = 0; i < model.plots.size() && i < 64 && p.ok(); ++i) {
    const ChartPlot& plot = model.plots[i];
    const std::string& f = plot.family;
    const bool circular = circular_family(f);
    // A plot without points draws nothing, not even its axes.
    if (!circular && point_count(plot.series) == 0) continue;
    if (f == "bar" || f == "column") draw_bars(p, st, contexts[i], model, plot, plot_rect);
    else if (f == "line") draw_lines(p, st, contexts[i], model, plot, plot_rect, false);
    else if (f == "stock") draw_stock(p, st, contexts[i], model, plot, plot_rect);
    else if (f == "area") draw_lines(p, st, contexts[i], model, plot, plot_rect, true);
    else if (circular) draw_pie(p, contexts[i], plot, region);
    else if (f == "scatter" || f == "bubble") draw_scatter(p, st, contexts[i], model, plot, plot_rect);
    else if (f == "radar") draw_radar(p, st, contexts[i], model, plot, region);
    else if (f == "surface") draw_surface(p, st, model, plot, plot_rect);
  }

  if (legend && p.ok()) draw_legend(p, *legend, st.legend);
}

}  // namespace vantreo::chart_draw
