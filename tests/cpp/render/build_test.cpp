#include <gtest/gtest.h>

#include "render/build.hpp"
#include "render/chart_pass.hpp"
#include "render/request.hpp"
#include "render/text.hpp"

namespace vantreo::render {
namespace {

model::Cell number(double v, std::optional<std::uint32_t> style = {}) {
  auto c = model::Cell::constant(model::CellValue::number(v));
  c.style = style;
  return c;
}
model::Cell text(std::string_view t, std::optional<std::uint32_t> style = {}) {
  auto c = model::Cell::constant(model::CellValue::text(t));
  c.style = style;
  return c;
}

template <class T>
std::vector<const T*> items_of(const SheetDisplayList& list) {
  std::vector<const T*> out;
  for (const auto& i : list.items)
    if (const auto* p = std::get_if<T>(&i.value)) out.push_back(p);
  return out;
}

SheetDisplayList build(const model::WorkbookModel& m, PixelRect view) {
  auto list = build_display_list(m, 0, view);
  EXPECT_TRUE(list.has_value());
  return std::move(*list);
}

model::WorkbookModel one_sheet() {
  model::WorkbookModel m;
  m.sheets.emplace_back("S");
  return m;
}

TEST(BuildDisplayList, EmptyViewIsBackgroundAndGridlines) {
  auto m = one_sheet();
  auto list = build(m, PixelRect{0, 0, 128.0234375f, 40});
  ASSERT_FALSE(list.items.empty());
  const auto& bg = std::get<DisplayItem::FillRect>(list.items[0].value);
  EXPECT_EQ(bg.color.view(), "#ffffff");
  auto lines = items_of<DisplayItem::Line>(list);
  // Columns A, B and the C column the right edge touches; rows 1, 2 and 3.
  EXPECT_EQ(list.items.size(), 1 + lines.size());
  for (const auto* l : lines) EXPECT_EQ(l->color.view(), "#d4d4d4");
}

TEST(BuildDisplayList, NumbersAlignRightAndWideOnesBecomeHashes) {
  auto m = one_sheet();
  m.sheets[0].set_cell(0, 0, number(7));
  m.sheets[0].set_cell(1, 0, number(1234567890123.0, 1));
  m.styles.cell_xfs = {{}, {.num_fmt_id = 1}};  // "0": a number format of its own keeps hashes
  m.sheets[0].set_cell(2, 0, number(12345.678));
  m.sheets[0].set_cell(3, 0, text("left"));
  const auto list = build(m, PixelRect{0, 0, 200, 100});
  auto texts = items_of<DisplayItem::Text>(list);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0]->anchor, TextAnchor::End);
  EXPECT_FLOAT_EQ(texts[0]->x, 64.01171875f - 2);
  EXPECT_EQ(texts[0]->text.view(), "7");
  EXPECT_EQ(texts[1]->text.view().find_first_not_of('#'), std::string_view::npos);
  EXPECT_GE(texts[1]->text.size(), 5u);
  EXPECT_EQ(texts[2]->text.view(), "12345.68");  // General drops decimals before it gives up
  EXPECT_EQ(texts[3]->anchor, TextAnchor::Start);
  EXPECT_FLOAT_EQ(texts[3]->x, 2);
  // Text overflows right into empty cells up to the view's last column.
  EXPECT_GT(texts[3]->bounds.width, 64.1f);
  EXPECT_FLOAT_EQ(texts[0]->bounds.width, 64.01171875f);
}

