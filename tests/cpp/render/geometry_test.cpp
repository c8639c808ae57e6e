#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "render/chart_canvas.hpp"
#include "render/grid.hpp"
#include "render/layout.hpp"

namespace vantreo::render {
namespace {

model::Stylesheet styles_with_font(double size) {
  model::Stylesheet s;
  model::Font f;
  f.size_pt = size;
  s.fonts = {model::Font{}, f};
  s.cell_xfs = {model::CellXf{}, model::CellXf{1u, {}, {}, {}, {}}};
  return s;
}

TEST(GridGeometry, DefaultEdgesAndSizes) {
  model::Sheet sheet;
  model::Stylesheet styles;
  const auto g = grid_geometry(sheet, styles);
  EXPECT_EQ(g.column_edges.size(), 1u);
  EXPECT_FLOAT_EQ(g.column_edge(3), 192.03515625f);
  EXPECT_FLOAT_EQ(g.row_edge(2), 40.0f);
  EXPECT_DOUBLE_EQ(column_width_px(8.43), 64.01171875);
  EXPECT_DOUBLE_EQ(auto_row_height_pt(11), 14.0);
  EXPECT_DOUBLE_EQ(auto_row_height_pt(14), 18.5);
}

TEST(GridGeometry, AutomaticHeightsAndRescaling) {
  auto styles = styles_with_font(14);
  model::Sheet sheet;
  sheet.set_cell(1, 0, model::Cell::constant(model::CellValue::number(1)));
  sheet.cells.find_mut(1, 0)->style = 1;
  sheet.set_cell(3, 0, model::Cell::constant(model::CellValue::number(1)));  // default 11 points
  auto g = grid_geometry(sheet, styles);
  EXPECT_FLOAT_EQ(g.row_edge(2) - g.row_edge(1), float(18.5 * 4 / 3));
  EXPECT_FLOAT_EQ(g.row_edge(4) - g.row_edge(3), 20.0f);  // 14 points is below the 15-point default

  // Declared default 15 with an 11-point Calibri default font: explicit
  // heights are rescaled by 14/15, default rows stay, cell rows get 14.
  model::Stylesheet plain;
  model::Sheet declared;
  declared.default_row_height = 15.0;
  declared.row_heights.insert_or_assign(0, 30.0);
  declared.set_cell(2, 0, model::Cell::constant(model::CellValue::number(1)));
  g = grid_geometry(declared, plain);
  EXPECT_FLOAT_EQ(g.row_edge(1), float(28 * 4.0 / 3));
  EXPECT_FLOAT_EQ(g.row_edge(2) - g.row_edge(1), 20.0f);
  EXPECT_FLOAT_EQ(g.row_edge(3) - g.row_edge(2), float(14 * 4.0 / 3));

  // A vertical merge's top-left cell never grows its row.
  sheet.merges.push_back({model::cell_ref(1, 0), model::cell_ref(2, 0)});
  g = grid_geometry(sheet, styles);
  EXPECT_FLOAT_EQ(g.row_edge(2) - g.row_edge(1), 20.0f);
  EXPECT_FALSE(row_needs_auto_height(sheet, styles, model::cell_ref(1, 0), 1u));
  EXPECT_TRUE(row_needs_auto_height(sheet, styles, model::cell_ref(5, 0), 1u));
  EXPECT_FALSE(row_needs_auto_height(sheet, styles, model::cell_ref(5, 0), std::nullopt));
}

TEST(GridGeometry, HiddenAndZeroHeight) {
  model::Sheet sheet;
  model::Stylesheet styles;
  sheet.column_widths.insert_or_assign(1, 0.0);
  sheet.row_heights.insert_or_assign(1, 0.0);
  auto g = grid_geometry(sheet, styles);
  EXPECT_FLOAT_EQ(g.column_edge(2), g.column_edge(1));
  EXPECT_FLOAT_EQ(g.row_edge(2), g.row_edge(1));
  sheet.zero_height = true;
  sheet.row_heights.insert_or_assign(4, 15.0);
  g = grid_geometry(sheet, styles);
  EXPECT_FLOAT_EQ(g.row_edge(4), 0.0f);
  EXPECT_FLOAT_EQ(g.row_edge(5), 20.0f);
}

// Row edges as a walk over every stored cell gives them: the reference the
// row index and the on-demand sums must match bit for bit.
std::vector<float> walked_row_edges(const model::Sheet& sheet, const model::Stylesheet& styles) {
  auto font_size = [&](std::optional<std::uint32_t> xf) {
    double fallback = 11;
    const model::Font* def = nullptr;
    if (!styles.cell_xfs.empty() && styles.cell_xfs[0].font && *styles.cell_xfs[0].font < styles.fonts.size())
      def = &styles.fonts[*styles.cell_xfs[0].font];
    else if (!styles.fonts.empty()) def = &styles.fonts[0];
    if (def && def->size_pt && *def->size_pt > 0) fallback = *def->size_pt;
    if (!xf || *xf >= styles.cell_xfs.size() || !styles.cell_xfs[*xf].font ||
        *styles.cell_xfs[*xf].font >= styles.fonts.size())
      return fallback;
    const auto& size = styles.fonts[*styles.cell_xfs[*xf].font].size_pt;
    return size && *size > 0 ? *size : fallback;
  };
  std::map<std::uint32_t, double> autos;
  if (!sheet.custom_height) {
    for (const auto& e : sheet.cells) {
      if (sheet.row_heights.contains(e.row())) continue;
      bool top = false;
      for (const auto& m : sheet.merges) top |= m.start.row < m.end.row && m.start.row == e.row() && m.start.col == e.col();
      if (top) continue;
      std::optional<std::uint32_t> xf = e.cell.style;
      if (!xf)
        for (const auto& run : sheet.column_styles)
          if (run.first <= e.col() && e.col() <= run.last) xf = run.xf;
      const double a = auto_row_height_pt(font_size(xf));
      if (!sheet.default_row_height && a <= 15) continue;
      autos[e.row()] = std::max(autos[e.row()], a);
    }
  }
  std::optional<double> k;
  if (sheet.default_row_height && *sheet.default_row_height > 0 && !sheet.custom_height) {
    const double a = auto_row_height_pt(font_size(std::nullopt));
    if (a != *sheet.default_row_height) k = a / *sheet.default_row_height;
  }
  std::uint32_t R = autos.empty() ? 0 : autos.rbegin()->first + 1;
  if (!sheet.row_heights.empty()) R = std::max(R, std::prev(sheet.row_heights.end())->first + 1);
  std::vector<float> edges{0.0f};
  double sum = 0;  // points
  for (std::uint32_t r = 0; r < R; ++r) {
    double pt = sheet.default_row_height.value_or(15);
    if (const double* h = sheet.row_heights.get(r)) pt = !(*h > 0) ? 0 : k ? std::floor(*h * *k + 1e-9) : *h;
    else if (sheet.zero_height) pt = 0;
    else if (autos.contains(r)) pt = autos[r];
    sum += pt;
    edges.push_back(float(sum * 4 / 3));
  }
  return edges;
}

// Sheets of a few thousand rows with declared and undeclared defaults,
// larger fonts, column styles, vertical merges, explicit, hidden and
// rescaled heights; checked whole, summed on demand from far down first,
// and again after formats change through every road a write takes.
TEST(GridGeometry, RowEdgesMatchAWalkOverEveryCell) {
  model::Stylesheet styles;
  for (double size : {11.0, 14.0, 9.0, 20.0}) {
    model::Font f;
    f.size_pt = size;
    styles.fonts.push_back(f);
  }
  for (std::uint32_t i = 0; i < 4; ++i) styles.cell_xfs.push_back(model::CellXf{i, {}, {}, {}, {}});
  styles.cell_xfs.push_back(model::CellXf{7u, {}, {}, {}, {}});  // a font out of range
  std::mt19937 rng(5);
  for (int variant = 0; variant < 8; ++variant) {
    model::Sheet sheet;
    if (variant & 1) sheet.default_row_height = variant & 4 ? 15.0 : 20.0;
    if (variant & 2) sheet.column_styles.push_back({2, 3, 3});
    if (variant == 6) sheet.zero_height = true;
    if (variant == 7) sheet.custom_height = true;
    for (std::uint32_t r = 0; r < 3000; r += 1 + rng() % 3)
      for (std::uint32_t c = 0; c < 6; c += 1 + rng() % 4) {
        auto cell = model::Cell::constant(model::CellValue::number(r));
        if (rng() % 9 == 0) cell.style = std::uint32_t(rng() % 6);
        sheet.set_cell(r, c, cell);
      }
    for (std::uint32_t r = 40; r < 3000; r += 173) sheet.row_heights.insert_or_assign(r, r % 3 ? 30.0 : 0.0);
    sheet.merges.push_back({model::cell_ref(100, 0), model::cell_ref(104, 1)});
    sheet.set_cell(100, 0, model::Cell{{}, {}, 3u});  // a tall font that must not count
    sheet.merges.push_back({model::cell_ref(2999, 0), model::cell_ref(3005, 0)});
    auto check = [&](const char* when) {
      const auto want = walked_row_edges(sheet, styles);
      const auto whole = grid_geometry(sheet, styles);
      ASSERT_EQ(whole.row_edges, want) << when << " " << variant;
      EXPECT_EQ(whole.explicit_rows + 1, want.size());
      const auto lazy = view_grid_geometry(sheet, styles);
      EXPECT_EQ(lazy.explicit_rows, whole.explicit_rows);
      for (std::uint32_t r : {2990u, 5u, 1500u, 3100u, 0u, 1048576u})
        EXPECT_EQ(lazy.row_edge(r), whole.row_edge(r)) << when << " " << variant << " row " << r;
      const auto found = view_grid_geometry(sheet, styles);
      for (float p : {0.0f, 7.5f, 30000.0f, 61000.0f, 1e7f})
        EXPECT_EQ(found.row_at(p), whole.row_at(p)) << when << " " << variant << " at " << p;
      EXPECT_EQ(view_grid_geometry(sheet, styles).below_grid(whole.total_height() + 64), true);
      EXPECT_EQ(view_grid_geometry(sheet, styles).below_grid(whole.row_edge(50)), false);
    };
    check("built");
    sheet.cells.find_mut(sheet.cells.begin()->row(), sheet.cells.begin()->col())->style = 3;
    for (std::uint32_t r = 500; r < 520; ++r) sheet.set_cell(r, 9, model::Cell{{}, {}, 1u});
    sheet.erase_cell(2999, 0);
    check("edited");
    sheet.cells.for_each_mut([](std::uint32_t, std::uint32_t, model::Cell& c) { c.style = std::nullopt; });
    check("cleared");
  }
}

TEST(GridGeometry, CellsInRectCountsTheRowBelowAnEdge) {
  model::Sheet sheet;
  model::Stylesheet styles;
  const auto g = grid_geometry(sheet, styles);
  const auto span = g.cells_in_rect(PixelRect{0, 0, 64.01171875f, 40});
  EXPECT_EQ(span, (CellSpan{0, 3, 0, 2}));
}

model::ChartAnchor two_cell(std::uint32_t c1, std::uint32_t r1, std::int64_t off, std::uint32_t c2, std::uint32_t r2) {
  return model::TwoCellAnchor{{c1, off, r1, 0}, {c2, 0, r2, 0}};
}

TEST(AnchorRect, FaultsInTheirOrder) {
  model::Sheet sheet;
  model::Stylesheet styles;
  const auto g = grid_geometry(sheet, styles);
  struct Case {
    model::ChartAnchor anchor;
    ChartAnchorFault fault;
  };
  const Case cases[] = {
      {two_cell(16384, 0, -5, 2, 2), ChartAnchorFault::CellOutOfBounds},
      {two_cell(0, 0, -1, 2, 2), ChartAnchorFault::NegativeOffset},
      {two_cell(1, 1, 0, 1, 1), ChartAnchorFault::InvertedCorners},
      {two_cell(3, 1, 0, 1, 4), ChartAnchorFault::InvertedCorners},
      {model::OneCellAnchor{{20000, 0, 0, 0}, {0, 10}}, ChartAnchorFault::NonPositiveExtent},
      {model::AbsoluteAnchor{{-1, 0}, {10, 10}}, ChartAnchorFault::NegativeOffset},
      {model::AbsoluteAnchor{{0, 0}, {0, 10}}, ChartAnchorFault::NonPositiveExtent},
      {model::OneCellAnchor{{16383, 0, 0, 0}, {9525 * 100, 9525}}, ChartAnchorFault::OutsideGrid},
  };
  for (const auto& c : cases) {
    auto r = anchor_rect(c.anchor, g, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.fault) << chart_anchor_fault_name(c.fault);
  }
  EXPECT_EQ(chart_anchor_fault_text(ChartAnchorFault::OutsideGrid), "anchor extends beyond the worksheet grid");
}

TEST(AnchorRect, OffsetsAndTheGridEdge) {
  model::Sheet sheet;
  model::Stylesheet styles;
  const auto g = grid_geometry(sheet, styles);
  auto r = anchor_rect(two_cell(1, 1, 9525, 3, 4), g, 1, 2);  // one frozen row, two frozen columns
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->x, double(g.column_edge(1)) + 1.0);
  EXPECT_TRUE(r->in_frozen_columns);
  EXPECT_FALSE(r->in_frozen_rows);
  // Ending exactly on the grid's right edge is accepted.
  auto edge = anchor_rect(model::TwoCellAnchor{{16383, 0, 0, 0}, {16383, 0, 1, 0}}, g, 0, 0);
  EXPECT_FALSE(edge.has_value());  // coincident columns
  const double w_emu = double(g.total_width() - g.column_edge(16383)) * 9525;
  auto last = anchor_rect(model::OneCellAnchor{{16383, 0, 0, 0}, {std::int64_t(w_emu), 9525}}, g, 0, 0);
  EXPECT_TRUE(last.has_value());
}

TEST(ChartCanvas, BudgetValidityAndText) {
  std::vector<DisplayItem> items;
  ChartOpBudget budget{2, CHART_OP_BUDGET};
  ChartCanvas canvas(items, budget, PixelRect{0, 0, 200, 100});
  ResolvedTextStyle style{"Calibri", 12, 0, 600, false, "#000000"};
  EXPECT_TRUE(canvas.draw(ChartDrawOp::Text{"hi", style, 10, 50, 100, true}));
  ASSERT_EQ(items.size(), 1u);
  const auto& t = std::get<DisplayItem::Text>(items[0].value);
  EXPECT_EQ(t.anchor, TextAnchor::Middle);
  EXPECT_FLOAT_EQ(t.x, 60);
  EXPECT_FLOAT_EQ(t.bounds.x, 10);
  EXPECT_TRUE(t.bold);
  EXPECT_FLOAT_EQ(t.size, 9);
  // Wholly outside the clip: taken, nothing appended, budget spent.
  EXPECT_TRUE(canvas.draw(ChartDrawOp::Text{"x", style, 500, 50, 10, false}));
  EXPECT_EQ(items.size(), 1u);
  EXPECT_FALSE(canvas.draw(ChartDrawOp::FillRect{"#ffffff", 0, 0, 1, 1}));
  EXPECT_EQ(canvas.status, ChartCanvasStatus::BudgetExhausted);

  ChartOpBudget more;
  ChartCanvas bad(items, more, PixelRect{0, 0, 10, 10});
  EXPECT_FALSE(bad.draw(ChartDrawOp::FillRect{"#ffffff", 0, 0, 1e-50, 1}));
  EXPECT_EQ(bad.status, ChartCanvasStatus::InvalidGeometry);
  const auto left = more.remaining;
  EXPECT_FALSE(bad.draw(ChartDrawOp::Line{"#000000", 0, 0, 1e39, 1, 1}));
  EXPECT_EQ(more.remaining, left);  // refused without taking budget
  style.weight = 599;
  ChartCanvas fresh(items, more, PixelRect{0, 0, 200, 100});
  ASSERT_TRUE(fresh.draw(ChartDrawOp::Text{"a", style, 0, 50, 10, false}));
  EXPECT_FALSE(std::get<DisplayItem::Text>(items.back().value).bold);
}

TEST(ChartCanvas, PushItemReportsTheBudget) {
  std::vector<DisplayItem> items;
  ChartOpBudget budget{0, CHART_OP_BUDGET};
  ChartCanvas canvas(items, budget, PixelRect{0, 0, 10, 10});
  auto r = canvas.push_item(DisplayItem::FillRect{0, 0, 1, 1, std::nullopt, make_text("#000000")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DisplayListError::budget_exceeded(65536));
}

// Merges and hyperlinks are indexed for the view's rows only; every cell of
// the view still finds the range the rule over all of the sheet's ranges
// gives: the small range starting furthest left (then the earlier one),
// unless a large range with a lower index covers the cell. Links past the
// budget of entries count as large however far from the view they lie.
TEST(ViewLayout, ViewRowsFindWhatTheWholeSheetsRangesGive) {
  std::mt19937 rng(9);
  model::Sheet sheet;
  auto random_range = [&](std::uint32_t top, std::uint32_t rows) {
    const std::uint32_t r = top + rng() % 200, c = rng() % 12;
    return model::CellRange{model::cell_ref(r, c), model::cell_ref(r + rng() % rows, c + rng() % 4)};
  };
  for (int i = 0; i < 60; ++i) {
    model::Hyperlink h;
    h.range = random_range(0, i % 7 ? 5 : 150);
    sheet.hyperlinks.push_back(h);
    sheet.merges.push_back(random_range(0, i % 5 ? 4 : 90));
  }
  // Far below, links that use up the budget of entries; the next ones over
  // the view then count as large.
  for (std::uint32_t i = 0; i < 16700; ++i) {
    model::Hyperlink h;
    h.range = {model::cell_ref(500000 + i, 0), model::cell_ref(500062 + i, 0)};
    sheet.hyperlinks.push_back(h);
  }
  for (std::uint32_t top : {0u, 60u, 150u}) {
    model::Hyperlink h;
    h.range = {model::cell_ref(top, 0), model::cell_ref(top + 40, 15)};
    sheet.hyperlinks.push_back(h);
  }
  auto expected = [](const auto& ranges, auto range_of, bool budgeted, std::uint32_t row, std::uint32_t col) {
    std::optional<std::size_t> small, large;
    std::size_t budget = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const model::CellRange& r = range_of(ranges[i]);
      bool is_small = r.end.row >= r.start.row && r.end.row - r.start.row < 64;
      if (budgeted && is_small) {
        const std::size_t n = r.end.row - r.start.row + 1;
        if (budget + n > 1048576) is_small = false;
        else budget += n;
      }
      if (!(r.start.row <= row && row <= r.end.row && r.start.col <= col && col <= r.end.col)) continue;
      if (!is_small && !large) large = i;
      if (is_small && (!small || r.start.col < range_of(ranges[*small]).start.col)) small = i;
    }
    if (small && large) return std::optional(std::min(*small, *large));
    return small ? small : large;
  };
  model::Stylesheet styles;
  const auto grid = grid_geometry(sheet, styles);
  for (std::uint32_t frozen : {0u, 3u}) {
    sheet.freeze_pane = frozen ? std::optional(model::FreezePane{frozen, 0, model::cell_ref(frozen, 0)}) : std::nullopt;
    for (std::uint32_t top : {0u, 60u, 150u}) {
      const PixelRect view{0, grid.row_edge(top), 900, 600};
      const ViewLayout layout(sheet, grid, view);
      for (const auto& r : layout.rows.entries)
        for (std::uint32_t col = 0; col < 16; ++col) {
          const auto* link = layout.hyperlink_at(r.index, col);
          const auto want_link = expected(sheet.hyperlinks, [](const model::Hyperlink& h) -> const model::CellRange& {
            return h.range;
          }, true, r.index, col);
          ASSERT_EQ(link ? std::optional(std::size_t(link - sheet.hyperlinks.data())) : std::nullopt, want_link)
              << "link at " << r.index << "," << col << " top " << top;
          const auto* merge = layout.merge_at(r.index, col);
          const auto want_merge = expected(sheet.merges, [](const model::CellRange& m) -> const model::CellRange& {
            return m;
          }, false, r.index, col);
          ASSERT_EQ(merge ? std::optional(std::size_t(merge - sheet.merges.data())) : std::nullopt, want_merge)
              << "merge at " << r.index << "," << col << " top " << top;
        }
    }
  }
}

TEST(ViewAxis, FrozenRowsStayWhileTheRestScrolls) {
  model::Sheet sheet;
  model::Stylesheet styles;
  const auto g = grid_geometry(sheet, styles);
  auto axis = row_axis(g, PixelRect{0, g.row_edge(100), 100, 100}, 2);
  ASSERT_GE(axis.entries.size(), 3u);
  EXPECT_EQ(axis.entries[0].index, 0u);
  EXPECT_EQ(axis.entries[1].index, 1u);
  EXPECT_TRUE(axis.has_frozen);
  // The scrolled pane starts at sheet position edge(2) + edge(100).
  EXPECT_EQ(axis.entries[2].index, 102u);
  EXPECT_FLOAT_EQ(axis.entries[2].start, 40);
  // Frozen rows taller than the view leave no scrolled pane.
  auto tall = row_axis(g, PixelRect{0, 0, 100, 30}, 5);
  EXPECT_FALSE(tall.has_frozen);
  EXPECT_EQ(tall.entries.size(), 2u);
}

// An axis holds only the rows and columns that show some of the view, and
// the display cap counts the same: hidden ones, one that starts on the view's
// far edge and frozen ones below the view are left out.
TEST(ViewAxis, HoldsWhatTheViewShows) {
  model::Sheet sheet;
  model::Stylesheet styles;
  for (std::uint32_t c = 6; c < kGridColumns; ++c) sheet.column_widths.insert_or_assign(c, 0.0);
  sheet.column_widths.insert_or_assign(2, 0.0);
  sheet.row_heights.insert_or_assign(1, 0.0);
  const auto g = grid_geometry(sheet, styles);
  const PixelRect view{0, 0, g.column_edge(kGridColumns), g.row_edge(4)};  // A1:XFD4
  auto indices = [](const ViewAxis& a) {
    std::vector<std::uint32_t> out;
    for (const auto& e : a.entries) out.push_back(e.index);
    return out;
  };
  const struct {
    ViewAxis axis;
    std::uint64_t counted;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {column_axis(g, view, 0), drawn_columns(g, view, 0), {0, 1, 3, 4, 5}},
      {row_axis(g, view, 0), drawn_rows(g, view, 0), {0, 2, 3}},
      {row_axis(g, view, 1048575), drawn_rows(g, view, 1048575), {0, 2, 3}},
      {column_axis(g, PixelRect{0, 0, 100, 40}, 16383), drawn_columns(g, PixelRect{0, 0, 100, 40}, 16383), {0, 1}},
      {row_axis(g, PixelRect{0, g.row_edge(100), 100, 100}, 2), drawn_rows(g, PixelRect{0, g.row_edge(100), 100, 100}, 2),
       {0, 101, 102, 103, 104}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indices(c.axis), c.want);
    EXPECT_EQ(c.counted, c.want.size());
  }
}

}  // namespace
}  // namespace vantreo::render
