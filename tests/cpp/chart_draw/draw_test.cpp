/*
 * Drives the chart code from chart XML or hand-made models to display items and checks what comes
 * out. In the usual path a helper wraps a plot area in a chart part, load_chart_model turns it
 * into a model, and render_chart writes rectangles, lines, paths and texts through a ChartCanvas
 * into one list. The tests then pick items out of that list by kind and colour: #4472C4 marks the
 * first series, #ED7D31 the second, #666666 axis lines and #D9D9D9 gridlines. List order counts
 * too, since several tests rely on what is drawn first or last. Other tests call the scale, number
 * format and multi-chart functions directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "chart_draw/chart_draw.hpp"
#include "chart_draw/number_format.hpp"
#include "chart_draw/scale.hpp"
#include "../chart/fixture.hpp"
#include "model/numfmt.hpp"
#include "opc/package.hpp"

namespace vc = vantreo::chart;
namespace vd = vantreo::chart_draw;
namespace vm = vantreo::model;
namespace vr = vantreo::render;
namespace ct = vantreo::chart::testing;

namespace {

// Sets the same #4472C4 that the loader gives a first series, so a hand-made model can be searched
// by the same colour as a loaded one. No name, x values or format are set; a test that needs them
// fills them in afterwards.
vc::ChartSeries series_of(std::vector<double> values) {
  vc::ChartSeries s;
  s.values = std::move(values);
  s.color = "#4472C4";
  return s;
}

// Holds a copy of the colour text, so a Fill stays usable after the item list it was taken from is
// gone. The line, path and text helpers return pointers instead and lack this freedom.
struct Fill {
  float x, y, w, h;
  std::string color;
};

// An empty colour matches all rectangles. Otherwise the match is on the exact text, letter case
// included, so #f2f2f2 and #F2F2F2 differ. The result keeps drawing order, which is why tests can
// take the first entry as the background and the last as the legend key.
std::vector<Fill> fills(const std::vector<vr::DisplayItem>& items, std::string_view color = {}) {
  std::vector<Fill> out;
  for (const auto& i : items)
    if (const auto* f = std::get_if<vr::DisplayItem::FillRect>(&i.value))
      if (color.empty() || f->color.view() == color) out.push_back({f->x, f->y, f->width, f->height, std::string(f->color.view())});
  return out;
}

// The legend is part of the wrapper, so a search for a bar series' colour also finds its legend
// key: three columns give four rectangles. Only the c: prefix is declared here; titles with rich
// text go through chart_space, which declares a: as well.
std::string chart_xml(const std::string& plot_area) {
  return std::string("<c:chartSpace xmlns:c=\"") + ct::kC +
         "\"><c:chart><c:plotArea>" + plot_area + "</c:plotArea><c:legend><c:legendPos val=\"b\"/></c:legend>"
         "</c:chart></c:chartSpace>";
}

// Splits the list at commas and numbers the points from 0, so "4,1,3" gives idx 0, 1 and 2. The
// loop runs while start <= size, so the last value, which has no comma after it, is still written;
// start then becomes size + 1 and ends the loop. An empty item still becomes a point, with an
// empty value; use xy_ser to leave a point out.
std::string ser(const std::string& values, const std::string& name = "S", const char* tag = "val") {
  std::string pts;
  std::size_t i = 0, start = 0;
  while (start <= values.size()) {
    std::size_t comma = values.find(',', start);
    if (comma == std::string::npos) comma = values.size();
    pts += "<c:pt idx=\"" + std::to_string(i++) + "\"><c:v>" + values.substr(start, comma - start) + "</c:v></c:pt>";
    start = comma + 1;
  }
  return "<c:ser><c:tx><c:v>" + name + "</c:v></c:tx><c:" + tag + "><c:numLit>" + pts + "</c:numLit></c:" + tag + "></c:ser>";
}

// Items of the chart part drawn into a 400 x 300 frame at the origin.
std::vector<vr::DisplayItem> draw_part(const std::string& xml, const vc::ChartCells* cells = nullptr) {
  std::vector<vr::DisplayItem> items;
  auto m = vc::load_chart_model(xml, vc::default_chart_theme(), cells);
  EXPECT_TRUE(m);
  // EXPECT_TRUE records the failure but does not stop, so this return is what keeps an empty
  // result from being dereferenced below. The caller gets an empty list and fails on its own
  // counts.
  if (!m) return items;
  // A new budget for this one chart, so what one call draws never reduces what the next may draw.
  // The canvas writes into items, so both have to be declared before it.
  vr::ChartOpBudget budget;
  vr::ChartCanvas canvas(items, budget, vr::PixelRect{0, 0, 400, 300});
  vd::render_chart(*m, 0, 0, 400, 300, canvas);
  // A chart that stops partway would still leave items behind, and a test might count them as a
  // full drawing. Checking the status here covers all tests that draw through this helper.
  EXPECT_EQ(canvas.status, vr::ChartCanvasStatus::Ok);
  return items;
}

std::vector<vr::DisplayItem> draw_chart(const std::string& plot_area) { return draw_part(chart_xml(plot_area)); }

}  // namespace

TEST(ChartScale, ValueAxisTicksAndPixels) {
  struct Case {
    std::vector<double> values;
    double min, max, unit;
  };
  // The bounds land on whole major units beyond the data: 12 gives 14 = 7 x 2, and -5 to 5 gives
  // -6 to 6 = 3 x 2 on both sides. All-zero data has no span of its own and still gets a usable
  // axis, 0 to 1.2 by 0.2. The comparison allows a few rounding steps because 6 x 0.2 is not
  // exactly 1.2 in binary.
  for (const Case& c : {Case{{3, 7, 12}, 0, 14, 2}, Case{{-5, 5}, -6, 6, 2}, Case{{0, 0}, 0, 1.2, 0.2}}) {
    std::vector<vc::ChartSeries> s{series_of(c.values)};
    auto sc = vd::value_axis_scale(s, nullptr);
    EXPECT_DOUBLE_EQ(sc.min, c.min);
    EXPECT_DOUBLE_EQ(sc.max, c.max);
    EXPECT_DOUBLE_EQ(sc.major_unit, c.unit);
  }
  // A maximum set on the axis wins over the data, even when the data is larger: the value 80 does
  // not push the limit past 50.
  vc::ChartAxis fixed;
  fixed.max = 50;
  std::vector<vc::ChartSeries> big{series_of({80})};
  EXPECT_EQ(vd::value_axis_scale(big, &fixed).max, 50);
  EXPECT_EQ(vd::axis_ticks({0, 10, 2, false}, std::nullopt), (std::vector<double>{0, 2, 4, 6, 8, 10}));
  // A unit of 0.1 over 0 to 10 would mean 101 ticks. The result falls back to five ticks at
  // quarters of the range, so the unit is not always honoured.
  EXPECT_EQ(vd::axis_ticks({0, 10, 0.1, false}, std::nullopt), (std::vector<double>{0, 2.5, 5, 7.5, 10}));
  // The ticks are 0, 0.3, 0.6 and 0.9. The maximum 1 is not a multiple of the unit and gets no
  // tick of its own.
  EXPECT_EQ(vd::axis_ticks({0, 1, 0.3, false}, std::nullopt).size(), 4u);
  // The value 20 lies beyond the maximum 10 and is held at the top edge, y = 0, instead of landing
  // above the plot.
  EXPECT_EQ(vd::axis_value_to_pixel({0, 10, 2, false}, {0, 0, 100, 200}, false, 20), 0);
  // On this reversed horizontal axis 2.5 is a quarter of the range, so it sits 25 px in from the
  // right of the 100 px width, at 75. The height of 200 plays no part.
  EXPECT_EQ(vd::axis_value_to_pixel({0, 10, 2, true}, {0, 0, 100, 200}, true, 2.5), 75);
  // The y values are both 1 and the x values run from 0.5 to 9.7. Bounds of 0 to 10 can therefore
  // only come from the x values, which is what nice_axis_bounds has to read.
  auto xs = series_of({1, 1});
  xs.x_values = std::vector<double>{0.5, 9.7};
  std::vector<vc::ChartSeries> xsv{xs};
  auto nb = vd::nice_axis_bounds(xsv, nullptr, 400);
  EXPECT_EQ(nb.min, 0);
  EXPECT_EQ(nb.max, 10);
  EXPECT_EQ(nb.major_unit, 1);
  // One series over four categories in 400 px gives slots of 100. With both optional settings
  // absent the bar takes 100 / (1 + 1.5) = 40, and the 60 left over is split evenly, so the bar
  // starts 30 into its slot.
  auto slots = vd::bar_slot_geometry(1, std::nullopt, std::nullopt, 4, 400);
  EXPECT_DOUBLE_EQ(slots.slot, 100);
  EXPECT_DOUBLE_EQ(slots.bar_width, 40);
  EXPECT_DOUBLE_EQ(slots.lead, 30);
}

// Checks proportions instead of fixed pixels: the scale starts at zero, so values 1, 2 and 3 must
// give heights in the ratio 1:2:3 and share one bottom edge. The varyColors setting of 0 asks for
// one colour across the columns, so a single colour search finds them all.
TEST(ChartDraw, ColumnHeightsFollowValuesOnOneBaseline) {
  const auto items = draw_chart("<c:barChart><c:varyColors val=\"0\"/>" + ser("1,2,3") + "</c:barChart>");
  auto background = fills(items, "#FFFFFF");
  ASSERT_FALSE(background.empty());
  EXPECT_EQ(background[0].w, 400);
  auto bars = fills(items, "#4472C4");
  ASSERT_EQ(bars.size(), 4u);  // three columns and the legend key
  // Scale [0, 3.5]: every column stands on the same zero line.
  const float base = bars[0].y + bars[0].h;
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(bars[i].y + bars[i].h, base);
  EXPECT_NEAR(bars[1].h, 2 * bars[0].h, 1e-3);
  EXPECT_NEAR(bars[2].h, 3 * bars[0].h, 1e-3);
  EXPECT_EQ(bars[0].w, bars[1].w);
  EXPECT_LT(bars[0].x, bars[1].x);
}

TEST(ChartDraw, BackgroundColourFromTheChartSpaceFill) {
  using K = vc::ChartFill::Kind;
  struct Case {
    std::string sp_pr;  // children of the chart space's spPr; empty: a hand-made fill below
    vc::ChartFill fill;
    const char* expected;  // nullptr: no background item
  };
  // Fills the model slot in rows that get their fill from XML. Those rows never read it, because
  // the loop takes the hand-made fill only when sp_pr is empty.
  const vc::ChartFill none{};
  // Two-colour fills are reduced to their average, cut down to a whole number: FF and 00 give
  // 127.5, hence 7F. Alpha is averaged too, so 80 and 80 stay 80, and a result with alpha 00 is
  // still painted as an item. A gradient whose only stop is a preset colour, and a picture fill,
  // give white. A pattern with only a background colour gives that colour. When solidFill is
  // followed by noFill, noFill decides and nothing is painted.
  const Case cases[] = {
      {"<a:gradFill><a:gsLst><a:gs pos=\"0\"><a:srgbClr val=\"FF0000\"/></a:gs><a:gs pos=\"100000\">"
       "<a:srgbClr val=\"0000FF\"/></a:gs></a:gsLst></a:gradFill>",
       none, "#7F007F"},
      {"<a:gradFill><a:gsLst><a:gs pos=\"0\"><a:prstClr val=\"red\"/></a:gs></a:gsLst></a:gradFill>", none, "#FFFFFF"},
      {"<a:pattFill><a:fgClr><a:srgbClr val=\"FFFFFF\"/></a:fgClr><a:bgClr><a:srgbClr val=\"000000\"/></a:bgClr>"
       "</a:pattFill>",
       none, "#7F7F7F"},
      {"<a:pattFill><a:bgClr><a:srgbClr val=\"00FF00\"/></a:bgClr></a:pattFill>", none, "#00FF00"},
      {"<a:solidFill><a:srgbClr val=\"FF0000\"/></a:solidFill><a:noFill/>", none, nullptr},
      {"<a:blipFill/>", none, "#FFFFFF"},
      {"", {K::Gradient, {}, {}, {}, {"FF000080", "0000FF80"}}, "#7F007F80"},
      {"", {K::Gradient, {}, {}, {}, {"FF000000", "0000FF00"}}, "#7F007F00"},
      {"", {K::Pattern, {}, "#FFFFFF", "blue", {}}, "#FFFFFF"},
  };
  for (const Case& c : cases) {
    vc::ChartModel m;
    if (!c.sp_pr.empty()) {
      auto loaded = vc::load_chart_model(std::string("<c:chartSpace xmlns:c=\"") + ct::kC +
                                             "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
                                             "<c:spPr>" + c.sp_pr + "</c:spPr><c:chart><c:plotArea><c:lineChart/>"
                                             "</c:plotArea></c:chart></c:chartSpace>",
                                         vc::default_chart_theme());
      ASSERT_TRUE(loaded) << c.sp_pr;
      m = *loaded;
    } else {
      // The smallest model that renders: one line plot without series, with the family set on the
      // plot and on the model. Nothing in it competes with the background for the first place in
      // the list.
      m.plots.emplace_back().family = "line";
      m.primary_family = "line";
      m.background = c.fill;
    }
    std::vector<vr::DisplayItem> items;
    vr::ChartOpBudget budget;
    vr::ChartCanvas canvas(items, budget, vr::PixelRect{0, 0, 400, 300});
    vd::render_chart(m, 0, 0, 400, 300, canvas);
    auto all = fills(items);
    // The background counts as painted only if the very first rectangle covers the full 400 x 300
    // frame. A smaller rectangle at the front belongs to something else.
    const bool painted = !all.empty() && all[0].w == 400 && all[0].h == 300;
    if (!c.expected) {
      EXPECT_FALSE(painted) << c.sp_pr;
      continue;
    }
    ASSERT_TRUE(painted) << c.sp_pr << c.expected;
    EXPECT_EQ(all[0].color, c.expected) << c.sp_pr;
  }
}

TEST(ChartDraw, EveryFamilyDraws) {
  const std::string two = ser("4,1,3", "A") + ser("2,5,1", "B");
  // Two points, (1, 2) and (4, 3), with sizes 1 and 4. The scatter and the bubble case share this
  // series, so it carries bubble sizes in both.
  const std::string xy = "<c:ser><c:xVal><c:numLit><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>4</c:v></c:pt>"
                         "</c:numLit></c:xVal><c:yVal><c:numLit><c:pt idx=\"0\"><c:v>2</c:v></c:pt><c:pt idx=\"1\"><c:v>3</c:v>"
                         "</c:pt></c:numLit></c:yVal><c:bubbleSize><c:numLit><c:pt idx=\"0\"><c:v>1</c:v></c:pt>"
                         "<c:pt idx=\"1\"><c:v>4</c:v></c:pt></c:numLit></c:bubbleSize></c:ser>";
  const std::pair<const char*, std::string> families[] = {
      {"column", "<c:barChart>" + two + "</c:barChart>"},
      {"bar", "<c:barChart><c:barDir val=\"bar\"/>" + two + "</c:barChart>"},
      {"line", "<c:lineChart>" + two + "</c:lineChart>"},
      {"area", "<c:areaChart>" + two + "</c:areaChart>"},
      {"pie", "<c:pieChart>" + ser("4,1,3") + "</c:pieChart>"},
      {"doughnut", "<c:doughnutChart>" + ser("4,1,3") + "<c:holeSize val=\"50\"/></c:doughnutChart>"},
      {"scatter", "<c:scatterChart><c:scatterStyle val=\"lineMarker\"/>" + xy + "</c:scatterChart>"},
      {"bubble", "<c:bubbleChart>" + xy + "</c:bubbleChart>"},
      {"radar", "<c:radarChart>" + two + "</c:radarChart>"},
      {"surface", "<c:surfaceChart>" + two + "</c:surfaceChart>"},
      {"stock", "<c:stockChart>" + two + "</c:stockChart>"},
  };
  for (const auto& [family, xml] : families) {
    auto m = vc::load_chart_model(chart_xml(xml), vc::default_chart_theme());
    ASSERT_TRUE(m) << family;
    // unsupported_chart gives an error only for charts it refuses, so an empty result means the
    // family is accepted. Drawing alone would not show that, since render_chart is called
    // separately.
    EXPECT_FALSE(vd::unsupported_chart(*m, "c")) << family;
    std::vector<vr::DisplayItem> items;
    vr::ChartOpBudget budget;
    // The frame starts at (10, 20) instead of the origin, so the families are also drawn at an
    // offset.
    vr::ChartCanvas canvas(items, budget, vr::PixelRect{10, 20, 320, 240});
    vd::render_chart(*m, 10, 20, 320, 240, canvas);
    EXPECT_EQ(canvas.status, vr::ChartCanvasStatus::Ok) << family;
    // Texts are left out of the count because the legend can write names even when the plot itself
    // draws no marks. More than three other items are needed for the family to pass.
    std::size_t shapes = 0;
    for (const auto& i : items) shapes += !std::holds_alternative<vr::DisplayItem::Text>(i.value);
    EXPECT_GT(shapes, 3u) << family;
  }
}

namespace {

// The result points into items, so the list must stay alive and unchanged while the pointers are
// used. Passing a temporary list would leave them dangling at the end of the statement. The
// empty-colour shortcut of fills does not exist here.
std::vector<const vr::DisplayItem::Line*> lines_of(const std::vector<vr::DisplayItem>& items, std::string_view color) {
  std::vector<const vr::DisplayItem::Line*> out;
  for (const auto& i : items)
    if (const auto* l = std::get_if<vr::DisplayItem::Line>(&i.value); l && l->color.view() == color) out.push_back(l);
  return out;
}

// Matches the fill colour only; a path that merely has an outline in that colour is not returned.
// The pointers have the same lifetime as those of lines_of.
std::vector<const vr::DisplayItem::Path*> paths_of(const std::vector<vr::DisplayItem>& items, std::string_view color) {
  std::vector<const vr::DisplayItem::Path*> out;
  for (const auto& i : items)
    if (const auto* p = std::get_if<vr::DisplayItem::Path>(&i.value); p && p->fill.view() == color) out.push_back(p);
  return out;
}

// Horizontal extent of a path's corners.
double path_width(const vr::DisplayItem::Path& p) {
  // The start values lie far outside any drawing, so the first corner replaces both. Only MoveTo
  // and LineTo carry corners here; a close command adds nothing. A path with neither gives -2e300,
  // which no width check would accept.
  double lo = 1e300, hi = -1e300;
  for (const auto& c : p.commands)
    if (const auto* l = std::get_if<vr::PathCommand::LineTo>(&c.value)) lo = std::min(lo, l->x), hi = std::max(hi, l->x);
    else if (const auto* m = std::get_if<vr::PathCommand::MoveTo>(&c.value)) lo = std::min(lo, m->x), hi = std::max(hi, m->x);
  return hi - lo;
}

// An empty item leaves a gap here, unlike in ser: "1,2,,4,5" writes points 0, 1, 3 and 4 and a
// point count of 5. That is how a test gives a point a y value but no x value. The extra text goes
// in front of the values, where a name or shape settings belong.
std::string xy_ser(const std::string& xs, const std::string& ys, const std::string& extra = "") {
  auto pts = [](const std::string& list) {
    std::string out;
    std::size_t i = 0, start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string v = list.substr(start, comma - start);
      if (!v.empty()) out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + v + "</c:v></c:pt>";
      // Counts the skipped item as well. Without this, the points after a gap would move down by
      // one and pair with the wrong y values.
      ++i;
      start = comma + 1;
    }
    return "<c:numLit><c:ptCount val=\"" + std::to_string(i) + "\"/>" + out + "</c:numLit>";
  };
  return "<c:ser>" + extra + "<c:xVal>" + pts(xs) + "</c:xVal><c:yVal>" + pts(ys) + "</c:yVal></c:ser>";
}

}  // namespace

TEST(ChartDraw, ScatterStylesRunsAndLineSettings) {
  struct Case {
    std::string style, extra;
    std::size_t segments, markers;
  };
  // The third point has no x value: runs 1-2 and 4-5.
  const Case cases[] = {
      {"lineMarker", "", 2, 4},
      {"", "", 2, 4},
      {"marker", "", 0, 4},
      {"none", "", 0, 0},
      {"smooth", "", 2, 0},
      {"lineMarker", "<c:spPr><a:ln><a:noFill/></a:ln></c:spPr>", 0, 4},
  };
  // The missing third point splits five points into two runs of two, so there are two segments,
  // not four, and four markers. An empty style writes no scatterStyle element and must behave like
  // lineMarker. Turning the outline off removes the segments but leaves the markers.
  for (const Case& c : cases) {
    const std::string style = c.style.empty() ? "" : "<c:scatterStyle val=\"" + c.style + "\"/>";
    const auto items = draw_chart("<c:scatterChart>" + style + xy_ser("1,2,,4,5", "1,2,3,4,5", c.extra) +
                                  "</c:scatterChart>");
    EXPECT_EQ(lines_of(items, "#4472C4").size(), c.segments) << c.style << c.extra;
    EXPECT_EQ(paths_of(items, "#4472C4").size(), c.markers) << c.style << c.extra;
    // The x axis has labels but no gridlines: every grey line is horizontal.
    for (const auto* l : lines_of(items, "#D9D9D9")) EXPECT_EQ(l->y1, l->y2);
  }
}

TEST(ChartDraw, ScatterAxesComeFromTheFirstTwoIds) {
  auto labels_of = [](const std::string& ids, const std::string& axes) {
    const auto items = draw_chart("<c:scatterChart>" + xy_ser("1,2", "1,2") + ids + "</c:scatterChart>" + axes);
    std::vector<std::string> out;
    for (const auto& i : items)
      if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value)) out.emplace_back(t->text.view());
    return out;
  };
  // The maximum of 70 is a tracer. The data only reaches 2, so a label "70" appears only if this
  // axis record is really used for the x side.
  const std::string x_axis = "<c:valAx><c:axId val=\"1\"/><c:scaling><c:max val=\"70\"/></c:scaling></c:valAx>";
  const std::string y_axis = "<c:valAx><c:axId val=\"2\"/></c:valAx>";
  auto has = [](const std::vector<std::string>& v, const char* t) { return std::find(v.begin(), v.end(), t) != v.end(); };
  EXPECT_TRUE(has(labels_of("<c:axId val=\"1\"/><c:axId val=\"2\"/>", x_axis + y_axis), "70"));
  // Equal first ids, or an id two axes share, give no axis on that side.
  EXPECT_FALSE(has(labels_of("<c:axId val=\"1\"/><c:axId val=\"1\"/>", x_axis + y_axis), "70"));
  EXPECT_FALSE(has(labels_of("<c:axId val=\"1\"/><c:axId val=\"2\"/>",
                             x_axis + y_axis + "<c:catAx><c:axId val=\"1\"/></c:catAx>"),
                   "70"));
}

// Sizes 1 and 4 are read as areas by default, so the radii go as the square roots: 1 / 2 = 0.5.
// With sizeRepresents "w" they are read as widths and the ratio is 1 / 4 = 0.25. A scale of 0
// leaves nothing to compare and both bubbles get the same smallest size.
TEST(ChartDraw, BubbleRadiiFollowSizeScaleAndMode) {
  struct Case {
    std::string settings;
    double ratio;  // small bubble radius over large
  };
  for (const Case& c : {Case{"", 0.5}, Case{"<c:sizeRepresents val=\"w\"/>", 0.25},
                        Case{"<c:bubbleScale val=\"0\"/>", 1}}) {
    // This string hides the helper function ser inside the loop, so the helper cannot be called
    // here.
    const std::string ser = "<c:ser><c:xVal><c:numLit><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>2</c:v>"
                            "</c:pt></c:numLit></c:xVal><c:yVal><c:numLit><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt "
                            "idx=\"1\"><c:v>2</c:v></c:pt></c:numLit></c:yVal><c:bubbleSize><c:numLit><c:pt idx=\"0\">"
                            "<c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>4</c:v></c:pt></c:numLit></c:bubbleSize></c:ser>";
    const auto items = draw_chart("<c:bubbleChart><c:varyColors val=\"0\"/>" + ser + c.settings + "</c:bubbleChart>");
    const auto bubbles = paths_of(items, "#4472C4");
    ASSERT_EQ(bubbles.size(), 2u) << c.settings;
    EXPECT_EQ(bubbles[0]->commands.size(), 25u);  // 24 corners and the close
    ASSERT_TRUE(bubbles[0]->stroke);
    EXPECT_EQ(bubbles[0]->stroke->view(), "#FFFFFF");
    // Both outlines have their 24 corners at the same angles, so the ratio of their widths equals
    // the ratio of their radii, and no centre has to be worked out.
    EXPECT_NEAR(path_width(*bubbles[0]) / path_width(*bubbles[1]), c.ratio, 1e-9) << c.settings;
    // At scale 0 both bubbles are drawn 2 px wide, a radius of 1, so they remain visible instead
    // of shrinking to nothing.
    if (c.ratio == 1) {
      EXPECT_NEAR(path_width(*bubbles[0]), 2, 1e-9);
    }
  }
}

TEST(ChartDraw, RadarWebSpokesAndCentre) {
  for (const std::size_t n : {1u, 2u, 3u}) {
    std::string values;
    // Gives "1", "1,2" and "1,2,3" for the three passes, the small counts where a closed outline
    // breaks down.
    for (std::size_t i = 0; i < n; ++i) values += (i ? "," : "") + std::to_string(i + 1);
    const auto items = draw_chart("<c:radarChart><c:radarStyle val=\"marker\"/>" + ser(values) + "</c:radarChart>");
    const auto spokes = lines_of(items, "#666666");
    ASSERT_EQ(spokes.size(), n);
    // 400 wide, no side legend: the centre sits at 0.38 of the width.
    EXPECT_FLOAT_EQ(spokes[0]->x1, 152);
    EXPECT_FLOAT_EQ(spokes[0]->width, 0.5);
    const auto series = lines_of(items, "#4472C4");
    // One point has nothing to join. Two points get a single line, not a second one back over it.
    // From three points on the outline closes, so three points give three lines.
    EXPECT_EQ(series.size(), n == 1 ? 0u : n == 2 ? 1u : 3u);
    const auto web = lines_of(items, "#D9D9D9");
    // The web may be missing when there is only one category, but from two on it has to be there.
    ASSERT_FALSE(n > 1 && web.empty());
    for (const auto* l : web) EXPECT_FLOAT_EQ(l->width, 0.5);
  }
}

TEST(ChartDraw, SurfaceBandsColumnsAndWireframe) {
  // The fixed limits 0 and 14 place the values 0, 7 and 14 at exactly 0, one half and 1 of the
  // range. With automatic limits the top value would not reach the highest band.
  const std::string axes =
      "<c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/><c:scaling><c:min val=\"0\"/>"
      "<c:max val=\"14\"/></c:scaling></c:valAx>";
  auto surface = [&](const std::string& settings, const std::string& series) {
    return draw_chart("<c:surfaceChart>" + settings + series + "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:surfaceChart>" +
                      axes);
  };
  // Minimum, halfway (band 3.5 rounds to 4) and maximum.
  auto items = surface("", ser("0,7,14"));
  EXPECT_EQ(fills(items, "#264478").size(), 1u);
  EXPECT_EQ(fills(items, "#A9D18E").size(), 1u);
  EXPECT_EQ(fills(items, "#9E480E").size(), 1u);
  const std::string row = ser("0,0,0,0,0,0,0,0,0,0");
  // Three series of ten zeros give one cell per value, 3 x 10 = 30, all in the lowest band's
  // colour. The exact count also shows that the legend adds no key in that colour.
  EXPECT_EQ(fills(surface("", row + row + row), "#264478").size(), 30u);
  items = surface("<c:wireframe val=\"1\"/>", ser("0,7,14"));
  for (const char* band : {"#264478", "#A9D18E", "#9E480E"}) EXPECT_TRUE(fills(items, band).empty());
  // The wireframe drops the filled cells and leaves lines only: the two plot edges, then 2 x 3
  // lines for the three points.
  EXPECT_EQ(lines_of(items, "#666666").size(), 2u + 2u * 3u);
}

TEST(ChartDraw, AreaOutlineTopLinesAndCategoryCentres) {
  struct Case {
    std::string axes;
    bool on_edges;
  };
  // The setting sits on the value axis but moves the category points: without it they lie in the
  // middle of their steps, with midCat they lie on the edges.
  for (const Case& c : {Case{"", false}, Case{"<c:crossBetween val=\"midCat\"/>", true}}) {
    const auto items = draw_chart("<c:areaChart>" + ser("1,3,2,4") + "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:areaChart>"
                                  "<c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/>" + c.axes +
                                  "</c:valAx>");
    const auto areas = paths_of(items, "#4472C4");
    ASSERT_EQ(areas.size(), 1u) << c.axes;
    // Four points give three segments along the top. They are separate line items in the same
    // colour as the area, because the filled path has no visible edge of its own to check.
    const auto tops = lines_of(items, "#4472C4");
    ASSERT_EQ(tops.size(), 3u) << c.axes;
    for (const auto* l : tops) EXPECT_FLOAT_EQ(l->width, 1.5);
    // The outline starts at the first top point; four tops, four base points.
    const auto& first = std::get<vr::PathCommand::MoveTo>(areas[0]->commands[0].value);
    EXPECT_FLOAT_EQ(float(first.x), tops[0]->x1);
    EXPECT_FLOAT_EQ(float(first.y), tops[0]->y1);
    EXPECT_EQ(areas[0]->commands.size(), 9u);
    // The first point sits on the plot's left edge (the vertical axis line)
    // when the axis crosses at categories, else half a step in.
    float left = -1;
    for (const auto* l : lines_of(items, "#666666"))
      if (l->x1 == l->x2) left = l->x1;
    // The distance between the first two points is one category step, so half of it is the inset
    // expected when the points sit between the edges.
    const float step = tops[1]->x1 - tops[0]->x1;
    EXPECT_NEAR(tops[0]->x1 - left, c.on_edges ? 0 : step / 2, 1e-3) << c.axes;
  }
}

TEST(ChartDraw, AxisLinesEdgeThePlotBeneathTheSeries) {
  // Without axis records both edges are drawn in the default grey, before any column.
  const auto items = draw_chart("<c:barChart><c:varyColors val=\"0\"/>" + ser("1,2,3") + "</c:barChart>");
  // A position in the list stands for paint order. The search keeps the lowest index of any column
  // and the highest index of any axis line, so the final comparison covers all of them and not
  // just one pair.
  std::size_t first_column = items.size(), vertical = 0, horizontal = 0, last_edge = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* f = std::get_if<vr::DisplayItem::FillRect>(&items[i].value); f && f->color.view() == "#4472C4")
      first_column = std::min(first_column, i);
    if (const auto* l = std::get_if<vr::DisplayItem::Line>(&items[i].value); l && l->color.view() == "#666666") {
      vertical += l->x1 == l->x2;
      horizontal += l->y1 == l->y2;
      last_edge = i;
    }
  }
  EXPECT_EQ(vertical, 1u);
  EXPECT_EQ(horizontal, 1u);
  EXPECT_LT(last_edge, first_column);
}

TEST(ChartDraw, PlotsWithoutPointsDrawNothing) {
  // The category and value axis records ask for gridlines and outer tick marks, so a plot that
  // drew its axes without data would be caught by the line check. The one text allowed is "Series
  // 1", the legend's name for a series that has none.
  for (const char* group : {"barChart", "lineChart", "areaChart", "scatterChart", "radarChart", "surfaceChart"}) {
    const std::string tag = group;
    const auto items = draw_chart("<c:" + tag + "><c:ser><c:val><c:numLit/></c:val></c:ser><c:axId val=\"1\"/>"
                                  "<c:axId val=\"2\"/></c:" + tag + "><c:catAx><c:axId val=\"1\"/></c:catAx><c:valAx><c:axId val=\"2\"/>"
                                  "<c:majorGridlines/><c:majorTickMark val=\"out\"/></c:valAx>");
    for (const auto& i : items) {
      EXPECT_FALSE(std::holds_alternative<vr::DisplayItem::Line>(i.value)) << group;
      if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value)) {
        EXPECT_EQ(t->text.view(), "Series 1") << group;
      }
    }
  }
}

TEST(ChartDraw, AxisTitlesOnlyWhereAValueAxisIsDrawn) {
  // The model's primary family stays "line" in both passes and only the plot's own family changes.
  // The titles must follow the plot: two for the line, none for the surface, which draws no value
  // axis.
  for (const char* family : {"line", "surface"}) {
    vc::ChartModel m;
    // Refers into m.plots, so adding another plot while it is in use could leave it dangling.
    auto& plot = m.plots.emplace_back();
    plot.family = family;
    plot.series = {series_of({1, 2})};
    m.primary_family = "line";
    m.category_axis.emplace().title = "Cat";
    m.value_axis.emplace().title = "Val";
    m.value_axis->kind = "value";
    std::vector<vr::DisplayItem> items;
    vr::ChartOpBudget budget;
    vr::ChartCanvas canvas(items, budget, vr::PixelRect{0, 0, 400, 300});
    vd::render_chart(m, 0, 0, 400, 300, canvas);
    std::size_t titles = 0;
    for (const auto& i : items)
      if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value))
        titles += t->text.view() == "Cat" || t->text.view() == "Val";
    EXPECT_EQ(titles, std::string_view(family) == "line" ? 2u : 0u) << family;
  }
}

TEST(ChartDraw, AreaDrawsItsFirst8192PointsOverAllCategories) {
  std::string values;
  for (int i = 0; i < 8200; ++i) values += (i ? ",1" : "1");
  const auto items = draw_chart("<c:areaChart>" + ser(values) + "</c:areaChart>");
  const auto areas = paths_of(items, "#4472C4");
  ASSERT_EQ(areas.size(), 1u);
  // Each of the 8192 points drawn has one corner on top and one on the base line, and the close
  // adds one command: 16385. The other 8 of the 8200 values are left out of the outline but still
  // count as categories.
  EXPECT_EQ(areas[0]->commands.size(), 2u * 8192 + 1);
  // Labels run at one interval over every category, up to the last ones.
  std::vector<int> numbers;
  // Keeps texts that are whole numbers from start to end. The values are all 1, so the value axis
  // stays near 1, and the limit n >= 2 removes its labels "0" and "1", leaving category numbers.
  for (const auto& i : items)
    if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value))
      if (int n = 0; std::from_chars(t->text.view().data(), t->text.view().data() + t->text.view().size(), n).ptr ==
                         t->text.view().data() + t->text.view().size() && n >= 2)
        numbers.push_back(n);
  ASSERT_GE(numbers.size(), 2u);
  std::sort(numbers.begin(), numbers.end());
  // The gap between the two smallest numbers is the label interval. The largest label must lie
  // less than one interval before 8200; labels that stopped early would fail.
  EXPECT_GT(numbers.back(), 8200 - (numbers[1] - numbers[0]));
}

TEST(ChartDraw, StockRolesAndHighLowLines) {
  auto stock_lines = [](const std::string& series, const std::string& settings) {
    const auto items = draw_chart("<c:stockChart>" + series + settings + "</c:stockChart>");
    // Copies: the drawn items end with this call.
    std::vector<vr::DisplayItem::Line> lines;
    for (const auto* l : lines_of(items, "#666666")) lines.push_back(*l);
    EXPECT_GE(lines.size(), 2u);
    lines.erase(lines.begin(), lines.begin() + 2);  // the plot's left and bottom edges
    return lines;
  };
  // Two categories in the order high, low, close. Without any setting that gives two high-low
  // lines and two close ticks, four lines in all.
  const std::string hlc = ser("5,6", "H") + ser("1,2", "L") + ser("3,4", "C");
  // Three series always get high-low lines, plus a close tick per category.
  EXPECT_EQ(stock_lines(hlc, "").size(), 4u);
  // Four or more: the last four are open, high, low and close; high-low lines only when asked for.
  const std::string ohlc = ser("9,9", "X") + ser("9,9", "Y") + ser("3,3", "O") + hlc;
  // X and Y come before the last four series and take no role; their value 9 lies above all the
  // others. Without hiLowLines the only lines are the open and close ticks, which the loop
  // confirms by checking that they are horizontal.
  const auto ticks = stock_lines(ohlc, "");
  ASSERT_EQ(ticks.size(), 4u);  // open and close ticks of two categories
  for (const auto& l : ticks) EXPECT_EQ(l.y1, l.y2);
  // The same four ticks plus one high-low line for each of the two categories.
  EXPECT_EQ(stock_lines(ohlc, "<c:hiLowLines/>").size(), 6u);
  // A reversed category axis puts the first category on the right.
  auto high_low_x = [&](const std::string& orientation) {
    const auto items = draw_chart("<c:stockChart>" + hlc + "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:stockChart>"
                                  "<c:catAx><c:axId val=\"1\"/><c:scaling><c:orientation val=\"" + orientation +
                                  "\"/></c:scaling></c:catAx><c:valAx><c:axId val=\"2\"/></c:valAx>");
    std::vector<float> xs;
    // A vertical line with some length is either the left edge or a high-low line; ticks and the
    // bottom edge are horizontal and drop out. The comparisons below start at index 1 to pass over
    // the edge.
    for (const auto* l : lines_of(items, "#666666"))
      if (l->x1 == l->x2 && l->y1 != l->y2) xs.push_back(l->x1);
    return xs;  // the left edge, then the high-low line of each category
  };
  const auto plain = high_low_x("minMax"), reversed = high_low_x("maxMin");
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(reversed.size(), 3u);
  EXPECT_LT(plain[1], plain[2]);
  EXPECT_GT(reversed[1], reversed[2]);
}

TEST(ChartDraw, UnsupportedChartsAreNamed) {
  // Turns the result into one string: the reason for refusing, or "drawn" when there is none. The
  // exact wording of the reason is therefore part of what is checked.
  auto refuse = [](const std::string& area) {
    auto m = vc::load_chart_model(chart_xml(area), vc::default_chart_theme());
    auto e = vd::unsupported_chart(*m, "xl/charts/chart1.xml");
    return e ? e->detail : std::string("drawn");
  };
  EXPECT_EQ(refuse("<c:barChart><c:grouping val=\"stacked\"/></c:barChart>"), "stacked chart grouping");
  // A second value axis is enough to refuse a line chart, even if no group uses it. Two groups
  // with different axis ids are refused for the same reason, without any axis records.
  EXPECT_EQ(refuse("<c:lineChart/><c:valAx/><c:valAx/>"), "secondary-axis chart combinations");
  EXPECT_EQ(refuse("<c:lineChart><c:axId val=\"1\"/></c:lineChart><c:barChart><c:axId val=\"2\"/></c:barChart>"),
            "secondary-axis chart combinations");
  EXPECT_EQ(refuse("<c:lineChart/><c:valAx><c:scaling><c:logBase val=\"10\"/></c:scaling></c:valAx>"),
            "logarithmic chart axes");
  EXPECT_EQ(refuse("<c:lineChart/><c:catAx/><c:valAx/>"), "drawn");
  // Scatter plots own an x and a y value axis.
  EXPECT_EQ(refuse("<c:scatterChart/><c:valAx/><c:valAx/>"), "drawn");
  EXPECT_EQ(refuse("<c:scatterChart/><c:valAx/><c:valAx/><c:valAx/>"), "secondary-axis chart combinations");
}

TEST(ChartNumberFormat, LabelsShowTheCellsTextForTheirCode) {
  struct Case {
    const char* code;
    double v;
    const char* expected;
  };
  // Literals between digits, grouping, sections, dates and exponents: the
  // label is the cell's display text; General keeps the short label.
  const Case cases[] = {
      {"000-00-0000", 123456789, "123-45-6789"},
      {"(###) ###-####", 5551234567, "(555) 123-4567"},
      {"#,##0.00", 1234.5, "1,234.50"},
      {"#,##0 ;(#,##0)", -1234, "(1,234)"},
      {"0.00%", 0.1234, "12.34%"},
      {"0.00E+00", 1234, "1.23E+03"},
      {"d-mmm-yy", 45000, "15-Mar-23"},
      {"\"$\"#\\ ##0", 1234567, nullptr},
      {"#,##0,\"K\"", 45123, nullptr},
      {"General", 1234.5678, "1235"},
      {"General", -2.25, "-2.2"},
  };
  // A null expected text means that only agreement with the cell formatter is checked, not a fixed
  // string. General is the reverse: its chart labels are shorter than the cell's text, such as
  // 1234.5678 as "1235", so the comparison with the cell is skipped. The exact tie -2.25 goes to
  // the even digit and prints -2.2.
  for (const Case& c : cases) {
    const std::string label = vd::format_value_label(std::string(c.code), c.v, false);
    if (c.expected) EXPECT_EQ(label, c.expected) << c.code;
    if (std::string_view(c.code) != "General")
      EXPECT_EQ(label, vm::format_number(c.code, false, c.v).text) << c.code;
  }
  // The input is a fraction. At most one decimal is kept and a zero decimal is dropped: 0.125
  // gives 12.5%, 0.1234 gives 12.3%, and 0.00004, which is 0.004%, gives plain 0%.
  EXPECT_EQ(vd::format_percent_label(0.5), "50%");
  EXPECT_EQ(vd::format_percent_label(1.5), "150%");
  EXPECT_EQ(vd::format_percent_label(0.125), "12.5%");
  EXPECT_EQ(vd::format_percent_label(0.1234), "12.3%");
  EXPECT_EQ(vd::format_percent_label(0.00004), "0%");
}

TEST(ChartDraw, StockDrawsHighLowLinesAndCloseTicks) {
  const auto items =
      draw_chart("<c:stockChart>" + ser("5,6", "H") + ser("1,2", "L") + ser("3,4", "C") + "<c:hiLowLines/></c:stockChart>");
  std::vector<const vr::DisplayItem::Line*> stock;
  for (const auto& i : items)
    if (const auto* l = std::get_if<vr::DisplayItem::Line>(&i.value); l && l->color.view() == "#666666") stock.push_back(l);
  // Six lines are two edges plus two for each of the two categories. This has to hold before the
  // first two are erased, since the erase assumes they exist.
  ASSERT_EQ(stock.size(), 6u);
  stock.erase(stock.begin(), stock.begin() + 2);  // the plot's left and bottom edges come first
  ASSERT_EQ(stock.size(), 4u);  // per category: the high-low line, then the close tick
  EXPECT_EQ(stock[0]->x1, stock[0]->x2);
  // y grows downwards, so the high end has the smaller y. The line is drawn from high to low, and
  // the close tick starts from the same x.
  EXPECT_LT(stock[0]->y1, stock[0]->y2);  // high above low
  EXPECT_EQ(stock[1]->y1, stock[1]->y2);
  EXPECT_EQ(stock[1]->x1, stock[0]->x1);
}

TEST(ChartDraw, PlotRectangleFollowsLabelMarginsAndLegendBand) {
  const auto items = draw_chart("<c:barChart><c:varyColors val=\"0\"/>" + ser("1,2,3") + "</c:barChart>");
  auto bars = fills(items, "#4472C4");
  ASSERT_EQ(bars.size(), 4u);
  // Ticks 0 to 3.5 by 0.5 (widest label 3 characters at 10 px): left margin
  // 15 + 9.5 + 6 + 7; the plot starts below the 9.5 band plus a 4.6 margin and
  // ends above the 14 px legend row (band 26) and the 32.5 category margin.
  const double left = 37.5, top = 14.1, width = 400 - left - 14.1, height = 300 - 26 - 32.5 - top;
  // With these margins the plot is 348.4 wide and 227.4 high. A slot is about 116.13, which
  // centres the first column near x = 95.57. The base line is at 241.5, and the value 3 on a scale
  // of 3.5 reaches up to about y = 46.59.
  const double slot = width / 3;
  EXPECT_NEAR(bars[0].y + bars[0].h, top + height, 1e-3);
  EXPECT_NEAR(bars[2].y, top + height - height * 3 / 3.5, 1e-3);
  EXPECT_NEAR(bars[0].x + bars[0].w / 2, left + slot / 2, 1e-3);
  // The top tick label ends 13 px left of the plot, its baseline 2.5 below the tick.
  const vr::DisplayItem::Text* top_label = nullptr;
  for (const auto& i : items)
    if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value); t && t->text.view() == "3.5") top_label = t;
  ASSERT_TRUE(top_label);
  // The 15 is the width of "3.5" from the margin sum, three characters of 5 px, so x is the left
  // end of the text: 37.5 - 13 - 15 = 9.5.
  EXPECT_NEAR(top_label->x, left - 13 - 15, 1e-3);
  EXPECT_NEAR(top_label->y, top + 2.5, 1e-3);
  // The legend key sits in the bottom band: a 5.3 px square centred on its row.
  EXPECT_NEAR(bars[3].w, 5.3, 1e-4);
  EXPECT_NEAR(bars[3].y + bars[3].h / 2, 300 - 9.5 - 7, 1e-3);
}

TEST(ChartDraw, LineSeriesTakeTheDefaultMarkerOfTheirPosition) {
  const auto items = draw_chart("<c:lineChart>" + ser("1,2", "A") + ser("2,1", "B") + "</c:lineChart>");
  std::size_t diamonds = 0;
  for (const auto& i : items)
    if (const auto* p = std::get_if<vr::DisplayItem::Path>(&i.value); p && p->fill.view() == "#4472C4") ++diamonds;
  EXPECT_EQ(diamonds, 2u);  // the first series: a diamond per point
  // 7 pt are 7 x 4 / 3 = 28 / 3 px, about 9.33. The size check is needed because the legend key of
  // this series is a rectangle in the same colour and would otherwise be counted.
  std::size_t squares = 0;
  for (const auto& f : fills(items, "#ED7D31"))
    squares += std::abs(f.w - 28.0 / 3) < 1e-4 && std::abs(f.h - 28.0 / 3) < 1e-4;
  EXPECT_EQ(squares, 2u);  // the second: a 7 pt square per point
}

TEST(ChartDraw, ColumnValueLabelsSitAboveTheirColumns) {
  const auto items =
      draw_chart("<c:barChart><c:varyColors val=\"0\"/>" + ser("1,2,3") + "<c:dLbls><c:showVal val=\"1\"/></c:dLbls></c:barChart>");
  const auto bars = fills(items, "#4472C4");
  ASSERT_GE(bars.size(), 3u);
  std::vector<const vr::DisplayItem::Text*> labels;
  for (const auto& i : items)
    if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value); t && t->text.view() == "3") labels.push_back(t);
  ASSERT_FALSE(labels.empty());
  const auto* three = labels.back();  // the category label "3" comes first
  // The label's y is 3 px above the column's top edge and its x is the middle of the column, so
  // the label follows the column's height.
  EXPECT_NEAR(three->y, bars[2].y - 3, 1e-3);
  EXPECT_NEAR(three->x, bars[2].x + bars[2].w / 2, 1e-3);
}

TEST(ChartDraw, CategoryLabelsBreakAtLineFeeds) {
  // The spaces around "North" must go: the drawn text is exactly "North", with "region" as a text
  // of its own. The second line sits 12 px lower for columns and for bars, although their labels
  // stand on different sides of the plot.
  const std::string series = "<c:ser><c:cat><c:strLit><c:pt idx=\"0\"><c:v> North \nregion</c:v></c:pt></c:strLit></c:cat>"
                             "<c:val><c:numLit><c:pt idx=\"0\"><c:v>2</c:v></c:pt></c:numLit></c:val></c:ser>";
  for (const char* dir : {"col", "bar"}) {
    const auto items = draw_chart(std::string("<c:barChart><c:barDir val=\"") + dir + "\"/><c:varyColors val=\"0\"/>" +
                                  series + "</c:barChart>");
    const vr::DisplayItem::Text* first = nullptr;
    const vr::DisplayItem::Text* second = nullptr;
    for (const auto& i : items)
      if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value)) {
        if (t->text.view() == "North") first = t;
        if (t->text.view() == "region") second = t;
      }
    ASSERT_TRUE(first && second) << dir;
    EXPECT_NEAR(second->y - first->y, 12, 1e-4) << dir;
  }
}

TEST(ChartDraw, PieSlicesCarryValueLabels) {
  const auto items = draw_chart("<c:pieChart>" + ser("1,3") + "<c:dLbls><c:showVal val=\"1\"/></c:dLbls></c:pieChart>");
  std::vector<std::string> texts;
  for (const auto& i : items)
    if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value)) texts.emplace_back(t->text.view());
  // The legend lists the points as 1 and 2; the slices show their values.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "1"), 2);
  // Only two points exist, so the legend never writes "3"; the one found must be the value on a
  // slice. The "1" is found twice, once as a legend entry and once as a value.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "3"), 1);
}

namespace {

const std::string kA = "http://schemas.openxmlformats.org/drawingml/2006/main";

// A chart part: `chart_extra` goes into c:chart before the plot area, and
// the legend sits at the bottom.
std::string chart_space(const std::string& plot_area, const std::string& chart_extra = "") {
  return std::string("<c:chartSpace xmlns:c=\"") + ct::kC + "\" xmlns:a=\"" + kA + "\"><c:chart>" + chart_extra +
         "<c:plotArea>" + plot_area + "</c:plotArea><c:legend><c:legendPos val=\"b\"/></c:legend></c:chart></c:chartSpace>";
}

// Produces a title's text as a single run. It uses the a: prefix, so it belongs in parts made by
// chart_space. The text is pasted in as it stands and must not contain characters that XML
// reserves.
std::string rich(const std::string& text) {
  return "<c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></c:rich></c:tx>";
}

// Category and value axes with ids 1 and 2; `cat` and `val` go inside them.
std::string axis_pair(const std::string& cat = "", const std::string& val = "") {
  // The ids are fixed and each axis names the other as the one it crosses. A plot group uses this
  // pair only if it contains kOnAxes.
  return "<c:catAx><c:axId val=\"1\"/>" + cat + "<c:crossAx val=\"2\"/></c:catAx><c:valAx><c:axId val=\"2\"/>" + val +
         "<c:crossAx val=\"1\"/></c:valAx>";
}

// Has to go inside a plot group, not beside it. The order matters: first the category axis 1, then
// the value axis 2.
const std::string kOnAxes = "<c:axId val=\"1\"/><c:axId val=\"2\"/>";

// An empty text returns all texts in drawing order. The pointers are valid only as long as items
// is.
std::vector<const vr::DisplayItem::Text*> texts_of(const std::vector<vr::DisplayItem>& items, std::string_view text = {}) {
  std::vector<const vr::DisplayItem::Text*> out;
  for (const auto& i : items)
    if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value); t && (text.empty() || t->text.view() == text))
      out.push_back(t);
  return out;
}

}  // namespace

TEST(ChartDraw, GroupsOnOneAxisPairShareOneScaleTheirAxesAndAColourRun) {
  // Alone, the columns would scale to 35 and the line to 350.
  const auto items = draw_part(chart_space("<c:barChart><c:varyColors val=\"0\"/>" + ser("10,20,30", "Bars") + kOnAxes +
                                           "</c:barChart><c:lineChart>" + ser("30,200,300", "Line") + kOnAxes +
                                           "</c:lineChart>" + axis_pair("", "<c:majorGridlines/>")));
  // A line group that started the colours over would put a second #4472C4 key in the legend, and
  // this count would be 5 instead of 4.
  const auto columns = fills(items, "#4472C4");
  ASSERT_EQ(columns.size(), 4u);  // three columns and the legend key
  const auto segments = lines_of(items, "#ED7D31");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NEAR(segments[0]->y1, columns[2].y, 1e-3);  // the line's 30 level with the third column's top
  // One value axis, one set of category labels.
  for (const char* tick : {"0", "50", "350"}) EXPECT_EQ(texts_of(items, tick).size(), 1u) << tick;
  // The second category's label appears once. If both groups drew their own axes, it would be
  // there twice.
  EXPECT_EQ(texts_of(items, "2").size(), 1u);
  // The line's series colour continues after the columns', in its legend key too.
  EXPECT_EQ(fills(items, "#ED7D31").size(), 1u);
}

TEST(ChartDraw, OneSeriesColumnsKeepTheSeriesColourWithoutVaryColors) {
  // No varyColors element is written here, unlike in most column tests. If the colours varied by
  // point, the second column would be #ED7D31 and the legend would list points instead of "Sales".
  const auto items = draw_part(chart_space("<c:barChart>" + ser("1,2,3", "Sales") + "</c:barChart>"));
  EXPECT_EQ(fills(items, "#4472C4").size(), 4u);  // three columns and the legend key
  EXPECT_TRUE(fills(items, "#ED7D31").empty());
  EXPECT_EQ(texts_of(items, "Sales").size(), 1u);  // the legend names the series
}

TEST(ChartDraw, OnlyTheChartsOwnTitleIsTheTitle) {
  // A text counts as a chart title if it is centred and lies in the top 30 px. Axis titles must
  // not match, which is what the first check below depends on.
  auto centred = [](const std::vector<vr::DisplayItem>& items) {
    std::vector<std::string> out;
    for (const auto* t : texts_of(items))
      if (t->anchor == vr::TextAnchor::Middle && t->y < 30) out.emplace_back(t->text.view());
    return out;
  };
  using V = std::vector<std::string>;
  // Axis titles only: each shown once, beside its axis, and no chart title.
  const auto axes = draw_part(chart_space("<c:lineChart>" + ser("1,2", "S") + kOnAxes + "</c:lineChart>" +
                                          axis_pair("<c:title>" + rich("Month") + "</c:title>",
                                                    "<c:title>" + rich("Revenue") + "</c:title>")));
  EXPECT_EQ(centred(axes), V{});
  EXPECT_EQ(texts_of(axes, "Revenue").size(), 1u);
  EXPECT_EQ(texts_of(axes, "Month").size(), 1u);
  // The chart's own title; one without text shows the single series' name,
  // and nothing over several series.
  const std::string own = "<c:title>" + rich("Q1") + "</c:title>", automatic = "<c:title><c:overlay val=\"0\"/></c:title>";
  EXPECT_EQ(centred(draw_part(chart_space("<c:lineChart>" + ser("1,2", "S") + "</c:lineChart>", own))), V{"Q1"});
  EXPECT_EQ(centred(draw_part(chart_space("<c:lineChart>" + ser("1,2", "S") + "</c:lineChart>", automatic))), V{"S"});
  EXPECT_EQ(centred(draw_part(chart_space("<c:lineChart>" + ser("1,2", "S") + ser("2,1", "T") + "</c:lineChart>",
                                          automatic))),
            V{});
}

TEST(ChartDraw, CategoryAndDataLabelsTakeTheirValuesFormat) {
  // Dates from their cache's format, or the axis's own; money from the values'
  // cache, also under a source-linked label format.
  auto series = [](const std::string& cat_code, const std::string& val_code) {
    auto cache = [](const std::string& code, std::vector<std::string> vs) {
      // An empty code writes no formatCode element at all, which differs from writing General. The
      // last check needs this, because only a cache without a format looks at the cells.
      std::string out = "<c:numCache>" + (code.empty() ? "" : "<c:formatCode>" + code + "</c:formatCode>");
      for (std::size_t i = 0; i < vs.size(); ++i)
        out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + vs[i] + "</c:v></c:pt>";
      return out + "</c:numCache>";
    };
    return "<c:ser><c:idx val=\"0\"/><c:cat><c:numRef><c:f>S!$A$1:$A$2</c:f>" + cache(cat_code, {"41275", "41306"}) +
           "</c:numRef></c:cat><c:val><c:numRef><c:f>S!$B$1:$B$2</c:f>" + cache(val_code, {"3750", "1250.5"}) +
           "</c:numRef></c:val></c:ser>";
  };
  // The label's own code is General, but it is linked to the source, so the code in the values'
  // cache is used instead: 3750 prints as $3,750 and 1250.5 rounds to $1,251.
  const std::string labels = "<c:dLbls><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/><c:showVal val=\"1\"/></c:dLbls>";
  auto shown = [&](const std::string& cat_code, const std::string& val_code, const std::string& cat_axis = "",
                   const vc::ChartCells* cells = nullptr) {
    const auto items = draw_part(chart_space("<c:lineChart>" + series(cat_code, val_code) + labels + kOnAxes +
                                             "</c:lineChart>" + axis_pair(cat_axis)),
                                 cells);
    std::vector<std::string> out;
    for (const auto* t : texts_of(items)) out.emplace_back(t->text.view());
    return out;
  };
  auto has = [](const std::vector<std::string>& texts, const char* text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  const auto dated = shown("m/d/yyyy", "$#,##0");
  EXPECT_TRUE(has(dated, "1/1/2013") && has(dated, "2/1/2013"));
  EXPECT_FALSE(has(dated, "41275"));
  EXPECT_TRUE(has(dated, "$3,750") && has(dated, "$1,251"));
  // The axis code is not linked to the source, so it wins over the cache's m/d/yyyy. Serial 41306
  // is 1 February 2013, shown as "Feb 13".
  EXPECT_TRUE(has(shown("m/d/yyyy", "", "<c:numFmt formatCode=\"mmm yy\" sourceLinked=\"0\"/>"), "Feb 13"));
  EXPECT_TRUE(has(shown("General", ""), "41275"));  // General keeps the cached text
  // Caches without a format take their cells'.
  vantreo::model::WorkbookModel book;
  book.sheets.emplace_back("S");
  // Three steps tie the format to the cell: the code is stored under a custom id, the second style
  // entry refers to that id, and the cell takes style 1. The first entry stays plain, so a lookup
  // that ignored the style index would not find the date format.
  book.styles.num_fmts.push_back({vantreo::model::kFirstCustomNumFmtId, "d mmm yyyy"});
  book.styles.cell_xfs.push_back({});
  book.styles.cell_xfs.push_back({.num_fmt_id = vantreo::model::kFirstCustomNumFmtId});
  auto cell = vantreo::model::Cell::constant(vantreo::model::CellValue::number(41275));
  cell.style = 1;
  // Row 0, column 0 is A1, the first cell of the category range S!$A$1:$A$2, so the first category
  // finds its format here. The cells object below holds a pointer to the book, which must outlive
  // the drawing.
  book.sheets[0].set_cell(0, 0, cell);
  const vc::ChartCells cells{&book, "S"};
  EXPECT_TRUE(has(shown("", "", "", &cells), "1 Jan 2013"));
}

// A data label and the value axis under a code the chart's own formatter
// cannot show print what the cells' engine prints, never a misread code.
TEST(ChartDraw, LabelFormatsPastTheSubsetPrintAsCellsDo) {
  struct Case {
    std::string code, value;
    std::vector<std::string> shown, never;
  };
  // A comma after the last digit place divides by 1000, so 45123 prints as $45K; reading it as
  // plain grouping would give $45,123K. A percent sign in quotes is ordinary text, so 2.5 stays
  // 2.5 and is not multiplied by 100. The label and the axis share the code, which is why the tick
  // $50K is expected too.
  const Case cases[] = {
      {"\"$\"#,##0,\"K\"", "45123", {"$45K", "$50K"}, {"$45,123K", "$50,000K"}},
      {"# ?/?", "2.5", {"2.5"}, {"3 /", "3/"}},
      {"@", "2.5", {"2.5"}, {"@"}},
      {"0.0\" %\"", "2.5", {"2.5 %"}, {"250.0 %"}},
  };
  for (const Case& c : cases) {
    std::string attr;
    // The code goes into an attribute enclosed in double quotes, so its own quotes have to be
    // written as &quot; or the XML would end the attribute early.
    for (char ch : c.code) attr += ch == '"' ? std::string("&quot;") : std::string(1, ch);
    const std::string fmt = "<c:numFmt formatCode=\"" + attr + "\" sourceLinked=\"0\"/>";
    const auto items = draw_part(chart_space("<c:barChart><c:barDir val=\"col\"/>" + ser(c.value) + "<c:dLbls>" + fmt +
                                             "<c:showVal val=\"1\"/></c:dLbls>" + kOnAxes + "</c:barChart>" +
                                             axis_pair("", fmt)));
    for (const auto& t : c.shown) EXPECT_FALSE(texts_of(items, t).empty()) << c.code << ": " << t;
    for (const auto& t : c.never) EXPECT_TRUE(texts_of(items, t).empty()) << c.code << ": " << t;
  }
}

TEST(ChartDraw, DeletedAxesDrawNoLineTicksOrLabels) {
  // Asks for tick marks on an axis that is also deleted, so the test shows that deletion wins over
  // them.
  const std::string deleted = "<c:delete val=\"1\"/><c:majorTickMark val=\"out\"/>";
  const std::string cats = "<c:ser><c:tx><c:v>S</c:v></c:tx><c:cat><c:strLit><c:pt idx=\"0\"><c:v>North</c:v></c:pt>"
                           "<c:pt idx=\"1\"><c:v>South</c:v></c:pt></c:strLit></c:cat><c:val><c:numLit><c:pt idx=\"0\">"
                           "<c:v>4</c:v></c:pt><c:pt idx=\"1\"><c:v>7</c:v></c:pt></c:numLit></c:val></c:ser>";
  for (const std::string group : {"<c:barChart><c:barDir val=\"col\"/>", "<c:barChart><c:barDir val=\"bar\"/>",
                                  "<c:lineChart>", "<c:areaChart>"}) {
    // Takes the element name from the first opening tag: "<c:barChart><c:barDir ..." gives
    // "c:barChart", which then closes the group. A later element in the string has no effect,
    // since the search stops at the first ">".
    const std::string tag = group.substr(1, group.find('>') - 1);
    const auto items = draw_part(chart_space(group + cats + kOnAxes + "</" + tag.substr(0, tag.find(' ')) + ">" +
                                             axis_pair(deleted, deleted + "<c:majorGridlines/>")));
    std::vector<std::string> texts;
    for (const auto* t : texts_of(items)) texts.emplace_back(t->text.view());
    EXPECT_EQ(texts, std::vector<std::string>{"S"}) << group;  // the legend alone
    EXPECT_TRUE(lines_of(items, "#666666").empty()) << group;  // no axis line, no tick mark
    EXPECT_FALSE(lines_of(items, "#D9D9D9").empty()) << group;  // the gridlines stay
  }
  // A scatter plot has two value axes, and both are deleted here. The one text left is the series
  // name in the legend.
  const auto xy = draw_part(chart_space("<c:scatterChart>" + xy_ser("1,2", "3,4", "<c:tx><c:v>S</c:v></c:tx>") +
                                        kOnAxes + "</c:scatterChart><c:valAx><c:axId val=\"1\"/>" + deleted +
                                        "</c:valAx><c:valAx><c:axId val=\"2\"/>" + deleted + "</c:valAx>"));
  EXPECT_EQ(texts_of(xy).size(), 1u);
}

TEST(ChartDraw, ValueAxisTitleSitsAboveTheTopTickLabel) {
  const auto items = draw_part(chart_space("<c:lineChart>" + ser("1,2,3", "S") + kOnAxes + "</c:lineChart>" +
                                           axis_pair("", "<c:title>" + rich("Sales") + "</c:title>")));
  const auto title = texts_of(items, "Sales");
  const auto top = texts_of(items, "3.5");  // the top tick label
  ASSERT_EQ(title.size(), 1u);
  ASSERT_EQ(top.size(), 1u);
  // The title's box must end at or above the top of the highest tick label's box. The next check
  // shows why: the title begins left of that label's right edge, so without the vertical gap the
  // two could overlap.
  EXPECT_LE(title[0]->bounds.y + title[0]->bounds.height, top[0]->bounds.y);
  EXPECT_LT(title[0]->bounds.x, top[0]->bounds.x + top[0]->bounds.width);  // the two share the left band
}

TEST(ChartDriver, AChartPastTheBudgetIsAPlaceholderAndTheRestDraw) {
  // The values cycle through 0 to 6 over 40000 points, so neighbouring points differ and the line
  // has real segments to draw. That is enough to use up the budget of one chart.
  std::string values;
  for (int i = 0; i < 40000; ++i) values += (i ? "," : "") + std::to_string(i % 7);
  auto big = vc::load_chart_model(chart_xml("<c:lineChart>" + ser(values) + "</c:lineChart>"), vc::default_chart_theme());
  auto small = vc::load_chart_model(chart_xml("<c:barChart>" + ser("1,2") + "</c:barChart>"), vc::default_chart_theme());
  ASSERT_TRUE(big && small);
  vantreo::model::ChartFrame frame;
  frame.part = "xl/charts/chart1.xml";
  // The jobs keep the address of the one frame, so it has to outlive the list of charts. Only the
  // x position differs between them.
  auto at = [&](double x) { return vr::ChartJob{&frame, {x, 0, 300, 200, vr::PixelRect{float(x), 0, 300, 200}}}; };
  // The small chart stands between two that are too big. It is drawn in full only if the first one
  // does not use up what the next is allowed.
  const std::vector<vd::ChartToDraw> charts = {
      {at(0), std::make_shared<const vc::ChartModel>(*big)}, {at(300), std::make_shared<const vc::ChartModel>(*small)},
      {at(600), std::make_shared<const vc::ChartModel>(*big)}};
  std::vector<vr::DisplayItem> items;
  ASSERT_TRUE(vd::draw_charts(charts, items));
  const auto boxes = fills(items, "#f2f2f2");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].x, 0);
  EXPECT_EQ(boxes[1].x, 600);
  // The chart between them is drawn: its columns, nothing of the big ones.
  for (const auto& f : fills(items, "#4472C4")) EXPECT_GE(f.x, 300) << f.x;
  EXPECT_EQ(fills(items, "#4472C4").size(), 3u);  // two columns and the legend key
  // What a big chart drew before it ran out must be taken back. Any of its thousands of segments
  // left behind would push the list far past 100 items.
  EXPECT_LT(items.size(), 100u);
}

// Value-axis labels without a format show long and tiny numbers as a General
// cell does, so extreme values keep the plot its room and their labels apart.
TEST(ChartDraw, ExtremeValuesGetGeneralAxisLabelsAndTheirColumns) {
  struct Case {
    const char* values;
    std::vector<std::string> labels;  // among the texts drawn
  };
  const Case cases[] = {
      {"1E+300,-1E+300", {"1E+300", "-1E+300", "0"}},
      {"1E-300,2E-300,3E-300", {"1E-300", "2E-300", "3E-300", "0"}},
      {"123456789012,234567890123", {"1E+11", "2E+11", "0"}},
  };
  for (const Case& c : cases) {
    const auto items = draw_chart("<c:barChart><c:varyColors val=\"0\"/>" + ser(c.values) + "</c:barChart>");
    std::vector<std::string> texts;
    for (const auto& i : items)
      if (const auto* t = std::get_if<vr::DisplayItem::Text>(&i.value)) texts.emplace_back(t->text.view());
    for (const auto& want : c.labels)
      EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << c.values << " " << want;
    // Written out in full, 1E+300 would take 301 digits and its label would fill the frame. Twelve
    // characters is the most any text may have here.
    for (const auto& t : texts) EXPECT_LE(t.size(), 12u) << c.values << " " << t;
    // Rounded to a few decimals, ticks such as 1E-300 and 2E-300 would all print as "0". More than
    // one zero label means that the ticks can no longer be told apart.
    EXPECT_LE(std::count(texts.begin(), texts.end(), "0"), 1) << c.values;
    auto bars = fills(items, "#4472C4");
    bars.pop_back();  // the legend key
    ASSERT_FALSE(bars.empty()) << c.values;
    // The columns must be more than 20 px high and stay between x = 20 and 380 of the 400 px
    // frame, which fails if the label margin squeezes the plot.
    for (const auto& b : bars) {
      EXPECT_GT(b.h, 20) << c.values;
      EXPECT_GT(b.x, 20) << c.values;
      EXPECT_LT(b.x + b.w, 380) << c.values;
    }
  }
  // Pins the label text for values without a format. 2.004 and 2.996 both lie 0.004 from a whole
  // number, yet one prints "2" and the other "3.0", while -0.004 keeps its decimals instead of
  // becoming zero. Eleven digits are still written out, and the twelve-digit value moves to an
  // exponent with six significant digits.
  const std::pair<double, const char*> defaults[] = {
      {2.004, "2"}, {2.996, "3.0"}, {150.4, "150"}, {0, "0"}, {-0.004, "-0.004"}, {12345678901, "12345678901"},
      {1e300, "1E+300"}, {-123456789012.5, "-1.23457E+11"}};
  for (const auto& [v, want] : defaults) EXPECT_EQ(vd::format_label_number(v), want) << v;
}
