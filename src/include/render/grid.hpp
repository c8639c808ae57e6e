#pragma once
// Pixel geometry of a sheet's grid: column and row edges from the sheet's
// widths, heights and automatic row heights.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/address.hpp"
#include "model/styles.hpp"
#include "model/workbook.hpp"
#include "render/display_list.hpp"

namespace vantreo::render {

inline constexpr std::uint32_t kGridRows = 1048576;
inline constexpr std::uint32_t kGridColumns = 16384;
inline constexpr float kDefaultColumnWidthPx = 64.01171875f;

// Half-open row and column intervals.
struct CellSpan {
  std::uint32_t start_row = 0, end_row = 0, start_col = 0, end_col = 0;
  friend bool operator==(const CellSpan&, const CellSpan&) = default;
};

struct GridGeometry {
  std::vector<float> column_edges;       // C + 1 edges, the first 0
  mutable std::vector<float> row_edges;  // R + 1 edges, the first 0; see `rows_left`
  std::uint32_t explicit_columns = 0;
  std::uint32_t explicit_rows = 0;
  float default_column_width = kDefaultColumnWidthPx;
  float default_row_height = 20.0f;
  // The 64-bit sums each edge is rounded from once: the right edge of the
  // explicit columns, the bottom edge of the rows summed so far and the
  // default row height, so that edges never gather rounding errors.
  double columns_px = 0;
  mutable double rows_px = 0;
  double default_row_px = 20.0;
  // Where the row edges that are not summed yet come from: the edges are
  // summed as far as a question reaches, so a picture near the top of a tall
  // sheet does not pay for its lower rows. Null once every edge is there.
  struct RowSource;
  mutable std::shared_ptr<RowSource> rows_left;

  // Left edge of column i (i up to 16,384), extrapolated past the explicit ones.
  float column_edge(std::uint32_t i) const noexcept;
  // Top edge of row i (i up to 1,048,576). Row questions may sum rows, so
  // they may allocate.
  float row_edge(std::uint32_t i) const;
  float total_width() const noexcept { return column_edge(kGridColumns); }
  float total_height() const { return row_edge(kGridRows); }
  // Whether p lies below the grid's bottom edge, summing no further rows
  // than p reaches.
  bool below_grid(float p) const;
  // The column (row) holding a pixel position; unbounded above the grid.
  std::uint32_t column_at(float p) const noexcept;
  std::uint32_t row_at(float p) const;
  CellSpan cells_in_rect(const PixelRect& r) const;
};

// Every edge summed.
GridGeometry grid_geometry(const model::Sheet& sheet, const model::Stylesheet& styles);
// Row edges summed on demand; refers to the sheet and the stylesheet, which
// must outlive it and stay unchanged.
GridGeometry view_grid_geometry(const model::Sheet& sheet, const model::Stylesheet& styles);

// Whether writing a cell with this format may change its row's height.
bool row_needs_auto_height(const model::Sheet& sheet, const model::Stylesheet& styles, const model::CellRef& cell,
                           std::optional<std::uint32_t> xf);

// Model conversions shared with the facade.
double column_width_px(double width_chars) noexcept;
double auto_row_height_pt(double font_size_pt) noexcept;

}  // namespace vantreo::render
