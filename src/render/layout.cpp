#include "render/layout.hpp"

#include <algorithm>
#include <tuple>

namespace vantreo::render {
namespace {

constexpr std::uint32_t kSmallRangeRows = 64;
constexpr std::size_t kMaxLinkEntries = 1048576;

// One dimension of the grid as the axis walk reads it.
template <class EdgeFn, class AtFn>
struct AxisGrid {
  EdgeFn edge;  // leading edge of an index
  AtFn at;      // the index holding a position
  std::uint32_t count;
  std::uint32_t explicit_count;
  float step;  // the size of every index past the explicit ones
};

template <class EdgeFn, class AtFn>
AxisGrid<EdgeFn, AtFn> axis_grid(EdgeFn edge, AtFn at, std::uint32_t count, std::uint32_t explicit_count,
                                 float step) {
  return {edge, at, count, explicit_count, step};
}

// Walks the rows (columns) a view draws, frozen first, handing `take` each
// one that shows some area of the picture: a hidden one, and one that only
// touches the view's edge or lies under the frozen pane, draws nothing and
// is left out. Fills the rest of the axis.
template <class Grid, class Take>
void walk_axis(const Grid& g, float pos, float size, std::uint32_t frozen, ViewAxis& a, Take take) {
  const std::uint32_t last_index = g.count - 1;
  const std::uint32_t F = std::min(frozen, g.count);
  a.first_scrolled = F;
  a.offset = pos;
  if (F > 0) {
    a.frozen_extent = g.edge(F);
    a.has_frozen = a.frozen_extent < size;
    for (std::uint32_t r = 0; r < F; ++r) {
      const float e = g.edge(r);
      if (!(e < size)) break;
      const float next = g.edge(r + 1);
      if (next > e) take(AxisEntry{r, e, e, next, true});
    }
    a.offset = std::max(pos, 0.0f);
  }
  if ((F == 0 || a.frozen_extent < size) && F < g.count) {
    std::uint32_t first = std::min(g.at(a.frozen_extent + a.offset), last_index);
    first = std::max(first, F);
    std::uint32_t last = std::min(g.at(a.offset + size), last_index);
    last = std::max(last, first);
    // Past the explicit sizes every index has the same size: none at all
    // when that size is 0.
    if (!(g.step > 0) && last >= g.explicit_count) last = std::max(g.explicit_count, first + 1) - 1;
    const float pane = F > 0 ? a.frozen_extent : 0.0f;
    for (std::uint32_t r = first; r <= last; ++r) {
      const float s = g.edge(r) - a.offset, end = g.edge(r + 1) - a.offset;
      const float shown = F > 0 ? std::max(s, pane) : s;
      if (std::min(end, size) > std::max(shown, pane)) take(AxisEntry{r, s, shown, end, false});
    }
  }
}

template <class Grid>
ViewAxis build_axis(const Grid& g, float pos, float size, std::uint32_t frozen) {
  ViewAxis a;
  walk_axis(g, pos, size, frozen, a, [&](const AxisEntry& e) {
    a.entries.push_back(e);
    if (!a.spans.empty() && a.spans.back().second == e.index) ++a.spans.back().second;
    else a.spans.emplace_back(e.index, e.index + 1);
  });
  return a;
}

template <class Grid>
std::uint64_t count_axis(const Grid& g, float pos, float size, std::uint32_t frozen) {
  ViewAxis a;
  std::uint64_t n = 0;
  walk_axis(g, pos, size, frozen, a, [&](const AxisEntry&) { ++n; });
  return n;
}

auto rows_of(const GridGeometry& g) {
  return axis_grid([&g](std::uint32_t i) { return g.row_edge(i); }, [&g](float p) { return g.row_at(p); }, kGridRows,
                   g.explicit_rows, g.default_row_height);
}

auto columns_of(const GridGeometry& g) {
  return axis_grid([&g](std::uint32_t i) { return g.column_edge(i); }, [&g](float p) { return g.column_at(p); },
                   kGridColumns, g.explicit_columns, g.default_column_width);
}

}  // namespace

const AxisEntry* ViewAxis::find(std::uint32_t index) const noexcept {
  auto p = position(index);
  return p ? &entries[*p] : nullptr;
}

std::optional<std::size_t> ViewAxis::position(std::uint32_t index) const noexcept {
  auto it = std::lower_bound(entries.begin(), entries.end(), index,
                             [](const AxisEntry& e, std::uint32_t i) { return e.index < i; });
  if (it == entries.end() || it->index != index) return std::nullopt;
  return std::size_t(it - entries.begin());
}

ViewAxis row_axis(const GridGeometry& g, const PixelRect& view, std::uint32_t frozen_rows) {
  return build_axis(rows_of(g), view.y, view.height, frozen_rows);
}

ViewAxis column_axis(const GridGeometry& g, const PixelRect& view, std::uint32_t frozen_cols) {
  return build_axis(columns_of(g), view.x, view.width, frozen_cols);
}

std::uint64_t drawn_rows(const GridGeometry& g, const PixelRect& view, std::uint32_t frozen_rows) {
  return count_axis(rows_of(g), view.y, view.height, frozen_rows);
}

std::uint64_t drawn_columns(const GridGeometry& g, const PixelRect& view, std::uint32_t frozen_cols) {
  return count_axis(columns_of(g), view.x, view.width, frozen_cols);
}

namespace {

// The rows of the view, inclusive (first above last when it has none). Only
// cells of these rows are ever looked up, so a range that meets none of them
// needs no entries.
std::pair<std::uint32_t, std::uint32_t> view_rows(const ViewAxis& rows) {
  if (rows.spans.empty()) return {1, 0};
  return {rows.spans.front().first, rows.spans.back().second - 1};
}

bool meets(const model::CellRange& r, std::pair<std::uint32_t, std::uint32_t> rows) {
  return r.start.row <= r.end.row && r.start.row <= rows.second && r.end.row >= rows.first;
}

// The first and last entries of indices first to last that the view lays
// out, in whichever pane: where a merge starts and ends to show.
std::optional<std::pair<const AxisEntry*, const AxisEntry*>> shown_span(const ViewAxis& axis, std::uint32_t first,
                                                                        std::uint32_t last) {
  auto lo = std::lower_bound(axis.entries.begin(), axis.entries.end(), first,
                             [](const AxisEntry& e, std::uint32_t i) { return e.index < i; });
  if (lo == axis.entries.end() || lo->index > last) return std::nullopt;
  auto hi = std::upper_bound(lo, axis.entries.end(), last,
                             [](std::uint32_t i, const AxisEntry& e) { return i < e.index; });
  return std::pair{&*lo, &*std::prev(hi)};
}

}  // namespace

RangeIndex RangeIndex::for_merges(const std::vector<model::CellRange>& merges, const ViewAxis& rows) {
  RangeIndex idx;
  const auto [lo, hi] = view_rows(rows);
  for (std::uint32_t i = 0; i < merges.size(); ++i) {
    const auto& m = merges[i];
    if (!meets(m, {lo, hi})) continue;
    if (m.end.row - m.start.row >= kSmallRangeRows) {
      idx.large_.emplace_back(i, m);
      continue;
    }
    idx.entries_.push_back({m.start.row, m.start.col, m.end.col, i});
    for (std::uint32_t r = std::max(m.start.row + 1, lo); r <= m.end.row && r <= hi; ++r)
      idx.entries_.push_back({r, m.start.col, m.end.col, i});
  }
  idx.finish();
  return idx;
}

RangeIndex RangeIndex::for_hyperlinks(const std::vector<model::Hyperlink>& links, const ViewAxis& rows) {
  RangeIndex idx;
  const auto view = view_rows(rows);
  // Which links count as small depends on the entries all the sheet's links
  // would take, so that the answer for a cell does not depend on the view.
  std::size_t budget = 0;
  for (std::uint32_t i = 0; i < links.size(); ++i) {
    const auto& r = links[i].range;
    const bool small = r.end.row >= r.start.row && r.end.row - r.start.row < kSmallRangeRows;
    const std::size_t n = small ? std::size_t(r.end.row - r.start.row) + 1 : 0;
    const bool large = !small || budget + n > kMaxLinkEntries;
    if (!large) budget += n;
    if (!meets(r, view)) continue;
    if (large) {
      idx.large_.emplace_back(i, r);
      continue;
    }
    for (std::uint32_t row = std::max(r.start.row, view.first); row <= r.end.row && row <= view.second; ++row)
      idx.entries_.push_back({row, r.start.col, r.end.col, i});
  }
  idx.finish();
  return idx;
}

void RangeIndex::finish() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.row != b.row ? a.row < b.row : a.first_col < b.first_col;
  });
  for (std::uint32_t i = 0; i < entries_.size();) {
    std::uint32_t j = i;
    bool overlapping = false;
    while (j < entries_.size() && entries_[j].row == entries_[i].row) {
      if (j > i && !(entries_[j - 1].last_col < entries_[j].first_col)) overlapping = true;
      ++j;
    }
    groups_.push_back({entries_[i].row, i, j, overlapping});
    i = j;
  }
}