// A General number too wide for its column loses decimals while a digit of
// it is left, then shows in scientific form with as many digits as fit, as
// spreadsheets show it; hashes only when not even one digit fits, and a
// number format of its own (a date too) keeps the hash rule.
TEST(BuildDisplayList, WideGeneralNumbersTurnScientificBeforeHashes) {
  struct Case {
    double value;
    double width;  // characters
    std::optional<std::uint32_t> format;
    const char* shown;  // nullptr: hashes
  };
  const Case cases[] = {
      {123456789, 8.43, {}, "1.23E+08"},     {123456789, 6, {}, "1E+08"},
      {-123456789, 8.43, {}, "-1.23E+08"},   {1234567890123.0, 8.43, {}, "1.23E+12"},
      {0.000123456789, 8.43, {}, "0.000123"}, {0.000123456789, 5, {}, "1E-04"},
      {-0.0000123456, 6, {}, "-1E-05"},      {12345.678, 8.43, {}, "12345.68"},
      {123456789, 2, {}, nullptr},           {123456789, 8.43, 1, nullptr},
      {45000.5, 4, 2, nullptr},
  };
  for (const Case& c : cases) {
    auto m = one_sheet();
    m.styles.cell_xfs = {{}, {.num_fmt_id = 1}, {.num_fmt_id = 22}};  // "0"; "m/d/yyyy h:mm"
    m.sheets[0].column_widths.insert_or_assign(0u, c.width);
    m.sheets[0].set_cell(0, 0, number(c.value, c.format));
    const auto list = build(m, PixelRect{0, 0, 100, 20});
    const auto texts = items_of<DisplayItem::Text>(list);
    ASSERT_EQ(texts.size(), 1u);
    const std::string_view t = texts[0]->text.view();
    if (c.shown) {
      EXPECT_EQ(t, c.shown) << c.value << " in " << c.width;
    } else {
      EXPECT_TRUE(!t.empty() && t.find_first_not_of('#') == std::string_view::npos) << c.value << ": " << t;
    }
  }
}

TEST(BuildDisplayList, ColumnFillStopsAtStoredCellsAndBordersMeetOnce) {
  auto m = one_sheet();
  auto& s = m.styles;
  s.fills = {model::Fill::none(), model::Fill::solid_color(model::Color::from_rgb("#00FF00"))};
  model::Border b;
  b.top = model::BorderEdge{model::BorderStyle::Medium, std::nullopt};
  b.bottom = model::BorderEdge{model::BorderStyle::Thin, model::Color::from_rgb("#FF0000")};
  s.borders = {model::Border{}, b};
  s.cell_xfs = {model::CellXf{}, model::CellXf{{}, 1u, {}, {}, {}}, model::CellXf{{}, {}, 1u, {}, {}}};
  auto& sheet = m.sheets[0];
  sheet.column_styles.push_back({0, 0, 1});
  sheet.set_cell(2, 0, text(""));  // stored, no value
  sheet.set_cell(0, 1, text("a", 2));
  sheet.set_cell(1, 1, text("b", 2));
  auto list = build(m, PixelRect{0, 0, 128, 100});
  auto fills = items_of<DisplayItem::FillRect>(list);
  // Background, two strips of column A (rows 1-2 and 4-5), the stored A3's own fill.
  ASSERT_EQ(fills.size(), 4u);
  EXPECT_FLOAT_EQ(fills[1]->height, 40);
  EXPECT_FLOAT_EQ(fills[2]->y, 60);
  EXPECT_FLOAT_EQ(fills[3]->y, 40);
  std::size_t red = 0, medium = 0;
  for (const auto* l : items_of<DisplayItem::Line>(list)) {
    red += l->color.view() == "#FF0000";
    medium += l->width == 2.0f;
  }
  EXPECT_EQ(red, 1u);     // B1's bottom gives way to B2's top
  EXPECT_EQ(medium, 2u);
}

TEST(BuildDisplayList, ChartFramesWithoutAChartLayerArePlaceholders) {
  auto m = one_sheet();
  model::ChartFrame frame;
  frame.part = "xl/charts/chart1.xml";
  frame.anchor = model::TwoCellAnchor{{1, 0, 1, 0}, {3, 0, 5, 0}};
  m.sheets[0].charts.push_back(frame);
  model::ChartFrame hidden = frame;
  hidden.anchor = model::OneCellAnchor{{1, 0, 1, 0}, {0, 0}};
  m.sheets[0].charts.push_back(hidden);
  auto list = build(m, PixelRect{0, 0, 300, 150});
  auto fills = items_of<DisplayItem::FillRect>(list);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[1]->color.view(), "#f2f2f2");
  EXPECT_FLOAT_EQ(fills[1]->x, 64.01171875f);
  ASSERT_TRUE(fills[1]->clip.has_value());
  std::size_t outline = 0;
  for (const auto* l : items_of<DisplayItem::Line>(list)) outline += l->color.view() == "#bfbfbf";
  EXPECT_EQ(outline, 4u);

  // A chart layer replaces the placeholder pass.
  struct Failing final : ChartLayer {
    mutable int calls = 0;
    std::expected<void, DisplayListError> draw(const ChartPassInput& in) const override {
      ++calls;
      EXPECT_EQ(in.frames.size(), 2u);
      return std::unexpected(DisplayListError::budget_exceeded(65536));
    }
  } layer;
  auto failed = build_display_list(m, 0, PixelRect{0, 0, 300, 150}, &layer);
  EXPECT_EQ(layer.calls, 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DisplayListError::Kind::ChartOpBudgetExceeded);
}

