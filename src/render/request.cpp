#include "render/request.hpp"

#include <cmath>

#include "render/build.hpp"
#include "render/chart_canvas.hpp"
#include "render/layout.hpp"
#include "render/raster.hpp"

namespace vantreo::render {
namespace {

using Kind = RenderFailure::Kind;

RenderFailure failure(Kind k, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
  RenderFailure f;
  f.kind = k;
  f.a = a;
  f.b = b;
  f.c = c;
  return f;
}

// A side of 0 passes only where the grid itself gave it (every row or column
// of the view hidden): such a view is an empty picture, not a fault.
struct HiddenSides {
  bool width = false, height = false;
};

bool finite_view(const PixelRect& v, HiddenSides hidden = {}) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.width) &&
         (v.width > 0 || (hidden.width && v.width == 0)) && std::isfinite(v.height) &&
         (v.height > 0 || (hidden.height && v.height == 0)) && std::isfinite(v.x + v.width) &&
         std::isfinite(v.y + v.height);
}

// A picture side before it is raised to 1: rounded up, saturating.
std::uint32_t raw_side(float view_size, float scale) {
  const double c = std::ceil(double(view_size * scale));
  if (!(c > 0)) return 0;
  if (c >= 4294967295.0) return 0xFFFFFFFFu;
  return std::uint32_t(c);
}

struct PictureSize {
  std::uint32_t width, height;
  std::optional<RenderFailure> error;
};

PictureSize picture_size(const PixelRect& view, float scale) {
  const std::uint32_t w = raw_side(view.width, scale), h = raw_side(view.height, scale);
  PictureSize s{std::max(w, 1u), std::max(h, 1u), std::nullopt};
  if (w > kMaxPictureSide || h > kMaxPictureSide)
    s.error = failure(Kind::RenderTooLarge, s.width, s.height, kMaxPictureSide);
  else if (std::uint64_t(s.width) * s.height > kMaxPicturePixels)
    s.error = failure(Kind::RenderAreaTooLarge, s.width, s.height, kMaxPicturePixels);
  return s;
}

std::uint32_t frozen_rows_of(const model::Sheet& s) { return s.freeze_pane ? s.freeze_pane->frozen_rows : 0; }
std::uint32_t frozen_cols_of(const model::Sheet& s) { return s.freeze_pane ? s.freeze_pane->frozen_cols : 0; }

// The default view grows to take in each chart that fits the caps.
PixelRect widen_to_charts(const model::Sheet& sheet, const GridGeometry& grid, PixelRect view, float scale) {
  for (const auto& frame : sheet.charts) {
    auto rect = anchor_rect(frame.anchor, grid, frozen_rows_of(sheet), frozen_cols_of(sheet));
    if (!rect) continue;
    const float fx = float(rect->x), fy = float(rect->y);
    const float fr = float(rect->x + rect->width), fb = float(rect->y + rect->height);
    const float left = std::min(view.x, fx), top = std::min(view.y, fy);
    const float right = std::max(view.x + view.width, fr), bottom = std::max(view.y + view.height, fb);
    const PixelRect candidate{left, top, right - left, bottom - top};
    if (picture_size(candidate, scale).error) continue;
    if (check_viewport(sheet, grid, candidate)) continue;
    view = candidate;
  }
  return view;
}

// The frozen rows (columns) are drawn first, then the range's own rows
// (columns) past them: the scrolled pane starts at the range's first row
// below the frozen ones, so none of the range sits under the pane.
void place_after_frozen(float& pos, float& size, std::uint32_t frozen, std::uint32_t first, std::uint32_t last,
                        auto edge) {
  if (frozen == 0 || last < frozen) return;
  const std::uint32_t start = std::max(first, frozen);
  const float extent = edge(frozen);
  const float at = edge(start);
  pos = at - extent;
  // Single-precision edges far down the sheet: the pane must start at `start`
  // itself, not in a sliver of the row before it.
  while (pos + extent < at) pos = std::nextafter(pos, at);
  size = extent + (edge(last + 1) - at);
}

