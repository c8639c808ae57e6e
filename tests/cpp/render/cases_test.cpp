#include <gtest/gtest.h>

#include "render/grid.hpp"
#include "render/raster.hpp"
#include "render/text.hpp"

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

// A glyph larger than any cached coverage mask is still painted.
TEST(TextCases, GiantGlyphsArePainted) {
  auto list = make_display_list(1500, 600);
  DisplayItem::Text t;
  t.x = 2;
  t.y = 4000;
  t.size = 3600;  // 4,800 pixels to the em: the bar is over 4,096 pixels tall
  t.bounds = PixelRect{0, 0, 1500, 600};
  t.text = make_text("|");
  t.color = make_text("#000000");
  list.items.push_back(t);
  auto p = rasterize(list);
  ASSERT_TRUE(p.has_value());
  std::size_t ink = 0;
  for (std::size_t i = 0; i < p->rgba.size(); i += 4) ink += std::uint8_t(p->rgba[i]) < 128;
  EXPECT_GT(ink, 10000u);
}

// Cells sharing a long text shape it once, and only as far as a cell shows
// it; a text of its own is shaped only that far too. The picture is the one
// the shown end of the text gives.
TEST(TextCases, LongTextsAreShapedOnlyAsFarAsTheyShow) {
  std::string long_text;
  while (long_text.size() < 2400) long_text += "lorem ipsum dolor sit amet ";
  long_text.resize(2400);
  struct Case {
    TextAnchor anchor;
    float x;
    std::string shown_end;
  };
  const Case cases[] = {{TextAnchor::Start, 2, long_text.substr(0, 300)},
                        {TextAnchor::End, 62, long_text.substr(long_text.size() - 300)}};
  for (const auto& c : cases) {
    auto picture = [&](auto text_of) {
      auto list = make_display_list(64, 400);
      for (int i = 0; i < 200; ++i) {
        DisplayItem::Text t;
        t.anchor = c.anchor;
        t.x = c.x;
        t.y = float(i * 2 + 10);
        t.size = 11;
        t.bounds = PixelRect{0, float(i * 2), 64, 20};
        t.text = text_of(i);
        t.color = make_text("#000000");
        list.items.push_back(t);
      }
      const auto before = shaped_bytes();
      auto p = rasterize(list);
      EXPECT_TRUE(p.has_value());
      return std::pair{p ? p->rgba : std::string(), shaped_bytes() - before};
    };
    const SharedText shared = make_text(long_text);
    const auto [pixels, shared_cost] = picture([&](int) { return shared; });
    EXPECT_LT(shared_cost, 1000u) << int(c.anchor);
    const auto [own_pixels, own_cost] = picture([&](int) { return make_text(long_text); });
    EXPECT_LT(own_cost, 200u * 500u) << int(c.anchor);
    EXPECT_EQ(own_pixels, pixels) << int(c.anchor);
    const auto [end_pixels, end_cost] = picture([&](int) { return make_text(c.shown_end); });
    EXPECT_EQ(end_pixels, pixels) << int(c.anchor);
  }
}

}  // namespace
}  // namespace vantreo::render