TEST(BuildDisplayList, FrozenDividersAndHyperlinkText) {
  auto m = one_sheet();
  auto& sheet = m.sheets[0];
  sheet.freeze_pane = model::FreezePane{1, 2, model::cell_ref(1, 2)};
  model::Hyperlink link;
  link.range = model::CellRange::single(model::cell_ref(3, 0));
  link.display = "go";
  sheet.hyperlinks.push_back(link);
  auto list = build(m, PixelRect{0, 0, 400, 200});
  auto lines = items_of<DisplayItem::Line>(list);
  ASSERT_GE(lines.size(), 2u);
  const auto* v = lines[lines.size() - 2];
  const auto* h = lines.back();
  EXPECT_EQ(v->color.view(), "#8a8a8a");
  EXPECT_FLOAT_EQ(v->x1, 2 * 64.01171875f);
  EXPECT_FLOAT_EQ(h->y1, 20);
  auto texts = items_of<DisplayItem::Text>(list);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0]->underline);
  EXPECT_EQ(texts[0]->color.view(), m.styles.theme.colors[10]);
  EXPECT_NEAR(texts[0]->y, 80 - 4.9333334f, 1e-4);
}

// A line feed starts a new line only in a cell that wraps; no control
// character reaches a Text item, in any cell or hyperlink text.
TEST(BuildDisplayList, LineFeedsBreakWrappedCellsAndControlsAreLeftOut) {
  auto m = one_sheet();
  using V = model::VerticalAlignment;
  auto wrapping = [](std::optional<V> v) {
    return model::CellXf{{}, {}, {}, {}, model::Alignment{std::nullopt, v, true, false}};
  };
  m.styles.cell_xfs = {model::CellXf{}, wrapping(std::nullopt), wrapping(V::Top), wrapping(V::Center)};
  auto& sheet = m.sheets[0];
  for (std::uint32_t col = 0; col < 4; ++col) sheet.column_widths.insert_or_assign(col, 20.0);
  sheet.row_heights.insert_or_assign(0, 60.0);
  sheet.set_cell(0, 0, text("first\nsecond\r\nthird", 1));  // bottom
  sheet.set_cell(0, 1, text("top\nnext", 2));
  sheet.set_cell(0, 2, text("mid\nnext", 3));
  sheet.set_cell(0, 3, text("one", 1));
  sheet.set_cell(1, 0, text("a\tb\nc\x7f\x01" "d\xc2\x85" "e\xc2\xa0" "f"));  // no wrap
  sheet.set_cell(2, 0, text("\n", 1));
  model::Hyperlink link;
  link.range = model::CellRange::single(model::cell_ref(3, 1));
  link.display = "go\nnow";
  sheet.hyperlinks.push_back(link);
  const auto list = build(m, PixelRect{0, 0, 600, 200});
  auto texts = items_of<DisplayItem::Text>(list);
  std::vector<std::string> shown;
  for (const auto* t : texts) shown.emplace_back(t->text.view());
  EXPECT_EQ(shown, (std::vector<std::string>{"first", "second", "third", "top", "next", "mid", "next", "one",
                                             "abcde\xc2\xa0" "f", "gonow"}));
  const float advance = line_advance_px(11);
  EXPECT_NEAR(advance, 11 * 4.0f / 3 * 2500 / 2048, 1e-4);
  // Bottom: the last line sits where a single line would.
  EXPECT_FLOAT_EQ(texts[2]->y, texts[7]->y);
  EXPECT_FLOAT_EQ(texts[1]->y - texts[0]->y, advance);
  EXPECT_FLOAT_EQ(texts[2]->y - texts[1]->y, advance);
  EXPECT_FLOAT_EQ(texts[0]->x, texts[2]->x);
  // Top: the first line sits where a single line would.
  EXPECT_FLOAT_EQ(texts[3]->y, 2 + 0.7f * 11 * 4.0f / 3);
  EXPECT_FLOAT_EQ(texts[4]->y - texts[3]->y, advance);
  // Centre: the block is centred where a single line would be.
  const float centre = (80 + 0.5f * 11 * 4.0f / 3) / 2;
  EXPECT_NEAR((texts[5]->y + texts[6]->y) / 2, centre, 1e-4);
}