std::optional<std::size_t> RangeIndex::find(std::uint32_t row, std::uint32_t col) const noexcept {
  std::optional<std::uint32_t> best;
  auto g = std::lower_bound(groups_.begin(), groups_.end(), row,
                            [](const Group& x, std::uint32_t r) { return x.row < r; });
  if (g != groups_.end() && g->row == row) {
    if (g->overlapping) {
      for (auto i = g->begin; i < g->end; ++i) {
        const auto& e = entries_[i];
        if (e.first_col <= col && col <= e.last_col) {
          best = e.range;
          break;
        }
      }
    } else {
      auto first = entries_.begin() + g->begin, last = entries_.begin() + g->end;
      auto it = std::upper_bound(first, last, col, [](std::uint32_t c, const Entry& e) { return c < e.first_col; });
      if (it != first && std::prev(it)->last_col >= col) best = std::prev(it)->range;
    }
  }
  for (const auto& [i, r] : large_) {
    if (best && *best < i) break;
    if (r.start.row <= row && row <= r.end.row && r.start.col <= col && col <= r.end.col) {
      best = i;
      break;
    }
  }
  return best;
}

ViewLayout::ViewLayout(const model::Sheet& s, const GridGeometry& g, const PixelRect& view)
    : sheet(s), grid(g) {
  const std::uint32_t fr = s.freeze_pane ? s.freeze_pane->frozen_rows : 0;
  const std::uint32_t fc = s.freeze_pane ? s.freeze_pane->frozen_cols : 0;
  rows = row_axis(g, view, fr);
  cols = column_axis(g, view, fc);
  merges = RangeIndex::for_merges(s.merges, rows);
  links = RangeIndex::for_hyperlinks(s.hyperlinks, rows);
  for (const auto& [r0, r1] : rows.spans) {
    for (const auto& [c0, c1] : cols.spans) {
      model::CellRange range{model::cell_ref(r0, c0), model::cell_ref(r1 - 1, c1 - 1)};
      auto it = s.iter_range(range);
      while (const auto* e = it.next()) cells.push_back({e->row(), e->col(), &e->cell});
    }
  }
  if (rows.spans.size() > 1 || cols.spans.size() > 1) {
    std::sort(cells.begin(), cells.end(), [](const VisibleCell& a, const VisibleCell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    cells.erase(std::unique(cells.begin(), cells.end(),
                            [](const VisibleCell& a, const VisibleCell& b) { return a.row == b.row && a.col == b.col; }),
                cells.end());
  }
  std::erase_if(cells, [&](const VisibleCell& c) {
    const auto* m = merge_at(c.row, c.col);
    return m && !(m->start.row == c.row && m->start.col == c.col);
  });
  // A merge whose first rows or columns are hidden, or lie before the view
  // or under a frozen pane, shows through its start cell all the same.
  const auto shown_rows = view_rows(rows);
  bool added = false;
  for (const auto& m : s.merges) {
    if (!meets(m, shown_rows) || m.start.col > m.end.col) continue;
    if (rows.find(m.start.row) && cols.find(m.start.col)) continue;
    if (!shown_span(rows, m.start.row, m.end.row) || !shown_span(cols, m.start.col, m.end.col)) continue;
    if (merge_at(m.start.row, m.start.col) != &m) continue;
    if (const auto* cell = s.cell(m.start.row, m.start.col)) {
      cells.push_back({m.start.row, m.start.col, cell});
      added = true;
    }
  }
  if (added) {
    std::sort(cells.begin(), cells.end(), [](const VisibleCell& a, const VisibleCell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
  }
}

const model::CellRange* ViewLayout::merge_at(std::uint32_t row, std::uint32_t col) const noexcept {
  auto i = merges.find(row, col);
  return i ? &sheet.merges[*i] : nullptr;
}

const model::Hyperlink* ViewLayout::hyperlink_at(std::uint32_t row, std::uint32_t col) const noexcept {
  auto i = links.find(row, col);
  return i ? &sheet.hyperlinks[*i] : nullptr;
}

float ViewLayout::column_end(const AxisEntry& e, std::uint32_t next) const noexcept {
  if (e.frozen) return grid.column_edge(std::min(next, cols.first_scrolled));
  return grid.column_edge(next) - cols.offset;
}

float ViewLayout::row_end(const AxisEntry& e, std::uint32_t next) const {
  if (e.frozen) return grid.row_edge(std::min(next, rows.first_scrolled));
  return grid.row_edge(next) - rows.offset;
}

std::optional<CellRect> ViewLayout::cell_rect(std::uint32_t row, std::uint32_t col) const {
  std::uint32_t last_row = row, last_col = col;
  const auto* m = merge_at(row, col);
  if (m) {
    last_row = m->end.row;
    last_col = m->end.col;
  }
  const std::uint32_t next_col = last_col >= kGridColumns - 1 ? kGridColumns : last_col + 1;
  const std::uint32_t next_row = last_row >= kGridRows - 1 ? kGridRows : last_row + 1;
  CellRect r;
  const AxisEntry *ce, *ce_last, *re, *re_last;
  if (m && m->start.row == row && m->start.col == col) {
    // A merge is laid out over the part of it that shows: from its first
    // shown row and column, across a frozen boundary when both panes show
    // some of it. An edge that lies outside the view is cut.
    const auto cs = shown_span(cols, col, last_col);
    const auto rs = shown_span(rows, row, last_row);
    if (!cs || !rs) return std::nullopt;
    std::tie(ce, ce_last) = *cs;
    std::tie(re, re_last) = *rs;
    r.cut_left = column_end(*ce, col) != ce->start;
    r.cut_top = row_end(*re, row) != re->start;
  } else {
    ce = ce_last = cols.find(col);
    re = re_last = rows.find(row);
    if (!ce || !re) return std::nullopt;
  }
  const float right = column_end(*ce_last, next_col);
  const float bottom = row_end(*re_last, next_row);
  r.x = ce->start;
  r.visible_x = ce->visible_start;
  r.y = re->start;
  r.visible_y = re->visible_start;
  r.width = right - r.x;
  r.visible_width = right - r.visible_x;
  r.height = bottom - r.y;
  r.visible_height = bottom - r.visible_y;
  return r;
}

}  // namespace vantreo::render
