#include "chart_draw/scale.hpp"

#include <algorithm>
#include <cmath>

namespace vantreo::chart_draw {

namespace {
constexpr std::size_t kScanPoints = 200000;

double plus_zero(double v) { return v == 0 ? 0.0 : v; }

bool finite_set(const std::optional<double>& v) { return v && std::isfinite(*v); }
}  // namespace

AxisScale value_axis_scale(std::span<const ChartSeries> series, const ChartAxis* axis) {
  return value_axis_scale(std::span<const std::span<const ChartSeries>>(&series, 1), axis);
}

AxisScale value_axis_scale(std::span<const std::span<const ChartSeries>> groups, const ChartAxis* axis) {
  double lo = 0, hi = 0;
  std::size_t left = kScanPoints;
  for (std::span<const ChartSeries> series : groups)
    for (const ChartSeries& s : series) {
      const std::size_t records = s.points ? s.points->size() : 0;
      const std::size_t n = std::min(std::max(records, s.values.size()), left);
      left -= n;
      for (std::size_t i = 0; i < n; ++i) {
        double v = i < s.values.size() ? s.values[i] : 0.0;
        if (!std::isfinite(v)) v = 0;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  const bool min_fixed = axis && finite_set(axis->min), max_fixed = axis && finite_set(axis->max);
  double mn = min_fixed ? *axis->min : lo, mx = max_fixed ? *axis->max : hi;
  if (mx <= mn) mx = mn + 1;
  if (!std::isfinite(mx - mn) || !(mn < mx)) mn = 0, mx = 1;
  const double e = (mx - mn) * 0.05;
  if (!max_fixed && mx > 0) mx += e;
  if (!min_fixed && mn < 0) mn -= e;
  double m = 1;
  if (axis && axis->major_unit && std::isfinite(*axis->major_unit) && *axis->major_unit > 0) {
    m = *axis->major_unit;
  } else {
    const double span = mx - mn;
    if (span > 0 && std::isfinite(span)) {
      m = std::pow(10.0, std::round(std::log10(span)) - 1);
      if (span / m >= 20) m *= 5;
      else if (span / m >= 10) m *= 2;
    }
  }
  if (!min_fixed && std::isfinite(mn / m)) {
    const double r = std::floor(mn / m + 1e-9) * m;
    if (std::isfinite(r)) mn = plus_zero(r);
  }
  if (!max_fixed && std::isfinite(mx / m)) {
    const double r = std::ceil(mx / m - 1e-9) * m;
    if (std::isfinite(r)) mx = plus_zero(r);
  }
  return AxisScale{mn, mx, m, axis && axis->reversed};
}

AxisScale nice_axis_bounds(std::span<const ChartSeries> series, const ChartAxis* axis, double width_hint) {
  double lo = 0, hi = 1;
  bool any = false;
  std::size_t left = kScanPoints;
  for (const ChartSeries& s : series) {
    if (!s.x_values) continue;
    const std::size_t n = std::min(s.x_values->size(), left);
    left -= n;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = (*s.x_values)[i];
      if (!std::isfinite(x) || i >= s.values.size() || !std::isfinite(s.values[i])) continue;
      if (!any) lo = hi = x;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      any = true;
    }
  }
  const bool min_set = axis && finite_set(axis->min), max_set = axis && finite_set(axis->max);
  if (min_set) lo = *axis->min;
  if (max_set) hi = *axis->max;
  if (!(lo < hi && std::isfinite(hi - lo))) {
    lo = std::min(lo, 0.0);
    hi = lo + 1;
  }
  double u = 1;
  if (axis && axis->major_unit && std::isfinite(*axis->major_unit) && *axis->major_unit > 0) {
    u = *axis->major_unit;
  } else {
    double t = width_hint / 20;
    t = std::isfinite(t) ? std::clamp(t, 2.0, 12.0) : 4.0;
    const double raw = (hi - lo) / t;
    if (raw > 0 && std::isfinite(raw)) {
      const double p = std::pow(10.0, std::floor(std::log10(raw)));
      const double f = raw / p * 0.999999999;
      u = p * (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10);
      if (!(u > 0 && std::isfinite(u))) u = 1;
    }
  }
  if (!(axis && axis->min)) {
    const double r = std::floor(lo / u + 1e-9) * u;
    if (std::isfinite(lo / u) && std::isfinite(r)) lo = plus_zero(r);
  }
  if (!(axis && axis->max)) {
    const double r = std::ceil(hi / u - 1e-9) * u;
    if (std::isfinite(hi / u) && std::isfinite(r)) hi = plus_zero(r);
  }
  return AxisScale{lo, hi, u, axis && axis->reversed};
}

std::vector<double> axis_ticks(const AxisScale& s, std::optional<double> major_unit) {
  double step = (major_unit && *major_unit > 0 && std::isfinite(*major_unit)) ? *major_unit : s.major_unit;
  if (step > 0 && std::isfinite(step)) {
    const double k = std::floor((s.max - s.min) / step);
    if (k >= 1 && k < 64) {
      std::vector<double> t;
      for (int i = 0; i < 64; ++i) {
        const double v = s.min + i * step;
        if (!std::isfinite(v) || v > s.max + 1e-9 * step) break;
        t.push_back(v);
      }
      if (t.size() >= 2) return t;
    }
  }
  const double span = s.max - s.min;
  return {s.min, s.min + 0.25 * span, s.min + 0.5 * span, s.min + 0.75 * span, s.max};
}

namespace {
double place_on_axis(const AxisScale& s, const PlotRect& r, bool horizontal, double v, bool clamped) {
  double t = (v - s.min) / (s.max - s.min);
  // Far-off values stay far off, along their own direction, without
  // leaving what doubles hold.
  if (!std::isfinite(t)) t = std::isnan(t) ? 0 : std::copysign(1e200, t);
  t = clamped ? std::clamp(t, 0.0, 1.0) : std::clamp(t, -1e200, 1e200);
  if (s.reversed) t = 1 - t;
  return horizontal ? r.x + t * r.width : r.y + (1 - t) * r.height;
}
}  // namespace

double axis_value_to_pixel(const AxisScale& s, const PlotRect& r, bool horizontal, double v) {
  return place_on_axis(s, r, horizontal, v, true);
}

double axis_value_to_pixel_unclamped(const AxisScale& s, const PlotRect& r, bool horizontal, double v) {
  return place_on_axis(s, r, horizontal, v, false);
}

BarSlots bar_slot_geometry(std::size_t series, std::optional<double> gap, std::optional<double> overlap,
                           std::size_t categories, double length) {
  const double d = series == 0 ? 1.0 : double(series);
  const double ov = overlap && std::isfinite(*overlap) ? *overlap : 0.0;
  const double gp = gap && std::isfinite(*gap) ? *gap : 150.0;
  BarSlots b;
  b.slot = length / double(std::max<std::size_t>(categories, 1));
  const double g = std::clamp(gp, 0.0, 500.0) / 100, o = std::clamp(ov, -100.0, 100.0) / 100;
  const double d2 = d - (d - 1) * o;
  b.bar_width = std::min(std::max(b.slot / std::max(g + d2, 0.1), 0.5), std::max(length, 0.5));
  b.lead = 0.5 * std::max(b.slot - d2 * b.bar_width, 0.0);
  b.step = b.bar_width * (1 - o);
  return b;
}

}  // namespace vantreo::chart_draw
