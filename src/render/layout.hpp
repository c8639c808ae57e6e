#pragma once
// Layout of a view: visible rows and columns with their picture positions,
// frozen panes, visible cells, the merge or hyperlink covering a cell, and
// cell rectangles.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/workbook.hpp"
#include "render/display_list.hpp"
#include "render/grid.hpp"

namespace vantreo::render {

struct AxisEntry {
  std::uint32_t index = 0;
  float start = 0;          // leading edge in the picture
  float visible_start = 0;  // where it starts to show
  float end = 0;            // trailing edge
  bool frozen = false;
};

struct ViewAxis {
  std::vector<AxisEntry> entries;  // frozen first, then scrolled; ascending
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // half-open runs of indices
  bool has_frozen = false;
  float frozen_extent = 0;
  std::uint32_t first_scrolled = 0;
  float offset = 0;

  const AxisEntry* find(std::uint32_t index) const noexcept;
  std::optional<std::size_t> position(std::uint32_t index) const noexcept;
};

// The rows (columns) a view draws: those that show some of its area. Hidden
// ones are left out, so entries need not have consecutive indices.
ViewAxis row_axis(const GridGeometry& grid, const PixelRect& view, std::uint32_t frozen_rows);
ViewAxis column_axis(const GridGeometry& grid, const PixelRect& view, std::uint32_t frozen_cols);
// How many entries those axes take, without building them.
std::uint64_t drawn_rows(const GridGeometry& grid, const PixelRect& view, std::uint32_t frozen_rows);
std::uint64_t drawn_columns(const GridGeometry& grid, const PixelRect& view, std::uint32_t frozen_cols);

// Which of a list of ranges covers a cell of the view's rows: per-row
// entries for ranges of fewer than 64 rows, a plain scan for the rest; a
// range that meets none of the view's rows is left out.
class RangeIndex {
 public:
  static RangeIndex for_merges(const std::vector<model::CellRange>& merges, const ViewAxis& rows);
  static RangeIndex for_hyperlinks(const std::vector<model::Hyperlink>& links, const ViewAxis& rows);
  // Index of the covering range, or none.
  std::optional<std::size_t> find(std::uint32_t row, std::uint32_t col) const noexcept;
  // Whether `pred` holds for the index of a range that covers some of the
  // row's columns first_col to last_col.
  template <class Pred>
  bool any_meeting(std::uint32_t row, std::uint32_t first_col, std::uint32_t last_col, Pred pred) const;

 private:
  struct Entry {
    std::uint32_t row, first_col, last_col;
    std::uint32_t range;
  };
  struct Group {
    std::uint32_t row;
    std::uint32_t begin, end;  // into entries_
    bool overlapping;
  };
  std::vector<Entry> entries_;
  std::vector<Group> groups_;
  std::vector<std::pair<std::uint32_t, model::CellRange>> large_;
  void finish();
};

template <class Pred>
bool RangeIndex::any_meeting(std::uint32_t row, std::uint32_t first_col, std::uint32_t last_col, Pred pred) const {
  auto g = std::lower_bound(groups_.begin(), groups_.end(), row, [](const Group& x, std::uint32_t r) { return x.row < r; });
  if (g != groups_.end() && g->row == row) {
    for (auto i = g->begin; i < g->end; ++i) {
      const auto& e = entries_[i];
      if (e.first_col <= last_col && first_col <= e.last_col && pred(std::size_t(e.range))) return true;
    }
  }
  for (const auto& [i, r] : large_) {
    if (r.start.row <= row && row <= r.end.row && r.start.col <= last_col && first_col <= r.end.col &&
        pred(std::size_t(i)))
      return true;
  }
  return false;
}

struct VisibleCell {
  std::uint32_t row = 0, col = 0;
  const model::Cell* cell = nullptr;
};

struct CellRect {
  float visible_x = 0, visible_y = 0, visible_width = 0, visible_height = 0;
  float x = 0, y = 0, width = 0, height = 0;
  // A merge that starts before the view (or its pane) is laid out from where
  // it starts to show: its own left or top edge is not there.
  bool cut_left = false, cut_top = false;
};

// Everything the builders need to place a cell.
struct ViewLayout {
  const model::Sheet& sheet;
  const GridGeometry& grid;
  ViewAxis rows, cols;
  RangeIndex merges, links;
  std::vector<VisibleCell> cells;

  ViewLayout(const model::Sheet& s, const GridGeometry& g, const PixelRect& view);
  const model::CellRange* merge_at(std::uint32_t row, std::uint32_t col) const noexcept;
  const model::Hyperlink* hyperlink_at(std::uint32_t row, std::uint32_t col) const noexcept;
  std::optional<CellRect> cell_rect(std::uint32_t row, std::uint32_t col) const;
  // Right (bottom) edge of the column (row) before `next`, in picture pixels.
  float column_end(const AxisEntry& entry, std::uint32_t next) const noexcept;
  float row_end(const AxisEntry& entry, std::uint32_t next) const;
};

}  // namespace vantreo::render
