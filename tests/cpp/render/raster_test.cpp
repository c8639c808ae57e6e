#include <gtest/gtest.h>

#include "render/raster.hpp"

namespace vantreo::render {
namespace {

SheetDisplayList list_of(float w, float h) { return make_display_list(w, h); }

const std::uint8_t* pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
  return reinterpret_cast<const std::uint8_t*>(p.rgba.data()) + (std::size_t(y) * p.width + x) * 4;
}

TEST(Raster, PictureSizes) {
  auto a = rasterize(list_of(0.4f, 0));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->width, 1u);
  EXPECT_EQ(a->height, 1u);
  auto b = rasterize(list_of(100.2f, 50));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->width, 101u);
  EXPECT_EQ(b->height, 50u);
  for (std::size_t i = 0; i < b->rgba.size(); ++i) EXPECT_EQ(std::uint8_t(b->rgba[i]), 255) << i;
}

TEST(Raster, ParseColor) {
  EXPECT_TRUE(parse_color("#A0b0C0").has_value());
  auto c = parse_color("#000000cc");
  ASSERT_TRUE(c.has_value());
  EXPECT_DOUBLE_EQ(c->a, 204.0 / 255.0);
  for (const char* bad : {"", "#fff", "ffffff", "#12345", "#gg0000", "#1234567"})
    EXPECT_EQ(parse_color(bad).error(), std::string("bad color: ") + bad) << bad;
}

TEST(Raster, ErrorsInTheirOrder) {
  struct Case {
    DisplayItem item;
    std::string text;
  };
  const PixelRect outside{-50, -50, 10, 10};
  std::vector<Case> cases;
  cases.push_back({DisplayItem::FillRect{0, 0, -1, 1, outside, make_text("#000000")}, "invalid fill rectangle"});
  cases.push_back({DisplayItem::FillRect{0, 0, 1, 1, std::nullopt, make_text("#fff")}, "bad color: #fff"});
  cases.push_back({DisplayItem::Path{std::nullopt, std::nullopt, 0, make_text("#000000"), {PathCommand::MoveTo{1, 1}}},
                   "path has no drawable commands"});
  cases.push_back({DisplayItem::Path{std::nullopt, std::nullopt, 0, make_text("#000000"),
                                     {PathCommand::MoveTo{1, 1}, PathCommand::LineTo{1e39, 1}}},
                   "path contains a non-finite coordinate"});
  DisplayItem::Text text;
  text.bounds = PixelRect{0, 0, 0, 10};
  text.text = make_text("x");
  text.color = make_text("nope");
  cases.push_back({text, "bad color: nope"});
  for (const auto& c : cases) {
    auto list = list_of(20, 20);
    list.items.push_back(c.item);
    auto r = rasterize_png(list);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // A line with a bad colour whose clip lies outside is skipped.
  auto list = list_of(20, 20);
  list.items.push_back(DisplayItem::Line{0, 0, 5, 5, 1, outside, std::nullopt, make_text("bad")});
  EXPECT_TRUE(rasterize_png(list).has_value());
}

TEST(Raster, FillsBlendAndClip) {
  auto list = list_of(40, 40);
  list.items.push_back(DisplayItem::FillRect{0, 0, 20, 20, std::nullopt, make_text("#000000cc")});
  list.items.push_back(DisplayItem::FillRect{0, 0, 40, 40, PixelRect{25, 25, 10, 10}, make_text("#00ff00")});
  auto p = rasterize(list);
  ASSERT_TRUE(p.has_value());
  const auto* a = pixel(*p, 5, 5);
  EXPECT_NEAR(a[0], 51, 1);  // 20% of white shows through
  EXPECT_EQ(a[3], 255);
  const auto* g = pixel(*p, 30, 30);
  EXPECT_EQ((std::array<int, 4>{g[0], g[1], g[2], g[3]}), (std::array<int, 4>{0, 255, 0, 255}));
  const auto* w = pixel(*p, 36, 30);
  EXPECT_EQ(w[1], 255);
  EXPECT_EQ(w[0], 255);
}

TEST(Raster, DoubleLinesSplitAcrossTheirDirection) {
  auto list = list_of(100, 30);
  list.items.push_back(DisplayItem::Line{0, 15, 100, 15, 5, std::nullopt, make_text("double"), make_text("#000000")});
  auto p = rasterize(list);
  ASSERT_TRUE(p.has_value());
  // Two strokes of width 3 at y = 11 and y = 19, white between them.
  EXPECT_EQ(pixel(*p, 50, 11)[0], 0);
  EXPECT_EQ(pixel(*p, 50, 19)[0], 0);
  EXPECT_EQ(pixel(*p, 50, 15)[0], 255);
}

TEST(Raster, ScaleDoublesEverything) {
  auto list = list_of(10, 5);
  DisplayItem::Text t;
  t.x = 1;
  t.y = 2;
  t.size = 11;
  t.bounds = PixelRect{1, 1, 3, 3};
  list.items.push_back(t);
  list.items.push_back(DisplayItem::Path{PixelRect{0, 0, 1, 1}, make_text("#000000"), 1.5f, make_text("#000000"),
                                         {PathCommand::CubicTo{1, 2, 3, 4, 5, 6}}});
  auto s = scale_display_list(std::move(list), 2.0f);
  EXPECT_FLOAT_EQ(s.width, 20);
  const auto& st = std::get<DisplayItem::Text>(s.items[1].value);
  EXPECT_FLOAT_EQ(st.size, 22);
  EXPECT_FLOAT_EQ(st.bounds.width, 6);
  const auto& path = std::get<DisplayItem::Path>(s.items[2].value);
  EXPECT_FLOAT_EQ(path.stroke_width, 3);
  EXPECT_DOUBLE_EQ(std::get<PathCommand::CubicTo>(path.commands[0].value).y2, 8);
}

}  // namespace
}  // namespace vantreo::render
