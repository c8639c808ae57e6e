#include <gtest/gtest.h>

#include "render/grid.hpp"

namespace vantreo::render {
namespace {

// Edges past the explicit sizes are the last explicit edge plus a count of
// default sizes, summed in 64 bits and rounded once to 32 bits.
TEST(GridCases, EdgesPastTheExplicitSizesRoundOnce) {
  model::Stylesheet styles;
  model::Sheet sheet;
  sheet.default_row_height = 14.4;  // 19.2 pixels, not exact in binary
  sheet.custom_height = true;
  sheet.row_heights.insert_or_assign(0u, 28.0);
  sheet.column_widths.insert_or_assign(0u, 10.0);
  const auto g = grid_geometry(sheet, styles);
  for (std::uint32_t i : {6u, 11u, 14u, 1000u, 1048576u}) {
    const float want = float(double(g.row_edges.back()) + double(i - 1) * double(g.default_row_height));
    EXPECT_EQ(g.row_edge(i), want) << "row " << i;
  }
  for (std::uint32_t i : {1028u, 1032u, 16384u}) {
    const float want = float(double(g.column_edges.back()) + double(i - 1) * double(g.default_column_width));
    EXPECT_EQ(g.column_edge(i), want) << "column " << i;
  }
}

}  // namespace
}  // namespace vantreo::render
