#include "render/grid.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

namespace vantreo::render {
namespace {

constexpr double kPxPerPt = 4.0 / 3.0;
constexpr double kDefaultFontSize = 11.0;
constexpr double kStandardRowHeightPt = 15.0;

bool usable_size(const std::optional<double>& s) { return s && std::isfinite(*s) && *s > 0; }

struct DefaultFont {
  double size = kDefaultFontSize;
  const model::Font* font = nullptr;
};

DefaultFont default_font(const model::Stylesheet& styles) {
  DefaultFont out;
  const auto& xfs = styles.cell_xfs;
  if (!xfs.empty() && xfs[0].font && *xfs[0].font < styles.fonts.size()) out.font = &styles.fonts[*xfs[0].font];
  else if (!styles.fonts.empty()) out.font = &styles.fonts[0];
  if (out.font && usable_size(out.font->size_pt)) out.size = *out.font->size_pt;
  return out;
}

// The font size a cell format gives, or the default.
double format_font_size(const model::Stylesheet& styles, std::optional<std::uint32_t> xf, double fallback) {
  if (!xf || *xf >= styles.cell_xfs.size()) return fallback;
  const auto& font = styles.cell_xfs[*xf].font;
  if (!font || *font >= styles.fonts.size()) return fallback;
  const auto& size = styles.fonts[*font].size_pt;
  return usable_size(size) ? *size : fallback;
}

std::optional<std::uint32_t> column_style_xf(const model::Sheet& sheet, std::uint32_t col) {
  std::optional<std::uint32_t> xf;
  for (const auto& run : sheet.column_styles)
    if (run.first <= col && col <= run.last) xf = run.xf;
  return xf;
}

bool is_calibri(const model::Font* font) {
  if (!font || !font->name) return true;
  std::string_view n = *font->name;
  constexpr std::string_view want = "calibri";
  if (n.size() != want.size()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The index holding position p among ascending edges, extrapolated past them.
std::uint32_t index_at(const std::vector<float>& edges, std::uint32_t explicit_count, float step, float p) {
  if (!edges.empty() && p < edges.back()) {
    auto n = std::upper_bound(edges.begin(), edges.end(), p) - edges.begin();
    return n > 0 ? std::uint32_t(n - 1) : 0;
  }
  if (edges.empty() && p < 0) return 0;
  float last = edges.empty() ? 0.0f : edges.back();
  if (!(step > 0)) return explicit_count;
  double steps = std::floor((double(p) - double(last)) / double(step));
  if (!(steps > 0)) return explicit_count;
  double v = double(explicit_count) + steps;
  return v >= 4294967295.0 ? 0xFFFFFFFFu : std::uint32_t(v);
}

float edge_at(const std::vector<float>& edges, std::uint32_t explicit_count, float step, std::uint32_t i) {
  if (i < edges.size()) return edges[i];
  float last = edges.empty() ? 0.0f : edges.back();
  std::uint32_t beyond = i > explicit_count ? i - explicit_count : 0;
  // One rounding, as the explicit edges get: the product is exact in 64 bits.
  return float(double(last) + double(beyond) * double(step));
}

std::uint32_t saturating_inc(std::uint32_t v) { return v == 0xFFFFFFFFu ? v : v + 1; }

}  // namespace

double column_width_px(double w) noexcept {
  if (!(w > 0)) return 0.0;
  return 7.0 * std::round(256.0 * (7.0 * w + 5.0) / 7.0) / 256.0;
}

double auto_row_height_pt(double s) noexcept {
  double h = std::round((1.4615 * s - 2.0769) * 4.0) / 4.0;
  return h > 0 ? h : 0.0;
}

float GridGeometry::column_edge(std::uint32_t i) const noexcept {
  return edge_at(column_edges, explicit_columns, default_column_width, i);
}

float GridGeometry::row_edge(std::uint32_t i) const noexcept {
  return edge_at(row_edges, explicit_rows, default_row_height, i);
}

std::uint32_t GridGeometry::column_at(float p) const noexcept {
  return index_at(column_edges, explicit_columns, default_column_width, p);
}

std::uint32_t GridGeometry::row_at(float p) const noexcept {
  return index_at(row_edges, explicit_rows, default_row_height, p);
}

CellSpan GridGeometry::cells_in_rect(const PixelRect& r) const noexcept {
  CellSpan s;
  s.start_row = row_at(r.y);
  s.end_row = saturating_inc(row_at(r.y + r.height));
  s.start_col = column_at(r.x);
  s.end_col = saturating_inc(column_at(r.x + r.width));
  return s;
}

GridGeometry grid_geometry(const model::Sheet& sheet, const model::Stylesheet& styles) {
  GridGeometry g;
  const DefaultFont def = default_font(styles);
  const double default_height = sheet.default_row_height.value_or(kStandardRowHeightPt);

  // Automatic heights by row, ascending (cells are walked in row order).
  std::vector<std::pair<std::uint32_t, double>> auto_heights;
  if (!sheet.custom_height) {
    std::vector<model::CellPos> merge_tops;
    for (const auto& m : sheet.merges)
      if (m.start.row < m.end.row) merge_tops.push_back({m.start.row, m.start.col});
    std::sort(merge_tops.begin(), merge_tops.end());
    // Heights per format index, computed once each.
    std::vector<double> by_xf;
    const double default_auto = auto_row_height_pt(def.size);
    for (const auto& e : sheet.cells) {
      const std::uint32_t row = e.row(), col = e.col();
      if (sheet.row_heights.contains(row)) continue;
      if (!merge_tops.empty() && std::binary_search(merge_tops.begin(), merge_tops.end(), model::CellPos{row, col}))
        continue;
      std::optional<std::uint32_t> xf = e.cell.style ? e.cell.style : column_style_xf(sheet, col);
      double a = default_auto;
      if (xf && *xf < styles.cell_xfs.size()) {
        if (by_xf.empty()) by_xf.assign(styles.cell_xfs.size(), -1.0);
        double& slot = by_xf[*xf];
        if (slot < 0) slot = auto_row_height_pt(format_font_size(styles, xf, def.size));
        a = slot;
      }
      if (!sheet.default_row_height && a <= kStandardRowHeightPt) continue;
      if (!auto_heights.empty() && auto_heights.back().first == row) {
        auto_heights.back().second = std::max(auto_heights.back().second, a);
      } else {
        auto_heights.emplace_back(row, a);
      }
    }
  }

  // Explicit heights are rescaled when the declared default disagrees with
  // the default font's own height.
  std::optional<double> rescale;
  if (sheet.default_row_height && std::isfinite(*sheet.default_row_height) && *sheet.default_row_height > 0 &&
      !sheet.custom_height && is_calibri(def.font)) {
    double a = auto_row_height_pt(def.size);
    if (a > 0 && std::isfinite(a) && a != *sheet.default_row_height) rescale = a / *sheet.default_row_height;
  }

  // Columns.
  std::uint32_t C = sheet.column_widths.empty() ? 0 : std::prev(sheet.column_widths.end())->first + 1;
  g.column_edges.reserve(std::size_t(C) + 1);
  g.column_edges.push_back(0.0f);
  {
    auto it = sheet.column_widths.begin();
    for (std::uint32_t c = 0; c < C; ++c) {
      double px = double(kDefaultColumnWidthPx);
      if (it != sheet.column_widths.end() && it->first == c) {
        px = column_width_px(it->second);
        ++it;
      }
      g.column_edges.push_back(float(double(g.column_edges.back()) + px));
    }
  }
  g.explicit_columns = C;

  // Rows.
  std::uint64_t R = 0;
  if (!sheet.row_heights.empty()) R = std::uint64_t(std::prev(sheet.row_heights.end())->first) + 1;
  if (!auto_heights.empty()) R = std::max<std::uint64_t>(R, std::uint64_t(auto_heights.back().first) + 1);
  g.row_edges.reserve(std::size_t(R) + 1);
  g.row_edges.push_back(0.0f);
  {
    auto it = sheet.row_heights.begin();
    auto at = auto_heights.begin();
    for (std::uint64_t r = 0; r < R; ++r) {
      double px;
      const bool has_explicit = it != sheet.row_heights.end() && it->first == r;
      const bool has_auto = at != auto_heights.end() && at->first == r;
      if (has_explicit) {
        double h = it->second;
        if (!(h > 0)) px = 0;
        else if (rescale) px = std::floor(h * *rescale + 0.000000001) * kPxPerPt;
        else px = h * kPxPerPt;
        ++it;
      } else if (sheet.zero_height) {
        px = 0;
      } else if (has_auto) {
        px = at->second * kPxPerPt;
      } else {
        px = default_height * kPxPerPt;
      }
      if (has_auto) ++at;
      g.row_edges.push_back(float(double(g.row_edges.back()) + px));
    }
  }
  g.explicit_rows = std::uint32_t(R);
  g.default_column_width = kDefaultColumnWidthPx;
  g.default_row_height = float(default_height * kPxPerPt);
  return g;
}

bool row_needs_auto_height(const model::Sheet& sheet, const model::Stylesheet& styles, const model::CellRef& cell,
                           std::optional<std::uint32_t> xf) {
  if (sheet.custom_height) return false;
  if (sheet.row_heights.contains(cell.row)) return false;
  for (const auto& m : sheet.merges)
    if (m.start.row < m.end.row && m.start == cell) return false;
  const double a = auto_row_height_pt(format_font_size(styles, xf, default_font(styles).size));
  if (sheet.default_row_height) return true;
  return a > kStandardRowHeightPt;
}

}  // namespace vantreo::render