PixelRect range_view(const model::Sheet& sheet, const GridGeometry& grid, const model::CellRange& range) {
  PixelRect view = range_pixel_rect(grid, range);
  place_after_frozen(view.y, view.height, frozen_rows_of(sheet), range.start.row, range.end.row,
                     [&](std::uint32_t r) { return grid.row_edge(r); });
  place_after_frozen(view.x, view.width, frozen_cols_of(sheet), range.start.col, range.end.col,
                     [&](std::uint32_t c) { return grid.column_edge(c); });
  return view;
}

}  // namespace

PixelRect range_pixel_rect(const GridGeometry& grid, const model::CellRange& range) {
  const float x = grid.column_edge(range.start.col), y = grid.row_edge(range.start.row);
  return PixelRect{x, y, grid.column_edge(range.end.col + 1) - x, grid.row_edge(range.end.row + 1) - y};
}

std::optional<RenderFailure> check_viewport(const model::Sheet& sheet, const GridGeometry& grid,
                                            const PixelRect& view) {
  if (!finite_view(view)) return failure(Kind::InvalidViewport);
  if (view.x + view.width > grid.total_width() || grid.below_grid(view.y + view.height))
    return failure(Kind::InvalidViewport);
  // The cells the picture draws, as the layout will lay them out: hidden
  // rows and columns, frozen ones outside the view and those that only touch
  // its edge add nothing.
  const std::uint64_t rows = drawn_rows(grid, view, frozen_rows_of(sheet));
  const std::uint64_t cols = drawn_columns(grid, view, frozen_cols_of(sheet));
  const std::uint64_t cells = rows * cols;  // at most 2^20 times 2^14
  if (cells > kMaxViewCells) return failure(Kind::DisplayTooLarge, cells, kMaxViewCells);
  return std::nullopt;
}

std::expected<Png, RenderFailure> render_sheet(const model::WorkbookModel& model, const RenderRequest& request,
                                               const ChartLayer* charts) {
  const float scale = request.scale;
  if (!std::isfinite(scale) || !(scale > 0)) {
    RenderFailure f = failure(Kind::InvalidScale);
    f.scale = scale;
    return std::unexpected(f);
  }
  const model::Sheet& sheet = model.sheets[request.sheet];
  const GridGeometry grid = view_grid_geometry(sheet, model.styles);
  PixelRect view;
  if (request.range) {
    view = range_view(sheet, grid, *request.range);
  } else {
    auto used = sheet.used_range();
    const model::CellRange range = used ? *used : model::CellRange{model::cell_ref(0, 0), model::cell_ref(49, 25)};
    view = widen_to_charts(sheet, grid, range_view(sheet, grid, range), scale);
  }
  const HiddenSides hidden{view.width == 0, view.height == 0};
  if (request.max_width) view.width = std::min(view.width, float(*request.max_width) / scale);
  if (request.max_height) view.height = std::min(view.height, float(*request.max_height) / scale);
  if (!finite_view(view, hidden)) return std::unexpected(failure(Kind::InvalidViewport));
  const PictureSize size = picture_size(view, scale);
  if (size.error) return std::unexpected(*size.error);
  if (view.width > 0 && view.height > 0) {
    if (auto bad = check_viewport(sheet, grid, view)) return std::unexpected(*bad);
  }
  auto list = build_display_list(model, request.sheet, view, grid, charts);
  if (!list) {
    RenderFailure f = failure(Kind::DisplayList);
    f.chart = list.error();
    return std::unexpected(f);
  }
  if (scale != 1.0f) *list = scale_display_list(std::move(*list), scale);
  auto png = rasterize_png(*list);
  if (!png) {
    RenderFailure f = failure(Kind::Raster);
    f.text = std::move(png.error());
    return std::unexpected(f);
  }
  return Png{size.width, size.height, std::move(*png)};
}

}  // namespace vantreo::render