// A wrapped text of very many line feeds makes items only for the lines
// its cell has room for, at the places the whole block puts them.
TEST(BuildDisplayList, ManyLinesMakeOnlyTheLinesInTheirCell) {
  auto m = one_sheet();
  using V = model::VerticalAlignment;
  auto wrapping = [](std::optional<V> v) {
    return model::CellXf{{}, {}, {}, {}, model::Alignment{std::nullopt, v, true, false}};
  };
  m.styles.cell_xfs = {model::CellXf{}, wrapping(std::nullopt), wrapping(V::Top)};
  auto& sheet = m.sheets[0];
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "line " + std::to_string(i) + "\n";
  many += "last";
  sheet.row_heights.insert_or_assign(0, 60.0);
  sheet.set_cell(0, 0, text(many, 1));  // bottom: the last lines show
  sheet.set_cell(0, 1, text(many, 2));  // top: the first lines show
  const auto list = build(m, PixelRect{0, 0, 400, 100});
  auto texts = items_of<DisplayItem::Text>(list);
  const float advance = line_advance_px(11);
  std::vector<std::string> bottom, top;
  for (const auto* t : texts) (t->x < 64 ? bottom : top).emplace_back(t->text.view());
  EXPECT_LE(texts.size(), 20u);
  ASSERT_FALSE(bottom.empty());
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(bottom.back(), "last");
  EXPECT_EQ(bottom.end()[-2], "line 199999");
  EXPECT_EQ(top.front(), "line 0");
  EXPECT_EQ(top[1], "line 1");
  // Lines keep the places of the whole block (far above, in float steps).
  EXPECT_NEAR(texts[1]->y - texts[0]->y, advance, 0.5);
  EXPECT_NEAR(texts[bottom.size()]->y, 2 + 0.7f * 11 * 4.0f / 3, 1e-3);
}

// A view whose rows are all hidden is an empty picture, and render_sheet
// gives it a side of one pixel rather than failing.
TEST(BuildDisplayList, AllRowsHiddenIsAnEmptyPicture) {
  auto m = one_sheet();
  auto& sheet = m.sheets[0];
  sheet.set_cell(0, 0, text("a"));
  sheet.set_cell(1, 1, number(2));
  sheet.row_heights.insert_or_assign(0, 0.0);
  sheet.row_heights.insert_or_assign(1, 0.0);
  const auto grid = grid_geometry(sheet, m.styles);
  const auto view = range_pixel_rect(grid, *sheet.used_range());
  EXPECT_EQ(view.height, 0.0f);
  const auto list = build(m, view);
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.height, 0.0f);
  for (const auto& range : {std::optional<model::CellRange>{}, std::optional(*sheet.used_range())}) {
    RenderRequest req{0, 2.0f, range, {}, {}};
    auto png = render_sheet(m, req, nullptr);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 257u);
    EXPECT_EQ(png->height, 1u);
  }
  // A zero limit from the caller is still refused.
  RenderRequest zero{0, 1.0f, std::nullopt, 0u, {}};
  auto refused = render_sheet(m, zero, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RenderFailure::Kind::InvalidViewport);
}

}  // namespace
}  // namespace vantreo::render
