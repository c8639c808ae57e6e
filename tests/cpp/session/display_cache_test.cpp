// The display cache: grid geometry and the snapshot that fills the cache.
#include <gtest/gtest.h>

#include <cmath>

#include "opc/package.hpp"
#include "render/grid.hpp"
#include "session/display_cache.hpp"
#include "session/session.hpp"
#include "write/new_package.hpp"

namespace vantreo::session {
namespace {

TEST(GridGeometry, ColumnsRowsAndAutomaticHeights) {
  model::Stylesheet styles;
  styles.fonts.push_back(model::Font{std::string("Calibri"), 11.0});
  styles.fonts.push_back(model::Font{std::string("Calibri"), 14.0});
  styles.cell_xfs.push_back(model::CellXf{0});
  styles.cell_xfs.push_back(model::CellXf{1});
  model::Sheet sheet("S");
  sheet.column_widths.insert_or_assign(0, 8.43);
  sheet.column_widths.insert_or_assign(2, 0.0);
  sheet.row_heights.insert_or_assign(1, 30.0);
  model::Cell big = model::Cell::constant(model::CellValue::number(1));
  big.style = 1;
  sheet.set_cell(3, 0, big);
  // The display cache measures the grid as the renderer does.
  auto g = render::grid_geometry(sheet, styles);
  ASSERT_EQ(g.column_edges.size(), 4u);
  EXPECT_FLOAT_EQ(g.column_edge(1), 64.01171875f);
  EXPECT_FLOAT_EQ(g.column_edge(3) - g.column_edge(2), 0.0f);  // a zero width hides
  EXPECT_EQ(g.explicit_columns, 3u);
  EXPECT_FLOAT_EQ(g.row_edge(1), 20.0f);                   // 15 points
  EXPECT_FLOAT_EQ(g.row_edge(2) - g.row_edge(1), 40.0f);  // explicit 30 points
  EXPECT_NEAR(g.row_edge(4) - g.row_edge(3), 18.5 * 4 / 3, 1e-4);  // 14-point font
  EXPECT_FLOAT_EQ(g.default_row_height, 20.0f);
  sheet.zero_height = true;
  auto hidden = render::grid_geometry(sheet, styles);
  EXPECT_FLOAT_EQ(hidden.row_edge(1), 0.0f);
}

TEST(DisplaySnapshot, BuildsTheCacheOnceAndEditsWidenIt) {
  model::WorkbookModel m;
  m.sheets.emplace_back("One");
  m.sheets.emplace_back("Two");
  m.sheets[0].set_cell(1, 1, model::Cell::constant(model::CellValue::number(1)));
  auto parts = write::write_new_package(m, 0);
  ASSERT_TRUE(parts);
  auto bytes = opc::write_package(*parts);
  ASSERT_TRUE(bytes);
  auto s = WorkbookSession::from_xlsx_bytes(*bytes, {.build_engine = false});
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->display_cache());
  auto snap = display_snapshot(**s);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->sheet_keys, (std::vector<std::string>{"sheet:0", "sheet:1"}));
  EXPECT_EQ(snap->sheet_names, (std::vector<std::string>{"One", "Two"}));
  ASSERT_TRUE((*s)->display_cache());
  EXPECT_EQ((*s)->display_cache()->tracked, model::CellRange({model::cell_ref(1, 1), model::cell_ref(1, 1)}));
  // Used range B2: three rows and three columns of default size are shown.
  EXPECT_FLOAT_EQ(snap->extent.height, 60.0f);
  ASSERT_TRUE((*s)->set(0, model::cell_ref(5, 1), "2"));
  auto cache = (*s)->display_cache();
  ASSERT_TRUE(cache);  // a write below the rectangle widens it
  EXPECT_EQ(cache->tracked->end.row, 5u);
  EXPECT_EQ(display_snapshot(**s)->extent, cache->extent);
}

}  // namespace
}  // namespace vantreo::session
