/*
 * Lays out one chart inside a rectangle and paints it through a ChartPainter. render_chart fills
 * the background, then sets aside bands for title and legend, derives the plot rectangle from what
 * is left or from the model's own layout, and hands the plots to the drawing function for their
 * family. Families with axes draw into that rectangle and build an AxisScale that maps values to
 * pixels, while pies and radars centre themselves in the wider region. The legend comes last, over
 * the plots. Loops test p.ok() so that drawing stops once the canvas has failed.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "chart/draw/chart_draw.hpp"
#include "chart/draw/number_format.hpp"
#include "chart/draw/painter.hpp"
#include "chart/draw/scale.hpp"

namespace vantreo::chart {

namespace {

using render::PathCommand;

// Sizes are given in points and converted at 96 pixels to 72 points, so the 10 pt base text is
// about 13.3 px and the 13 pt title about 17.3 px.
constexpr double kPxPerPt = 4.0 / 3.0;
constexpr double kBaseSize = 10 * kPxPerPt;
constexpr double kTitleSize = 13 * kPxPerPt;
constexpr std::string_view kTextColor = "#595959";
constexpr std::string_view kAxisColor = "#BFBFBF";
constexpr std::string_view kGridColor = "#D9D9D9";

// NaN and infinities become 0, and the limit of 1e9 keeps later sums and products finite.
double clamp_coord(double v) { return std::isfinite(v) ? std::clamp(v, -1e9, 1e9) : 0.0; }

// An estimate of half the font size per character, with no font metrics: "00000" at the base size
// counts as about 33.3 px. Right alignment and margins rest on it.
double text_width(std::string_view s, double size) { return 0.5 * size * double(base::utf8_char_count(s)); }

// The first point entry with this index wins; without one the series colour applies.
std::string point_color(const ChartSeries& s, std::size_t i) {
  if (s.points)
    for (const auto& p : *s.points)
      if (p.idx && std::size_t(*p.idx) == i) return p.color;
  return s.color;
}

// Missing and non-finite values read as 0, so a short series drops to zero in these plots and does
// not leave a gap.
double value_at(const ChartSeries& s, std::size_t i) {
  return i < s.values.size() && std::isfinite(s.values[i]) ? s.values[i] : 0.0;
}

// The longest values or categories list among the series sets the count. The cap of 4096 bounds
// the per-category loops that use it.
std::size_t category_count(std::span<const ChartSeries> series) {
  std::size_t n = 0;
  for (const auto& s : series) n = std::max({n, s.values.size(), s.categories.size()});
  return std::min<std::size_t>(n, 4096);
}

// Labels on the axis come first, then the first series long enough to have a category at i, and
// finally the 1-based position, so index 0 becomes "1".
std::string category_label(std::span<const ChartSeries> series, const ChartModel& m, std::size_t i) {
  if (m.category_axis && m.category_axis->labels && i < m.category_axis->labels->size())
    return (*m.category_axis->labels)[i];
  for (const auto& s : series)
    if (i < s.categories.size()) return s.categories[i];
  return std::to_string(i + 1);
}

// No points give no commands, and a lone Close is never emitted.
std::vector<PathCommand> polygon(const std::vector<std::pair<double, double>>& pts, bool close = true) {
  std::vector<PathCommand> c;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i == 0) c.emplace_back(PathCommand::MoveTo{pts[i].first, pts[i].second});
    else c.emplace_back(PathCommand::LineTo{pts[i].first, pts[i].second});
  }
  if (close && !c.empty()) c.emplace_back(PathCommand::Close{});
  return c;
}

// Symbols other than "none" are all drawn as the same diamond, including a missing one. Without a
// size, 5 pt is used, which gives a half-width of about 3.3 px.
void marker(ChartPainter& p, const ChartSeries& s, std::string_view color, double cx, double cy) {
  std::string_view sym = s.marker && s.marker->symbol ? std::string_view(*s.marker->symbol) : "auto";
  if (sym == "none") return;
  const double r = (s.marker && s.marker->size && std::isfinite(*s.marker->size) ? std::clamp(*s.marker->size, 2.0, 72.0) : 5.0) *
                   kPxPerPt / 2;
  p.path(polygon({{cx, cy - r}, {cx + r, cy}, {cx, cy + r}, {cx - r, cy}}), color);
}

// Horizontal bars list the first category at the bottom unless the axis
// is reversed.
bool category_reversed(const ChartModel& m, std::string_view family) {
  // True means the index is flipped when slots are assigned. A bar chart with a normal axis gives
  // true, which moves category 0 to the last slot at the bottom, because y grows downwards; a
  // column chart gives true only for a reversed axis.
  const bool bar = family == "bar";
  return m.category_axis ? m.category_axis->reversed != bar : bar;
}

// A plain area for the families without a plot rectangle, pies and radars.
struct Frame {
  double x, y, w, h;
};

// Value axis with gridlines and tick labels; horizontal for bar charts.
void draw_value_axis(ChartPainter& p, const AxisScale& sc, const ChartAxis* axis, const PlotRect& r, bool horizontal) {
  const auto ticks = axis_ticks(sc, axis ? axis->major_unit : std::nullopt);
  // A deleted axis loses its tick labels, while its gridlines depend on major_gridlines alone.
  // With no axis at all, both are drawn.
  const bool labels = !(axis && axis->deleted);
  const std::optional<std::string> fmt = axis ? axis->format_code : std::nullopt;
  for (double t : ticks) {
    const double at = axis_value_to_pixel(sc, r, horizontal, t);
    if (!axis || axis->major_gridlines) {
      if (horizontal) p.line(kGridColor, at, r.y, at, r.y + r.height, 1);
      else p.line(kGridColor, r.x, at, r.x + r.width, at, 1);
    }
    if (!labels) continue;
    const std::string text = format_value_label(fmt, t);
    if (horizontal) p.text(text, kBaseSize, false, kTextColor, true, at - 30, r.y + r.height + 0.6 * kBaseSize + 7, 60);
    else {
      // Starting the text at its estimated width before the edge makes labels of different lengths
      // end 7 px left of the plot. Adding 0.35 of the size to the baseline centres them on the
      // gridline.
      const double w = text_width(text, kBaseSize);
      p.text(text, kBaseSize, false, kTextColor, false, r.x - 7 - w, at + 0.35 * kBaseSize, w);
    }
  }
}

void draw_category_axis_line(ChartPainter& p, const PlotRect& r, bool horizontal, double at) {
  if (horizontal) p.line(kAxisColor, at, r.y, at, r.y + r.height, 1);
  else p.line(kAxisColor, r.x, at, r.x + r.width, at, 1);
}

void draw_bars(ChartPainter& p, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  const bool horizontal = plot.family == "bar";
  const AxisScale sc = value_axis_scale(plot.series, m.value_axis ? &*m.value_axis : nullptr);
  draw_value_axis(p, sc, m.value_axis ? &*m.value_axis : nullptr, r, horizontal);
  const std::size_t n = category_count(plot.series);
  // Slots divide the height for horizontal bars and the width for columns, since that is the
  // direction in which categories run.
  const BarSlots b = bar_slot_geometry(plot.series.size(), plot.gap_width, plot.overlap, n,
                                       horizontal ? r.height : r.width);
  const bool reversed = category_reversed(m, plot.family);
  for (std::size_t c = 0; c < n && p.ok(); ++c) {
    // With n = 4 and reversed order, category 0 is offset by three slots and category 3 by none.
    const double off = double(reversed ? n - 1 - c : c) * b.slot;
    const std::string label = category_label(plot.series, m, c);
    if (horizontal) {
      const double w = text_width(label, kBaseSize);
      p.text(label, kBaseSize, false, kTextColor, false, r.x - (0.6 * kBaseSize + 7) - w,
             r.y + off + b.slot / 2 + 0.25 * kBaseSize, w);
    } else {
      p.text(label, kBaseSize, false, kTextColor, true, r.x + off + 2, r.y + r.height + 0.6 * kBaseSize + 7 + 0.75 * kBaseSize,
             b.slot - 4);
    }
    for (std::size_t k = 0; k < plot.series.size(); ++k) {
      const ChartSeries& s = plot.series[k];
      const double start = off + b.lead + double(k) * b.step;
      // Both ends go through the scale, so negative values extend to the other side of the zero
      // line; the min and abs below turn either direction into a valid rectangle.
      const double base = axis_value_to_pixel(sc, r, horizontal, 0), top = axis_value_to_pixel(sc, r, horizontal, value_at(s, c));
      const std::string color = point_color(s, c);
      if (horizontal) {
        // A horizontal bar of zero length is skipped, whereas a column keeps a height of at least
        // 1 px and stays visible as a thin line.
        if (b.bar_width > 0 && top != base) p.rect(color, std::min(base, top), r.y + start, std::abs(top - base), b.bar_width);
      } else if (b.bar_width > 0) {
        p.rect(color, r.x + start, std::min(base, top), b.bar_width, std::max(std::abs(base - top), 1.0));
      }
      if (s.show_values && !horizontal) {
        // The label box is at least 32 px wide and stays centred on its column: a 20 px column
        // shifts it 6 px to the left.
        p.text(format_value_label(s.format_code, value_at(s, c)), kBaseSize, false, kTextColor, true,
               r.x + start + (b.bar_width - std::max(b.bar_width, 32.0)) / 2, top - 3, std::max(b.bar_width, 32.0));
      }
    }
  }
  // Drawn after the bars so that the zero line stays visible on top of them.
  draw_category_axis_line(p, r, horizontal, axis_value_to_pixel(sc, r, horizontal, 0));
}

// Serves line plots, area plots and stock plots with too few series. Series are painted in order,
// so later areas cover earlier ones.
void draw_lines(ChartPainter& p, const ChartModel& m, const ChartPlot& plot, const PlotRect& r, bool area) {
  const AxisScale sc = value_axis_scale(plot.series, m.value_axis ? &*m.value_axis : nullptr);
  draw_value_axis(p, sc, m.value_axis ? &*m.value_axis : nullptr, r, false);
  const std::size_t n = category_count(plot.series);
  // Returning here also keeps the slot width below from dividing by zero.
  if (n == 0) return;
  // Lines sit in the middle of their category; areas span edge to edge.
  const double slot = area && n > 1 ? r.width / double(n - 1) : r.width / double(n);
  const bool reversed = category_reversed(m, plot.family);
  // For 4 categories in 300 px, line points sit at 37.5, 112.5, 187.5 and 262.5, and area points
  // at 0, 100, 200 and 300. A single area category is placed in the middle like a line point.
  auto cx = [&](std::size_t i) {
    const double q = double(reversed ? n - 1 - i : i);
    return area && n > 1 ? r.x + q * slot : r.x + (q + 0.5) * slot;
  };
  for (std::size_t c = 0; c < n; ++c) {
    // Area labels get at least 24 px even when the points are closer together.
    const double w = area ? std::max(slot, 24.0) : slot;
    p.text(category_label(plot.series, m, c), kBaseSize, false, kTextColor, true, cx(c) - w / 2 + 2,
           r.y + r.height + 0.6 * kBaseSize + 7 + 0.75 * kBaseSize, w - 4);
  }
  const double base = axis_value_to_pixel(sc, r, false, 0);
  for (const ChartSeries& s : plot.series) {
    if (!p.ok()) return;
    std::vector<std::pair<double, double>> pts;
    for (std::size_t i = 0; i < n; ++i) pts.emplace_back(cx(i), axis_value_to_pixel(sc, r, false, value_at(s, i)));
    if (area) {
      // The outline starts and ends on the zero line, so the fill lies between that line and the
      // values.
      std::vector<std::pair<double, double>> poly{{cx(0), base}};
      poly.insert(poly.end(), pts.begin(), pts.end());
      poly.emplace_back(cx(n - 1), base);
      p.path(polygon(poly), s.color);
      continue;
    }
    const bool no_line = s.line && s.line->no_fill;
    // The width is in EMU, 9525 to the pixel: 19050 gives 2 px. The result is held between 1 and
    // 16 px, and 2 px is used when no finite width is set.
    const double width = s.line && s.line->width && std::isfinite(*s.line->width)
                             ? std::clamp(*s.line->width / 9525, 1.0, 16.0)
                             : 2.0;
    const std::string color = s.line && s.line->color ? *s.line->color : s.color;
    // A series without a line can still show its markers below.
    for (std::size_t i = 1; i < pts.size() && !no_line; ++i)
      p.line(color, pts[i - 1].first, pts[i - 1].second, pts[i].first, pts[i].second, width);
    // Stock plots that fall back to this function keep the family "stock" and therefore get no
    // markers.
    if (plot.family == "line" && !(s.marker && s.marker->symbol == "none"))
      for (std::size_t i = 0; i < pts.size(); ++i) marker(p, s, point_color(s, i), pts[i].first, pts[i].second);
  }
  draw_category_axis_line(p, r, false, base);
}

void draw_scatter(ChartPainter& p, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  // The plot's first axis id names the x axis and the second the y axis. An id that matches no
  // value axis leaves its pointer null, and the scale and gridlines are then built without axis
  // settings.
  const ChartAxis* x_axis = nullptr;
  const ChartAxis* y_axis = nullptr;
  if (m.axes) {
    for (const auto& a : *m.axes) {
      if (a.kind != "value" || !a.id) continue;
      if (!plot.axis_ids.empty() && *a.id == plot.axis_ids[0]) x_axis = &a;
      if (plot.axis_ids.size() > 1 && *a.id == plot.axis_ids[1]) y_axis = &a;
    }
  }
  const AxisScale ys = value_axis_scale(plot.series, y_axis);
  const AxisScale xs = nice_axis_bounds(plot.series, x_axis, r.width);
  draw_value_axis(p, ys, y_axis, r, false);
  draw_value_axis(p, xs, x_axis, r, true);
  // Prefix tests let "lineMarker" and "smoothMarker" count as lines too. Smooth styles are joined
  // by straight segments as well.
  const bool lines = plot.scatter_style && (plot.scatter_style->starts_with("line") || plot.scatter_style->starts_with("smooth"));
  // The maximum is taken over the series of the plot together, so bubbles of different series can
  // be compared by size.
  double max_bubble = 0;
  for (const auto& s : plot.series)
    if (s.bubble_sizes)
      for (double b : *s.bubble_sizes)
        if (std::isfinite(b)) max_bubble = std::max(max_bubble, std::abs(b));
  for (const ChartSeries& s : plot.series) {
    std::vector<std::pair<double, double>> pts;
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      // A series without x values, or with too few, uses the 1-based position as x. Pairs with a
      // non-finite part are left out, not drawn at zero.
      const double x = s.x_values && i < s.x_values->size() ? (*s.x_values)[i] : double(i + 1);
      if (!std::isfinite(x) || !std::isfinite(s.values[i])) continue;
      pts.emplace_back(axis_value_to_pixel(xs, r, true, x), axis_value_to_pixel(ys, r, false, s.values[i]));
    }
    if (plot.family == "bubble") {
      for (std::size_t i = 0; i < pts.size() && i < (s.bubble_sizes ? s.bubble_sizes->size() : 0); ++i) {
        // The square root makes the area, not the radius, follow the size. With a plot height of
        // 200 and a maximum of 100, size 100 gets a radius of 25 px and size 25 gets 12.5 px.
        const double rad = max_bubble > 0 ? std::sqrt(std::abs((*s.bubble_sizes)[i]) / max_bubble) * r.height / 8 : 0;
        if (rad <= 0) continue;
        std::vector<std::pair<double, double>> circle;
        // The circle is approximated by a polygon with 32 corners.
        for (int k = 0; k < 32; ++k) {
          const double a = 2 * std::numbers::pi * k / 32;
          circle.emplace_back(pts[i].first + rad * std::cos(a), pts[i].second + rad * std::sin(a));
        }
        p.path(polygon(circle), point_color(s, i));
      }
      continue;
    }
    if (lines)
      for (std::size_t i = 1; i < pts.size(); ++i)
        p.line(s.color, pts[i - 1].first, pts[i - 1].second, pts[i].first, pts[i].second, 2);
    // Exactly "line" and "smooth" suppress markers, so "lineMarker" shows both lines and markers,
    // and a plot without a style shows markers alone.
    if (!(plot.scatter_style && (*plot.scatter_style == "line" || *plot.scatter_style == "smooth")))
      for (std::size_t i = 0; i < pts.size(); ++i) marker(p, s, point_color(s, i), pts[i].first, pts[i].second);
  }
}

void draw_pie(ChartPainter& p, const ChartPlot& plot, const Frame& region) {
  if (plot.series.empty()) return;
  const ChartSeries& s = plot.series.front();
  // Sums just the values that the slice loop will draw, so the sweeps add up to 360 degrees.
  // Nothing is drawn if the sum is zero.
  double total = 0;
  for (double v : s.values)
    if (std::isfinite(v) && v > 0) total += v;
  const double cx = region.x + region.w / 2, cy = region.y + region.h / 2;
  const double radius = std::max(std::min(region.w, region.h) / 2 - 9.5, 0.0);
  if (total <= 0 || radius <= 0) return;
  const bool doughnut = plot.family == "doughnut";
  // The hole is a percentage of the outer radius, 50 by default and kept between 10 and 90 so that
  // a ring remains.
  const double hole = doughnut ? std::clamp(plot.doughnut_hole.value_or(50), 10.0, 90.0) / 100 * radius : 0;
  // Angle 0 points right on screen, so subtracting 90 puts the start at the top. As y grows
  // downwards, increasing angles run clockwise.
  double angle = (plot.first_slice_angle && std::isfinite(*plot.first_slice_angle) ? *plot.first_slice_angle : 0) - 90;
  for (std::size_t i = 0; i < s.values.size() && p.ok(); ++i) {
    const double v = s.values[i];
    if (!std::isfinite(v) || v <= 0) continue;
    const double sweep = v / total * 360;
    // The arc gets one segment per 5 degrees and at least two. Values 1 and 3 sweep 90 and 270
    // degrees, which means 18 and 54 segments.
    const int steps = std::max(2, int(std::ceil(sweep / 5)));
    std::vector<std::pair<double, double>> pts;
    for (int k = 0; k <= steps; ++k) {
      const double a = (angle + sweep * k / steps) * std::numbers::pi / 180;
      pts.emplace_back(cx + radius * std::cos(a), cy + radius * std::sin(a));
    }
    if (doughnut) {
      // The inner arc runs backwards so that the outline goes round the ring segment without
      // crossing itself.
      for (int k = steps; k >= 0; --k) {
        const double a = (angle + sweep * k / steps) * std::numbers::pi / 180;
        pts.emplace_back(cx + hole * std::cos(a), cy + hole * std::sin(a));
      }
    } else {
      pts.emplace_back(cx, cy);
    }
    p.path(polygon(pts), point_color(s, i), "#FFFFFF", 1);
    angle += sweep;
  }
}

void draw_radar(ChartPainter& p, const ChartModel& m, const ChartPlot& plot, const Frame& region) {
  const std::size_t n = category_count(plot.series);
  if (n < 1) return;
  const double cx = region.x + region.w / 2, cy = region.y + region.h / 2;
  // Two text heights, about 26.7 px, are kept free around the web for the category labels.
  const double radius = std::max(std::min(region.w, region.h) / 2 - 2 * kBaseSize, 0.0);
  if (radius <= 0) return;
  const AxisScale sc = value_axis_scale(plot.series, m.value_axis ? &*m.value_axis : nullptr);
  // Maps spoke i and a fraction of the radius to a pixel, 0 being the centre and 1 the rim. Spoke
  // 0 points up and the others follow clockwise, so with n = 4 spoke 1 points right.
  auto at = [&](std::size_t i, double frac) {
    const double a = (-90 + 360.0 * double(i) / double(n)) * std::numbers::pi / 180;
    return std::pair{cx + radius * frac * std::cos(a), cy + radius * frac * std::sin(a)};
  };
  for (double t : axis_ticks(sc, std::nullopt)) {
    const double f = (t - sc.min) / (sc.max - sc.min);
    std::vector<std::pair<double, double>> ring;
    for (std::size_t i = 0; i < n; ++i) ring.push_back(at(i, f));
    // The remainder by n joins the last spoke back to the first and closes the ring.
    for (std::size_t i = 0; i < n; ++i) p.line(kGridColor, ring[i].first, ring[i].second, ring[(i + 1) % n].first, ring[(i + 1) % n].second, 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto [x, y] = at(i, 1);
    p.line(kAxisColor, cx, cy, x, y, 1);
    auto [lx, ly] = at(i, 1.08);
    p.text(category_label(plot.series, m, i), kBaseSize, false, kTextColor, true, lx - 40, ly + 0.35 * kBaseSize, 80);
  }
  const bool filled = plot.radar_style == "filled";
  for (const ChartSeries& s : plot.series) {
    std::vector<std::pair<double, double>> pts;
    for (std::size_t i = 0; i < n; ++i) {
      double f = (value_at(s, i) - sc.min) / (sc.max - sc.min);
      // Values off the scale are held at the centre or the rim, and a non-finite fraction, as from
      // an empty range, goes to the centre.
      pts.push_back(at(i, std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0));
    }
    if (filled) {
      p.path(polygon(pts), s.color);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i)
      p.line(s.color, pts[i].first, pts[i].second, pts[(i + 1) % n].first, pts[(i + 1) % n].second, 2);
  }
}

// Open-high-low-close (or high-low-close) series drawn per category as a
// high-low line with open and close ticks, or up and down bars.
void draw_stock(ChartPainter& p, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  const std::size_t n = category_count(plot.series);
  const std::size_t k = plot.series.size();
  // High, low and close are the least this form needs; fewer series are drawn as plain lines.
  if (n == 0 || k < 3) return draw_lines(p, m, plot, r, false);
  const AxisScale sc = value_axis_scale(plot.series, m.value_axis ? &*m.value_axis : nullptr);
  draw_value_axis(p, sc, m.value_axis ? &*m.value_axis : nullptr, r, false);
  // Roles come from the order of the series: open, high, low, close with four or more, and high,
  // low, close with three. Series past the fourth are not drawn.
  const ChartSeries* open = k >= 4 ? &plot.series[0] : nullptr;
  const ChartSeries& high = plot.series[k >= 4 ? 1 : 0];
  const ChartSeries& low = plot.series[k >= 4 ? 2 : 1];
  const ChartSeries& close = plot.series[k >= 4 ? 3 : 2];
  // b is half the width of a bar and the length of a tick: a 40 px slot gives 10 px.
  const double slot = r.width / double(n), b = std::clamp(0.25 * slot, 1.0, 12.0);
  auto y = [&](const ChartSeries& s, std::size_t i) { return axis_value_to_pixel(sc, r, false, value_at(s, i)); };
  constexpr std::string_view kStock = "#666666";
  for (std::size_t c = 0; c < n && p.ok(); ++c) {
    const double x0 = r.x + double(c) * slot, cx = x0 + slot / 2;
    p.text(category_label(plot.series, m, c), kBaseSize, false, kTextColor, false, x0 + 2,
           r.y + r.height + 0.6 * kBaseSize + 7 + 0.75 * kBaseSize, slot - 4);
    // The high-low line goes first so that an up or down bar covers its middle part.
    p.line(kStock, cx, y(high, c), cx, y(low, c), 1);
    if (plot.up_down_bars && open) {
      const double yo = y(*open, c), yc = y(close, c);
      // An unchanged price counts as up and gets a white bar of at least 1 px.
      const bool up = value_at(close, c) >= value_at(*open, c);
      p.rect(up ? "#FFFFFF" : kStock, cx - b, std::min(yo, yc), 2 * b, std::max(std::abs(yo - yc), 1.0));
      if (up) p.line(kStock, cx - b, std::min(yo, yc), cx - b, std::max(yo, yc), 1);
    } else {
      // The open tick points left of the line and the close tick right, which tells them apart
      // without a bar.
      if (open) p.line(kStock, cx - b, y(*open, c), cx, y(*open, c), 1);
      p.line(kStock, cx, y(close, c), cx + b, y(close, c), 1);
    }
  }
}

// A surface seen from above: one cell per category and series, coloured by
// the value band it falls in.
void draw_surface(ChartPainter& p, const ChartModel& m, const ChartPlot& plot, const PlotRect& r) {
  const std::size_t n = category_count(plot.series), rows = plot.series.size();
  if (n == 0 || rows == 0) return;
  const AxisScale sc = value_axis_scale(plot.series, m.value_axis ? &*m.value_axis : nullptr);
  const auto ticks = axis_ticks(sc, m.value_axis ? m.value_axis->major_unit : std::nullopt);
  const double cw = r.width / double(n), ch = r.height / double(rows);
  for (std::size_t k = 0; k < rows && p.ok(); ++k) {
    for (std::size_t c = 0; c < n; ++c) {
      const double v = value_at(plot.series[k], c);
      // Finds the pair of ticks around v. With ticks 0, 10, 20, 30, a value of 25 lands in band 2;
      // 30 and above stay in band 2, and values below 10 are in band 0.
      std::size_t band = 0;
      while (band + 2 < ticks.size() && v >= ticks[band + 1]) ++band;
      // The first series forms the bottom row and later ones stack upwards.
      p.rect(default_series_color(band), r.x + double(c) * cw, r.y + r.height - double(k + 1) * ch, cw, ch);
    }
  }
  for (std::size_t c = 0; c < n; ++c)
    p.text(category_label(plot.series, m, c), kBaseSize, false, kTextColor, true, r.x + double(c) * cw + 2,
           r.y + r.height + 0.6 * kBaseSize + 7 + 0.75 * kBaseSize, cw - 4);
}

struct LegendEntry {
  std::string text;
  std::string color;
};

// Pie families list the points of their first series, since their slices differ in colour by
// point; other charts list the series of their plots. Either list stops at 8 entries.
std::vector<LegendEntry> legend_entries(const ChartModel& m) {
  std::vector<LegendEntry> out;
  if (m.plots.empty()) return out;
  const ChartPlot& first = m.plots.front();
  const bool by_point = (first.family == "pie" || first.family == "doughnut" || first.family == "ofPie") &&
                        !first.series.empty();
  if (by_point) {
    const ChartSeries& s = first.series.front();
    for (std::size_t i = 0; i < s.values.size() && out.size() < 8; ++i)
      out.push_back({category_label(first.series, m, i), point_color(s, i)});
    return out;
  }
  // Unnamed series are numbered by their place in the legend, counted across plots, so an unnamed
  // third entry is "Series3" even if it opens the second plot.
  for (const auto& plot : m.plots)
    for (std::size_t k = 0; k < plot.series.size() && out.size() < 8; ++k)
      out.push_back({plot.series[k].name.value_or(fmt::format("Series{}", out.size() + 1)), plot.series[k].color});
  return out;
}

}  // namespace

// The steps depend on each other: the title fixes title_band, the legend fixes the side bands, and
// both are needed before the plot rectangle can be placed.
void render_chart(const ChartModel& model, double x, double y, double w, double h, render::ChartCanvas& canvas) {
  x = clamp_coord(x), y = clamp_coord(y), w = clamp_coord(w), h = clamp_coord(h);
  ChartPainter p{&canvas};
  // A missing or unsupported background is painted white; any other kind that is not solid paints
  // nothing, so what lies beneath shows through.
  if (!model.background) p.rect("#FFFFFF", x, y, w, h);
  else if (model.background->kind == ChartFill::Kind::Solid) p.rect(model.background->color, x, y, w, h);
  else if (model.background->kind == ChartFill::Kind::Unsupported) p.rect("#FFFFFF", x, y, w, h);

  double title_band = 9.5;
  if (model.title && !model.title->empty()) {
    // Shrinks the title until its band fits in the upper half of the chart. At h = 60 the size is
    // (30 - 21.5) / 1.22, about 7 px, and the band is exactly 30 px; from roughly h = 86 the full
    // size fits.
    const double size = std::min(kTitleSize, std::max((0.5 * h - 9.5 - 12) / 1.22, 1.0));
    p.text(*model.title, size, true, kTextColor, true, x + 9.5, y + 9.5 + 0.95 * size, std::max(w - 19, 0.0));
    title_band = 1.22 * size + 9.5 + 12;
  }

  // Legend beside (right or left) or in a band (top or bottom).
  const auto entries = model.legend ? legend_entries(model) : std::vector<LegendEntry>{};
  const std::string pos = model.legend && model.legend->position ? *model.legend->position : "right";
  // An overlaid legend reserves no space but is still among the entries drawn at the end.
  const bool legend_room = !entries.empty() && !(model.legend && model.legend->overlay);
  const bool vertical_legend = pos == "right" || pos == "left" || pos == "topRight";
  double widest = 0;
  for (const auto& e : entries) widest = std::max(widest, text_width(e.text, kBaseSize));
  // The text starts 11 px after the 7 px colour square; the other 3 px are spacing after the text.
  const double entry_w = 14 + widest, line_h = 1.2 * kBaseSize;
  double rl = 0, rr = 0, bt = 0, bb = 0;
  if (legend_room) {
    // A side legend takes at most a third of the width. A longest label of 10 characters needs
    // about 99.7 px, so charts narrower than about 299 px cut the band down. Positions other than
    // the named ones are treated as bottom.
    if (vertical_legend) (pos == "left" ? rl : rr) = std::min(entry_w + 19, w / 3);
    else (pos == "top" ? bt : bb) = line_h + 12;
  }

  const double top = y + title_band + bt;
  const Frame region{x + rl, top, std::max(w - rl - rr, 0.0), std::max(y + h - bb - top - 9.5, 0.0)};
  PlotRect plot_rect;
  // The model's layout is in fractions of the whole chart: x = 0.1 in a 400 px chart starts the
  // plot 40 px in. Title and legend bands are then ignored, and 24 px is the smallest side.
  if (model.layout) {
    plot_rect = {x + model.layout->x * w, y + model.layout->y * h, std::max(model.layout->w * w, 24.0),
                 std::max(model.layout->h * h, 24.0)};
  } else {
    const bool value_title = model.value_axis && model.value_axis->title;
    const bool category_title = model.category_axis && model.category_axis->title;
    // Leaves room for value labels of about five digits, roughly 54.4 px in total.
    const double left_margin = 14.1 + 7 + text_width("00000", kBaseSize);
    const double bottom_margin = 14.1 + 7 + 1.2 * kBaseSize + (category_title || value_title ? 1.2 * kBaseSize : 0);
    plot_rect.x = x + rl + left_margin;
    plot_rect.y = std::min(top + 4.6 + (value_title || category_title ? 1.2 * kBaseSize : 0), y + h);
    // The extra 14.1 px on the right is dropped when a legend band already separates the plot from
    // the edge.
    plot_rect.width = std::max(std::max(w - rl - rr, 0.0) - left_margin - (rr > 0 ? 0 : 4.6 + 9.5), 24.0);
    plot_rect.height = std::max(y + h - bb - bottom_margin - plot_rect.y, 0.0);
  }

  // Axis titles of category charts: the value-axis title above the plot,
  // the category-axis title below its labels (swapped for horizontal bars).
  if (!model.plots.empty() && !model.layout) {
    const std::string& f = model.plots.front().family;
    if (f != "pie" && f != "ofPie" && f != "doughnut" && f != "radar") {
      const auto title_of = [](const std::optional<ChartAxis>& a) {
        return a && a->title ? std::string_view(*a->title) : std::string_view();
      };
      std::string_view top_title = title_of(model.value_axis), bottom_title = title_of(model.category_axis);
      // On horizontal bars the value axis runs along the bottom, so its title has to go there.
      if (f == "bar") std::swap(top_title, bottom_title);
      p.text(top_title, kBaseSize, true, kTextColor, false, plot_rect.x - 14.1, plot_rect.y - 5, plot_rect.width);
      p.text(bottom_title, kBaseSize, true, kTextColor, true, plot_rect.x,
             plot_rect.y + plot_rect.height + 0.6 * kBaseSize + 7 + 2 * kBaseSize, plot_rect.width);
    }
  }

  // Plots share the same rectangle and are painted in model order, so later ones lie on top. At
  // most 64 are drawn, and "ofPie" is drawn as an ordinary pie.
  for (std::size_t i = 0; i < model.plots.size() && i < 64 && p.ok(); ++i) {
    const ChartPlot& plot = model.plots[i];
    const std::string& f = plot.family;
    if (f == "bar" || f == "column") draw_bars(p, model, plot, plot_rect);
    else if (f == "line") draw_lines(p, model, plot, plot_rect, false);
    else if (f == "stock") draw_stock(p, model, plot, plot_rect);
    else if (f == "area") draw_lines(p, model, plot, plot_rect, true);
    else if (f == "pie" || f == "ofPie" || f == "doughnut") draw_pie(p, plot, region);
    else if (f == "scatter" || f == "bubble") draw_scatter(p, model, plot, plot_rect);
    else if (f == "radar") draw_radar(p, model, plot, region);
    else if (f == "surface") draw_surface(p, model, plot, plot_rect);
  }

  if (entries.empty() || !p.ok()) return;
  if (vertical_legend) {
    const double lx = pos == "left" ? x + 9.5 : x + w - rr + 9.5;
    // "topRight" starts level with the plot region, while the other side positions centre the list
    // on the chart's height.
    double ly = pos == "topRight" ? top : y + h / 2 - line_h * double(entries.size()) / 2;
    for (const auto& e : entries) {
      p.rect(e.color, lx, ly + line_h / 2 - 3.5, 7, 7);
      p.text(e.text, kBaseSize, false, kTextColor, false, lx + 11, ly + 0.8 * line_h, std::max(rr - 19 - 11, widest));
      ly += line_h;
    }
  } else {
    // Every entry gets the width of the widest one plus 8 px, so the columns are even. If the row
    // is wider than the chart, it starts at the left edge instead of at a negative offset.
    const double total = double(entries.size()) * (entry_w + 8);
    double lx = x + std::max((w - total) / 2, 0.0);
    const double ly = pos == "top" ? y + title_band : y + h - 9.5 - line_h;
    for (const auto& e : entries) {
      p.rect(e.color, lx, ly + line_h / 2 - 3.5, 7, 7);
      p.text(e.text, kBaseSize, false, kTextColor, false, lx + 11, ly + 0.8 * line_h, widest);
      lx += entry_w + 8;
    }
  }
}

}  // namespace vantreo::chart
