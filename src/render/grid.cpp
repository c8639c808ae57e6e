#include "render/grid.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>

#include "base/unicode.hpp"

namespace vantreo::render {
namespace {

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

bool is_calibri(const model::Font* font) { return !font || !font->name || base::ascii_iequals(*font->name, "calibri"); }

// Edge i of one dimension: a summed edge, or past them the exact sum `base`
// plus whole steps, rounded once.
float edge_at(const std::vector<float>& edges, std::uint32_t explicit_count, double base, double step,
              std::uint32_t i) {
  if (i < edges.size()) return edges[i];
  const std::uint32_t beyond = i > explicit_count ? i - explicit_count : 0;
  return float(base + double(beyond) * step);
}

// The index holding position p among ascending edges, extrapolated past them.
std::uint32_t index_at(const std::vector<float>& edges, std::uint32_t explicit_count, double base, double step,
                       float p) {
  if (!edges.empty() && p < edges.back()) {
    auto n = std::upper_bound(edges.begin(), edges.end(), p) - edges.begin();
    return n > 0 ? std::uint32_t(n - 1) : 0;
  }
  if (edges.empty() && p < 0) return 0;
  if (!(step > 0)) return explicit_count;
  double steps = std::floor((double(p) - base) / step);
  if (!(steps > 0)) steps = 0;
  double v = double(explicit_count) + steps;
  if (v >= 4294967294.0) return 0xFFFFFFFFu;
  // The quotient may miss by one where an edge rounds: the edges decide, a
  // few steps at most (steps too small to move an edge never settle).
  auto i = std::uint32_t(v);
  auto edge = [&](std::uint32_t k) { return edge_at(edges, explicit_count, base, step, k); };
  for (int n = 0; n < 2 && i > explicit_count && edge(i) > p; ++n) --i;
  for (int n = 0; n < 2 && i < 0xFFFFFFFEu && edge(i + 1) <= p; ++n) ++i;
  return i;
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

// What the row edges not summed yet are summed from.
struct GridGeometry::RowSource {
  const model::Sheet& sheet;
  const model::Stylesheet& styles;
  double default_pt = 0;         // a row without a height of its own
  double summed_pt = 0;          // the rows summed so far
  std::optional<double> rescale;  // of explicit heights
  bool automatic = false;        // whether any row may take an automatic height
  double default_size = kDefaultFontSize;
  double default_auto = 0;       // the automatic height of the default font
  std::vector<model::CellPos> merge_tops;
  std::vector<double> by_xf;     // automatic heights per cell format, computed once each
  std::span<const std::uint32_t> last_formats;  // of the last row worked out from its formats alone
  std::optional<double> last_height;

  RowSource(const model::Sheet& s, const model::Stylesheet& st) : sheet(s), styles(st) {}

  double format_height(std::optional<std::uint32_t> xf) {
    if (!xf || *xf >= styles.cell_xfs.size()) return default_auto;
    if (by_xf.empty()) by_xf.assign(styles.cell_xfs.size(), -1.0);
    double& slot = by_xf[*xf];
    if (slot < 0) slot = auto_row_height_pt(format_font_size(styles, xf, default_size));
    return slot;
  }
  bool counts(double a) const { return sheet.default_row_height || a > kStandardRowHeightPt; }
  bool merge_top_in(std::uint32_t row) const {
    auto it = std::lower_bound(merge_tops.begin(), merge_tops.end(), model::CellPos{row, 0});
    return it != merge_tops.end() && it->row == row;
  }

  // The automatic height one chunk's cells of a row give it, if any.
  std::optional<double> row_height(const model::RowFormats& r) {
    std::optional<double> best;
    auto take = [&](double a) {
      if (counts(a)) best = std::max(best.value_or(a), a);
    };
    const bool unstyled = !r.formats.empty() && r.formats.back() == model::kNoFormat;
    if (merge_top_in(r.row) || (unstyled && !sheet.column_styles.empty())) {
      for (const auto& e : r.cells) {
        if (std::binary_search(merge_tops.begin(), merge_tops.end(), model::CellPos{e.row(), e.col()})) continue;
        take(format_height(e.cell.style ? e.cell.style : column_style_xf(sheet, e.col())));
      }
      return best;
    }
    // Rows of a table carry the same formats one after another.
    if (std::ranges::equal(r.formats, last_formats)) return last_height;
    for (const std::uint32_t f : r.formats) take(f == model::kNoFormat ? default_auto : format_height(f));
    last_formats = r.formats;
    last_height = best;
    return best;
  }

  // Whether a chunk's rows may take an automatic height, from its formats.
  bool may_count(const model::RowBlock& block) {
    if (sheet.default_row_height || !sheet.column_styles.empty()) return true;
    const auto tops = std::lower_bound(merge_tops.begin(), merge_tops.end(), model::CellPos{block[0].row, 0});
    if (tops != merge_tops.end() && tops->row <= block[block.size() - 1].row) return true;
    for (const std::uint32_t f : block.formats())
      if (counts(f == model::kNoFormat ? default_auto : format_height(f))) return true;
    return false;
  }

  // One more than the last row with an automatic height, or 0.
  std::uint64_t automatic_end() {
    std::uint64_t end = 0;
    if (!automatic) return end;
    sheet.cells.visit_row_blocks(0, UINT32_MAX, true, [&](const model::RowBlock& block) {
      if (block.empty() || !may_count(block)) return true;
      for (std::size_t i = block.size(); i-- > 0;) {
        const model::RowFormats r = block[i];
        if (sheet.row_heights.contains(r.row) || !row_height(r)) continue;
        end = std::uint64_t(r.row) + 1;
        return false;
      }
      return true;
    });
    return end;
  }

  // Appends the edges of rows from row_edges.size() - 1 to `end` - 1.
  void sum(std::vector<float>& edges, std::uint32_t end) {
    std::uint32_t next = std::uint32_t(edges.size() - 1);
    if (next >= end) return;
    edges.reserve(std::size_t(end) + 1);
    auto [it, stop] = sheet.row_heights.range(next, end - 1);
    using Automatic = std::pair<std::uint32_t, double>;
    auto sum_to = [&](std::uint32_t to, const Automatic* a) {
      for (; next < to; ++next) {
        double pt;
        if (it != stop && it->first == next) {
          const double h = it->second;
          if (!(h > 0)) pt = 0;
          else if (rescale) pt = std::floor(h * *rescale + 0.000000001);
          else pt = h;
          ++it;
        } else if (sheet.zero_height) {
          pt = 0;
        } else if (a && a->first == next) {
          pt = a->second;
        } else {
          pt = default_pt;
        }
        // Heights in points add up exactly; each edge is rounded once.
        summed_pt += pt;
        edges.push_back(float(summed_pt * 4.0 / 3.0));
      }
    };
    // A row whose cells straddle two chunks comes twice: it is held until the
    // next row shows up. Rows with an explicit height take it above.
    std::optional<Automatic> held;
    if (automatic) {
      sheet.cells.visit_row_blocks(next, end - 1, false, [&](const model::RowBlock& block) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          const model::RowFormats r = block[i];
          const auto a = row_height(r);
          if (!a) continue;
          if (held && held->first == r.row) {
            held->second = std::max(held->second, *a);
            continue;
          }
          if (held) sum_to(held->first + 1, &*held);
          held = Automatic{r.row, *a};
        }
        return true;
      });
    }
    if (held) sum_to(held->first + 1, &*held);
    sum_to(end, nullptr);
  }
};

namespace {

// The least number of rows summed at a time, so that questions a row apart
// do not each look up the cells' rows again.
constexpr std::uint32_t kRowBatch = 256;

void sum_rows_through(const GridGeometry& g, std::uint32_t i) {
  if (!g.rows_left || i < g.row_edges.size()) return;
  const std::uint32_t done = std::uint32_t(g.row_edges.size() - 1);
  const std::uint64_t want = std::max<std::uint64_t>(std::uint64_t(i), std::uint64_t(done) + kRowBatch);
  const auto end = std::uint32_t(std::min<std::uint64_t>(want, g.explicit_rows));
  g.rows_left->sum(g.row_edges, end);
  g.rows_px = g.rows_left->summed_pt * 4.0 / 3.0;
  if (g.row_edges.size() - 1 >= g.explicit_rows) g.rows_left.reset();
}

// Sums rows until the edges reach past p or run out.
void sum_rows_past(const GridGeometry& g, float p) {
  std::uint64_t step = kRowBatch;
  while (g.rows_left && !(p < g.row_edges.back())) {
    sum_rows_through(g, std::uint32_t(std::min<std::uint64_t>(g.row_edges.size() - 1 + step, UINT32_MAX)));
    step *= 2;
  }
}

}  // namespace

float GridGeometry::column_edge(std::uint32_t i) const noexcept {
  return edge_at(column_edges, explicit_columns, columns_px, double(default_column_width), i);
}

float GridGeometry::row_edge(std::uint32_t i) const {
  sum_rows_through(*this, i);
  return edge_at(row_edges, explicit_rows, rows_px, default_row_px, i);
}

std::uint32_t GridGeometry::column_at(float p) const noexcept {
  return index_at(column_edges, explicit_columns, columns_px, double(default_column_width), p);
}

std::uint32_t GridGeometry::row_at(float p) const {
  sum_rows_past(*this, p);
  return index_at(row_edges, explicit_rows, rows_px, default_row_px, p);
}

bool GridGeometry::below_grid(float p) const {
  sum_rows_past(*this, p);
  // Rows still to sum lie below an edge that already passes p.
  return !rows_left && p > total_height();
}

CellSpan GridGeometry::cells_in_rect(const PixelRect& r) const {
  CellSpan s;
  s.start_row = row_at(r.y);
  s.end_row = saturating_inc(row_at(r.y + r.height));
  s.start_col = column_at(r.x);
  s.end_col = saturating_inc(column_at(r.x + r.width));
  return s;
}

GridGeometry view_grid_geometry(const model::Sheet& sheet, const model::Stylesheet& styles) {
  GridGeometry g;
  const DefaultFont def = default_font(styles);
  const double default_height = sheet.default_row_height.value_or(kStandardRowHeightPt);
  auto src = std::make_shared<GridGeometry::RowSource>(sheet, styles);
  src->default_pt = default_height;
  src->default_size = def.size;
  src->default_auto = auto_row_height_pt(def.size);

  // Automatic heights: none when the sheet fixes its heights, and none when
  // it declares no default and no format's font makes a row taller than the
  // standard height.
  if (!sheet.custom_height) {
    bool taller = src->default_auto > kStandardRowHeightPt;
    for (std::uint32_t xf = 0; xf < styles.cell_xfs.size() && !taller && !sheet.default_row_height; ++xf)
      taller = src->format_height(xf) > kStandardRowHeightPt;
    src->automatic = sheet.default_row_height || taller;
  }
  if (src->automatic) {
    for (const auto& m : sheet.merges)
      if (m.start.row < m.end.row) src->merge_tops.push_back({m.start.row, m.start.col});
    std::sort(src->merge_tops.begin(), src->merge_tops.end());
  }

  // Explicit heights are rescaled when the declared default disagrees with
  // the default font's own height.
  if (sheet.default_row_height && std::isfinite(*sheet.default_row_height) && *sheet.default_row_height > 0 &&
      !sheet.custom_height && is_calibri(def.font)) {
    double a = auto_row_height_pt(def.size);
    if (a > 0 && std::isfinite(a) && a != *sheet.default_row_height) src->rescale = a / *sheet.default_row_height;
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
      g.columns_px += px;
      g.column_edges.push_back(float(g.columns_px));
    }
  }
  g.explicit_columns = C;

  // Rows: how many carry a height of their own; their edges come on demand.
  std::uint64_t R = 0;
  if (!sheet.row_heights.empty()) R = std::uint64_t(std::prev(sheet.row_heights.end())->first) + 1;
  R = std::max(R, src->automatic_end());
  g.row_edges.push_back(0.0f);
  g.explicit_rows = std::uint32_t(R);
  g.default_column_width = kDefaultColumnWidthPx;
  g.default_row_px = default_height * 4.0 / 3.0;
  g.default_row_height = float(g.default_row_px);
  if (R > 0) g.rows_left = std::move(src);
  return g;
}

GridGeometry grid_geometry(const model::Sheet& sheet, const model::Stylesheet& styles) {
  GridGeometry g = view_grid_geometry(sheet, styles);
  sum_rows_through(g, g.explicit_rows);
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
