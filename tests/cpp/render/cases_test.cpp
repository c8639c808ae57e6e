#include <gtest/gtest.h>

#include <cmath>

#include "render/grid.hpp"
#include "render/raster.hpp"
#include "render/text.hpp"

namespace vantreo::render {
namespace {

// Edges are rounded once from exact sums, so rows whose heights add up to a
// whole number of pixels end on it: past the explicit sizes too.
TEST(GridCases, EdgesAreRoundedFromExactSums) {
  model::Stylesheet styles;
  model::Sheet sheet;
  sheet.default_row_height = 14.4;  // 19.2 pixels, not exact in binary
  sheet.custom_height = true;
  for (std::uint32_t r = 0; r < 6; ++r) sheet.row_heights.insert_or_assign(r, 26.0);  // 34.667 pixels
  sheet.row_heights.insert_or_assign(6u, 27.0);
  sheet.column_widths.insert_or_assign(0u, 10.0);
  for (const auto& g : {grid_geometry(sheet, styles), view_grid_geometry(sheet, styles)}) {
    struct Case {
      std::uint32_t row;
      float edge;
    };
    for (const Case& c : {Case{3, 104}, Case{6, 208}, Case{7, 244}, Case{22, 532}, Case{1007, 19444}}) {
      EXPECT_EQ(g.row_edge(c.row), c.edge) << "row " << c.row;
      EXPECT_EQ(g.row_at(c.edge), c.row) << "at " << c.edge;
      EXPECT_EQ(g.row_at(std::nextafter(c.edge, 0.0f)), c.row - 1) << "below " << c.edge;
    }
  }
  const auto g = grid_geometry(sheet, styles);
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
// it; a text of its own is shaped only that far too, whether anchored at an
// end or centred. The picture is the one the shown part of the text gives.
TEST(TextCases, LongTextsAreShapedOnlyAsFarAsTheyShow) {
  std::string lorem;
  while (lorem.size() < 2400) lorem += "lorem ipsum dolor sit amet ";
  lorem.resize(2400);
  struct Case {
    TextAnchor anchor;
    float x;
    std::string text, shown;
  };
  // Capitals M have no kerning between them, so the middle forty of 2,400
  // stand where forty alone, centred, stand; so too for a letter of two bytes.
  std::string zhe, zhe_shown;
  for (int i = 0; i < 1200; ++i) zhe += "\xD0\x96";
  for (int i = 0; i < 40; ++i) zhe_shown += "\xD0\x96";
  const Case cases[] = {{TextAnchor::Start, 2, lorem, lorem.substr(0, 300)},
                        {TextAnchor::End, 62, lorem, lorem.substr(lorem.size() - 300)},
                        {TextAnchor::Middle, 32, std::string(2400, 'M'), std::string(40, 'M')},
                        {TextAnchor::Middle, 32, zhe, zhe_shown}};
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
    const SharedText shared = make_text(c.text);
    const auto [pixels, shared_cost] = picture([&](int) { return shared; });
    EXPECT_LT(shared_cost, 1000u) << int(c.anchor);
    const auto [own_pixels, own_cost] = picture([&](int) { return make_text(c.text); });
    EXPECT_LT(own_cost, 200u * 500u) << int(c.anchor);
    EXPECT_EQ(own_pixels, pixels) << int(c.anchor);
    const auto [shown_pixels, shown_cost] = picture([&](int) { return make_text(c.shown); });
    EXPECT_EQ(shown_pixels, pixels) << int(c.anchor);
  }
}

// A long centred text of a right-to-left script, cut by a cell that reaches
// further to one side of it than the other, is shaped only around its middle
// and stands where its whole run, centred, puts it: its middle forty
// characters where forty alone stand.
TEST(TextCases, LongRightToLeftTextsCentredStandWhereTheirWholeRunPutsThem) {
  std::string text, shown;
  for (int i = 0; i < 1200; ++i) text += "\xD7\xA9" "1";
  for (int i = 0; i < 20; ++i) shown += "\xD7\xA9" "1";
  for (float x : {12.0f, 20.0f, 32.0f, 50.0f}) {
    auto picture = [&](const std::string& s) {
      auto list = make_display_list(64, 20);
      DisplayItem::Text t;
      t.anchor = TextAnchor::Middle;
      t.x = x;
      t.y = 14;
      t.size = 11;
      t.bounds = PixelRect{0, 0, 64, 20};
      t.text = make_text(s);
      t.color = make_text("#000000");
      list.items.push_back(t);
      auto p = rasterize(list);
      EXPECT_TRUE(p.has_value());
      return p ? p->rgba : std::string();
    };
    const auto before = shaped_bytes();
    const std::string pixels = picture(text);
    EXPECT_LT(shaped_bytes() - before, 1000u) << x;  // the part that shows, not the 3,600 bytes
    EXPECT_EQ(pixels, picture(shown)) << x;
  }
}

}  // namespace
}  // namespace vantreo::render
